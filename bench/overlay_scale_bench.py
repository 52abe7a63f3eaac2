#!/usr/bin/env python3
"""Scale of the overlay on one machine: N regular nodes + a super server + buddy servers.

Starts the network with tools/skyrel-localnet, records the time until every regular node has
reached status 6 (the cluster up limit), then samples each idle regular node's CPU time and
resident memory over a window right away and again once the nodes have settled, and prints a
summary against the targets (an idle node under 0.5% of one core and under 16 MiB resident).
The nodes run with the shipped ping span (600 s), not the launcher's short test value.

  bench/overlay_scale_bench.py --bin-dir build --rn 100 --bs 1 --window 60
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "..", "tools", "skyrel-localnet")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kib(pid):
    """Resident, proportional and private memory of a process in KiB (smaps_rollup): resident
    counts every page of the shared libraries in full, although all nodes share them;
    proportional divides each shared page among the processes that map it."""
    out = {"Rss": 0, "Pss": 0, "Private": 0}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss"):
                out[key] = int(rest.split()[0])
            elif key in ("Private_Clean", "Private_Dirty"):
                out["Private"] += int(rest.split()[0])
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin-dir", default="build")
    p.add_argument("--rn", type=int, default=100)
    p.add_argument("--bs", type=int, default=1)
    p.add_argument("--sweet-spot", type=int, default=20)
    p.add_argument("--up-limit", type=int, default=40)
    p.add_argument("--closeness-threshold", type=int, default=5000,
                   help="a machine running 100 nodes answers pings slowly; closeness is 0.7 x ms")
    p.add_argument("--ping-span", type=int, default=600,
                   help="seconds before a node may be pinged again; 600 as shipped (the launcher's "
                        "default of 6 makes test networks measure quickly and pings dominate)")
    p.add_argument("--window", type=float, default=60, help="idle sampling window in seconds")
    p.add_argument("--settle", type=float, default=300,
                   help="seconds after status 6 at which the second window, judged against the "
                        "targets, starts (0: only the first window)")
    p.add_argument("--timeout", type=float, default=600, help="longest wait for status 6")
    p.add_argument("--dir", default="/tmp/skyrel-scale")
    p.add_argument("--base-address", default="127.0.30.1")
    args = p.parse_args()

    cmd = [sys.executable, LAUNCHER, "--bs", str(args.bs), "--rn", str(args.rn), "--dir", args.dir,
           "--bin-dir", args.bin_dir, "--fresh", "--base-address", args.base_address,
           "--sweet-spot", str(args.sweet_spot), "--up-limit", str(args.up_limit),
           "--closeness-threshold", str(args.closeness_threshold),
           "--ping-span", str(args.ping_span)]
    net = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pids, status = {}, {}
    start = time.monotonic()
    reached = None
    try:
        while time.monotonic() - start < args.timeout:
            ready, _, _ = select.select([net.stdout], [], [], 1.0)
            if not ready:
                continue
            line = net.stdout.readline()
            if not line:
                break
            words = line.split()
            if len(words) >= 4 and words[1] == "NODE" and words[3].isdigit():
                pids[words[2]] = int(words[3])
            elif len(words) >= 4 and words[1] == "STATUS":
                status[words[2]] = words[3]
                regular = [n for n in pids if n.startswith("rn")]
                if len(regular) == args.rn and all(status.get(n) == "6" for n in regular):
                    reached = time.monotonic() - start
                    break
        if reached is None:
            print("not all regular nodes reached status 6 within %.0f s" % args.timeout)
            counts = {}
            for n, s in status.items():
                if n.startswith("rn"):
                    counts[s] = counts.get(s, 0) + 1
            print("status counts:", counts)
            return 1
        print("all %d regular nodes at status 6 after %.1f s" % (args.rn, reached))

        regular = sorted((n for n in pids if n.startswith("rn")), key=lambda n: int(n[2:]))

        def drain():
            # Keep reading the launcher's output so it never blocks on a full pipe.
            while select.select([net.stdout], [], [], 0)[0] and net.stdout.readline():
                pass

        def measure(title):
            before = {n: cpu_seconds(pids[n]) for n in regular}
            t0 = time.monotonic()
            peak = {n: {"Rss": 0, "Pss": 0, "Private": 0} for n in regular}
            while time.monotonic() - t0 < args.window:
                drain()
                for n in regular:
                    for key, value in memory_kib(pids[n]).items():
                        peak[n][key] = max(peak[n][key], value)
                time.sleep(1.0)
            elapsed = time.monotonic() - t0
            cpu = {n: 100.0 * (cpu_seconds(pids[n]) - before[n]) / elapsed for n in regular}
            worst_cpu = max(cpu.values())

            def figures(key):
                values = [peak[n][key] / 1024 for n in regular]
                return sum(values) / len(values), max(values)
            mean_rss, worst_rss = figures("Rss")
            print("%s, over %.0f s: CPU per node mean %.3f%% max %.3f%% of one core "
                  "(target < 0.5%%)" % (title, elapsed, sum(cpu.values()) / len(cpu), worst_cpu))
            busiest = sorted(regular, key=lambda n: cpu[n], reverse=True)[:5]
            print("  busiest:", ", ".join("%s %.3f%%" % (n, cpu[n]) for n in busiest))
            print("  resident memory per node mean %.1f MiB max %.1f MiB (target < 16 MiB)"
                  % (mean_rss, worst_rss))
            print("  of which the node's own (private) mean %.1f MiB max %.1f MiB; proportional"
                  " share with the shared libraries mean %.1f MiB max %.1f MiB"
                  % (figures("Private") + figures("Pss")))
            return worst_cpu < 0.5 and worst_rss < 16

        # Right after joining, a node exchanges alive lists on a short period that grows with
        # every cycle to the base period (a ramp over its first hour): first that window, then
        # one once the nodes have run for --settle seconds, which the targets are judged on.
        measure("right after status 6")
        if args.settle > 0:
            while time.monotonic() - start < reached + args.settle:
                drain()
                time.sleep(1.0)
            ok = measure("%.0f s after status 6" % (time.monotonic() - start - reached))
        else:
            ok = True
        print("targets", "met" if ok else "MISSED")
        return 0 if ok else 1
    finally:
        net.send_signal(signal.SIGINT)
        try:
            net.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            net.kill()
            net.wait()


if __name__ == "__main__":
    sys.exit(main())
