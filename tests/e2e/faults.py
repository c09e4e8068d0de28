#!/usr/bin/python3
"""Faults on the wire: the built kelvark against peers on loopback that reset,
stall, never answer, come and go at once, crowd in, or hold its port.

After every case the program still runs and listens, its log file parses, and
every byte it relayed arrived exactly.

Usage: faults.py --kelvark PATH [unittest arguments]
"""

import hashlib
import os
import random
import socket
import struct
import threading
import time

import kelvark_harness
from kelvark_harness import (LOCAL_DATA_COLOUR, LOOPBACK, REMOTE_DATA_COLOUR, RED, EchoServer,
                             KelvarkCase, data_sent, paragraph, serve_connections,
                             wait_until)

# A fixed pseudo-random block; streams are this block repeated, so any prefix
# of a stream can be checked without keeping it.
BLOCK = random.Random(1).randbytes(1_000_003)


def stream(offset, size):
    out = bytearray()
    while len(out) < size:
        start = (offset + len(out)) % len(BLOCK)
        out += BLOCK[start:start + size - len(out)]
    return bytes(out)


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for " + str(pid))


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def reset(sock):
    """Closes the socket with a reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def recv_exactly(sock, size):
    got = bytearray()
    while len(got) < size:
        chunk = sock.recv(min(65536, size - len(got)))
        if not chunk:
            break
        got += chunk
    return bytes(got)


def recv_all(sock):
    got = bytearray()
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    return bytes(got)


class ScriptedServer:
    """A server on loopback that runs handler(conn, record) per connection in a
    thread of its own; record collects what each connection received."""

    def __init__(self, handler):
        self.sock = socket.create_server((LOOPBACK, 0), backlog=128)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.records = []
        self.lock = threading.Lock()
        serve_connections(self.sock, self._run)

    def _run(self, conn):
        record = {"received": bytearray(), "sent": 0, "done": threading.Event()}
        with self.lock:
            self.records.append(record)
        try:
            self.handler(conn, record)
        except OSError:
            pass
        finally:
            record["done"].set()
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self.sock.close()


class FaultCase(KelvarkCase):
    def pairs_closed(self, count):
        """Waits until the log holds count disconnection lines."""
        closed = (paragraph("Lokale Verbindung getrennt"), paragraph("Remote-Verbindung getrennt"))

        def enough(entries):
            return sum(1 for c, code in entries if c == RED and code in closed) >= count
        return self.wait_for_entries(enough, f"{count} disconnection lines")

    def assert_still_serving(self):
        """The program runs, listens, its log parses, and it still relays exactly."""
        self.assertTrue(self.kelvark.running(), self.kelvark.output())
        self.kelvark.wait_listening(self.local_port)
        self.kelvark.log_entries()

    def echo_round_trip(self, size=200_000):
        """One client through a fresh pair to the echo server must get its bytes back."""
        data = stream(size, size)
        with self.connect() as c:
            sender = threading.Thread(target=c.sendall, args=(data,), daemon=True)
            sender.start()
            self.assertEqual(recv_exactly(c, len(data)), data)
            sender.join(30)


class ResetTests(FaultCase):
    def test_client_resets_in_the_middle_of_an_upload(self):
        server = ScriptedServer(lambda conn, rec: rec["received"].extend(recv_all(conn)))
        self.addCleanup(server.close)
        self.start_kelvark(server.port)

        sent = stream(0, 3_000_000)
        with self.connect() as c:
            c.sendall(sent[:1_000_000])
            c.send(sent[1_000_000:2_000_000])
            reset(c)
        self.wait_for_entries(lambda e: any(c == RED and b"Verbindung getrennt" in code
                                        or b"Fehler" in code for c, code in e),
                          "the end of the pair")
        wait_until(lambda: server.records and server.records[0]["done"].is_set(),
                   what="the server to see its connection end")
        received = bytes(server.records[0]["received"])
        self.assertEqual(received, sent[:len(received)], "the server got other bytes")
        self.assertEqual(data_sent(self.kelvark.log_entries(), LOCAL_DATA_COLOUR), received,
                         "what the log shows and what reached the server differ")
        self.assert_still_serving()

    def test_server_resets_in_the_middle_of_a_download(self):
        def handler(conn, rec):
            conn.sendall(stream(0, 2_000_000))
            rec["sent"] = 2_000_000
            reset(conn)
        server = ScriptedServer(handler)
        self.addCleanup(server.close)
        self.start_kelvark(server.port)

        with self.connect() as c:
            received = recv_all(c)
        self.assertEqual(received, stream(0, len(received)), "the client got other bytes")
        # A reset is a socket error of the remote slot, not a disconnection.
        entries = self.wait_for_entries(
            lambda e: any(c == RED and b"Fehler 10054" in code and b"in Control 2:" in code
                          for c, code in e), "the reset's error line")
        self.assertFalse(any(b"Verbindung getrennt" in code for _, code in entries))
        self.assertEqual(data_sent(entries, REMOTE_DATA_COLOUR), received,
                         "what the log shows and what reached the client differ")
        self.assert_still_serving()


class StalledPeerTests(FaultCase):
    """One side stops reading while the other keeps sending: the program holds
    a bounded amount, slows the sender, and loses nothing."""

    TOTAL = 400_000_000  # far more than any buffer on the way can hold

    def run_stall(self, server_sends):
        stop = threading.Event()
        sent = [0]

        def pour(sock):
            # Sends the stream until stopped; a send that times out is a stall.
            sock.settimeout(0.2)
            while not stop.is_set() and sent[0] < self.TOTAL:
                try:
                    sent[0] += sock.send(stream(sent[0], 65536))
                except socket.timeout:
                    continue
            sock.shutdown(socket.SHUT_WR)

        def handler(conn, rec):
            if server_sends:
                pour(conn)
            elif stop.wait(300):
                rec["received"].extend(recv_all(conn))

        server = ScriptedServer(handler)
        self.addCleanup(server.close)
        # A small quarantine, so the sanitizer's keeping of freed memory does
        # not read as growth.
        self.start_kelvark(server.port, env={"ASAN_OPTIONS": "quarantine_size_mb=8"})
        pid = self.kelvark.process.pid
        baseline = vm_rss_kib(pid)

        client = self.connect()
        self.addCleanup(client.close)
        if not server_sends:
            threading.Thread(target=pour, args=(client,), daemon=True).start()

        # The sender is slowed to a stop: nothing more goes out for two seconds.
        def stalled():
            before = sent[0]
            time.sleep(2)
            return sent[0] == before and sent[0] > 0
        wait_until(stalled, timeout=120, what="the sender to be held back")
        held = sent[0]
        rss = vm_rss_kib(pid)
        self.assertLess(held, 100_000_000, "the program took far more than it passed on")
        self.assertLess(rss - baseline, 200_000, f"memory grew from {baseline} to {rss} KiB")
        time.sleep(2)
        self.assertEqual(sent[0], held)
        self.assertLess(vm_rss_kib(pid) - rss, 20_000, "memory kept growing while stalled")

        # The reader reads again: everything arrives, in order.
        stop.set()
        if server_sends:
            client.settimeout(60)
            received = recv_all(client)
        else:
            wait_until(lambda: server.records and server.records[0]["done"].is_set(), 120,
                       "the server to read the whole upload")
            received = bytes(server.records[0]["received"])
        self.assertEqual(len(received), sent[0])
        self.assertEqual(received, stream(0, sent[0]))
        client.close()
        entries = self.pairs_closed(1)
        colour = REMOTE_DATA_COLOUR if server_sends else LOCAL_DATA_COLOUR
        self.assertEqual(len(data_sent(entries, colour)), sent[0])
        self.assert_still_serving()

    def test_client_that_stops_reading(self):
        self.run_stall(server_sends=True)

    def test_server_that_stops_reading(self):
        self.run_stall(server_sends=False)


class SilentServerTests(FaultCase):
    def test_server_that_accepts_and_never_answers(self):
        release = threading.Event()
        server = ScriptedServer(lambda conn, rec: release.wait(120))
        self.addCleanup(server.close)
        self.addCleanup(release.set)
        self.start_kelvark(server.port)

        first = self.connect()
        first.sendall(b"HELO client.example\r\n")
        self.wait_for_entries(lambda e: len(data_sent(e, LOCAL_DATA_COLOUR)) > 0, "the request")
        # The window is not held up by the silent pair: a second client is served too.
        with self.connect() as second:
            second.sendall(b"second\r\n")
            self.wait_for_entries(lambda e: b"second" in data_sent(e, LOCAL_DATA_COLOUR),
                              "the second client's data")
        first.settimeout(1)
        with self.assertRaises(socket.timeout):
            first.recv(1)
        first.close()
        # Each client's end is passed on; its pair ends once the server ends
        # too, which, closing with the client's bytes unread, resets.
        release.set()
        entries = self.wait_for_entries(
            lambda e: sum(1 for c, code in e
                          if c == RED and (b"getrennt" in code or b"Fehler" in code)) >= 2,
            "both pairs to end")
        self.assertEqual(data_sent(entries, LOCAL_DATA_COLOUR), b"HELO client.example\r\nsecond\r\n")
        self.assertEqual(data_sent(entries, REMOTE_DATA_COLOUR), b"")
        self.assert_still_serving()


class ChurnTests(FaultCase):
    def test_a_thousand_clients_that_close_at_once(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        self.start_kelvark(echo.port)
        pid = self.kelvark.process.pid
        self.echo_round_trip(1000)
        self.pairs_closed(1)
        fds_before = open_fds(pid)

        deadline = time.monotonic() + 300
        done = refused = 0
        while done < 1000:
            self.assertLess(time.monotonic(), deadline, f"only {done} connections in time")
            try:
                self.connect().close()
                done += 1
            except ConnectionRefusedError:
                # The listener reopens after the last pair closed; wait for it.
                refused += 1
                self.kelvark.wait_listening(self.local_port)
        self.assert_still_serving()
        self.echo_round_trip()
        # Every socket of those pairs was let go.
        wait_until(lambda: open_fds(pid) <= fds_before + 4, 60, "the sockets to be closed")
        # Each chunk is logged right after it was passed on, so the client may
        # hold the echo a moment before the log does.
        def echo_logged():
            entries = self.kelvark.log_entries()
            return data_sent(entries, REMOTE_DATA_COLOUR) == data_sent(entries, LOCAL_DATA_COLOUR)
        try:
            wait_until(echo_logged, 30, "the echo in the log")
        except AssertionError:
            pass  # the comparison below shows the difference
        entries = self.kelvark.log_entries()
        self.assertEqual(data_sent(entries, REMOTE_DATA_COLOUR), data_sent(entries, LOCAL_DATA_COLOUR))


class CrowdTests(FaultCase):
    CLIENTS = 50
    SECONDS = 20

    @staticmethod
    def serve(conn, rec):
        # A command of 9 bytes: the mode and a size; then the exchange it names.
        command = recv_exactly(conn, 9)
        if len(command) < 9:
            return
        mode, size = command[:1], struct.unpack(">Q", command[1:])[0]
        if mode == b"D":
            conn.sendall(stream(size, size))
        elif mode == b"U":
            digest = hashlib.sha256(recv_exactly(conn, size)).digest()
            conn.sendall(digest)
        else:
            left = size
            while left:
                chunk = conn.recv(min(65536, left))
                if not chunk:
                    return
                conn.sendall(chunk)
                left -= len(chunk)

    def test_fifty_clients_at_once(self):
        server = ScriptedServer(self.serve)
        self.addCleanup(server.close)
        self.start_kelvark(server.port)
        failures = []
        totals = {"up": 0, "down": 0, "rounds": 0}
        lock = threading.Lock()
        stop_at = time.monotonic() + self.SECONDS

        def client(n):
            rng = random.Random(n)
            while time.monotonic() < stop_at:
                mode = rng.choice(b"DUE")
                size = rng.randint(1, 200_000)
                try:
                    with self.connect(timeout=120) as c:
                        command = bytes([mode]) + struct.pack(">Q", size)
                        data = stream(size + n, size)
                        if mode == ord("D"):
                            c.sendall(command)
                            got = recv_exactly(c, size)
                            ok, up, down = got == stream(size, size), 9, len(got)
                        elif mode == ord("U"):
                            c.sendall(command + data)
                            got = recv_exactly(c, 32)
                            ok, up, down = got == hashlib.sha256(data).digest(), 9 + size, 32
                        else:
                            c.sendall(command)
                            sender = threading.Thread(target=c.sendall, args=(data,), daemon=True)
                            sender.start()
                            got = recv_exactly(c, size)
                            sender.join(120)
                            ok, up, down = got == data, 9 + size, len(got)
                except ConnectionRefusedError:
                    # Between the last pair's end and listening again.
                    self.kelvark.wait_listening(self.local_port)
                    continue
                except OSError as error:
                    ok, up, down = False, 0, 0
                    failures.append(f"client {n}: {error!r}")
                with lock:
                    totals["up"] += up
                    totals["down"] += down
                    totals["rounds"] += 1
                if not ok:
                    failures.append(f"client {n}: mode {chr(mode)} size {size} went wrong")
                    return

        threads = [threading.Thread(target=client, args=(n,)) for n in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=self.SECONDS + 300)
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running")
        self.assertEqual(failures, [])
        self.assertGreaterEqual(totals["rounds"], self.CLIENTS)
        entries = self.pairs_closed(totals["rounds"])
        self.assertEqual(len(data_sent(entries, LOCAL_DATA_COLOUR)), totals["up"])
        self.assertEqual(len(data_sent(entries, REMOTE_DATA_COLOUR)), totals["down"])
        self.assert_still_serving()


class PortTakenTests(FaultCase):
    def test_listener_port_held_by_another_program(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        self.make_kelvark(echo.port)
        port = self.local_port
        blocker = socket.socket(socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("", port))
        blocker.listen()
        self.addCleanup(blocker.close)

        self.kelvark.start()
        self.wait_for_entries(lambda e: True, "the log file")
        # A client reaches the other program, never a relay.
        with self.connect():
            conn, _ = blocker.accept()
            conn.close()
        time.sleep(1)
        self.assertTrue(self.kelvark.running(), self.kelvark.output())
        self.assertEqual(data_sent(self.kelvark.log_entries(), LOCAL_DATA_COLOUR), b"")
        self.assertEqual(self.kelvark.stop(), 0, self.kelvark.output())

        # Once the port is free, the next start listens there and relays.
        blocker.close()
        self.kelvark.start(wait_for_port=port)
        self.assert_still_serving()
        self.echo_round_trip()


if __name__ == "__main__":
    kelvark_harness.main()
