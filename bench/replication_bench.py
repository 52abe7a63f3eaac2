#!/usr/bin/env python3
"""Replication of one content into a local network, measured against a plain copy in the same run.

Starts a super server (SS), B buddy servers (BS) and N regular nodes (RN) with
tools/skyrel-localnet (small-network profile), packs one content of SIZE MiB of random bytes into
the SS's store, waits until the clusters are formed and publishes it (`publish CRID PERCENT`). It
then follows the node logs:

  stage 1, SS -> BSs: from the publish command to the SS's "Push has been completed";
  stage 2, BS -> RNs: from the first BS's remote-initiated start to the last BS's "Push has been
           completed" or the last RN's "Push job ... done", whichever comes later;
  total:   from the publish command to the end of stage 2.

Bytes stored: the slice files of the content (info slice and content slices, headers included;
not its index and tracking files) in every BS and RN store after the push. Bytes sent by the SS:
the kernel's per-socket counter (tcp_info bytes_sent, read with `ss -tin`) of every TCP socket
bound to the SS's address, sampled every 0.25 s; the counts at the publish command are
subtracted, so what remains is what the SS sent during the replication (push traffic plus the
little overlay traffic of that time). A socket closed between two samples loses at most its last
0.25 s of counts; the nodes keep their connections, so this does not happen in a normal run.
/proc/<pid>/io is no use here: its wchar counts write()
calls only (log and store files included), not the send() calls the nodes' sockets use.

The peer: the same random bytes copied with a plain loopback TCP transfer (sendfile on one side,
a receiver process writing them to a file on the other), as many times as the network stored
copies, run after the push while the network idles. Its rate gives the time a plain copy of each
stage's stored bytes would take, and each stage is reported as a ratio against that time (above 1:
slower than a plain copy).

--delay-ms D puts a relay of our own (bench/delay_relay.py) in front of every node: node i
listens on BASE + i and is reached at FRONT + i (tools/skyrel-localnet --front-base), where its
relay passes every TCP chunk and UDP datagram on after D ms, in each direction. A node's own
connections leave from the front address of its relay, as through a NAT with forwarded ports, so
discovery gives each node its front address and every connection between two nodes crosses one
relay. The plain copy goes through a relay of its own. --delay-ms 0 measures the relays alone.

A participant sets its slice rows up before it downloads (a start timer step per batch of rows);
the stage times beyond that set-up ("download" in the report: from the first participant's
"Starting push download" to the end of the stage) are what the delay acts on.

  bench/replication_bench.py --bin-dir build/release --size 200
  bench/replication_bench.py --bin-dir build/release --size 200 --delay-ms 25
"""

import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import delay_relay  # noqa: E402

LAUNCHER = os.path.join(HERE, "..", "tools", "skyrel-localnet")
NODE_PORT = 42042
COPY_PORT = 43900
CRID = "c-000000933-b000933-replbench"
TICKS = os.sysconf("SC_CLK_TCK")
BASE32 = "0123456789abcdefghijklmnopqrstuv"

RECEIVER = r"""
import socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(1)
print("ready", flush=True)
conn, _ = srv.accept()
buf = bytearray(1 << 20)
view = memoryview(buf)
total = 0
with open(sys.argv[3], "wb") as out:
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            break
        out.write(view[:n])
        total += n
print(total, flush=True)
"""


def content_key(crid):
    """The 64-bit key that names a content's files (see docs/formats.md, slice file names)."""
    high = (int(crid[13:19]) & 0xFFFFFFFF) ^ 0x2780FC6A
    low = (int(crid[2:11]) & 0xFFFFFFFF) ^ 0x7BA3E369
    return (high << 32) | low


def name_prefix(key):
    digits = []
    for _ in range(13):
        digits.append(BASE32[key & 31])
        key >>= 5
    return "".join(reversed(digits))


def slice_bytes(store, prefix):
    """Sum of the sizes of the content's slice files (slice numbers 0 and up) below `store`."""
    total, files = 0, 0
    for dirpath, _, names in os.walk(store):
        for n in names:
            if len(n) != 16 or not n.startswith(prefix):
                continue
            try:
                slice_no = int(n[13:], 16)
            except ValueError:
                continue
            if slice_no >= 0xffe:  # index and tracking files (slices -2 and -1)
                continue
            total += os.path.getsize(os.path.join(dirpath, n))
            files += 1
    return total, files


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


class SocketCounter(threading.Thread):
    """Samples the bytes sent by every TCP socket bound to one address."""

    def __init__(self, address):
        super().__init__(daemon=True)
        self.address = address
        self.sent = {}  # (local, peer) -> largest bytes_sent seen
        self.baseline = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def sample(self):
        out = subprocess.run(["ss", "-tinH", "src", self.address],
                             capture_output=True, text=True).stdout
        key = None
        seen = {}
        for line in out.splitlines():
            if not line.startswith((" ", "\t")):
                words = line.split()
                key = (words[-2], words[-1]) if len(words) >= 2 else None
                continue
            if key is None:
                continue
            m = re.search(r"\bbytes_sent:(\d+)", line)
            if m:
                seen[key] = int(m.group(1))
            else:
                m = re.search(r"\bbytes_acked:(\d+)", line)
                seen[key] = max(0, int(m.group(1)) - 1) if m else 0
        with self.lock:
            for k, v in seen.items():
                self.sent[k] = max(self.sent.get(k, 0), v)

    def mark(self):
        self.sample()
        with self.lock:
            self.baseline = dict(self.sent)

    def total(self):
        with self.lock:
            return sum(v - self.baseline.get(k, 0) for k, v in self.sent.items()), len(self.sent)

    def run(self):
        while not self.stopping.wait(0.25):
            self.sample()


class Network:
    """The launcher as a child: its status lines and the nodes' log lines, with arrival times."""

    def __init__(self, args, root, media):
        cmd = [sys.executable, LAUNCHER, "--bs", str(args.bs), "--rn", str(args.rn),
               "--dir", os.path.join(root, "net"), "--bin-dir", args.bin_dir, "--fresh",
               "--base-address", args.base_address, "--log-level", "INFO", "--grace", "5",
               "--set", "sk_push/loglevel=INFO", "--set", "sk_balance/loglevel=NOTICE",
               # One log file per node for the whole run (KiB): the logs are followed by offset.
               "--set", "log/maxfilesize=1048576",
               "--pack", "ss,%s,%s,%d" % (CRID, media, args.slice_size)]
        if args.delay_ms is not None:
            cmd += ["--front-base", args.front_base]
        self.dir = os.path.join(root, "net")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pids, self.status, self.exits, self.controls = {}, {}, [], []
        self.offsets, self.events = {}, []  # events: (monotonic, node, line)

    def read_launcher(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return True
        line = self.proc.stdout.readline()
        if not line:
            return False
        w = line.split()
        if len(w) >= 4 and w[1] == "NODE" and w[3].isdigit():
            self.pids[w[2]] = int(w[3])
        elif len(w) >= 4 and w[1] == "STATUS":
            self.status[w[2]] = int(w[3]) if w[3].isdigit() else -1
        elif len(w) >= 3 and w[1] == "EXIT":
            self.exits.append(line.strip())
        elif len(w) >= 2 and w[1] == "CONTROL":
            self.controls.append(line.strip())
        return True

    def poll_logs(self):
        now = time.monotonic()
        for name in self.pids:
            path = os.path.join(self.dir, name, "skyrel.log")
            try:
                if os.path.getsize(path) < self.offsets.get(name, 0):
                    print("warning: %s's log was rotated; lines may be missed" % name)
                    self.offsets[name] = 0
                with open(path, "rb") as f:
                    f.seek(self.offsets.get(name, 0))
                    data = f.read()
            except OSError:
                continue
            end = data.rfind(b"\n")
            if end < 0:
                continue
            self.offsets[name] = self.offsets.get(name, 0) + end + 1
            for line in data[:end].decode(errors="replace").split("\n"):
                if CRID in line or "PUSH_START_REQUEST" in line:
                    self.events.append((now, name, line))

    def first(self, node, text):
        return next((t for t, n, l in self.events if n == node and text in l), None)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.send_signal(2)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def address_at(base, i):
    b = [int(p) for p in base.split(".")]
    last = b[3] + i
    return "%d.%d.%d.%d" % (b[0], b[1], b[2] + last // 256, last % 256)


def plain_copy_rate(root, media, address, rounds, connect_to=None):
    """Bytes per second of a plain loopback TCP copy of `media` into a file over `rounds` runs,
    with the slowest and fastest run. The receiver listens on `address`; the sender connects to
    `connect_to` (a relay in front of it) when given."""
    size = os.path.getsize(media)
    total_s = 0.0
    rates = []
    target = os.path.join(root, "copy.bin")
    for r in range(rounds):
        recv = subprocess.Popen([sys.executable, "-c", RECEIVER, address, str(COPY_PORT), target],
                                stdout=subprocess.PIPE, text=True)
        recv.stdout.readline()
        start = time.monotonic()
        with socket.create_connection((connect_to or address, COPY_PORT)) as s, \
                open(media, "rb") as f:
            s.sendfile(f)
        got = int(recv.stdout.readline().strip() or 0)
        recv.wait()
        elapsed = time.monotonic() - start
        total_s += elapsed
        rates.append(size / elapsed)
        os.remove(target)
        if got != size:
            raise RuntimeError("plain copy received %d of %d bytes" % (got, size))
    return size * rounds / total_s, min(rates), max(rates)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin-dir", default=os.path.join(HERE, "..", "build", "release"))
    p.add_argument("--size", type=int, default=200, help="content size in MiB")
    p.add_argument("--slice-size", type=int, default=262144, help="payload bytes per slice")
    p.add_argument("--bs", type=int, default=2)
    p.add_argument("--rn", type=int, default=12)
    p.add_argument("--nodes-to-use", type=int, default=50,
                   help="percent of each buddy server's regular nodes the push may use")
    p.add_argument("--base-address", default="127.0.33.1")
    p.add_argument("--peer-address", default="127.0.33.60")
    p.add_argument("--delay-ms", type=float, default=None,
                   help="one-way delay of a relay in front of every node (0: relays only)")
    p.add_argument("--front-base", default="127.0.34.1",
                   help="with --delay-ms: the address at which the SS is reached (node i: + i)")
    p.add_argument("--peer-front-address", default="127.0.34.60",
                   help="with --delay-ms: where the plain copy's receiver is reached")
    p.add_argument("--peer-rounds", type=int, default=0,
                   help="plain copies of the content (default: as many as the network stored)")
    p.add_argument("--timeout", type=float, default=1200, help="longest wait for the push")
    p.add_argument("--keep", action="store_true", help="keep the working directory")
    a = p.parse_args()
    a.bin_dir = os.path.abspath(a.bin_dir)
    for exe in ("falcrin", "skyrel-server", "skyrel-pack"):
        if not os.access(os.path.join(a.bin_dir, exe), os.X_OK):
            sys.exit("%s/%s is missing: bash scripts/build.sh release" % (a.bin_dir, exe))

    # SIGTERM stops the network and removes the working directory like Ctrl+C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    root = tempfile.mkdtemp(prefix="sk_repl_bench_")
    net = None
    relays = []
    counter = SocketCounter(a.base_address)
    try:
        if a.delay_ms is not None:
            count = 1 + a.bs + a.rn
            fronts = [(address_at(a.front_base, i), address_at(a.base_address, i))
                      for i in range(count)]
            mapping = [(private, public) for public, private in fronts]
            relays = delay_relay.start(a.delay_ms, fronts, [NODE_PORT], [NODE_PORT], mapping)
            relays += delay_relay.start(a.delay_ms, [(a.peer_front_address, a.peer_address)],
                                        [COPY_PORT], [])
        media = os.path.join(root, "media.bin")
        with open(media, "wb") as f:
            for _ in range(a.size):
                f.write(os.urandom(1 << 20))
        content = a.size << 20
        net = Network(a, root, media)

        # The clusters are formed: servers at status 4 and up, regular nodes at 5 and up.
        def formed():
            names = ["bs%d" % (i + 1) for i in range(a.bs)] + ["rn%d" % (i + 1) for i in range(a.rn)]
            return all(net.status.get(n, 0) >= (4 if n.startswith("bs") else 5) for n in names)

        deadline = time.monotonic() + 300
        while not formed():
            if time.monotonic() > deadline or not net.read_launcher(0.5):
                sys.exit("the network did not form: %s" % net.status)
        formed_at = time.monotonic()
        # Let the first exchanges settle before measuring.
        while time.monotonic() - formed_at < 10:
            net.read_launcher(0.5)

        counter.start()
        counter.mark()
        cpu0 = {n: cpu_seconds(pid) for n, pid in net.pids.items()}
        t0 = time.monotonic()
        net.command("publish %s %d" % (CRID, a.nodes_to_use))
        bss = ["bs%d" % (i + 1) for i in range(a.bs)]
        rns = ["rn%d" % (i + 1) for i in range(a.rn)]
        done_text = "Push has been completed for crid " + CRID
        failed_text = "Push has failed for crid " + CRID
        outcome = "timeout"
        while time.monotonic() - t0 < a.timeout:
            if not net.read_launcher(0.2):
                outcome = "launcher ended"
                break
            net.poll_logs()
            if net.exits:
                outcome = "node exited: " + "; ".join(net.exits)
                break
            if any(CRID in c and not c.endswith("-> ok 0") for c in net.controls):
                outcome = "publish refused: " + net.controls[-1]
                break
            if net.first("ss", failed_text):
                outcome = "SS push failed"
                break
            ends = [net.first(b, done_text) or net.first(b, failed_text) for b in bss]
            if net.first("ss", done_text) and all(ends):
                outcome = "done"
                break
        # Late RN lines of the same second.
        time.sleep(1.0)
        net.poll_logs()
        counter.sample()
        cpu1 = {n: cpu_seconds(pid) for n, pid in net.pids.items()}
        sent, sockets = counter.total()

        ss_done = net.first("ss", done_text)
        bs_start = [net.first(b, "remoteinitiated: 1") for b in bss]
        bs_end = [net.first(b, done_text) for b in bss]
        bs_fail = [b for b in bss if net.first(b, failed_text)]
        rn_done = {r: net.first(r, "Push job for crid %s done" % CRID) for r in rns}
        rn_times = [t for t in rn_done.values() if t]
        stage2_ends = [t for t in bs_end + rn_times if t]
        end2 = max(stage2_ends) if stage2_ends else None
        starts2 = [t for t in bs_start if t]
        start2 = min(starts2) if starts2 else None

        prefix = name_prefix(content_key(CRID))
        one_copy, slices = slice_bytes(os.path.join(net.dir, "ss", "store"), prefix)
        bs_bytes = {b: slice_bytes(os.path.join(net.dir, b, "store"), prefix) for b in bss}
        rn_bytes = {r: slice_bytes(os.path.join(net.dir, r, "store"), prefix) for r in rns}
        bs_total = sum(v[0] for v in bs_bytes.values())
        rn_total = sum(v[0] for v in rn_bytes.values())
        stored = bs_total + rn_total

        rounds = a.peer_rounds or max(2, round(stored / content))
        rate, slowest, fastest = plain_copy_rate(
            root, media, a.peer_address, rounds,
            a.peer_front_address if a.delay_ms is not None else None)

        def seconds(start, end):
            return end - start if start is not None and end is not None else None

        def row(label, secs, nbytes):
            if secs is None:
                print("%-22s %10s %10.1f %12s %9s" % (label, "-", nbytes / 2**20, "-", "-"))
                return None
            peer = nbytes / rate
            ratio = secs / peer if peer > 0 else float("inf")
            print("%-22s %10.1f %10.1f %12.2f %9.2f" % (label, secs, nbytes / 2**20, peer, ratio))
            return ratio

        print("content %d MiB in %d slices of %d bytes (%.1f MiB of slice files per copy); "
              "%d BS, %d RN, publish %s %d; outcome: %s"
              % (a.size, slices, a.slice_size, one_copy / 2**20, a.bs, a.rn, CRID,
                 a.nodes_to_use, outcome))
        print("path: %s; load average at the end %s"
              % ("one-way delay %g ms (a relay in front of every node)" % a.delay_ms
                 if a.delay_ms is not None else "loopback, no relays",
                 " ".join(open("/proc/loadavg").read().split()[:3])))
        print("plain loopback TCP copy into a file%s: %.1f MB/s over %d copies of the content "
              "(runs from %.1f to %.1f MB/s)"
              % (" through its relay" if a.delay_ms is not None else "", rate / 1e6, rounds,
                 slowest / 1e6, fastest / 1e6))
        print()
        print("%-22s %10s %10s %12s %9s" % ("stage", "seconds", "MiB stored", "plain copy s",
                                            "ratio"))
        r1 = row("1 SS -> BSs", seconds(t0, ss_done), bs_total)
        r2 = row("2 BS -> RNs", seconds(start2, end2), rn_total)
        rt = row("total", seconds(t0, end2), stored)
        print()
        def fmt_s(v):
            return "-" if v is None else "%.1f" % v

        def since(t):
            return "%.1f" % (t - t0) if t is not None else "-"

        # A participant sets its slice rows up before it downloads (a timer step per batch of
        # rows): the time until "Starting push download" is that set-up.
        download = "Starting push download of"
        print("seconds after the publish command:")
        for i, b in enumerate(bss):
            print("%-5s downloads from %6s  pushes from %6s  done %6s  stored %7.1f MiB in %4d "
                  "slice files%s" % (b, since(net.first(b, download)), since(bs_start[i]),
                                     since(bs_end[i]), bs_bytes[b][0] / 2**20, bs_bytes[b][1],
                                     "  FAILED" if b in bs_fail else ""))
        held = [r for r in rns if rn_bytes[r][1] > 0]
        rn_dl = [t for t in (net.first(r, download) for r in rns) if t]
        bs_dl = [t for t in (net.first(b, download) for b in bss) if t]
        dl1 = seconds(min(bs_dl) if bs_dl else None, ss_done)
        dl2 = seconds(min(rn_dl) if rn_dl else None, end2)
        print("RNs holding slices: %d of %d; first download from %s; job done on %d; last at %s"
              % (len(held), a.rn, since(min(rn_dl) if rn_dl else None), len(rn_times),
                 since(max(rn_times) if rn_times else None)))
        print("  " + ", ".join("%s %.1f MiB" % (r, rn_bytes[r][0] / 2**20) for r in held))
        cpu = {k: cpu1.get(k, 0) - cpu0.get(k, 0) for k in cpu0}
        print("download (beyond the start timer): stage 1 %s s, stage 2 %s s"
              % (fmt_s(dl1), fmt_s(dl2)))
        print("CPU seconds during the push: SS %.1f, BSs %.1f, RNs %.1f (machine has %d cores)"
              % (cpu.get("ss", 0), sum(cpu.get(b, 0) for b in bss),
                 sum(cpu.get(r, 0) for r in rns), os.cpu_count()))
        print()
        print("SS bytes sent (TCP, %d sockets): %.1f MiB" % (sockets, sent / 2**20))
        print("bytes stored: BSs %.1f MiB + RNs %.1f MiB = %.1f MiB"
              % (bs_total / 2**20, rn_total / 2**20, stored / 2**20))
        per_stored = sent / stored if stored else float("inf")
        per_bs = sent / bs_total if bs_total else float("inf")
        factor = stored / content
        print("SS sent per byte stored in the network: %.3f (per byte stored on BSs: %.3f)"
              % (per_stored, per_bs))
        print("replication factor (stored bytes per content byte): %.2f (BSs %.2f, RNs %.2f)"
              % (factor, bs_total / content, rn_total / content))
        print()

        def fmt(r):
            return "-" if r is None else "%.2f" % r

        print("RESULT outcome=%s stage1_vs_plain=%s stage2_vs_plain=%s total_vs_plain=%s "
              "ss_sent_per_stored=%.3f replication_factor=%.2f stage1_download_s=%s "
              "stage2_download_s=%s"
              % (outcome.split(":")[0].replace(" ", "_"), fmt(r1), fmt(r2), fmt(rt), per_stored,
                 factor, fmt_s(dl1), fmt_s(dl2)))
        return 0 if outcome == "done" and not bs_fail else 1
    finally:
        counter.stopping.set()
        if net is not None:
            net.stop()
        delay_relay.stop(relays)
        if a.keep:
            print("kept", root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
