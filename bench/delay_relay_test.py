#!/usr/bin/env python3
"""The benchmarks' delay relay delays each direction, keeps the bytes, and shows a mapped sender
by its public address. Only lower bounds on times: a loaded machine makes everything slower."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delay_relay  # noqa: E402

DELAY_MS = 40
PORT = 43871
PUBLIC, PRIVATE = "127.0.73.1", "127.0.73.101"
# A sender with a front of its own: its private and public addresses.
SENDER_PRIVATE, SENDER_PUBLIC = "127.0.73.102", "127.0.73.2"


class EchoServers:
    """TCP and UDP echo on PRIVATE:PORT; the UDP side answers with the sender's address."""

    def __init__(self):
        self.tcp = socket.create_server((PRIVATE, PORT), reuse_port=False)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((PRIVATE, PORT))
        self.tcp_peers = []
        threading.Thread(target=self.serve_tcp, daemon=True).start()
        threading.Thread(target=self.serve_udp, daemon=True).start()

    def serve_tcp(self):
        while True:
            try:
                conn, addr = self.tcp.accept()
            except OSError:
                return
            self.tcp_peers.append(addr[0])
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    return
                conn.sendall(data)

    def serve_udp(self):
        while True:
            try:
                data, addr = self.udp.recvfrom(2048)
            except OSError:
                return
            self.udp.sendto(data + b" " + addr[0].encode(), addr)

    def close(self):
        self.tcp.close()
        self.udp.close()


def recv_exactly(s, n):
    buf = bytearray()
    while len(buf) < n:
        part = s.recv(n - len(buf))
        if not part:
            raise EOFError("closed after %d of %d bytes" % (len(buf), n))
        buf += part
    return bytes(buf)


class DelayRelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = EchoServers()
        cls.relays = delay_relay.start(DELAY_MS, [(PUBLIC, PRIVATE)], [PORT], [PORT],
                                       [(SENDER_PRIVATE, SENDER_PUBLIC)])

    @classmethod
    def tearDownClass(cls):
        delay_relay.stop(cls.relays)
        cls.servers.close()

    def test_tcp_round_trips_take_two_delays_and_keep_the_bytes(self):
        d = DELAY_MS / 1000.0
        start = time.monotonic()
        with socket.create_connection((PUBLIC, PORT), timeout=30) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"x")
            self.assertEqual(recv_exactly(s, 1), b"x")
            # Connect and first answer: the handshake's round trip and the request's.
            self.assertGreaterEqual(time.monotonic() - start, 4 * d)
            for _ in range(3):
                t = time.monotonic()
                s.sendall(b"ping")
                self.assertEqual(recv_exactly(s, 4), b"ping")
                self.assertGreaterEqual(time.monotonic() - t, 2 * d)
            # A stream larger than any buffer, sent while the answer is read, comes back whole.
            payload = os.urandom(3 << 20)
            sender = threading.Thread(target=s.sendall, args=(payload,))
            sender.start()
            got = recv_exactly(s, len(payload))
            sender.join()
            self.assertEqual(got, payload)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(s.recv(1), b"")

    def test_udp_round_trip_takes_two_delays(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(30)
            for i in range(3):
                t = time.monotonic()
                s.sendto(b"probe%d" % i, (PUBLIC, PORT))
                data, addr = s.recvfrom(2048)
                self.assertGreaterEqual(time.monotonic() - t, 2 * DELAY_MS / 1000.0)
                self.assertEqual(addr, (PUBLIC, PORT))
                self.assertTrue(data.startswith(b"probe%d " % i), data)

    def test_a_mapped_sender_is_seen_at_its_public_address(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(30)
            s.bind((SENDER_PRIVATE, 0))
            s.sendto(b"who", (PUBLIC, PORT))
            self.assertEqual(s.recvfrom(2048)[0], b"who " + SENDER_PUBLIC.encode())
        with socket.create_connection((PUBLIC, PORT), timeout=30,
                                      source_address=(SENDER_PRIVATE, 0)) as s:
            s.sendall(b"hi")
            self.assertEqual(recv_exactly(s, 2), b"hi")
        self.assertIn(SENDER_PUBLIC, self.servers.tcp_peers)


if __name__ == "__main__":
    unittest.main()
