"""Runs a Skyrel network of our own on this machine, each node behind a link of its own.

  skyrel-netbed run SCENARIO.json [--bin-dir build/release] [--keep]
  skyrel-netbed clean [--tag TAG]

Every node (a super server, buddy servers, regular nodes) runs in a network namespace of its
own, reached over a veth pair from a shared bridge in a core namespace. Each node's access link
has its own uplink and downlink rate (tbf), one-way delay and jitter (skyrel-delayer holding
the packets that arrive over the link in a netfilter queue), random loss (nftables) and can be
cut and restored while the network runs. A node may sit behind a NAT router namespace (nftables
masquerade), with or without a UPnP gateway (miniupnpd) on it; its access link is then the
router's. The core namespace also runs the development backend. Addresses are all in the
benchmarking range 198.18.0.0/15: the bridge and the public side at 198.18.0.0/16 (backend
198.18.0.1, node number i at 198.18.1.(10 + i)), the home network behind router number i at
198.19.i.0/24 (router .1, node .2).

Scenario (JSON; every number may be a pair [low, high]: each node then gets its own value in
that range, the same in every run):
  {"bs": 2, "rn": 20, "seed": 1,
   "servers": {"up_mbit": 100, "down_mbit": 100, "delay_ms": 5},      links of SS and BS
   "regular": {"up_mbit": [2, 10], "down_mbit": [20, 50], "delay_ms": [5, 37],
               "jitter_ms": 3, "loss_pct": 1, "queue_ms": 100},        links of the RNs
   "nodes": {"rn3": {"nat": "upnp"}, "rn4": {"nat": "plain"},           per node: link values
             "rn5": {"upload_kbit": 1000}},                              and the node's settings
   "events": [{"at": 60, "node": "rn2", "link": "down"}, {"at": 70, "node": "rn2", "link": "up"}],
   "backend": {"user": "viewer", "password": "viewerpw"},
   "pack": [{"node": "ss", "crid": "...", "file": "movie.ts", "slice_size": 1048576,
             "key_file": "movie.key", "title": "A movie"}],
   "set": ["sk_pull/loglevel=INFO"]}
The delay is that of the access link, one way: the round trip between nodes A and B is twice
the sum of their delays (held where packets arrive: A's share of the round trip, twice its
delay, as packets reach A). Loss applies to each direction of a link. Event times count from
the moment every node has been started.

At start it prints "<seconds> NETBED <tag> <directory>" (the tag names its namespaces,
nb<tag>-<node>). While it runs it prints the local-network launcher's lines (NODE, STATUS,
CONTROL, ...) and reads its commands on standard input ("kill NAME", "start NAME", "stop NAME", "list", "quit",
"publish CRID N", "withdraw CRID"), and also:
  link NAME down|up       cut the node's access link (every packet dropped) or restore it
  loss NAME PERCENT       set the loss of each direction of the node's access link
  play NAME MOVIE_ID      log in through the node's local HTTP service, prepare the movie with
                          /list/ and read all of /watch/ inside the node's namespace; prints
                          "PLAYED NAME bytes=<n> first_byte=<s> seconds=<s> md5=<hex>"
  exec NAME COMMAND...    run a command in the node's namespace, print its output

Everything it made is removed when it ends, also after Ctrl+C and when the launcher itself is
killed: a guardian process waits for the launcher's end and then ends what runs in the
namespaces and deletes them (`clean` does the same for the leftovers of any launcher that is no
longer running). Needs root, ip, tc, nft, iptables, and for NAT with a gateway miniupnpd
(nftables flavour).
"""

import argparse
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import urllib.parse

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STATE_DIR = "/run/skyrel-netbed"
NS_RE = re.compile(r"^nb([0-9a-f]{4})-")
HTTP_PORT = 50726
BACKEND_ADDRESS = "198.18.0.1"
# The delayer's queue in each access namespace: packets arriving over the link.
QUEUE_IN = 2


def load_localnet():
    loader = importlib.machinery.SourceFileLoader("skyrel_localnet",
                                                  os.path.join(TOOLS, "skyrel-localnet"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


localnet = load_localnet()


def wait_until(predicate, seconds, step=0.5):
    """Whether `predicate` held within `seconds` (asked every `step` seconds, and once more at
    the end)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def sh(*args, check=True, **kw):
    return subprocess.run([str(a) for a in args], check=check, capture_output=True, text=True,
                          **kw)


# --- Clean-up: also run by the guardian and by `clean`

def namespaces():
    out = sh("ip", "netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def launcher_alive(tag):
    try:
        with open(os.path.join(STATE_DIR, tag + ".pid")) as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return True
    except (OSError, ValueError):
        return False


def clean(tag, grace=5.0):
    """Ends every process inside the namespaces of `tag` (SIGTERM, then SIGKILL after `grace`
    seconds) and deletes the namespaces; with them go their links, queues and rules."""
    mine = [ns for ns in namespaces() if ns.startswith("nb%s-" % tag)]
    pids = set()
    for ns in mine:
        for word in sh("ip", "netns", "pids", ns, check=False).stdout.split():
            pids.add(int(word))
    pids.discard(os.getpid())
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + grace
    while pids and time.monotonic() < deadline:
        pids = {p for p in pids if os.path.exists("/proc/%d" % p)}
        time.sleep(0.1)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for ns in mine:
        sh("ip", "netns", "del", ns, check=False)
    try:
        os.unlink(os.path.join(STATE_DIR, tag + ".pid"))
    except OSError:
        pass
    return mine


def start_guardian(tag, work_dir, keep):
    """A process of its own session that cleans up after the launcher once the launcher has
    ended in any way: it waits for the end of a pipe that only the launcher holds."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w)
        os.setsid()
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        while os.read(r, 1):
            pass
        clean(tag)
        if not keep:
            shutil.rmtree(work_dir, ignore_errors=True)
        os._exit(0)
    os.close(r)
    os.set_inheritable(w, False)
    return w


# --- A STUN server for the UPnP gateways

STUN_PORTS = (3478, 3479)
STUN_ADDRESSES = (BACKEND_ADDRESS, "198.18.0.3")


def stun_server():
    """Answers STUN binding requests (with the classic change-request attribute) on two
    addresses and two ports of the core namespace. A UPnP gateway whose public side is in the
    benchmarking range asks it to learn that its address is public and reachable: without it,
    the gateway takes the range for a private one and maps nothing."""
    import select
    import socket
    import struct
    socks = {}
    for a in STUN_ADDRESSES:
        for p in STUN_PORTS:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((a, p))
            socks[(a, p)] = s
    print("READY", flush=True)
    while True:
        ready, _, _ = select.select(list(socks.values()), [], [])
        for s in ready:
            data, peer = s.recvfrom(2048)
            if len(data) < 20 or struct.unpack("!H", data[:2])[0] != 0x0001:
                continue
            here = s.getsockname()
            change, pos = 0, 20
            while pos + 4 <= len(data):
                kind, length = struct.unpack("!HH", data[pos:pos + 4])
                if kind == 0x0003 and length >= 4:
                    change = struct.unpack("!I", data[pos + 4:pos + 8])[0]
                pos += 4 + (length + 3) // 4 * 4
            address = STUN_ADDRESSES[1 - STUN_ADDRESSES.index(here[0])] if change & 4 \
                else here[0]
            port = STUN_PORTS[1 - STUN_PORTS.index(here[1])] if change & 2 else here[1]
            ip = socket.inet_aton(peer[0])
            cookie = data[4:8]
            xport = peer[1] ^ 0x2112
            xip = bytes(a ^ b for a, b in zip(ip, cookie))
            attrs = (struct.pack("!HHBBH", 0x0001, 8, 0, 1, peer[1]) + ip +
                     struct.pack("!HHBBH", 0x0020, 8, 0, 1, xport) + xip)
            answer = struct.pack("!HH", 0x0101, len(attrs)) + data[4:20] + attrs
            socks[(address, port)].sendto(answer, peer)


# --- Scenario values

def pick(value, rng):
    """A number of the scenario: a number, or a pair [low, high] drawn from."""
    if isinstance(value, (list, tuple)):
        low, high = float(value[0]), float(value[1])
        return low + (high - low) * rng.random()
    return value


class Link:
    """The access link of one node: values and the devices that carry it."""

    def __init__(self, values, rng):
        self.up_mbit = float(pick(values.get("up_mbit", 100), rng))
        self.down_mbit = float(pick(values.get("down_mbit", 100), rng))
        self.delay_ms = float(pick(values.get("delay_ms", 0), rng))
        self.jitter_ms = min(float(pick(values.get("jitter_ms", 0), rng)), self.delay_ms)
        self.loss_pct = float(pick(values.get("loss_pct", 0), rng))
        self.queue_ms = float(pick(values.get("queue_ms", 100), rng))

    def describe(self):
        return ("up %.1f Mbit/s down %.1f Mbit/s delay %.1f +- %.1f ms loss %.1f %%" %
                (self.up_mbit, self.down_mbit, self.delay_ms, self.jitter_ms, self.loss_pct))


def tbf(mbit, queue_ms):
    rate = int(mbit * 1000)
    # A burst of at least two full frames and 10 ms at the rate; the queue holds queue_ms.
    burst = max(3200, rate * 10 // 8)
    return ["tbf", "rate", "%dkbit" % rate, "burst", str(burst), "latency",
            "%dms" % max(1, int(queue_ms))]


# --- The network

class Netbed(localnet.Network):
    """The local-network launcher's network, each node in a namespace of its own."""

    def __init__(self, scenario, bin_dir, work_dir=None, keep=False, log_level="ERR",
                 tag=None):
        self.scenario = scenario
        self.tag = tag or "%04x" % random.SystemRandom().getrandbits(16)
        self.keep = keep
        work_dir = work_dir or tempfile.mkdtemp(prefix="skyrel-netbed-%s-" % self.tag)
        args = types.SimpleNamespace(
            bs=int(scenario.get("bs", 1)), rn=int(scenario.get("rn", 3)), dir=work_dir,
            bin_dir=bin_dir, base_address="198.18.1.10", sweet_spot=0, up_limit=0,
            trust_level=16, closeness_threshold=scenario.get("closeness_threshold", 250),
            ping_span=6, log_level=log_level, module_log_level=log_level, upnp=False,
            duration=0, grace=10, fresh=False, set=[], pack=[], stdin_quit=False,
            front_base=None)
        super().__init__(args)
        self.core = self.ns("core")
        self.backend = None
        self.backend_port = 0
        self.guardian_fd = None
        self.events = sorted(scenario.get("events", []), key=lambda e: e["at"])
        self.started_at = None
        self.extra = []  # delayers, gateways, the backend: (name, Popen)
        seed = int(scenario.get("seed", 1))
        for i, node in enumerate(self.nodes):
            values = dict(scenario.get("servers" if node.kind != "RN" else "regular", {}))
            own = scenario.get("nodes", {}).get(node.name, {})
            values.update(own)
            node.index = i
            node.link = Link(values, random.Random("%d/%s" % (seed, node.name)))
            node.nat = own.get("nat")  # None, "plain" or "upnp"
            node.settings = dict(own.get("set", {}))
            if "upload_kbit" in own:
                node.settings["sk_conn/uploadRateKbit"] = own["upload_kbit"]
            node.public = "198.18.1.%d" % (10 + i)
            node.address = "198.19.%d.2" % i if node.nat else node.public
            node.ns = self.ns(node.name)
            node.access_ns = self.ns(node.name + "-gw") if node.nat else node.ns
            node.access_dev = "wan0" if node.nat else "eth0"
            node.core_dev = "nbv%d" % i
        if len(self.nodes) > 240:
            sys.exit("skyrel-netbed: at most 240 nodes")
        self.ss_text = localnet.nodeid_text("SS", self.nodes[0].address, localnet.PORT, 1)

    def ns(self, name):
        return "nb%s-%s" % (self.tag, name)

    def node(self, name):
        return next((n for n in self.nodes if n.name == name), None)

    # --- Building the links

    def build(self):
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs(STATE_DIR, exist_ok=True)
        with open(os.path.join(STATE_DIR, self.tag + ".pid"), "w") as f:
            f.write(str(os.getpid()))
        self.guardian_fd = start_guardian(self.tag, self.dir, self.keep)
        sh("ip", "netns", "add", self.core)
        core = ["ip", "-n", self.core]
        sh(*core, "link", "set", "lo", "up")
        sh(*core, "link", "add", "br0", "type", "bridge")
        sh(*core, "addr", "add", BACKEND_ADDRESS + "/16", "dev", "br0")
        sh(*core, "addr", "add", STUN_ADDRESSES[1] + "/16", "dev", "br0")
        sh(*core, "link", "set", "br0", "up")
        if any(n.nat == "upnp" for n in self.nodes):
            p = subprocess.Popen(["ip", "netns", "exec", self.core, sys.executable,
                                  os.path.abspath(__file__), "stun-server"],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            p.stdout.readline()
            self.extra.append(("stun", p))
        for node in self.nodes:
            self.build_node(node)
            self.say("LINK", node.name, node.address, node.link.describe(),
                     "nat " + node.nat if node.nat else "public")

    def build_node(self, node):
        sh("ip", "netns", "add", node.ns)
        sh("ip", "-n", node.ns, "link", "set", "lo", "up")
        if node.nat:
            self.build_router(node)
        else:
            sh("ip", "-n", self.core, "link", "add", node.core_dev, "type", "veth", "peer",
               "name", "eth0", "netns", node.ns)
            sh("ip", "-n", node.ns, "addr", "add", node.public + "/16", "dev", "eth0")
            sh("ip", "-n", node.ns, "link", "set", "eth0", "up")
        sh("ip", "-n", self.core, "link", "set", node.core_dev, "master", "br0")
        sh("ip", "-n", self.core, "link", "set", node.core_dev, "up")
        self.shape(node)

    def build_router(self, node):
        gw, i = node.access_ns, node.index
        sh("ip", "netns", "add", gw)
        sh("ip", "-n", gw, "link", "set", "lo", "up")
        sh("ip", "-n", self.core, "link", "add", node.core_dev, "type", "veth", "peer", "name",
           "wan0", "netns", gw)
        sh("ip", "-n", gw, "addr", "add", node.public + "/16", "dev", "wan0")
        sh("ip", "-n", gw, "link", "set", "wan0", "up")
        sh("ip", "-n", gw, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0",
           "netns", node.ns)
        sh("ip", "-n", gw, "addr", "add", "198.19.%d.1/24" % i, "dev", "lan0")
        sh("ip", "-n", gw, "link", "set", "lan0", "up")
        sh("ip", "-n", node.ns, "addr", "add", "198.19.%d.2/24" % i, "dev", "eth0")
        sh("ip", "-n", node.ns, "link", "set", "eth0", "up")
        sh("ip", "-n", node.ns, "route", "add", "default", "via", "198.19.%d.1" % i)
        sh("ip", "netns", "exec", gw, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        # A home router: the LAN goes out masqueraded, nothing comes in that the LAN did not
        # start, except what the UPnP gateway opens in its chains.
        ruleset = os.path.join(self.dir, node.name + "-router.nft")
        os.makedirs(self.dir, exist_ok=True)
        with open(ruleset, "w") as f:
            f.write("table inet filter {\n"
                    "  chain forward { type filter hook forward priority 0; policy drop;\n"
                    "    ct state established,related accept; iifname \"lan0\" accept;\n"
                    "    jump miniupnpd; }\n"
                    "  chain miniupnpd { }\n"
                    "  chain prerouting { type nat hook prerouting priority -100; "
                    "policy accept; jump prerouting_miniupnpd; }\n"
                    "  chain postrouting { type nat hook postrouting priority 100; "
                    "policy accept; jump postrouting_miniupnpd;\n"
                    "    oifname \"wan0\" masquerade; }\n"
                    "  chain prerouting_miniupnpd { }\n"
                    "  chain postrouting_miniupnpd { }\n"
                    "}\n")
        sh("ip", "netns", "exec", gw, "nft", "-f", ruleset)
        if node.nat == "upnp":
            self.start_gateway(node)

    def start_gateway(self, node):
        d = os.path.join(self.dir, node.name + "-gw")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "miniupnpd.conf")
        with open(conf, "w") as f:
            # The gateway takes the benchmarking range for a private one (as behind a second
            # NAT) and would map nothing; the STUN server in the core tells it otherwise.
            f.write("ext_ifname=wan0\next_perform_stun=yes\next_stun_host=%s\n"
                    "ext_stun_port=%d\nlistening_ip=lan0\nport=5555\n"
                    "enable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                    "lease_file=%s/leases\nuuid=0080342e-c377-4a21-bfa9-%012x\n"
                    "allow 1024-65535 198.19.%d.0/24 1024-65535\n"
                    "deny 0-65535 0.0.0.0/0 0-65535\n"
                    % (STUN_ADDRESSES[0], STUN_PORTS[0], d, node.index, node.index))
        log = open(os.path.join(d, "miniupnpd.log"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", node.access_ns, "miniupnpd", "-d", "-f",
                              conf, "-P", os.path.join(d, "miniupnpd.pid")],
                             stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        self.extra.append(("gateway " + node.name, p))

    def shape(self, node):
        link, dev = node.link, node.access_dev
        sh("ip", "netns", "exec", node.access_ns, "tc", "qdisc", "add", "dev", dev, "root",
           *tbf(link.up_mbit, link.queue_ms))
        sh("ip", "netns", "exec", self.core, "tc", "qdisc", "add", "dev", node.core_dev, "root",
           *tbf(link.down_mbit, link.queue_ms))
        # What arrives over the link: the gate (link down), then loss, in the access namespace;
        # what leaves: the same in the core's bridge, as the packet enters it.
        sh("ip", "netns", "exec", node.access_ns, "nft", "-f", "-", input=(
            "table inet nbaccess {\n"
            "  chain gate { type filter hook prerouting priority -310; }\n"
            "  chain loss { type filter hook prerouting priority -305; }\n"
            "}\n"))
        sh("ip", "netns", "exec", self.core, "nft", "-f", "-", input=(
            "table bridge nbcore {\n"
            "  chain prerouting { type filter hook prerouting priority 0; }\n"
            "  chain gate_%d { }\n"
            "  chain loss_%d { }\n"
            "}\n"
            "add rule bridge nbcore prerouting iifname %s jump gate_%d\n"
            "add rule bridge nbcore prerouting iifname %s jump loss_%d\n"
            % (node.index, node.index, node.core_dev, node.index, node.core_dev, node.index)))
        # Both ways' delay is held where packets arrive (see skyrel-delayer): a packet from A to
        # B waits B's share, the answer A's; each node's share is twice its one-way delay.
        if link.delay_ms > 0:
            self.start_delayer(node)
            sh("ip", "netns", "exec", node.access_ns, "iptables", "-t", "raw", "-A",
               "PREROUTING", "-i", dev, "-j", "NFQUEUE", "--queue-num", QUEUE_IN)
        self.loss(node.name, None)

    def loss(self, name, pct):
        """Sets the loss of each direction of a node's link (None: the scenario's value)."""
        node = self.node(name)
        pct = node.link.loss_pct if pct is None else float(pct)
        drop = "numgen random mod 10000 < %d drop" % round(pct * 100)
        rules = [(node.access_ns, "flush chain inet nbaccess loss\n"),
                 (self.core, "flush chain bridge nbcore loss_%d\n" % node.index)]
        if pct > 0:
            rules = [(node.access_ns, rules[0][1] + "add rule inet nbaccess loss iifname %s %s\n"
                      % (node.access_dev, drop)),
                     (self.core, rules[1][1] + "add rule bridge nbcore loss_%d %s\n"
                      % (node.index, drop))]
        for ns, text in rules:
            sh("ip", "netns", "exec", ns, "nft", "-f", "-", input=text)
        self.say("LOSS", name, "%g %%" % pct)

    def start_delayer(self, node):
        link = node.link
        q = "%g:%g" % (2 * link.delay_ms, 2 * link.jitter_ms)
        out = open(os.path.join(self.dir, node.name + "-delayer.txt"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", node.access_ns,
                              os.path.join(self.bin_dir, "skyrel-delayer"),
                              "--seed", str(node.index + 1), "%d:%s" % (QUEUE_IN, q)],
                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        self.extra.append(("delayer " + node.name, p))
        # The queue rules drop while nobody reads the queue: wait for the delayer to bind.
        path = os.path.join(self.dir, node.name + "-delayer.txt")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(path) as f:
                if "READY" in f.read():
                    return
            if p.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("the delayer of %s did not start" % node.name)

    def link(self, name, state):
        """Cuts (down) or restores (up) a node's access link: every packet is dropped, both
        ways, as a failed line looks to both ends."""
        node = self.node(name)
        if node is None:
            return False
        down = state == "down"
        sh("ip", "netns", "exec", node.access_ns, "nft", "-f", "-", input=(
            "flush chain inet nbaccess gate\n" +
            ("add rule inet nbaccess gate iifname %s drop\n" % node.access_dev if down else "")))
        sh("ip", "netns", "exec", self.core, "nft", "-f", "-", input=(
            "flush chain bridge nbcore gate_%d\n" % node.index +
            ("add rule bridge nbcore gate_%d drop\n" % node.index if down else "")))
        self.say("LINK", name, state)
        return True

    # --- Nodes, backend and contents

    def deployment(self, node, builtin):
        self.args.set = list(self.scenario.get("set", [])) + [
            "%s=%s" % kv for kv in node.settings.items()]
        if self.backend_url:
            self.args.set += ["sk_api/metadataBaseUrl=%s/skyrel2" % self.backend_url,
                              "sk_api/statBaseUrl=%s/skstats/" % self.backend_url,
                              "sk_api/connectivityTestUrl=%s/skyrel2/index/connectivity-test"
                              % self.backend_url,
                              "sk_api/verifyPeer=0", "sk_api/timeoutMs=5000"]
        # Regular nodes behind a NAT router look for its UPnP gateway, as at home.
        self.args.upnp = node.kind == "RN" and node.nat is not None
        return super().deployment(node, builtin)

    def command(self, node):
        return ["ip", "netns", "exec", node.ns] + super().command(node)

    @property
    def backend_url(self):
        return "http://%s:%d" % (BACKEND_ADDRESS, self.backend_port) if self.backend else None

    def start_backend(self):
        conf = self.scenario.get("backend")
        if conf is None:
            return
        exe = os.path.join(self.bin_dir, "skyrel-backend")
        db = os.path.join(self.dir, "backend.db")
        quiet = {"capture_output": True, "check": True}
        subprocess.run([exe, "--db", db, "add-user", conf.get("user", "viewer"), "-"],
                       input=(conf.get("password", "viewerpw") + "\n").encode(), **quiet)
        for p in self.scenario.get("pack", []):
            key = ""
            if p.get("key_file"):
                with open(p["key_file"]) as f:
                    key = f.read().strip()
            subprocess.run([exe, "--db", db, "add-movie", p["crid"], p.get("title", p["crid"]),
                            key], **quiet)
        subprocess.run([exe, "--db", db, "add-menu", "All", "all"], **quiet)
        port_file = os.path.join(self.dir, "backend.port")
        log = open(os.path.join(self.dir, "backend.log"), "w")
        self.backend = subprocess.Popen(["ip", "netns", "exec", self.core, exe, "--db", db,
                                         "serve", "--listen", BACKEND_ADDRESS + ":0",
                                         "--port-file", port_file],
                                        stdout=log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        log.close()
        self.extra.append(("backend", self.backend))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(port_file) and open(port_file).read().strip():
                self.backend_port = int(open(port_file).read())
                self.say("BACKEND", self.backend_url)
                return
            time.sleep(0.05)
        raise RuntimeError("the backend did not start")

    def pack_all(self):
        for p in self.scenario.get("pack", []):
            node = self.node(p["node"])
            if node is None:
                raise RuntimeError("pack names no node: %s" % p["node"])
            command = [os.path.join(self.bin_dir, "skyrel-pack"), "--crid", p["crid"],
                       "--store", os.path.join(node.directory, "store"),
                       "--dbroot", os.path.join(node.directory, "db")]
            if p.get("slice_size"):
                command += ["--slice-size", str(p["slice_size"])]
            if p.get("key_file"):
                command += ["--key-file", p["key_file"]]
            subprocess.run(command + [p["file"]], check=True, capture_output=True)
            self.say("PACKED", node.name, p["crid"])

    def prepare(self):
        self.build()
        os.makedirs(self.dir, exist_ok=True)
        self.start_backend()
        builtin = self.builtin_document()
        # The servers prove their roles with certificates of the network's operator key.
        self.make_operator()
        for node in self.nodes:
            os.makedirs(node.directory, exist_ok=True)
            with open(os.path.join(node.directory, "deployment.xml"), "w") as f:
                f.write(self.deployment(node, builtin))
            with open(os.path.join(node.directory, "config.xml"), "w") as f:
                f.write("<config></config>\n")
        self.pack_all()
        self.certify()

    def up(self):
        """Builds the links and starts every node (the super server first)."""
        self.prepare()
        for i, node in enumerate(self.nodes):
            self.start(node)
            if i == 0:
                time.sleep(0.5)
        self.started_at = time.monotonic()

    def run_events(self):
        while self.events and time.monotonic() - self.started_at >= self.events[0]["at"]:
            e = self.events.pop(0)
            if "link" in e:
                self.link(e["node"], e["link"])
            elif "command" in e:
                self.handle(e["command"])

    def exec(self, name, argv, **kw):
        node = self.node(name)
        return subprocess.run(["ip", "netns", "exec", node.ns] + list(argv), **kw)

    # --- Playing

    def http(self, node, target, out=None, timeout=60):
        """GET `target` from the node's local HTTP service, inside its namespace, with curl;
        returns (status, body bytes or None, seconds to the first byte, seconds in all)."""
        url = "http://%s:%d%s" % (node.address, HTTP_PORT, target)
        args = ["curl", "-s", "--max-time", str(timeout), "-o", out or "-", "-w",
                "\n%{http_code} %{time_starttransfer} %{time_total}", url]
        r = self.exec(node.name, args, capture_output=True)
        body, _, tail = r.stdout.rpartition(b"\n")
        words = tail.split()
        if len(words) != 3:
            return 0, None, 0.0, 0.0
        return int(words[0]), (None if out else body), float(words[1]), float(words[2])

    def api(self, name, page):
        """A page of the node's dashboard data (/api/PAGE.json), read inside its namespace;
        {} when it does not answer."""
        status, body, _, _ = self.http(self.node(name), "/api/%s.json" % page, timeout=10)
        try:
            return json.loads(body) if status == 200 else {}
        except ValueError:
            return {}

    def nat_state(self, name):
        """What the node says of its NAT: (access flags, public address, state, port mapping)."""
        j = self.api(name, "node")
        nat = j.get("nat", {})
        return (nat.get("flags"), j.get("access", {}).get("address"), nat.get("state"),
                j.get("portMapping"))

    def login(self, node):
        conf = self.scenario.get("backend", {})
        q = urllib.parse.urlencode({"name": conf.get("user", "viewer"),
                                    "password": conf.get("password", "viewerpw"),
                                    "savepassword": 1})
        status, body, _, _ = self.http(node, "/falcrin/register?" + q)
        return status == 200 and b"<result>OK</result>" in (body or b"")

    def play(self, name, movie_id):
        node = self.node(name)
        if node is None or not self.login(node):
            self.say("PLAYED", name, "error", "login failed")
            return None
        status, playlist, _, _ = self.http(node, "/list/?id=%s" % movie_id)
        crid = next((p["crid"] for p in self.scenario.get("pack", []) if p["crid"].encode()
                     in (playlist or b"")), None)
        if status != 200 or crid is None:
            self.say("PLAYED", name, "error", "no playlist")
            return None
        out = os.path.join(node.directory, "played.bin")
        status, _, first, total = self.http(node, "/watch/" + crid, out=out, timeout=3600)
        size = os.path.getsize(out) if os.path.exists(out) else 0
        h = hashlib.md5()
        with open(out, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        self.say("PLAYED", name, "bytes=%d" % size, "first_byte=%.3f" % first,
                 "seconds=%.3f" % total, "md5=%s" % h.hexdigest())
        return size, first, total, h.hexdigest()

    def handle(self, line):
        words = line.split()
        if len(words) == 3 and words[0] == "link" and words[2] in ("down", "up"):
            if not self.link(words[1], words[2]):
                self.say("ERROR", "no node", words[1])
            return True
        if len(words) == 3 and words[0] == "loss":
            self.loss(words[1], words[2])
            return True
        if len(words) == 3 and words[0] == "play":
            self.play(words[1], words[2])
            return True
        if len(words) >= 3 and words[0] == "exec":
            if self.node(words[1]) is None:
                self.say("ERROR", "no node", words[1])
                return True
            r = self.exec(words[1], words[2:], capture_output=True, text=True, timeout=120)
            for out_line in (r.stdout + r.stderr).splitlines():
                self.say("OUT", words[1], out_line)
            return True
        return super().handle(line)

    def poll_status(self):
        if self.started_at is not None:
            self.run_events()
        super().poll_status()

    # --- Ending

    def down(self):
        """Stops the nodes cleanly, then everything else, and removes the namespaces."""
        try:
            if any(n.proc is not None for n in self.nodes):
                self.stop_all()
        finally:
            for name, p in self.extra:
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
            clean(self.tag)
            if not self.keep:
                shutil.rmtree(self.dir, ignore_errors=True)
            if self.guardian_fd is not None:
                os.close(self.guardian_fd)
                self.guardian_fd = None

    def run(self):
        stopping = []
        signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
        signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
        try:
            self.say("NETBED", self.tag, self.dir)
            self.up()
            self.loop(stopping)
        finally:
            self.down()
            self.say("CLEANED", self.tag)

    def loop(self, stopping):
        import select
        stdin_open = True
        pending = b""
        while not stopping:
            ready = []
            if stdin_open:
                try:
                    ready, _, _ = select.select([sys.stdin], [], [], 0.2)
                except (OSError, ValueError):
                    stdin_open = False
            else:
                time.sleep(0.2)
            if ready:
                data = os.read(sys.stdin.fileno(), 4096)
                if not data:
                    stdin_open = False
                pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if not self.handle(line.decode(errors="replace")):
                    return
            self.renew_when_due()
            self.poll_status()


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run", help="run a scenario")
    r.add_argument("scenario")
    r.add_argument("--bin-dir", default=os.environ.get("SKYREL_BIN_DIR", "build/release"))
    r.add_argument("--dir", help="working directory (default: a new one under /tmp)")
    r.add_argument("--keep", action="store_true", help="keep the working directory")
    r.add_argument("--log-level", default="ERR")
    c = sub.add_parser("clean", help="remove what launchers that are gone left behind")
    c.add_argument("--tag", help="only this network (the four hex digits of its namespaces)")
    sub.add_parser("stun-server", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.command == "stun-server":
        return stun_server()
    if os.geteuid() != 0:
        sys.exit("skyrel-netbed: needs root (namespaces, links, queues)")
    if a.command == "clean":
        tags = sorted({m.group(1) for m in map(NS_RE.match, namespaces()) if m})
        for tag in tags:
            if (a.tag and tag != a.tag) or (not a.tag and launcher_alive(tag)):
                continue
            print("removed", tag, " ".join(clean(tag)))
        return 0
    with open(a.scenario) as f:
        scenario = json.load(f)
    Netbed(scenario, os.path.abspath(a.bin_dir), a.dir, a.keep, a.log_level).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
