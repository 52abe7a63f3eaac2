#!/usr/bin/env python3
"""Pull throughput on loopback, measured against peers in the same run.

Packs one content of SIZE MiB into H holder stores (skyrel-pack), serves them with
`skyrel-pull serve` on 127.0.0.61.., and pulls the whole content with `skyrel-pull pull` from 1
and from H holders (as regular peers). In the same run it measures the single-core MD5 rate
(`openssl speed -evp md5`, 16 KiB blocks) and, when nginx is installed, `curl` downloading the
same bytes from nginx on loopback. Prints MB/s, the time to the first complete wanted slice and
the ratios ours/MD5 and ours/nginx.

  bench/pull_bench.py --bin-dir build-rel --size 1024 --holders 3
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

CRID = "c-000000901-b000901-bench"


def config(directory, ip):
    return ("<config><log><filelevel>ERR</filelevel><consolelevel>EMERG</consolelevel>"
            "<filepath>%s/node.log</filepath></log><sk_storage><root>%s</root><dbroot>%s</dbroot>"
            "</sk_storage><sk_conn><bind_address>%s</bind_address><first_port_in_range>43800"
            "</first_port_in_range></sk_conn></config>" % (directory, directory, directory, ip))


def node_dir(root, name, ip):
    d = os.path.join(root, name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "config.xml"), "w") as f:
        f.write(config(d, ip))
    return d


def first_line(proc, prefix, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = proc.stdout.readline().decode(errors="replace")
        if not line:
            return ""
        if line.startswith(prefix):
            return line.strip()
    return ""


def md5_rate():
    out = subprocess.run(["openssl", "speed", "-evp", "md5", "-seconds", "2"],
                         capture_output=True, text=True).stdout.splitlines()
    # "md5  a b c d e f" in kB/s for block sizes 16 .. 16384; the 16 KiB column.
    for line in out:
        if line.startswith("md5"):
            return float(line.split()[-1].rstrip("k")) * 1000 / 1e6
    return 0.0


def pull(bin_dir, root, name, ip, peers, size_bytes):
    d = node_dir(root, name, ip)
    args = [os.path.join(bin_dir, "skyrel-pull"), "-c", os.path.join(d, "config.xml"), "pull",
            "--crid", CRID, "--quiet"]
    for p in peers:
        args += ["--peer", p]
    start = time.time()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE)
    first = first_line(proc, "FIRST", 120)
    done = first_line(proc, "DONE", 600)
    elapsed = time.time() - start
    proc.wait(timeout=60)
    m = re.search(r"seconds=([0-9.]+)", done)
    seconds = float(m.group(1)) if m else elapsed
    return size_bytes / seconds / 1e6 if done else 0.0, first.split()[-1] if first else "?"


def nginx_rate(root, media):
    if shutil.which("nginx") is None:
        return None
    www = os.path.join(root, "www")
    os.makedirs(www, exist_ok=True)
    os.link(media, os.path.join(www, "media.bin"))
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off; pid %s/nginx.pid; error_log %s/nginx.err;\n"
                "events {}\nhttp { access_log off; sendfile on;\n"
                "server { listen 127.0.0.60:8099; root %s; } }\n" % (root, root, www))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", root])
    time.sleep(0.5)
    start = time.time()
    subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.60:8099/media.bin"], check=True)
    seconds = time.time() - start
    proc.terminate()
    proc.wait()
    return os.path.getsize(media) / seconds / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--size", type=int, default=1024, help="content size in MiB")
    ap.add_argument("--holders", type=int, default=3)
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="sk_pull_bench_")
    servers = []
    try:
        media = os.path.join(root, "media.bin")
        with open(media, "wb") as f:
            for _ in range(a.size):
                f.write(os.urandom(1 << 20))
        size_bytes = a.size << 20
        ids = []
        for h in range(a.holders):
            ip = "127.0.0.%d" % (61 + h)
            d = node_dir(root, "holder%d" % h, ip)
            subprocess.run([os.path.join(a.bin_dir, "skyrel-pack"), "--crid", CRID, "--store", d,
                            media], check=True, stdout=subprocess.DEVNULL)
            p = subprocess.Popen([os.path.join(a.bin_dir, "skyrel-pull"), "-c",
                                  os.path.join(d, "config.xml"), "serve"], stdout=subprocess.PIPE)
            servers.append(p)
            ids.append(first_line(p, "NODEID", 20)[7:])
        md5 = md5_rate()
        one, first1 = pull(a.bin_dir, root, "rn1", "127.0.0.71", ids[:1], size_bytes)
        many, first_many = pull(a.bin_dir, root, "rn%d" % a.holders, "127.0.0.72", ids, size_bytes)
        web = nginx_rate(root, media)
        print("content %d MiB, MD5 one core %.0f MB/s" % (a.size, md5))
        print("ours, 1 holder:  %7.1f MB/s  first wanted slice %s ms" % (one, first1))
        print("ours, %d holders: %7.1f MB/s  first wanted slice %s ms" % (a.holders, many, first_many))
        print("ratio ours(%d)/MD5: %.2f" % (a.holders, many / md5 if md5 else 0))
        if web is not None:
            print("nginx+curl:      %7.1f MB/s  ratio ours(%d)/nginx: %.2f" % (web, a.holders,
                                                                            many / web))
        else:
            print("nginx not installed: no HTTP comparison")
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
