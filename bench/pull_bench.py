#!/usr/bin/python3
"""Pull throughput on loopback, measured against peers in the same run.

One content of SIZE MiB is packed into H holder stores (skyrel-pack) and served with
`skyrel-pull serve`; `skyrel-pull pull` fetches all of it from 1 and from H holders (as regular
peers). In the same run, on the same bytes:
  - the single-core MD5 rate (`openssl speed -evp md5`, 16 KiB blocks): every pulled byte is
    decrypted and hashed once, so this is the ceiling of one pulling node;
  - a plain TCP request/answer round trip with the pull's sizes (a 173-byte request, a
    51,356-byte answer): with one outstanding chunk per holder, H x 51,200 bytes per round trip
    bounds the pull however fast the nodes are;
  - `curl` downloading the file from nginx (a temporary configuration, single process);
  - a BitTorrent download (libtorrent, sequential mode) from 1 and from H seeders, each seeder a
    session of its own on its own address, peers added directly (no DHT, LSD, UPnP, NAT-PMP).
Prints MB/s, the time from the start of the pull to the first complete wanted slice, and the
ratios ours/MD5, ours/nginx and ours/BitTorrent, once per run.

--delay-ms D puts a relay of our own (bench/delay_relay.py) in front of every holder, every
seeder, nginx and the round-trip peer alike: each listens on NET.(100 + n) and is reached at
NET.n, where the relay passes every TCP chunk and UDP datagram on after D ms, in each direction.
The holders give NET.n in their node ids (`skyrel-pull --access`), so the puller reaches them
only through their relays, whatever it learns from index and tracking files. --delay-ms 0 measures
the relays alone.

Everything listens on NET.1 .. NET.60 (default 127.0.71.x), behind relays on NET.101 .. NET.160.
Runs under Debian's python3, which carries the libtorrent module:

  /usr/bin/python3 bench/pull_bench.py --bin-dir build-pull-rel --size 1024 --holders 3 --runs 3
  /usr/bin/python3 bench/pull_bench.py --bin-dir build/release --size 32 --delay-ms 50 --no-single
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delay_relay  # noqa: E402

CRID = "c-000000901-b000901-bench"
CHUNK = 51200
FEED_ECHO = 156
FEED_REQUEST = 173
BT_PORT = 6881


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
    """The first line of `proc`'s output that starts with `prefix`, or "" at its end or after
    `timeout` seconds."""
    deadline = time.time() + timeout
    while True:
        left = deadline - time.time()
        if left <= 0:
            return ""
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if not ready:
            return ""
        line = proc.stdout.readline().decode(errors="replace")
        if not line:
            return ""
        if line.startswith(prefix):
            return line.strip()


def stop(proc):
    delay_relay.stop([proc])


def write_media(path, mib):
    """`mib` MiB of random bytes: the content every side of a benchmark serves."""
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def md5_rate():
    out = subprocess.run(["openssl", "speed", "-evp", "md5", "-seconds", "2"],
                         capture_output=True, text=True).stdout.splitlines()
    # "md5  a b c d e f" in kB/s for block sizes 16 .. 16384; the 16 KiB column.
    for line in out:
        if line.startswith("md5"):
            return float(line.split()[-1].rstrip("k")) * 1000 / 1e6
    return 0.0


class Paths:
    """Where each listener binds and where it is reached: the same address without relays; with
    them the listener moves to NET.(100 + n) and a relay in front of it answers at NET.n."""

    def __init__(self, net, delay_ms):
        self.net = net
        self.delay_ms = delay_ms
        self.relays = []
        self.fronted = set()

    def public(self, n):
        return "%s.%d" % (self.net, n)

    def private(self, n):
        return "%s.%d" % (self.net, n + 100 if self.delay_ms is not None else n)

    def front(self, ns, tcp_ports, udp_ports=()):
        """Relays in front of the listeners `ns` (nothing without --delay-ms); a listener that
        has one for these ports keeps it."""
        key = (tuple(ns), tuple(tcp_ports), tuple(udp_ports))
        if self.delay_ms is None or key in self.fronted:
            return
        self.fronted.add(key)
        self.relays += delay_relay.start(self.delay_ms,
                                         [(self.public(n), self.private(n)) for n in ns],
                                         tcp_ports, udp_ports)

    def close(self):
        delay_relay.stop(self.relays)
        self.relays = []


def plain_round_trip_usec(paths, n, count):
    """Mean time of a request/answer exchange over plain TCP with the sizes of one chunk request
    (through a relay with --delay-ms). The answering side is a child process, as a holder is."""
    answer_size = FEED_ECHO + CHUNK
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((paths.private(n), 43850))
    listener.listen(1)
    port = listener.getsockname()[1]
    pid = os.fork()
    if pid == 0:
        try:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            answer = os.urandom(answer_size)
            while True:
                got = 0
                while got < FEED_REQUEST:
                    part = conn.recv(FEED_REQUEST - got)
                    if not part:
                        os._exit(0)
                    got += len(part)
                conn.sendall(answer)
        finally:
            os._exit(0)
    listener.close()
    paths.front([n], [port])
    s = socket.create_connection((paths.public(n), port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b"r" * FEED_REQUEST
    buf = bytearray(answer_size)
    view = memoryview(buf)
    start = time.perf_counter()
    for _ in range(count):
        s.sendall(request)
        got = 0
        while got < answer_size:
            n = s.recv_into(view[got:])
            if n == 0:
                raise RuntimeError("round trip peer closed")
            got += n
    seconds = time.perf_counter() - start
    s.close()
    os.waitpid(pid, 0)
    return seconds / count * 1e6


# --- Ours

def start_holders(bin_dir, root, media, paths, holders):
    """Holder h listens on private(1 + h) and names public(1 + h) in its node id."""
    servers, ids = [], []
    for h in range(holders):
        d = node_dir(root, "holder%d" % h, paths.private(1 + h))
        subprocess.run([os.path.join(bin_dir, "skyrel-pack"), "--crid", CRID, "--store", d, media],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p = subprocess.Popen([os.path.join(bin_dir, "skyrel-pull"), "-c",
                              os.path.join(d, "config.xml"), "--access", paths.public(1 + h),
                              "serve"], stdout=subprocess.PIPE)
        servers.append(p)
        line = first_line(p, "NODEID", 20)
        if not line:
            raise RuntimeError("holder %d did not start" % h)
        ids.append(line[7:])
        # Text node id characters 88-115: "aaa.bbb.ccc.ddd:TCPPT:UDPPT".
        access = ids[-1][88:115].split(":")
        paths.front([1 + h], [int(access[1])], [int(access[2])])
    return servers, ids


def pull(bin_dir, root, name, ip, peers, size_bytes):
    """(MB/s, ms to the first complete wanted slice) of one pull of the whole content."""
    d = os.path.join(root, name)
    shutil.rmtree(d, ignore_errors=True)
    d = node_dir(root, name, ip)
    args = [os.path.join(bin_dir, "skyrel-pull"), "-c", os.path.join(d, "config.xml"), "pull",
            "--crid", CRID, "--quiet"]
    for p in peers:
        args += ["--peer", p]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE)
    try:
        first = first_line(proc, "FIRST", 120)
        done = first_line(proc, "DONE", 900)
        proc.wait(timeout=60)
    finally:
        stop(proc)
    shutil.rmtree(d, ignore_errors=True)
    m = re.search(r"seconds=([0-9.]+)", done)
    if not m:
        raise RuntimeError("pull %s did not finish" % name)
    return size_bytes / float(m.group(1)) / 1e6, float(first.split()[-1]) if first else None


# --- nginx and curl

def nginx_rate(root, media, paths, n):
    if shutil.which("nginx") is None:
        return None
    prefix = os.path.join(root, "nginx")
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    target = os.path.join(www, "media.bin")
    if not os.path.exists(target):
        os.link(media, target)
    conf = os.path.join(prefix, "nginx.conf")
    port = 8099
    # One process under our own user: no worker that would need rights on the temporary tree.
    with open(conf, "w") as f:
        f.write("daemon off; master_process off; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events {}\nhttp { access_log off; sendfile on; tcp_nopush on;\n"
                "client_body_temp_path %s/tmp; proxy_temp_path %s/tmp; fastcgi_temp_path %s/tmp;\n"
                "uwsgi_temp_path %s/tmp; scgi_temp_path %s/tmp;\n"
                "server { listen %s:%d; root %s; } }\n"
                % ((prefix,) * 7 + (paths.private(n), port, www)))
    proc = subprocess.Popen(["nginx", "-p", prefix, "-c", conf], stderr=subprocess.DEVNULL)
    ip = paths.public(n)
    try:
        paths.front([n], [port])
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection((ip, port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    raise RuntimeError("nginx did not start")
                time.sleep(0.05)
        out = subprocess.run(["curl", "-sf", "-o", "/dev/null", "-w",
                              "%{size_download} %{time_total}",
                              "http://%s:%d/media.bin" % (ip, port)],
                             capture_output=True, text=True, check=True).stdout.split()
    finally:
        stop(proc)
    size, seconds = int(out[0]), float(out[1])
    if size != os.path.getsize(media):
        raise RuntimeError("curl fetched %d bytes" % size)
    return size / seconds / 1e6


# --- BitTorrent

def bt_session(lt, ip):
    return lt.session({
        "listen_interfaces": "%s:%d" % (ip, BT_PORT),
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # TCP, as ours: uTP over loopback is paced for the open internet.
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "alert_mask": 0,
    })


def bt_seed(torrent, save_path, ip):
    """A seeder process: one session on `ip` that seeds the file without checking it first."""
    import libtorrent as lt
    ses = bt_session(lt, ip)
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(torrent)
    atp.save_path = save_path
    atp.flags = lt.torrent_flags.seed_mode
    ses.add_torrent(atp)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("READY", flush=True)
    while True:
        time.sleep(1)


def make_torrent(root, media):
    import libtorrent as lt
    fs = lt.file_storage()
    lt.add_files(fs, media)
    t = lt.create_torrent(fs)
    lt.set_piece_hashes(t, os.path.dirname(media))
    path = os.path.join(root, "media.torrent")
    with open(path, "wb") as f:
        f.write(lt.bencode(t.generate()))
    return path, t.piece_length()


def bt_download(torrent, root, ip, seeders, size_bytes):
    """(MB/s, ms to the first piece) of a sequential download from the seeders' addresses."""
    import libtorrent as lt
    save = os.path.join(root, "bt_download")
    shutil.rmtree(save, ignore_errors=True)
    os.makedirs(save)
    ses = bt_session(lt, ip)
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(torrent)
    atp.save_path = save
    atp.flags = lt.torrent_flags.sequential_download
    start = time.time()
    h = ses.add_torrent(atp)
    for s in seeders:
        h.connect_peer((s, BT_PORT))
    first = None
    deadline = start + 900
    while time.time() < deadline:
        st = h.status()
        if first is None and h.have_piece(0):
            first = (time.time() - start) * 1000
        if st.is_seeding or st.total_wanted_done >= size_bytes:
            break
        time.sleep(0.005)
    seconds = time.time() - start
    done = h.status().total_wanted_done
    ses.remove_torrent(h)
    del ses
    shutil.rmtree(save, ignore_errors=True)
    if done < size_bytes:
        raise RuntimeError("BitTorrent download stopped at %d bytes" % done)
    return size_bytes / seconds / 1e6, first


def start_seeders(torrent, root, paths, count):
    """Seeder i listens on private(31 + i) and is reached at public(31 + i)."""
    seeders = []
    for i in range(count):
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--bt-seed", torrent,
                              root, paths.private(31 + i)], stdout=subprocess.PIPE)
        if not first_line(p, "READY", 60):
            raise RuntimeError("seeder %s did not start" % paths.private(31 + i))
        seeders.append((p, paths.public(31 + i)))
    paths.front(range(31, 31 + count), [BT_PORT], [BT_PORT])
    return seeders


# --- The run

def ratio(a, b):
    return "%.2f" % (a / b) if a and b else "-"


def one_run(a, root, media, ids, size_bytes, torrent, paths):
    # Over a delayed path each exchange takes two delays: fewer of them give the same figure.
    exchanges = 3000 if not a.delay_ms else 50
    r = {"md5": md5_rate(), "rtt": plain_round_trip_usec(paths, 50, exchanges)}
    r["ours1"] = r["first1"] = None
    if not a.no_single:
        r["ours1"], r["first1"] = pull(a.bin_dir, root, "rn1", "%s.11" % a.net, ids[:1],
                                       size_bytes)
    r["oursH"], r["firstH"] = pull(a.bin_dir, root, "rnH", "%s.12" % a.net, ids, size_bytes)
    r["nginx"] = None if a.no_nginx else nginx_rate(root, media, paths, 20)
    r["bt1"] = r["btH"] = r["btfirst1"] = r["btfirstH"] = None
    if torrent is not None:
        seeders = start_seeders(torrent, root, paths, a.holders)
        try:
            ips = [ip for _, ip in seeders]
            if not a.no_single:
                r["bt1"], r["btfirst1"] = bt_download(torrent, root, "%s.40" % a.net, ips[:1],
                                                      size_bytes)
            r["btH"], r["btfirstH"] = bt_download(torrent, root, "%s.41" % a.net, ips,
                                                  size_bytes)
        finally:
            for p, _ in seeders:
                stop(p)
    return r


def ms(value):
    return "%.1f" % value if value is not None else "?"


def report(a, r, run):
    H = a.holders
    bound = H * CHUNK / r["rtt"] if r["rtt"] else 0  # bytes per microsecond = MB/s
    path = ("one-way delay %g ms (relays in front of every listener)" % a.delay_ms
            if a.delay_ms is not None else "loopback, no relays")
    print("run %d: content %d MiB, %s, load %s"
          % (run, a.size, path, open("/proc/loadavg").read().split()[0]))
    print("  MD5 one core        %7.1f MB/s" % r["md5"])
    print("  plain TCP round trip %6.0f us (request %d B, answer %d B): one chunk in flight per "
          "holder bounds %d holders at %.1f MB/s"
          % (r["rtt"], FEED_REQUEST, FEED_ECHO + CHUNK, H, bound))
    if r["ours1"] is not None:
        print("  ours, 1 holder      %7.1f MB/s  first wanted slice %s ms"
              % (r["ours1"], ms(r["first1"])))
    print("  ours, %d holders     %7.1f MB/s  first wanted slice %s ms"
          % (H, r["oursH"], ms(r["firstH"])))
    if r["nginx"] is not None:
        print("  nginx + curl        %7.1f MB/s" % r["nginx"])
    if r["bt1"] is not None:
        print("  BitTorrent, 1 seed  %7.1f MB/s  first piece %s ms" % (r["bt1"], ms(r["btfirst1"])))
    if r["btH"] is not None:
        print("  BitTorrent, %d seeds %7.1f MB/s  first piece %s ms"
              % (H, r["btH"], ms(r["btfirstH"])))
    print("  ratios: ours(%d)/MD5 %s (target 0.5), ours(%d)/BitTorrent(%d) %s (target 1.5), "
          "ours(1)/BitTorrent(1) %s, ours(%d)/nginx %s"
          % (H, ratio(r["oursH"], r["md5"]), H, H, ratio(r["oursH"], r["btH"]),
             ratio(r["ours1"], r["bt1"]), H, ratio(r["oursH"], r["nginx"])))
    sys.stdout.flush()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--bt-seed":
        return bt_seed(*sys.argv[2:])
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--size", type=int, default=1024, help="content size in MiB")
    ap.add_argument("--holders", type=int, default=3)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--net", default="127.0.71", help="first three numbers of the addresses")
    ap.add_argument("--no-nginx", action="store_true")
    ap.add_argument("--no-bittorrent", action="store_true")
    ap.add_argument("--no-single", action="store_true",
                    help="skip the pulls from one holder and one seeder")
    ap.add_argument("--delay-ms", type=float, default=None,
                    help="one-way delay of a relay in front of every listener (0: relays only)")
    a = ap.parse_args()
    paths = Paths(a.net, a.delay_ms)
    root = tempfile.mkdtemp(prefix="sk_pull_bench_")
    servers = []
    try:
        media = os.path.join(root, "media.bin")
        write_media(media, a.size)
        size_bytes = a.size << 20
        torrent = None
        if not a.no_bittorrent:
            try:
                torrent, piece = make_torrent(root, media)
                print("torrent: %d KiB pieces" % (piece >> 10))
            except ImportError:
                print("libtorrent is not importable by %s: no BitTorrent comparison"
                      % sys.executable)
        servers, ids = start_holders(a.bin_dir, root, media, paths, a.holders)
        for run in range(1, a.runs + 1):
            report(a, one_run(a, root, media, ids, size_bytes, torrent, paths), run)
    finally:
        for p in servers:
            stop(p)
        paths.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
