#!/usr/bin/env python3
"""A relay that puts a fixed one-way delay on a loopback path, for the benchmarks.

A *front* is a pair of addresses: the public address at which a program is reached and the
private address it listens on. The relay listens on the public address (the given TCP and UDP
ports) and forwards what arrives to the same port of the private address; every chunk of a TCP
stream and every datagram is passed on DELAY ms after it arrived, in each direction, in order.
Nothing is throttled: as many bytes are in flight as the two ends send (up to a bound per
direction that only a stalled reader reaches), so the path behaves as a long, fast link.

A TCP connection is set up as over a link of that delay: the target sees it 1.5 round trips
after the client's connect returned (SYN, SYN-ACK, ACK), and the client's first bytes arrive
no earlier. Without that, every new connection would cost one round trip less than on a real
path.

The relay is a NAT with forwarded ports as well: the source address that the target sees is the
public address of the sender's own front when the sender is the private side of a front (the
map, `--map PRIVATE=PUBLIC`; each front's own pair is in it), otherwise the loopback default.
Programs that learn their address from what their peers see (the nodes' discovery) therefore
learn their public address, and everything that reaches them comes through their relay.

  delay_relay.py --delay-ms 25 --front 127.0.72.1=127.0.71.1 --tcp 43800 --udp 43800 \
      [--front ...] [--map 127.0.71.2=127.0.72.2 ...]

It prints "READY" once every port listens, and runs until SIGTERM or SIGINT. Benchmarks start
it with `start()`, one process per front so that the fronts share the machine's cores.
"""

import argparse
import asyncio
import collections
import os
import signal
import subprocess
import sys

# Bytes queued in one direction (in the relay and the sink's buffer) above which the source is
# no longer read: only a reader that stopped reading gets there.
HIGH_WATER = 64 << 20
LOW_WATER = 16 << 20
SINK_BUFFER = 8 << 20
UDP_IDLE_S = 120.0
EOF = object()
CLOSE = object()


class DelayLine:
    """Items delivered to `deliver` `delay` seconds after `push`, in push order, once the
    line is open (a TCP stream's upstream side opens when its connect completes)."""

    def __init__(self, loop, delay, deliver, is_open=True, not_before=0.0):
        self.loop = loop
        self.delay = delay
        self.deliver = deliver
        self.open = is_open
        self.not_before = not_before
        self.queue = collections.deque()
        self.bytes = 0
        self.timer = None

    def push(self, item):
        due = max(self.loop.time() + self.delay, self.not_before)
        if self.open and not self.queue and due <= self.loop.time():
            self.deliver(item)
            return
        self.queue.append((due, item))
        if isinstance(item, (bytes, bytearray)):
            self.bytes += len(item)
        self.schedule()

    def start(self):
        self.open = True
        self.schedule()

    def schedule(self):
        if self.timer is not None or not self.open or not self.queue:
            return
        self.timer = self.loop.call_at(self.queue[0][0], self.fire)

    def fire(self):
        self.timer = None
        # The loop's clock and its timer wake-ups differ by well under a millisecond.
        now = self.loop.time() + 0.0002
        while self.open and self.queue and self.queue[0][0] <= now:
            _, item = self.queue.popleft()
            if isinstance(item, (bytes, bytearray)):
                self.bytes -= len(item)
            self.deliver(item)
        self.schedule()

    def cancel(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.queue.clear()
        self.bytes = 0


class Relay:
    def __init__(self, delay_ms, fronts, tcp_ports, udp_ports, mapping):
        self.delay = delay_ms / 1000.0
        self.fronts = fronts  # [(public, private)]
        self.tcp_ports = tcp_ports
        self.udp_ports = udp_ports
        self.mapping = dict(mapping)
        for public, private in fronts:
            self.mapping[private] = public
        self.servers = []

    def source_for(self, sender):
        return self.mapping.get(sender)

    async def start(self):
        loop = asyncio.get_running_loop()
        for public, private in self.fronts:
            for port in self.tcp_ports:
                server = await loop.create_server(
                    lambda private=private, port=port: TcpClientSide(self, private, port),
                    host=public, port=port, reuse_address=True, backlog=256)
                self.servers.append(server)
            for port in self.udp_ports:
                transport, _ = await loop.create_datagram_endpoint(
                    lambda private=private, port=port: UdpFront(self, private, port),
                    local_addr=(public, port))
                self.servers.append(transport)

    def close(self):
        for s in self.servers:
            s.close()


class FlowControl:
    """Pauses the reading side of one direction while too much of it is queued."""

    def __init__(self, line, source):
        self.line = line
        self.source = source
        self.sink_paused = False
        self.source_paused = False

    def check(self, sink):
        queued = self.line.bytes + (sink.get_write_buffer_size() if sink else 0)
        if not self.source_paused and (queued > HIGH_WATER or self.sink_paused):
            self.source.pause_reading()
            self.source_paused = True
        elif self.source_paused and queued < LOW_WATER and not self.sink_paused:
            self.source_paused = False
            self.source.resume_reading()


def deliver(transport, item):
    """Passes one item of a TCP stream on: bytes, the sender's EOF, or its close."""
    if item is CLOSE:
        transport.close()
    elif transport.is_closing():
        return
    elif item is EOF:
        try:
            if transport.can_write_eof():
                transport.write_eof()
        except OSError:  # the other side is gone already
            transport.close()
    else:
        transport.write(item)


class TcpClientSide(asyncio.Protocol):
    """The accepted connection of a client; it owns the upstream connection to the target."""

    def __init__(self, relay, private, port):
        self.relay = relay
        self.private = private
        self.port = port
        self.transport = None
        self.upstream = None
        self.closed = False

    def connection_made(self, transport):
        loop = asyncio.get_running_loop()
        self.transport = transport
        delay = self.relay.delay
        accepted = loop.time()
        # Upstream: the SYN reaches the target after one delay, its ACK after three.
        self.to_server = DelayLine(loop, delay, self.write_server, is_open=False,
                                   not_before=accepted + 3 * delay)
        self.to_client = DelayLine(loop, delay, self.write_client)
        self.up_flow = FlowControl(self.to_server, transport)
        self.down_flow = None
        transport.set_write_buffer_limits(high=SINK_BUFFER)
        sender = transport.get_extra_info("peername")[0]
        local = self.relay.source_for(sender)
        loop.call_at(accepted + 3 * delay, lambda: asyncio.ensure_future(self.connect(local)))

    async def connect(self, local):
        if self.closed:
            return
        loop = asyncio.get_running_loop()
        try:
            _, upstream = await loop.create_connection(
                lambda: TcpServerSide(self), host=self.private, port=self.port,
                local_addr=(local, 0) if local else None)
        except OSError:
            self.transport.abort()
            return
        if self.closed:
            upstream.transport.close()
            return
        self.to_server.start()

    def data_received(self, data):
        self.to_server.push(data)
        self.up_flow.check(self.upstream.transport if self.upstream else None)

    def eof_received(self):
        self.to_server.push(EOF)
        return True

    def connection_lost(self, exc):
        self.closed = True
        self.to_server.push(CLOSE)

    def pause_writing(self):
        if self.upstream:
            self.down_flow.sink_paused = True
            self.down_flow.check(self.transport)

    def resume_writing(self):
        if self.upstream:
            self.down_flow.sink_paused = False
            self.down_flow.check(self.transport)

    # Deliveries, after the delay.
    def write_server(self, item):
        deliver(self.upstream.transport, item)
        self.up_flow.check(self.upstream.transport)

    def write_client(self, item):
        deliver(self.transport, item)
        if self.upstream:
            self.down_flow.check(self.transport)


class TcpServerSide(asyncio.Protocol):
    def __init__(self, client):
        self.client = client
        self.transport = None

    def connection_made(self, transport):
        # Set here, not when the connect returns: data may arrive before the caller resumes.
        self.transport = transport
        transport.set_write_buffer_limits(high=SINK_BUFFER)
        self.client.upstream = self
        self.client.down_flow = FlowControl(self.client.to_client, transport)

    def data_received(self, data):
        self.client.to_client.push(data)
        self.client.down_flow.check(self.client.transport)

    def eof_received(self):
        self.client.to_client.push(EOF)
        return True

    def connection_lost(self, exc):
        self.client.to_client.push(CLOSE)

    def pause_writing(self):
        self.client.up_flow.sink_paused = True
        self.client.up_flow.check(self.transport)

    def resume_writing(self):
        self.client.up_flow.sink_paused = False
        self.client.up_flow.check(self.transport)


class UdpFront(asyncio.DatagramProtocol):
    """The public UDP port of a front: one upstream socket per sender, so that answers find
    their way back."""

    def __init__(self, relay, private, port):
        self.relay = relay
        self.private = private
        self.port = port
        self.flows = {}
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        flow = self.flows.get(addr)
        if flow is None:
            flow = UdpFlow(self, addr)
            self.flows[addr] = flow
            asyncio.ensure_future(flow.open(self.relay.source_for(addr[0])))
        flow.to_server.push(data)
        flow.touch()


class UdpFlow(asyncio.DatagramProtocol):
    def __init__(self, front, client):
        loop = asyncio.get_running_loop()
        self.front = front
        self.client = client
        self.transport = None
        self.to_server = DelayLine(loop, front.relay.delay, self.send_server, is_open=False)
        self.to_client = DelayLine(loop, front.relay.delay, self.send_client)
        self.idle = None

    async def open(self, local):
        loop = asyncio.get_running_loop()
        try:
            await loop.create_datagram_endpoint(
                lambda: self, local_addr=(local or "0.0.0.0", 0),
                remote_addr=(self.front.private, self.front.port))
        except OSError:
            self.front.flows.pop(self.client, None)
            return
        self.to_server.start()

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.to_client.push(data)
        self.touch()

    def error_received(self, exc):
        pass

    def send_server(self, data):
        self.transport.sendto(data)

    def send_client(self, data):
        self.front.transport.sendto(data, self.client)

    def touch(self):
        loop = asyncio.get_running_loop()
        if self.idle is not None:
            self.idle.cancel()
        self.idle = loop.call_later(UDP_IDLE_S, self.expire)

    def expire(self):
        self.front.flows.pop(self.client, None)
        self.to_server.cancel()
        self.to_client.cancel()
        if self.transport is not None:
            self.transport.close()


def pairs(values):
    out = []
    for v in values:
        a, sep, b = v.partition("=")
        if not sep:
            raise argparse.ArgumentTypeError("expected A=B, not %s" % v)
        out.append((a, b))
    return out


async def serve(args):
    relay = Relay(args.delay_ms, pairs(args.front), args.tcp, args.udp, pairs(args.map))
    await relay.start()
    print("READY", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    relay.close()


def start(delay_ms, fronts, tcp_ports, udp_ports, mapping=()):
    """Starts one relay process per front and waits until each listens. `fronts` are
    (public, private) pairs, `mapping` further (private, public) pairs of the senders' own
    fronts. Returns the processes; stop them with stop()."""
    procs = []
    try:
        for public, private in fronts:
            cmd = [sys.executable, os.path.abspath(__file__), "--delay-ms", str(delay_ms),
                   "--front", "%s=%s" % (public, private)]
            for p in tcp_ports:
                cmd += ["--tcp", str(p)]
            for p in udp_ports:
                cmd += ["--udp", str(p)]
            for private_other, public_other in mapping:
                cmd += ["--map", "%s=%s" % (private_other, public_other)]
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
            procs.append(p)
            if p.stdout.readline().strip() != "READY":
                raise RuntimeError("delay relay for %s did not start" % public)
    except BaseException:
        stop(procs)
        raise
    return procs


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--delay-ms", type=float, required=True, help="one-way delay")
    ap.add_argument("--front", action="append", default=[], metavar="PUBLIC=PRIVATE")
    ap.add_argument("--map", action="append", default=[], metavar="PRIVATE=PUBLIC",
                    help="a sender's source address as the target sees it")
    ap.add_argument("--tcp", action="append", type=int, default=[], metavar="PORT")
    ap.add_argument("--udp", action="append", type=int, default=[], metavar="PORT")
    args = ap.parse_args()
    if not args.front:
        ap.error("no --front")
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
