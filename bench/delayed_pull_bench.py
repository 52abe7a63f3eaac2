#!/usr/bin/python3
"""Pull throughput over delayed links of real packets: ours against a BitTorrent client.

bench/pull_bench.py measured on loopback; here every node sits in a network namespace of
tools/skyrel-netbed behind a link of --rate-mbit with a one-way delay, so TCP's slow start and
loss recovery are those of the path. H holders serve one content of --size MiB with
`skyrel-pull serve`; a puller in its own namespace fetches all of it with `skyrel-pull pull`
from the H holders; then H libtorrent seeders in the holders' namespaces serve the same file
to a sequential download in the puller's namespace. For each one-way delay between puller and
holder (--delay-ms, a list) it prints MB/s and the time to the first wanted slice (BitTorrent:
the first piece) of both, and their ratio.

  /usr/bin/python3 bench/delayed_pull_bench.py --bin-dir build/release --delay-ms 0,25,50

Needs root, skyrel-delayer, and python3-libtorrent for the comparison.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools", "netbed"))
import netbed  # noqa: E402
import pull_bench  # noqa: E402

SKIP = 77


def in_ns(node, args, **kw):
    return subprocess.Popen(["ip", "netns", "exec", node.ns] + args, **kw)


def ours(bin_dir, root, net, holders, puller, size):
    servers, ids = [], []
    try:
        for h in holders:
            d = pull_bench.node_dir(root, h.name, h.address)
            p = in_ns(h, [os.path.join(bin_dir, "skyrel-pull"), "-c",
                          os.path.join(d, "config.xml"), "serve"], stdout=subprocess.PIPE)
            servers.append(p)
            line = pull_bench.first_line(p, "NODEID", 30)
            if not line:
                raise RuntimeError("holder %s did not start" % h.name)
            ids.append(line[7:])
        d = pull_bench.node_dir(root, "puller", puller.address)
        args = [os.path.join(bin_dir, "skyrel-pull"), "-c", os.path.join(d, "config.xml"),
                "pull", "--crid", pull_bench.CRID, "--quiet"]
        for i in ids:
            args += ["--peer", i]
        proc = in_ns(puller, args, stdout=subprocess.PIPE)
        try:
            first = pull_bench.first_line(proc, "FIRST", 300)
            done = pull_bench.first_line(proc, "DONE", 1800)
        finally:
            pull_bench.stop(proc)
        shutil.rmtree(d, ignore_errors=True)
        m = re.search(r"seconds=([0-9.]+)", done)
        if not m:
            raise RuntimeError("the pull did not finish")
        return size / float(m.group(1)) / 1e6, float(first.split()[-1]) if first else None
    finally:
        for p in servers:
            pull_bench.stop(p)


def bittorrent(root, media, holders, puller, size):
    torrent, _ = pull_bench.make_torrent(root, media)
    seeders = []
    try:
        for h in holders:
            p = in_ns(h, [sys.executable, os.path.join(HERE, "pull_bench.py"), "--bt-seed",
                          torrent, root, h.address], stdout=subprocess.PIPE)
            if not pull_bench.first_line(p, "READY", 60):
                raise RuntimeError("seeder %s did not start" % h.name)
            seeders.append(p)
        code = ("import json, sys; sys.path.insert(0, %r); import pull_bench; "
                "print(json.dumps(pull_bench.bt_download(%r, %r, %r, %r, %d)))"
                % (HERE, torrent, root, puller.address, [h.address for h in holders], size))
        out = in_ns(puller, [sys.executable, "-c", code], stdout=subprocess.PIPE,
                    text=True).communicate(timeout=1800)[0]
        rate, first = json.loads(out.strip().splitlines()[-1])
        return rate, first
    finally:
        for p in seeders:
            pull_bench.stop(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default="build/release")
    ap.add_argument("--size", type=int, default=32, help="MiB")
    ap.add_argument("--holders", type=int, default=3)
    ap.add_argument("--delay-ms", default="0,25,50",
                    help="one-way delays between puller and holder, comma-separated")
    ap.add_argument("--rate-mbit", type=float, default=1000, help="every link, both ways")
    ap.add_argument("--no-bittorrent", action="store_true")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("delayed_pull_bench: needs root for its network namespaces: skipped")
        return SKIP
    bin_dir = os.path.abspath(a.bin_dir)
    root = tempfile.mkdtemp(prefix="sk_delayed_pull_")
    try:
        media = os.path.join(root, "media.bin")
        pull_bench.write_media(media, a.size)
        size = a.size << 20
        for delay in [float(x) for x in a.delay_ms.split(",")]:
            # Each end holds half of the one-way delay: puller and holder add up to `delay`.
            link = {"up_mbit": a.rate_mbit, "down_mbit": a.rate_mbit, "delay_ms": delay / 2}
            net = netbed.Netbed({"bs": 0, "rn": a.holders + 1, "servers": link,
                                 "regular": link}, bin_dir, os.path.join(root, "net"))
            net.say = lambda *w: None
            try:
                net.build()
                holders = [n for n in net.nodes if n.kind == "RN"][:a.holders]
                puller = net.nodes[-1]
                for h in holders:
                    d = pull_bench.node_dir(root, h.name, h.address)
                    subprocess.run([os.path.join(bin_dir, "skyrel-pack"), "--crid",
                                    pull_bench.CRID, "--store", d, media], check=True,
                                   capture_output=True)
                rate, first = ours(bin_dir, root, net, holders, puller, size)
                bt_rate = bt_first = None
                if not a.no_bittorrent:
                    bt_rate, bt_first = bittorrent(root, media, holders, puller, size)
                print("one-way %4.0f ms (round trip %3.0f ms), %d holders, %d MiB: ours %7.2f MB/s "
                      "first wanted slice %s ms | BitTorrent %s MB/s first piece %s ms | "
                      "ours/BT %s" %
                      (delay, 2 * delay, a.holders, a.size, rate,
                       "%.0f" % first if first is not None else "?",
                       "%.2f" % bt_rate if bt_rate else "-",
                       "%.0f" % bt_first if bt_first else "-",
                       "%.2f" % (rate / bt_rate) if bt_rate else "-"), flush=True)
            finally:
                net.down()
                for h in [n.name for n in net.nodes]:
                    shutil.rmtree(os.path.join(root, h), ignore_errors=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
