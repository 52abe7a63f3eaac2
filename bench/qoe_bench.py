#!/usr/bin/python3
"""Viewing quality on an internet of namespaces: our nodes against a BitTorrent client.

A network of tools/skyrel-netbed (by default the scenario "home links": a super server, two
buddy servers and twenty regular nodes on home links of 2-10 Mbit/s up and 20-50 Mbit/s down,
20-150 ms round trips with jitter, 1 % loss, four nodes behind NAT routers, two of them with a
UPnP gateway) gets a movie (random bytes at --mbit Mbit/s, --minutes long, encrypted, packed
into the super server's store in slices of --slice-size bytes), which is published: the super
server pushes it to the buddy servers, which push it into their clusters. Then viewers watch
it, five one after another and three at once:

  ours        inside the viewer's namespace a player model logs in through the node's local
              HTTP service, sends /list/ and reads /watch/ to the end, noting when each byte
              arrived;
  BitTorrent  libtorrent in the same namespace downloads the same file in sequential mode with
              piece deadlines (piece size = slice size) from seeders in the holders'
              namespaces, each holding exactly the pieces that holder's store holds after the
              push, over the same links; the player model reads the bytes it has in order.
              A viewer keeps seeding afterwards, as our viewer keeps what it watched.

The player model starts playing once --startup seconds of the movie are there, plays at the bit
rate, stalls when it runs out and resumes once --rebuffer seconds are there again. Per viewer it
reports the time from /list/ (for BitTorrent: from adding the torrent) to the first byte and to
--startup seconds of playable data, the stalls and their total time, the bytes from servers and
from regular nodes, and whether the bytes equal the source. PNG plots and a JSON report go to
--out.

--faults adds the fault runs: a holder's link down for 10 s in the middle of a viewing, a buddy
server's link down for 15 s during a push (the push must complete), and a viewing over a link
with 20 % loss. --check makes the exit status say whether every viewing delivered the source's
bytes, every push completed and the NAT states are those of the design (the CI test); the
figures themselves are reported, not judged.

  /usr/bin/python3 bench/qoe_bench.py --bin-dir build/release [--minutes 10] [--faults]
  /usr/bin/python3 bench/qoe_bench.py --bin-dir build/release --short --no-bittorrent --check

Needs root (namespaces), the release programs, skyrel-delayer, miniupnpd, and for the
comparison python3-libtorrent and python3-matplotlib (scripts/bench_setup.sh).
"""

import argparse
import hashlib
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "netbed"))
import netbed  # noqa: E402
import player_bench  # noqa: E402  (its HTTP request, from the same folder)
CRID = "c-000000981-b000081-qoebench"
FAULT_CRID = "c-000000982-b000082-qoefault"
MOVIE_ID = 1
BT_PORT = 6881
HTTP_PORT = 50726
USER, PASSWORD = "viewer", "viewerpw"
SKIP = 77  # ctest's "skipped"


def md5_of(path, size=None):
    """MD5 of the file's first `size` bytes (all of it by default)."""
    h = hashlib.md5()
    with open(path, "rb") as f:
        left = os.path.getsize(path) if size is None else size
        while left > 0:
            block = f.read(min(left, 1 << 20))
            if not block:
                break
            h.update(block)
            left -= len(block)
    return h.hexdigest()


# --- The player model

def playback(samples, total, rate, startup_s, rebuffer_s):
    """Plays arrivals [(seconds, bytes available in order)] at `rate` bytes/s. Returns
    (seconds to the first byte, seconds to startup_s of playable data, [(stall start, length)]).
    Playback starts once startup_s of the movie is there (or all of it) and, after a stall,
    resumes once rebuffer_s more is there (or all of it)."""
    first = next((t for t, b in samples if b > 0), None)
    need = min(total, rate * startup_s)
    start = next((t for t, b in samples if b >= need), None)
    if start is None:
        return first, None, []
    stalls = []
    pos, now, have = 0.0, start, 0
    stalled_at = None
    for t, b in samples:
        if t <= start:
            have = b
            continue
        if stalled_at is None:
            # Playing from `now` to `t` with `have` bytes there.
            run_out = now + (have - pos) / rate
            if run_out < t and have < total:
                pos, stalled_at = have, run_out
            else:
                pos = min(have, pos + rate * (t - now))
        have = b
        now = t
        if stalled_at is not None and (have - pos >= rate * rebuffer_s or have >= total):
            stalls.append((stalled_at - start, t - stalled_at))
            stalled_at = None
    if stalled_at is not None:
        stalls.append((stalled_at - start, float("inf")))
    return first, start, stalls


def player(address, crid, movie_id, out_path, limit):
    """Runs inside the viewer's namespace: logs in, sends /list/, reads /watch/ to the end or
    until `limit` seconds have passed. Prints one JSON line: times of arrival, size, MD5."""
    import socket

    start = time.monotonic()
    deadline = start + float(limit)

    def get(target):
        return player_bench.request(address, target, timeout=30)

    _, body = get("/falcrin/register?name=%s&password=%s&savepassword=1" % (USER, PASSWORD))
    result = {"login": b"<result>OK</result>" in body, "samples": [], "size": 0, "tries": 0,
              "login_seconds": round(time.monotonic() - start, 3)}
    # The viewer's wait is counted from its first /list/, as BitTorrent's from adding the
    # torrent: the login before it is the node's talk with the backend, not streaming.
    start = time.monotonic()
    h = hashlib.md5()
    # A node that cannot open the movie yet answers an empty body; a player asks again.
    while time.monotonic() < deadline and result["size"] == 0:
        if result["tries"]:
            time.sleep(2)
        result["tries"] += 1
        status, _ = get("/list/?id=%s" % movie_id)
        if not status.startswith("HTTP/1.1 200"):
            continue
        size, samples = 0, []
        try:
            s = socket.create_connection((address, HTTP_PORT), timeout=30)
            s.sendall(("GET /watch/%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                       % (crid, address, HTTP_PORT)).encode())
            data = b""
            with s, open(out_path, "wb") as out:
                while b"\r\n\r\n" not in data:
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                _, _, body = data.partition(b"\r\n\r\n")
                while True:
                    if body:
                        size += len(body)
                        h.update(body)
                        out.write(body)
                        samples.append((time.monotonic() - start, size))
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    body = s.recv(1 << 18)
                    if not body:
                        break
        except OSError as e:  # the limit, or the node closed: what arrived is reported
            result["error"] = str(e)
        result.update(samples=samples, size=size)
    result["md5"] = h.hexdigest()
    print(json.dumps(result), flush=True)


# --- BitTorrent

def bt_session(lt, ip, upnp=False):
    return lt.session({
        "listen_interfaces": "%s:%d" % (ip, BT_PORT), "outgoing_interfaces": ip,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": upnp, "enable_natpmp": False,
        # TCP, as ours: the comparison is of the schedulers, not of the transports.
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "alert_mask": 0, "allow_multiple_connections_per_ip": True,
    })


def bt_seed(torrent, save_path, ip, upnp):
    """Inside a holder's namespace: seeds the pieces present in save_path (checked first)."""
    import libtorrent as lt
    ses = bt_session(lt, ip, upnp == "1")
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(torrent)
    atp.save_path = save_path
    # A holder serves what it has and fetches nothing, as our holders do.
    atp.flags |= lt.torrent_flags.upload_mode
    h = ses.add_torrent(atp)
    deadline = time.time() + 300
    while h.status().state in (lt.torrent_status.checking_files,
                               lt.torrent_status.checking_resume_data) and time.time() < deadline:
        time.sleep(0.1)
    print("READY %d" % h.status().num_pieces, flush=True)
    sys.stdin.read()  # seeds until the bench closes the pipe


def bt_leech(torrent, save_path, ip, rate, startup_s, servers, peers):
    """Inside the viewer's namespace: a sequential download with piece deadlines; prints one
    JSON line when done, then seeds until the bench closes the pipe."""
    import libtorrent as lt
    ses = bt_session(lt, ip)
    info = lt.torrent_info(torrent)
    atp = lt.add_torrent_params()
    atp.ti = info
    atp.save_path = save_path
    atp.flags = lt.torrent_flags.sequential_download
    start = time.monotonic()
    h = ses.add_torrent(atp)
    piece = info.piece_length()
    # Deadlines as a player needs the pieces: the first at once, then each at its play time
    # after the start-up buffer.
    for i in range(info.num_pieces()):
        h.set_piece_deadline(i, int(1000 * (startup_s + i * piece / rate)) if i else 0)
    for p in peers:
        h.connect_peer((p, BT_PORT))
    total = info.total_size()
    samples, contiguous, done_pieces = [], 0, 0
    by_peer = {}
    deadline = start + 3600
    while time.monotonic() < deadline:
        while done_pieces < info.num_pieces() and h.have_piece(done_pieces):
            done_pieces += 1
        now_bytes = min(total, done_pieces * piece)
        if now_bytes > contiguous:
            contiguous = now_bytes
            samples.append((time.monotonic() - start, contiguous))
        for pi in h.get_peer_info():
            by_peer[pi.ip[0]] = max(by_peer.get(pi.ip[0], 0), pi.total_download)
        if contiguous >= total:
            break
        time.sleep(0.01)
    # What the player read: the bytes it had in order.
    h.flush_cache()
    time.sleep(0.5)
    md5 = md5_of(os.path.join(save_path, info.files().file_path(0)), contiguous)
    server_bytes = sum(b for a, b in by_peer.items() if a in servers)
    print(json.dumps({"samples": samples, "size": contiguous, "md5": md5,
                      "servers": server_bytes,
                      "regular": sum(by_peer.values()) - server_bytes}), flush=True)
    sys.stdin.read()


def make_torrent(path, piece):
    import libtorrent as lt
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, piece, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(t, os.path.dirname(path))
    out = path + ".torrent"
    with open(out, "wb") as f:
        f.write(lt.bencode(t.generate()))
    return out


# --- The bench

class Bench:
    def __init__(self, a):
        self.a = a
        self.root = tempfile.mkdtemp(prefix="sk_qoe_bench_")
        self.rate = a.mbit * 1e6 / 8
        self.movie = os.path.join(self.root, "movie.bin")
        self.key = os.path.join(self.root, "movie.key")
        self.net = None
        self.results = []
        self.faults = []
        self.checks = []
        self.children = []

    def say(self, *words):
        print(" ".join(str(w) for w in words), flush=True)

    def check(self, ok, what):
        self.checks.append((bool(ok), what))
        self.say("CHECK", "ok  " if ok else "FAIL", what)

    # --- Set-up

    def make_movie(self):
        size = int(self.rate * self.a.minutes * 60)
        with open(self.movie, "wb") as f:
            left = size
            while left > 0:
                f.write(os.urandom(min(left, 1 << 20)))
                left -= 1 << 20
        with open(self.key, "w") as f:
            f.write(os.urandom(32).hex())
        with open(os.path.join(self.root, "fault.bin"), "wb") as f:
            f.write(os.urandom(min(size, 8 << 20)))
        self.md5 = md5_of(self.movie)
        self.size = size

    def scenario(self):
        with open(self.a.scenario) as f:
            s = json.load(f)
        s["backend"] = {"user": USER, "password": PASSWORD}
        s["pack"] = [{"node": "ss", "crid": CRID, "file": self.movie, "key_file": self.key,
                      "slice_size": self.a.slice_size, "title": "QoE movie"},
                     {"node": "ss", "crid": FAULT_CRID,
                      "file": os.path.join(self.root, "fault.bin"),
                      "slice_size": self.a.slice_size, "title": "Fault movie"}]
        s.setdefault("set", [])
        s["set"] += ["sk_pull/loglevel=NOTICE", "sk_push/loglevel=NOTICE",
                     "sk_http/loglevel=NOTICE", "log/maxfilesize=4194304"] + self.a.set
        return s

    def up(self):
        self.net = netbed.Netbed(self.scenario(), os.path.abspath(self.a.bin_dir),
                                      os.path.join(self.root, "net"), keep=self.a.keep,
                                      log_level="NOTICE")
        self.net.say = lambda *w: None if not self.a.verbose else print(*w, flush=True)
        t0 = time.monotonic()
        self.net.up()
        regular = [n.name for n in self.net.nodes if n.kind == "RN"]
        servers = [n.name for n in self.net.nodes if n.kind != "RN"]
        ok = netbed.wait_until(lambda: all((self.status(n) or 0) >= 5 for n in regular) and
                       all((self.status(n) or 0) >= 4 for n in servers), 240)
        self.say("network up: %d nodes in %.0f s%s" % (len(self.net.nodes),
                                                      time.monotonic() - t0,
                                                      "" if ok else " (NOT ALL NODES READY)"))
        self.check(ok, "every node reached its working status")

    def status(self, name):
        self.net.poll_status()
        node = self.net.node(name)
        return node.status if isinstance(node.status, int) else None

    def log(self, name):
        node = self.net.node(name)
        try:
            with open(node.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def publish(self, crid, seconds):
        """Publishes and waits until every buddy server reports the push complete."""
        t0 = time.monotonic()
        self.net.handle("publish %s %d" % (crid, len(self.net.nodes)))
        servers = [n.name for n in self.net.nodes if n.kind == "BS"]
        line = "Push has been completed for crid %s" % crid
        ok = netbed.wait_until(lambda: all(line in self.log(b) for b in servers), seconds)
        return ok, time.monotonic() - t0

    def api(self, name, page):
        return self.net.api(name, page)

    def holdings(self):
        """Slices of the movie each node holds, from its dashboard."""
        held = {}
        for node in self.net.nodes:
            for c in self.api(node.name, "storage").get("contents", []):
                if c.get("crid") == CRID:
                    held[node.name] = sorted(set(c.get("pushSlices", []) +
                                                 c.get("pullSlices", [])))
        return held

    # --- Viewings

    def spawn(self, name, args):
        p = subprocess.Popen(["ip", "netns", "exec", self.net.node(name).ns, sys.executable,
                              os.path.abspath(__file__)] + args,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.children.append(p)
        return p

    def json_line(self, p, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([p.stdout], [], [], 1)
            if ready:
                line = p.stdout.readline()
                if not line:
                    return None
                if line.startswith("{"):
                    return json.loads(line)
        return None

    def ours(self, name, mode, label="ours"):
        node = self.net.node(name)
        p = self.spawn(name, ["--player", node.address, CRID, str(MOVIE_ID),
                              os.path.join(node.directory, "watched.bin"),
                              str(self.a.view_limit)])
        return lambda: self.finish_ours(name, mode, label, p)

    def finish_ours(self, name, mode, label, p):
        r = self.json_line(p, 3600) or {"samples": [], "size": 0, "md5": ""}
        p.stdin.close()
        p.wait()
        # The node's own count of the bytes of this pull, by the role of who fed them.
        time.sleep(1.5)  # the dashboard's snapshot is taken once a second
        pull = self.api(name, "stream").get("pull") or {}
        servers = sum(n.get("bytesFed", 0) for n in pull.get("nodes", [])
                      if n.get("role") in ("SS", "BS", "CS"))
        regular = sum(n.get("bytesFed", 0) for n in pull.get("nodes", [])
                      if n.get("role") not in ("SS", "BS", "CS"))
        return self.record(label, name, mode, r, servers, regular)

    def bt(self, name, mode, torrent, seeders):
        node = self.net.node(name)
        d = os.path.join(self.root, "bt", name)
        os.makedirs(d, exist_ok=True)
        # A viewer that holds pieces starts with them, as our viewer starts with its slices:
        # its seeder gives way to the download, over the same pieces.
        mine = next((s for s in self.bt_seeders if s[2] == name), None)
        if mine is not None:
            self.bt_seeders.remove(mine)
            mine[0].stdin.close()
            mine[0].wait()
        servers = [n.public for n in self.net.nodes if n.kind != "RN"]
        p = self.spawn(name, ["--bt-leech", torrent, d, node.address, str(self.rate),
                              str(self.a.startup), ",".join(servers)] + seeders)
        return lambda: self.finish_bt(name, mode, p, node)

    def finish_bt(self, name, mode, p, node):
        r = self.json_line(p, 3600) or {"samples": [], "size": 0, "md5": ""}
        # It stays as a seeder for the viewers after it, as our viewer keeps what it watched.
        self.bt_seeders.append((p, node.public if node.nat != "plain" else None, name))
        return self.record("BitTorrent", name, mode, r, r.get("servers", 0),
                           r.get("regular", 0))

    def record(self, system, name, mode, r, servers, regular):
        first, playable, stalls = playback(r["samples"], self.size, self.rate, self.a.startup,
                                           self.a.rebuffer)
        res = {"system": system, "viewer": name, "mode": mode, "first_byte": first,
               "playable": playable, "stalls": len(stalls),
               "stall_seconds": sum(s[1] for s in stalls), "servers": servers,
               "regular": regular, "bytes": r["size"], "equal": r["md5"] == self.md5,
               # A viewing that ended early must have the source's first bytes, nothing else.
               "intact": r["md5"] == md5_of(self.movie, r["size"]),
               "tries": r.get("tries"), "login_seconds": r.get("login_seconds"),
               "samples": r["samples"][:: max(1, len(r["samples"]) // 400)]}
        self.results.append(res)
        self.say("  %-10s %-5s %-8s first byte %s  %gs playable %s  stalls %d (%.1f s)  "
                 "servers %.1f MB  regular nodes %.1f MB  %s" %
                 (system, name, mode, fmt(first), self.a.startup, fmt(playable), len(stalls),
                  res["stall_seconds"], servers / 1e6, regular / 1e6,
                  "bytes equal to the source" if res["equal"] else
                  "INCOMPLETE, %d of %d bytes, %s" % (r["size"], self.size, "intact" if
                                                      res["intact"] else "CORRUPT")))
        return res

    def viewings(self, start_one, sequential, together):
        for name in sequential:
            start_one(name, "one")()
        finishers = [start_one(name, "together") for name in together]
        results = [None] * len(finishers)
        threads = [threading.Thread(target=lambda i=i, f=f: results.__setitem__(i, f()))
                   for i, f in enumerate(finishers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def run_ours(self, sequential, together):
        self.say("ours: %d viewers one after another, %d at once" %
                 (len(sequential), len(together)))
        self.viewings(self.ours, sequential, together)

    def run_bittorrent(self, held, sequential, together):
        try:
            import libtorrent  # noqa: F401
        except ImportError:
            self.say("BitTorrent: libtorrent is not importable by %s (scripts/bench_setup.sh)"
                     % sys.executable)
            return
        torrent = make_torrent(self.movie, self.a.slice_size)
        pieces = -(-self.size // self.a.slice_size)
        self.bt_seeders = []
        seeders = []
        for name, slices in held.items():
            node = self.net.node(name)
            if node.nat == "plain" or not slices:
                continue  # unreachable, as our firewalled node is, or holding nothing
            d = os.path.join(self.root, "bt", name)
            os.makedirs(d, exist_ok=True)
            # The holder's pieces at their places, nothing elsewhere.
            with open(self.movie, "rb") as src, \
                    open(os.path.join(d, os.path.basename(self.movie)), "wb") as dst:
                dst.truncate(self.size)
                for s in slices:
                    if 1 <= s <= pieces:
                        src.seek((s - 1) * self.a.slice_size)
                        dst.seek((s - 1) * self.a.slice_size)
                        dst.write(src.read(self.a.slice_size))
            p = self.spawn(name, ["--bt-seed", torrent, d, node.address,
                                  "1" if node.nat == "upnp" else "0"])
            seeders.append((p, node.public, name))
        for p, _, _ in seeders:
            line = ""
            while p.poll() is None and not line.startswith("READY"):
                line = p.stdout.readline()
        self.say("BitTorrent: %d seeders with the holders' pieces; %d viewers one after "
                 "another, %d at once" % (len(seeders), len(sequential), len(together)))
        self.bt_seeders = list(seeders)

        def start(name, mode):
            peers = [a for _, a, n in self.bt_seeders if a and n != name]
            return self.bt(name, mode, torrent, peers)
        self.viewings(start, sequential, together)
        for p, _, _ in self.bt_seeders:
            p.stdin.close()
        for p, _, _ in self.bt_seeders:
            p.wait()

    # --- NAT states

    def nat_states(self):
        self.say("NAT states (dashboard /api/node.json of each node behind NAT and of one "
                 "public node):")
        public = next(n for n in self.net.nodes if n.kind == "RN" and not n.nat)
        for node in [public] + [n for n in self.net.nodes if n.nat]:
            flags, address, state, mapping = self.net.nat_state(node.name)
            self.say("  %-5s %-6s public address %s, access flags %s (%s), port mapping %s" %
                     (node.name, node.nat or "public", address, flags, state, mapping))
            want_flags = 1 if node.nat == "plain" else 0
            self.check(flags == want_flags and address == node.public,
                       "%s (%s) reports access flags %d at %s" %
                       (node.name, node.nat or "public", want_flags, node.public))
            if node.nat == "upnp":
                self.check(mapping == "mapped", "%s mapped its port on the UPnP gateway" %
                           node.name)

    # --- Faults

    def fault_holder_down(self, viewer):
        """A holder's link down for 10 s in the middle of a viewing."""
        held = self.holdings()
        holders = sorted(((len(s), n) for n, s in held.items()
                          if n != viewer and self.net.node(n).kind == "RN"), reverse=True)
        finish = self.ours(viewer, "fault", "ours, holder down")
        victim = holders[0][1] if holders else "bs1"
        node = self.net.node(viewer)
        # Mid-stream: once a fifth of the movie is there.
        netbed.wait_until(lambda: os.path.exists(os.path.join(node.directory, "watched.bin")) and
                  os.path.getsize(os.path.join(node.directory, "watched.bin")) > self.size / 5,
                  120)
        self.net.link(victim, "down")
        time.sleep(10)
        self.net.link(victim, "up")
        r = finish()
        self.faults.append(("holder %s down 10 s while %s watched" % (victim, viewer), r))
        self.check(r["intact"], "playback through a holder's 10 s outage delivered only the "
                   "source's bytes (%s)" % ("all" if r["equal"] else "INCOMPLETE"))

    def fault_bs_down_during_push(self):
        t0 = time.monotonic()
        self.net.handle("publish %s %d" % (FAULT_CRID, len(self.net.nodes)))
        netbed.wait_until(lambda: "crid %s" % FAULT_CRID in self.log("bs1"), 60)
        self.net.link("bs1", "down")
        time.sleep(15)
        self.net.link("bs1", "up")
        line = "Push has been completed for crid %s" % FAULT_CRID
        ok = netbed.wait_until(lambda: line in self.log("bs1"), 600)
        self.faults.append(("bs1 down 15 s during a push", {"completed": ok,
                                                             "seconds": time.monotonic() - t0}))
        self.say("  push with bs1 down 15 s: %s after %.0f s" %
                 ("completed" if ok else "NOT completed", time.monotonic() - t0))
        self.check(ok, "the push completed after the buddy server's link returned")

    def fault_lossy_viewer(self, viewer):
        self.net.loss(viewer, 20)
        r = self.ours(viewer, "fault", "ours, 20% loss")()
        self.net.loss(viewer, None)
        self.faults.append(("20 %% loss on %s's link" % viewer, r))
        self.check(r["intact"], "playback over a link with 20 %% loss delivered only the "
                   "source's bytes (%s)" % ("all" if r["equal"] else "INCOMPLETE"))

    # --- Report

    def summary(self):
        self.say("\nsummary (%s, %g Mbit/s, %g min, slices of %d bytes; load %s)" %
                 (os.path.basename(self.a.scenario), self.a.mbit, self.a.minutes,
                  self.a.slice_size, " ".join("%.1f" % x for x in os.getloadavg())))
        for system in ("ours", "BitTorrent"):
            rs = [r for r in self.results if r["system"] == system]
            if not rs:
                continue
            playable = [r["playable"] for r in rs if r["playable"] is not None]
            first = [r["first_byte"] for r in rs if r["first_byte"] is not None]
            servers = sum(r["servers"] for r in rs)
            regular = sum(r["regular"] for r in rs)
            self.say("  %-10s viewers %d, start-up (%gs playable) median %s max %s, first byte "
                     "median %s, stalls %d in %d viewings (%.1f s), server offload %s, "
                     "bytes equal %d/%d" %
                     (system, len(rs), self.a.startup,
                      fmt(statistics.median(playable)) if playable else "-",
                      fmt(max(playable)) if playable else "-",
                      fmt(statistics.median(first)) if first else "-",
                      sum(r["stalls"] for r in rs), sum(1 for r in rs if r["stalls"]),
                      sum(r["stall_seconds"] for r in rs),
                      "%.0f %%" % (100 * regular / (servers + regular))
                      if servers + regular else "-",
                      sum(r["equal"] for r in rs), len(rs)))
            self.say("  %-10s complete viewings %d/%d, never reached %gs playable %d, corrupt %d" %
                     (system, sum(r["equal"] for r in rs), len(rs), self.a.startup,
                      sum(r["playable"] is None for r in rs),
                      sum(not r.get("intact", True) for r in rs)))
        self.say("  targets: start-up median <= 2 s, no stall, server offload >= 80 %, better "
                 "than BitTorrent on start-up and stalls")
        with open(os.path.join(self.a.out, "qoe_report.json"), "w") as f:
            json.dump({"args": vars(self.a), "results": self.results,
                       "faults": [(w, {k: v for k, v in r.items() if k != "samples"})
                                  for w, r in self.faults],
                       "checks": self.checks}, f, indent=1, default=str)
        self.plots()

    def plots(self):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            self.say("no plots: matplotlib is not importable (scripts/bench_setup.sh)")
            return
        fig, ax = plt.subplots(1, 2, figsize=(13, 5))
        colors = {"ours": "tab:blue", "BitTorrent": "tab:orange"}
        for r in self.results:
            if not r["samples"] or r["system"] not in colors:
                continue
            t = [s[0] for s in r["samples"]]
            b = [s[1] * 8 / self.a.mbit / 1e6 for s in r["samples"]]  # seconds of movie
            ax[0].plot(t, b, color=colors[r["system"]], alpha=0.6, linewidth=1)
        ax[0].set_xlabel("seconds since /list/ (BitTorrent: since the torrent was added)")
        ax[0].set_ylabel("seconds of movie playable in order")
        ax[0].set_title("Arrival of the movie, every viewer")
        for system, c in colors.items():
            ax[0].plot([], [], color=c, label=system)
        ax[0].legend()
        names, ours, theirs = [], [], []
        for r in self.results:
            if r["system"] == "ours":
                other = next((x for x in self.results if x["system"] == "BitTorrent" and
                              x["viewer"] == r["viewer"] and x["mode"] == r["mode"]), None)
                names.append("%s\n%s" % (r["viewer"], r["mode"]))
                ours.append(r["playable"])
                theirs.append(other["playable"] if other else None)
        x = range(len(names))
        # A viewer that never got its start-up buffer is marked, not drawn as a zero.
        for i in x:
            for shift, v in ((-0.2, ours[i]), (0.2, theirs[i])):
                if v is None:
                    ax[1].text(i + shift, 0.2, "never", rotation=90, ha="center", fontsize=8)
        ours = [v or 0 for v in ours]
        theirs = [v or 0 for v in theirs]
        ax[1].bar([i - 0.2 for i in x], ours, 0.4, label="ours", color=colors["ours"])
        ax[1].bar([i + 0.2 for i in x], theirs, 0.4, label="BitTorrent",
                  color=colors["BitTorrent"])
        ax[1].set_xticks(list(x), names, fontsize=7)
        ax[1].set_ylabel("seconds to %g s of playable data" % self.a.startup)
        ax[1].axhline(2, color="gray", linestyle=":")
        ax[1].set_title("Start-up per viewer")
        ax[1].legend()
        fig.tight_layout()
        path = os.path.join(self.a.out, "qoe_startup.png")
        fig.savefig(path, dpi=90)
        self.say("plots: %s" % path)

    # --- The run

    def run(self):
        a = self.a
        self.make_movie()
        self.up()
        if not all(ok for ok, _ in self.checks):
            return
        ok, seconds = self.publish(CRID, a.push_timeout)
        self.say("push of %.1f MB into the clusters: %s in %.0f s" %
                 (self.size / 1e6, "completed" if ok else "NOT COMPLETED", seconds))
        self.check(ok, "the push completed")
        held = self.holdings()
        self.say("holders after the push: %s" % ", ".join(
            "%s %d" % (n, len(s)) for n, s in held.items()))
        self.nat_states()
        regular = [n.name for n in self.net.nodes if n.kind == "RN"]
        viewers = [v for v in a.viewers.split(",") if v in regular] if a.viewers else \
            regular[:a.sequential + a.together]
        sequential, together = viewers[:a.sequential], viewers[a.sequential:]
        self.run_ours(sequential, together)
        if not a.no_bittorrent:
            self.run_bittorrent(held, sequential, together)
        ours = [r for r in self.results if r["system"] == "ours"]
        for r in ours:
            self.check(r["intact"], "%s got the source's bytes and nothing else (%s, %d bytes)"
                       % (r["viewer"], r["mode"], r["bytes"]))
        # Whether each viewing ended complete is a figure of the report; that some did shows
        # the whole path works.
        self.check(any(r["equal"] for r in ours), "a viewer played the whole movie")
        if a.faults:
            self.say("faults:")
            spare = [n for n in regular if n not in viewers]
            self.fault_holder_down(spare[0] if spare else viewers[0])
            self.fault_lossy_viewer(spare[1] if len(spare) > 1 else viewers[-1])
            self.fault_bs_down_during_push()
        self.summary()

    def close(self):
        for p in self.children:
            if p.poll() is None:
                try:
                    p.stdin.close()
                except OSError:
                    pass
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.net is not None:
            self.net.down()
        if not self.a.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def fmt(seconds):
    if seconds is None:
        return "never"
    return "%.2f s" % seconds


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--player":
        return player(*sys.argv[2:7])
    if len(sys.argv) >= 2 and sys.argv[1] == "--bt-seed":
        return bt_seed(*sys.argv[2:6])
    if len(sys.argv) >= 2 and sys.argv[1] == "--bt-leech":
        torrent, save, ip, rate, startup, servers = sys.argv[2:8]
        return bt_leech(torrent, save, ip, float(rate), float(startup),
                        set(servers.split(",")), sys.argv[8:])
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default="build/release")
    ap.add_argument("--scenario", default=os.path.join(ROOT, "tools", "netbed", "scenarios",
                                                       "home_links.json"))
    ap.add_argument("--mbit", type=float, default=4.0, help="the movie's bit rate")
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--short", action="store_true", help="a 1-minute movie (the CI version)")
    ap.add_argument("--slice-size", type=int, default=262144,
                    help="slice size = BitTorrent piece size (a power of two)")
    ap.add_argument("--startup", type=float, default=2.0, help="seconds buffered to start")
    ap.add_argument("--rebuffer", type=float, default=1.0, help="seconds buffered to resume")
    ap.add_argument("--sequential", type=int, default=5, help="viewers one after another")
    ap.add_argument("--together", type=int, default=3, help="viewers at once")
    ap.add_argument("--viewers", help="comma-separated viewer names (default rn1, rn2, ...)")
    ap.add_argument("--push-timeout", type=float, default=900)
    ap.add_argument("--view-limit", type=float, default=0,
                    help="seconds a viewing may take (default: 3 x the movie + 60)")
    ap.add_argument("--no-bittorrent", action="store_true")
    ap.add_argument("--faults", action="store_true")
    ap.add_argument("--check", action="store_true",
                    help="exit 1 unless every check passed (77 when not root)")
    ap.add_argument("--set", action="append", default=[], metavar="SECTION/KEY=VALUE")
    ap.add_argument("--out", default=".", help="directory of the plots and the JSON report")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    if a.short:
        a.minutes = 1.0
    if not a.view_limit:
        a.view_limit = 3 * 60 * a.minutes + 60
    if os.geteuid() != 0:
        print("qoe_bench: needs root for its network namespaces: skipped")
        return SKIP
    os.makedirs(a.out, exist_ok=True)
    bench = Bench(a)
    try:
        bench.run()
    finally:
        bench.close()
    failed = [w for ok, w in bench.checks if not ok]
    print("%d passed, %d failed" % (len(bench.checks) - len(failed), len(failed)))
    return 1 if a.check and (failed or not bench.checks) else 0


if __name__ == "__main__":
    sys.exit(main())
