#!/usr/bin/python3
"""Nodes behind NAT routers and a node with an upload cap, on a network of tools/skyrel-netbed.

A super server, a buddy server and four regular nodes on home links; rn3 sits behind a NAT
router with a UPnP gateway, rn4 behind one without. Checks:
  - NAT: rn3 maps its port on the gateway, reports itself reachable at the router's public
    address and is reached there from outside; rn4 reports itself not reachable (access flags
    1) at its router's address, cannot be reached from outside, and still plays a movie held
    by the buddy server, byte for byte; a public node reports itself reachable.
  - A polite uplink: rn2 (10 Mbit/s up, upload capped at 2 Mbit/s) serves a content to a
    puller while a bulk TCP flow leaves over the same uplink; the node's upload keeps to the
    cap and the other flow keeps most of the link.
  - Everything the network made is gone after it ends, also when its launcher is killed.
Prints "N passed, M failed"; exit 77 (skipped) when not root or a needed program is missing.

  tests/netbed/netbed_test.py BIN_DIR
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "netbed"))
import netbed  # noqa: E402
SKIP = 77
CRID_MOVIE = "c-000000991-b000091-netbedtest"
CRID_SERVED = "c-000000992-b000092-netbedtest"
CAP_KBIT = 2000
UPLINK_MBIT = 10

results = []


def check(ok, what):
    results.append(bool(ok))
    print("%s %s" % ("ok  " if ok else "FAIL", what), flush=True)


def write_random(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return hashlib.md5(open(path, "rb").read()).hexdigest()


def reachable(net, address, port=42042):
    """Whether a TCP connection from the core namespace (outside every home) gets through."""
    r = subprocess.run(["ip", "netns", "exec", net.core, sys.executable, "-c",
                        "import socket; socket.create_connection(('%s', %d), timeout=3)" %
                        (address, port)], capture_output=True)
    return r.returncode == 0


def node_upload_bytes(net, node):
    """IP bytes the node's own port has sent over its uplink so far (a counter rule made on
    first use)."""
    run = ["ip", "netns", "exec", node.access_ns, "nft"]
    if subprocess.run(run + ["list", "table", "inet", "nbcount"], capture_output=True).returncode:
        subprocess.run(run + ["-f", "-"], check=True, text=True, input=(
            "table inet nbcount {\n chain out {\n  type filter hook postrouting priority 100\n"
            "  oifname %s tcp sport 42042 counter\n }\n}\n" % node.access_dev))
    listing = json.loads(subprocess.run(run + ["-j", "list", "table", "inet", "nbcount"],
                                        capture_output=True, text=True).stdout)
    for item in listing["nftables"]:
        for expr in item.get("rule", {}).get("expr", []):
            if "counter" in expr:
                return expr["counter"]["bytes"]
    return 0


class BulkFlow:
    """A household's upload: TCP from the node's namespace to a sink in the core namespace;
    the sink counts what arrives."""

    SINK = ("import socket, sys, time\n"
            "l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "l.bind(('198.18.0.1', 5201)); l.listen(1); print('READY', flush=True)\n"
            "c, _ = l.accept(); n = 0\n"
            "while True:\n"
            "    b = c.recv(1 << 16)\n"
            "    if not b: break\n"
            "    n += len(b); print(n, flush=True)\n")
    SOURCE = ("import socket\n"
              "s = socket.create_connection(('198.18.0.1', 5201)); b = b'x' * 65536\n"
              "while True: s.sendall(b)\n")

    def __init__(self, net, node):
        self.sink = subprocess.Popen(["ip", "netns", "exec", net.core, sys.executable, "-c",
                                      self.SINK], stdout=subprocess.PIPE, text=True)
        self.sink.stdout.readline()
        self.received = 0
        threading.Thread(target=self.count, daemon=True).start()
        self.source = subprocess.Popen(["ip", "netns", "exec", node.ns, sys.executable, "-c",
                                        self.SOURCE], stderr=subprocess.DEVNULL)

    def count(self):
        for line in self.sink.stdout:
            self.received = int(line)

    def stop(self):
        for p in (self.source, self.sink):
            p.terminate()
            p.wait()


def uplink_share(net, bin_dir, root, server, viewer, seconds=20):
    """Runs a pull of CRID_SERVED from `server` alone, into a puller in `viewer`'s namespace,
    together with a bulk flow over the server's uplink. Returns (node Mbit/s, flow Mbit/s)."""
    d = os.path.join(root, "puller-%d" % time.monotonic_ns())
    os.makedirs(d)
    with open(os.path.join(d, "config.xml"), "w") as f:
        f.write("<config><log><filelevel>ERR</filelevel><consolelevel>EMERG</consolelevel>"
                "<filepath>%s/node.log</filepath></log><sk_storage><root>%s</root><dbroot>%s"
                "</dbroot></sk_storage><sk_conn><bind_address>%s</bind_address>"
                "<first_port_in_range>43000</first_port_in_range></sk_conn></config>"
                % (d, d, d, viewer.address))
    node_upload_bytes(net, server)
    node_id = net.api(server.name, "node").get("nodeId")
    flow = BulkFlow(net, server)
    time.sleep(2)  # the flow past TCP's slow start
    pull = subprocess.Popen(["ip", "netns", "exec", viewer.ns,
                             os.path.join(bin_dir, "skyrel-pull"), "-c",
                             os.path.join(d, "config.xml"), "pull", "--crid", CRID_SERVED,
                             "--peer", node_id, "--quiet"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Measured once the pull is under way, for `seconds`.
    time.sleep(3)
    sent0, flow0, t0 = node_upload_bytes(net, server), flow.received, time.monotonic()
    time.sleep(seconds)
    sent1, flow1, t1 = node_upload_bytes(net, server), flow.received, time.monotonic()
    pull.terminate()
    pull.wait()
    flow.stop()
    # The node's rate with its IP and TCP headers (about 3 % over what the cap counts).
    return (sent1 - sent0) * 8 / (t1 - t0) / 1e6, (flow1 - flow0) * 8 / (t1 - t0) / 1e6


def main():
    if os.geteuid() != 0 or len(sys.argv) != 2:
        print("needs root and BIN_DIR: skipped")
        return SKIP
    bin_dir = os.path.abspath(sys.argv[1])
    for exe in ("falcrin", "skyrel-server", "skyrel-delayer", "skyrel-pull", "skyrel-pack",
                "skyrel-backend"):
        if not os.path.exists(os.path.join(bin_dir, exe)):
            print("%s is missing: skipped" % exe)
            return SKIP
    if shutil.which("miniupnpd") is None or shutil.which("nft") is None:
        print("miniupnpd and nft are needed: skipped")
        return SKIP
    root = tempfile.mkdtemp(prefix="nb_netbed_test_")
    try:
        return run(bin_dir, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run(bin_dir, root):
    """The checks, with the test's files under `root`."""
    movie, served, key = (os.path.join(root, n) for n in ("movie.bin", "served.bin", "key"))
    movie_md5 = write_random(movie, 6 << 20)
    write_random(served, 64 << 20)
    with open(key, "w") as f:
        f.write(os.urandom(32).hex())
    scenario = {
        "bs": 1, "rn": 4, "seed": 1,
        "servers": {"up_mbit": 100, "down_mbit": 100, "delay_ms": 2},
        "regular": {"up_mbit": UPLINK_MBIT, "down_mbit": 50, "delay_ms": 10, "jitter_ms": 1,
                    "queue_ms": 100},
        "nodes": {"rn2": {"upload_kbit": CAP_KBIT}, "rn3": {"nat": "upnp"},
                  "rn4": {"nat": "plain"}},
        "backend": {"user": "viewer", "password": "viewerpw"},
        "pack": [{"node": "bs1", "crid": CRID_MOVIE, "file": movie, "key_file": key,
                  "slice_size": 262144, "title": "Movie"},
                 {"node": "rn2", "crid": CRID_SERVED, "file": served, "slice_size": 1048576}],
    }
    net = netbed.Netbed(scenario, bin_dir, os.path.join(root, "net"), log_level="NOTICE")
    net.say = lambda *w: None
    tag = net.tag
    try:
        net.up()
        regular = [n for n in net.nodes if n.kind == "RN"]

        def ready():
            net.poll_status()
            return all(isinstance(n.status, int) and n.status >= 5 for n in regular)
        check(netbed.wait_until(ready, 180), "every regular node is up, those behind NAT too")

        # --- NAT
        rn1, rn2, rn3, rn4 = (net.node(n) for n in ("rn1", "rn2", "rn3", "rn4"))
        for node, flags, state in ((rn1, 0, "reachable"), (rn3, 0, "reachable"),
                                   (rn4, 1, "not reachable from outside")):
            got = net.nat_state(node.name)
            print("  %s (%s): %s" % (node.name, node.nat or "public", got))
            check(got[:3] == (flags, node.public, state),
                  "%s (%s) reports access flags %d at %s" % (node.name, node.nat or "public",
                                                             flags, node.public))
        check(net.nat_state("rn3")[3] == "mapped", "rn3 mapped its port on the UPnP gateway")
        check(reachable(net, rn3.public), "rn3 is reached at its router's public address")
        check(not reachable(net, rn4.public), "rn4 is not reached from outside")
        played = net.play("rn4", 1)
        check(played is not None and played[3] == movie_md5,
              "rn4, firewalled, plays a movie byte for byte (%s)" % (played,))

        # --- A polite uplink
        capped = uplink_share(net, bin_dir, root, rn2, rn1)
        print("  rn2 capped at %d kbit/s on a %d Mbit/s uplink: node %.2f Mbit/s, other flow "
              "%.2f Mbit/s" % (CAP_KBIT, UPLINK_MBIT, *capped))
        check(0.5 * CAP_KBIT / 1000 <= capped[0] <= 1.1 * CAP_KBIT / 1000,
              "the capped node uploads at its cap, not above (%.2f Mbit/s)" % capped[0])
        check(capped[1] >= 0.6 * (UPLINK_MBIT - CAP_KBIT / 1000),
              "the other flow keeps most of the rest of the uplink (%.2f Mbit/s)" % capped[1])
    finally:
        net.down()
    left = [ns for ns in netbed.namespaces() if ns.startswith("nb%s-" % tag)]
    check(not left, "the network's namespaces are gone after it ended (%s)" % left)

    # A launcher killed outright: its guardian removes what it made.
    launcher = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "skyrel-netbed"),
                                 "run", os.path.join(ROOT, "tools", "netbed", "scenarios",
                                                     "nat.json"), "--bin-dir", bin_dir],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    tag = None
    for line in launcher.stdout:
        words = line.split()
        if words[1:2] == ["NETBED"]:
            tag = words[2]
        if words[1:3] == ["NODE", "rn4"]:
            break
    launcher.kill()
    launcher.wait()
    gone = netbed.wait_until(lambda: tag is not None and not any(
        ns.startswith("nb%s-" % tag) for ns in netbed.namespaces()), 60)
    check(gone, "a killed launcher's namespaces and processes are removed (%s)" % tag)
    print("%d passed, %d failed" % (results.count(True), results.count(False)))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
