#!/usr/bin/env python3
"""The player's view of a node on loopback: time to the first byte, and streaming throughput
against nginx serving the same bytes in the same run.

Brings up skyrel-backend (a viewer, two encrypted movies, a menu) on 127.0.72.50 and, with
tools/skyrel-localnet, a super server, a buddy server and R + 1 regular nodes on 127.0.72.1..
(ss .1, bs1 .2, rn1 .3, ...). Each regular node serves its local HTTP service on its own
address, port 50726.

(a) Time to first byte of a movie that must be pulled. Movie A (--pull-size MiB, 256 KiB
    slices) is packed, encrypted, into the buddy server's store only. Each of the R viewers
    rn1..rnR has never seen it: the viewer logs in, then the clock starts as /list/?id=1 is sent
    and stops at the first body byte of /watch/<A> (the viewer opens the movie, finds holders and
    pulls while it answers). The whole body is then read and compared with the source. The
    first viewer finds the movie only at the buddy server; each later one also at the viewers
    before it, which keep what they watched. Both figures are reported.
(b) Throughput of a movie already complete in the viewer's store. Movie B (--size MiB, 1 MiB
    slices) is packed, encrypted, into the store of rn(R+1) and, so that the network has an
    index of it, of the buddy server. rn(R+1) streams it from /watch/, decrypting every byte it
    sends; its whole answer is compared with the source once. nginx on 127.0.72.60 serves the
    plain source file of B from a temporary config (sendfile on). Both are read with
    `curl -o /dev/null` --transfers times, alternately; the medians are compared.

Needs the release programs (falcrin, skyrel-server, skyrel-pack, skyrel-backend), curl and nginx
(scripts/bench_setup.sh installs nginx; it never starts the system service).

  bench/player_bench.py --bin-dir build-http-rel [--repeats 5] [--size 256] [--pull-size 24]
"""

import argparse
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE = "127.0.72.1"
BACKEND = "127.0.72.50"
NGINX = "127.0.72.60"
HTTP_PORT = 50726
CRID_PULLED = "c-000000972-b000072-playbench"
CRID_LOCAL = "c-000000973-b000072-playbench"
USER, PASSWORD = "viewer", "viewerpw"


def address(index):
    """Address of the launcher's node number `index` (0 = ss, 1 = bs1, 2 = rn1, ...)."""
    parts = [int(p) for p in BASE.split(".")]
    return "%d.%d.%d.%d" % (parts[0], parts[1], parts[2], parts[3] + index)


def write_random(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def digest(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def pack(bin_dir, node_dir, crid, key_file, media, slice_size):
    os.makedirs(node_dir, exist_ok=True)
    subprocess.run([os.path.join(bin_dir, "skyrel-pack"), "--crid", crid, "--key-file", key_file,
                    "--slice-size", str(slice_size), "--store", os.path.join(node_dir, "store"),
                    "--dbroot", os.path.join(node_dir, "db"), media],
                   check=True, stdout=subprocess.DEVNULL)


def request(host, target, timeout=60):
    """One GET with Connection: close; returns (status line, body)."""
    with socket.create_connection((host, HTTP_PORT), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" %
                   (target, host, HTTP_PORT)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(errors="replace"), body


def first_byte(host, crid):
    """Sends /list/?id=1, then GET /watch/<crid>; returns (seconds from sending /list/ to the
    first body byte, seconds to the answer's header, the body's MD5, its size) or None when the
    node answered an empty body."""
    start = time.monotonic()
    status, _ = request(host, "/list/?id=1")
    if not status.startswith("HTTP/1.1 200"):
        return None
    with socket.create_connection((host, HTTP_PORT), timeout=120) as s:
        s.sendall(("GET /watch/%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" %
                   (crid, host, HTTP_PORT)).encode())
        data = b""
        header_at = None
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return None
            if header_at is None:
                header_at = time.monotonic() - start
            data += chunk
        _, _, body = data.partition(b"\r\n\r\n")
        while not body:
            chunk = s.recv(65536)
            if not chunk:
                return None
            body += chunk
        first_at = time.monotonic() - start
        h = hashlib.md5(body)
        size = len(body)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            h.update(chunk)
            size += len(chunk)
    return first_at, header_at, h.hexdigest(), size


def curl_rate(url, source=None):
    """MB/s of one curl download to /dev/null, and the bytes it got."""
    args = ["curl", "-sf", "--max-time", "300", "-o", "/dev/null", "-w",
            "%{size_download} %{time_total}"]
    if source:
        args += ["--interface", source]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout.split()
    size, seconds = int(out[0]), float(out[1])
    return size / seconds / 1e6 if seconds > 0 else 0.0, size


class Network:
    """skyrel-localnet as a child process, with its transcript kept in memory."""

    def __init__(self, bin_dir, root, regular, api, extra):
        self.log = open(os.path.join(root, "net.log"), "w+b")
        settings = ["sk_api/metadataBaseUrl=%s/skyrel2" % api, "sk_api/statBaseUrl=%s/skstats/" % api,
                    "sk_api/connectivityTestUrl=%s/skyrel2/index/connectivity-test" % api,
                    "sk_api/verifyPeer=0", "sk_api/timeoutMs=5000", "sk_http/loglevel=NOTICE",
                    "log/maxfilesize=1048576"] + extra
        args = [sys.executable, os.path.join(ROOT, "tools", "skyrel-localnet"), "--bs", "1",
                "--rn", str(regular), "--dir", os.path.join(root, "net"), "--bin-dir", bin_dir,
                "--base-address", BASE, "--log-level", "NOTICE", "--grace", "5"]
        for s in settings:
            args += ["--set", s]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def transcript(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def status(self, name):
        value = None
        for line in self.transcript().splitlines():
            words = line.split()
            if len(words) == 4 and words[1] == "STATUS" and words[2] == name:
                value = int(words[3])
        return value

    def wait_status(self, names, minimum, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all((self.status(n) or 0) >= minimum for n in names):
                return True
            time.sleep(0.2)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def start_backend(bin_dir, root, key_hex):
    exe = os.path.join(bin_dir, "skyrel-backend")
    db = os.path.join(root, "backend.db")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run([exe, "--db", db, "add-user", USER, "-"], input=(PASSWORD + "\n").encode(),
                   **quiet)
    subprocess.run([exe, "--db", db, "add-movie", CRID_PULLED, "Pulled", key_hex], **quiet)
    subprocess.run([exe, "--db", db, "add-movie", CRID_LOCAL, "Local", key_hex], **quiet)
    subprocess.run([exe, "--db", db, "add-menu", "All", "all"], **quiet)
    port_file = os.path.join(root, "backend.port")
    proc = subprocess.Popen([exe, "--db", db, "serve", "--listen", BACKEND + ":0", "--port-file",
                             port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(port_file) and open(port_file).read().strip():
            break
        time.sleep(0.05)
    return proc, "http://%s:%s" % (BACKEND, open(port_file).read().strip())


def start_nginx(root, media):
    # nginx's worker runs as an unprivileged user: the path to the file must be open to it.
    www = os.path.join(root, "www")
    os.makedirs(www, exist_ok=True)
    for d in (root, www):
        os.chmod(d, 0o755)
    os.chmod(media, 0o644)
    os.link(media, os.path.join(www, "movie.bin"))
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/nginx.err;\n"
                "events {}\nhttp { access_log off; sendfile on;\n"
                "server { listen %s:8099; root %s; } }\n" % (root, root, NGINX, www))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", root])
    for _ in range(50):
        try:
            socket.create_connection((NGINX, 8099), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    return proc, "http://%s:8099/movie.bin" % NGINX


def login(host):
    status, body = request(host, "/falcrin/register?name=%s&password=%s&savepassword=1" %
                           (USER, PASSWORD))
    return b"<result>OK</result>" in body


def measure_first_byte(net, viewers, expected):
    """Part (a): one fresh viewer per repetition."""
    results = []
    for name, host in viewers:
        if not login(host):
            print("  %s: login failed" % name)
            continue
        # A node that cannot open the movie yet answers an empty body; the test clients try
        # again after a pause, and so does this (the figure is that of the successful try).
        got = None
        for attempt in range(5):
            if attempt:
                time.sleep(2)
            got = first_byte(host, CRID_PULLED)
            if got and got[3] > 0:
                break
        if not got or got[3] == 0:
            print("  %s: the node did not play the movie" % name)
            continue
        first_at, header_at, md5, size = got
        ok = md5 == expected
        print("  %s: first byte %.3f s (header %.3f s), %d bytes, %s, tries %d" %
              (name, first_at, header_at, size, "equal to the source" if ok else "DIFFERENT",
               attempt + 1))
        if ok:
            results.append(first_at)
    return results


def measure_throughput(host, nginx_url, transfers, expected):
    """Part (b): medians of ours and of nginx, read alternately."""
    if not login(host):
        print("  login failed")
        return None
    status, _ = request(host, "/list/?id=2")
    url = "http://%s:%d/watch/%s" % (host, HTTP_PORT, CRID_LOCAL)
    check = subprocess.run("curl -s --max-time 300 %s | md5sum" % url, shell=True,
                           capture_output=True, text=True).stdout.split()
    if not check or check[0] != expected:
        print("  /watch/ does not give the source's bytes: %s" % (check[:1]))
        return None
    ours, theirs = [], []
    for _ in range(transfers):
        rate, size = curl_rate(url)
        ours.append(rate)
        theirs.append(curl_rate(nginx_url)[0])
    return statistics.median(ours), statistics.median(theirs), ours, theirs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--repeats", type=int, default=5, help="fresh viewers for (a)")
    ap.add_argument("--pull-size", type=int, default=24, help="MiB of the movie of (a)")
    ap.add_argument("--size", type=int, default=256, help="MiB of the movie of (b)")
    ap.add_argument("--transfers", type=int, default=7, help="downloads of each side in (b)")
    ap.add_argument("--set", action="append", default=[], metavar="SECTION/KEY=VALUE",
                    help="a further setting of every node (e.g. sk_pull/loglevel=INFO)")
    ap.add_argument("--keep", action="store_true",
                    help="leave everything running until Enter (to profile a node), then keep "
                         "the working directory")
    a = ap.parse_args()
    bin_dir = os.path.abspath(a.bin_dir)
    if shutil.which("nginx") is None:
        sys.exit("nginx is not installed (scripts/bench_setup.sh)")
    root = tempfile.mkdtemp(prefix="sk_player_bench_")
    backend = net = web = None
    try:
        key_hex = os.urandom(32).hex()
        key_file = os.path.join(root, "movie.key")
        with open(key_file, "w") as f:
            f.write(key_hex)
        pulled = os.path.join(root, "pulled.bin")
        local = os.path.join(root, "local.bin")
        write_random(pulled, a.pull_size)
        write_random(local, a.size)
        net_dir = os.path.join(root, "net")
        pack(bin_dir, os.path.join(net_dir, "bs1"), CRID_PULLED, key_file, pulled, 262144)
        local_viewer = "rn%d" % (a.repeats + 1)
        # The buddy server holds B as well: opening a content needs the network's index of it,
        # even when every slice is already here.
        for holder in ("bs1", local_viewer):
            pack(bin_dir, os.path.join(net_dir, holder), CRID_LOCAL, key_file, local, 1048576)
        backend, api = start_backend(bin_dir, root, key_hex)
        net = Network(bin_dir, root, a.repeats + 1, api, a.set)
        names = ["bs1"] + ["rn%d" % (i + 1) for i in range(a.repeats + 1)]
        # At 5 a regular node's alive list has its buddy server, which it asks for the index of
        # a content that no regular node near it knows.
        if not net.wait_status(names, 5, 120):
            print(net.transcript()[-3000:])
            sys.exit("the network did not come up")
        viewers = [("rn%d" % (i + 1), address(2 + i)) for i in range(a.repeats)]

        print("(a) /list/ to the first byte of /watch/, a %d MiB encrypted movie held by bs1" %
              a.pull_size)
        firsts = measure_first_byte(net, viewers, digest(pulled))

        web, nginx_url = start_nginx(root, local)
        print("(b) /watch/ of a %d MiB encrypted movie complete in %s's store vs nginx" %
              (a.size, local_viewer))
        rates = measure_throughput(address(2 + a.repeats), nginx_url, a.transfers, digest(local))

        print("load: %s" % os.getloadavg().__repr__())
        if firsts:
            # The first viewer finds no regular node that knows the movie: its pull asks the
            # buddy server for the index only once the regular nodes' answers have timed out.
            # Later viewers find the movie at the viewers before them.
            print("(a) first byte: first viewer %.3f s; median of the %d later viewers %.3f s "
                  "(target < 0.5 s)" % (firsts[0], len(firsts) - 1,
                                        statistics.median(firsts[1:] or firsts)))
        if rates:
            ours, theirs, all_ours, all_theirs = rates
            print("(b) ours %.1f MB/s %s, nginx %.1f MB/s %s, ratio %.2f (target >= 0.5)" %
                  (ours, ["%.0f" % r for r in all_ours], theirs, ["%.0f" % r for r in all_theirs],
                   ours / theirs))
        if a.keep:
            print("running: %s (rn%d at http://%s:%d/watch/%s); press Enter to stop" %
                  (root, a.repeats + 1, address(2 + a.repeats), HTTP_PORT, CRID_LOCAL), flush=True)
            sys.stdin.readline()
        return 0 if firsts and rates else 1
    finally:
        if web:
            web.terminate()
            web.wait()
        if net:
            net.stop()
        if backend:
            backend.terminate()
            backend.wait()
        if a.keep:
            print("kept: %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
