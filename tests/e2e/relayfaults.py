#!/usr/bin/python3
"""The relay under faults and crowds: the built kelvark between peers on
loopback that half-close, reset beside a download, close by the thousand at
once, fill its descriptor table, or never read after their pair has ended.

Usage: relayfaults.py --kelvark PATH [unittest arguments]
"""

import os
import resource
import socket
import struct
import threading
import time

import kelvark_harness
from kelvark_harness import (LOCAL_DATA_COLOUR, REMOTE_DATA_COLOUR, RED, EchoServer,
                             KelvarkCase, data_sent, paragraph, wait_until)
from faults import ScriptedServer, open_fds, recv_all, reset, stream

LOCAL_CLOSED = paragraph("Lokale Verbindung getrennt")
REMOTE_CLOSED = paragraph("Remote-Verbindung getrennt")


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def open_sockets(pid):
    """The sockets the process holds (files such as the log come and go apart)."""
    fds = f"/proc/{pid}/fd"
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(os.path.join(fds, fd)).startswith("socket:")
        except OSError:
            pass
    return count

class RelayCase(KelvarkCase):
    def closes(self, entries):
        return [code for c, code in entries if c == RED and code in (LOCAL_CLOSED, REMOTE_CLOSED)]

    def errors(self, entries):
        return [code for c, code in entries if c == RED and b"Fehler" in code]

    def assert_still_serving(self):
        self.assertTrue(self.kelvark.running(), self.kelvark.output())
        self.kelvark.wait_listening(self.local_port)


class HalfCloseTests(RelayCase):
    def test_client_that_ends_its_request_gets_the_reply(self):
        for size in (1_000, 300_000):
            for delay in (0, 0.3):
                with self.subTest(size=size, delay=delay):
                    self.client_half_close(size, delay)

    def client_half_close(self, size, delay):
        request = b"GET /file HTTP/1.0\r\n\r\n"
        reply = stream(size, size)

        def handler(conn, rec):
            rec["received"].extend(recv_all(conn))
            time.sleep(delay)
            conn.sendall(reply)

        server = ScriptedServer(handler)
        self.addCleanup(server.close)
        self.start_kelvark(server.port)
        with self.connect() as c:
            c.sendall(request)
            c.shutdown(socket.SHUT_WR)
            got = recv_all(c)
        self.assertEqual(len(got), len(reply))
        self.assertEqual(got, reply)
        self.assertEqual(bytes(server.records[0]["received"]), request)
        entries = self.wait_for_entries(lambda e: self.closes(e), "the close line")
        self.assertEqual(self.closes(entries), [LOCAL_CLOSED])
        self.assertEqual(data_sent(entries, REMOTE_DATA_COLOUR), reply)
        self.kelvark.cleanup()

    def test_server_that_ends_its_reply_gets_the_upload(self):
        upload = stream(0, 1_000_000)

        def handler(conn, rec):
            conn.sendall(b"SEND\r\n")
            conn.shutdown(socket.SHUT_WR)
            rec["received"].extend(recv_all(conn))

        server = ScriptedServer(handler)
        self.addCleanup(server.close)
        self.start_kelvark(server.port)
        with self.connect() as c:
            self.assertEqual(recv_all(c), b"SEND\r\n")
            c.sendall(upload)
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(c), b"")
        wait_until(lambda: server.records and server.records[0]["done"].is_set(), 60,
                   "the server to read the upload")
        received = bytes(server.records[0]["received"])
        self.assertEqual(len(received), len(upload))
        self.assertEqual(received, upload)
        entries = self.wait_for_entries(lambda e: self.closes(e), "the close line")
        self.assertEqual(self.closes(entries), [REMOTE_CLOSED])


class BystanderTests(RelayCase):
    SIZE = 4 * 1024 * 1024

    def test_download_goes_on_while_other_pairs_reset(self):
        """Six connections of one browser: one downloads, the others reset in
        every way while it does; the download arrives whole, then ends in order."""
        def handler(conn, rec):
            command = conn.recv(1)
            if command == b"d":
                conn.sendall(stream(0, self.SIZE))
            elif command == b"r":
                conn.sendall(stream(1, 100_000))
                reset(conn)
            else:
                rec["received"].extend(recv_all(conn))

        server = ScriptedServer(handler)
        self.addCleanup(server.close)
        self.start_kelvark(server.port)

        bystander = self.connect(timeout=120)
        self.addCleanup(bystander.close)
        bystander.sendall(b"d")
        got = bytearray(bystander.recv(65536))
        self.assertTrue(got)

        faults = []
        for kind in ("client resets", "server resets", "client leaves unread", "client resets",
                     "server resets"):
            c = self.connect()
            if kind == "server resets":
                c.sendall(b"r")
                recv_all(c)
                c.close()
            elif kind == "client leaves unread":
                c.sendall(b"d")
                c.recv(1)
                c.close()  # unread bytes: the system resets the connection
            else:
                c.sendall(b"u" + stream(5, 200_000))
                reset(c)
            faults.append(kind)

        got += recv_all(bystander)
        self.assertEqual(len(got), self.SIZE, "the bystander's download was cut")
        self.assertEqual(bytes(got), stream(0, self.SIZE))
        entries = self.wait_for_entries(lambda e: len(self.errors(e)) >= len(faults),
                                        "an error line per reset")
        self.assertEqual(len(self.errors(entries)), len(faults), self.errors(entries))
        for line in self.errors(entries):
            self.assertIn(b"Fehler 10054", line)
        bystander.close()
        self.wait_for_entries(lambda e: len(self.closes(e)) >= 1, "the bystander's close line")
        self.assert_still_serving()


class CrowdCloseTests(RelayCase):
    CLIENTS = 2000

    def test_thousands_of_pairs_that_close_at_once(self):
        raise_descriptor_limit(4 * self.CLIENTS + 200)
        echo = EchoServer()
        self.addCleanup(echo.close)
        self.start_kelvark(echo.port)
        clients = []
        for _ in range(self.CLIENTS):
            clients.append(self.connect())
        for c in clients:
            c.sendall(b"x")
        for c in clients:
            self.assertEqual(c.recv(1), b"x")
        for c in clients:
            c.close()
        self.wait_for_entries(lambda e: len(self.closes(e)) >= self.CLIENTS,
                              "every pair's close line", timeout=300)
        self.assertTrue(self.kelvark.running(), self.kelvark.output())
        self.assert_still_serving()
        with self.connect() as c:
            c.sendall(b"again")
            self.assertEqual(c.recv(5), b"again")


class DescriptorTests(RelayCase):
    LIMIT = 160

    def test_a_full_descriptor_table_turns_away_only_the_newcomer(self):
        with open(kelvark_harness.program(), "rb") as f:
            if b"__asan_init" in f.read():
                # The sanitizers' check of a call's object type needs a
                # descriptor of its own, and ends the program without one.
                self.skipTest("a full descriptor table needs a build without sanitizers")
        echo = EchoServer()
        self.addCleanup(echo.close)
        self.make_kelvark(echo.port)
        self.kelvark.start(wait_for_port=self.local_port,
                           prefix=("prlimit", f"--nofile={self.LIMIT}:{self.LIMIT}", "--"))
        pid = self.kelvark.process.pid
        held = []
        self.addCleanup(lambda: [c.close() for c in held])
        refused = 0
        for n in range(self.LIMIT):
            c = self.connect(timeout=10)
            c.sendall(b"ping")
            try:
                answer = c.recv(4)
            except ConnectionResetError:
                answer = b""
            if answer != b"ping":
                c.close()
                refused += 1
                if refused == 3:
                    break
                continue
            held.append(c)
        self.assertGreater(refused, 0, f"{len(held)} pairs fit {self.LIMIT} descriptors")
        self.assertGreater(len(held), 10)
        entries = self.wait_for_entries(lambda e: len(self.errors(e)) >= refused,
                                        "the refusals' lines")
        for line in self.errors(entries):
            self.assertIn(b"Fehler 10055", line)
        self.assertEqual(self.closes(entries), [])
        # The pairs that fit still relay, and the listener still listens.
        for c in held:
            c.sendall(b"pong")
            self.assertEqual(c.recv(4), b"pong")
        self.assert_still_serving()
        for c in held[:5]:
            c.close()
        wait_until(lambda: open_fds(pid) < self.LIMIT - 5, 60, "pairs to be let go")
        with self.connect() as c:
            c.sendall(b"late")
            self.assertEqual(c.recv(4), b"late")


class AfterLifeTests(RelayCase):
    def test_a_connection_whose_peer_never_reads_ends_after_its_pair(self):
        release = threading.Event()
        server = ScriptedServer(lambda conn, rec: release.wait(120))
        self.addCleanup(server.close)
        self.addCleanup(release.set)
        self.start_kelvark(server.port)
        pid = self.kelvark.process.pid
        sockets_before = open_sockets(pid)

        c = self.connect()
        c.settimeout(0.5)
        sent = 0
        try:
            while sent < 50_000_000:
                sent += c.send(stream(sent, 65536))
        except socket.timeout:
            pass
        reset(c)
        self.wait_for_entries(lambda e: self.errors(e), "the reset's line")
        # The server side is detached and cannot hand over its bytes: it ends
        # within its bounded after-life all the same.
        started = time.monotonic()
        wait_until(lambda: open_sockets(pid) <= sockets_before, 60,
                   "the detached connection to end")
        self.assertLess(time.monotonic() - started, 45)
        self.assert_still_serving()



class ResetTests(RelayCase):
    """A reset on one side reaches the other side as a reset, after the bytes
    that came before it: an orderly end would make a cut transfer look whole."""

    def test_server_reset_mid_download_reaches_the_client(self):
        def handler(conn, rec):
            conn.sendall(stream(0, 2_000_000))
            reset(conn)
        server = ScriptedServer(handler)
        self.addCleanup(server.close)
        self.start_kelvark(server.port)

        got = bytearray()
        with self.connect() as c:
            with self.assertRaises(ConnectionResetError):
                while chunk := c.recv(65536):
                    got += chunk
        self.assertEqual(bytes(got), stream(0, len(got)), "the client got other bytes")
        self.wait_for_entries(
            lambda e: any(c == RED and b"Fehler 10054" in code and b"an den Client" in code
                          for c, code in e), "the reset's line naming the server")
        self.assert_still_serving()

    def test_client_reset_mid_upload_reaches_the_server(self):
        def handler(conn, rec):
            try:
                while conn.recv(65536):
                    pass
                rec["end"] = "orderly"
            except ConnectionResetError:
                rec["end"] = "reset"
        server = ScriptedServer(handler)
        self.addCleanup(server.close)
        self.start_kelvark(server.port)

        c = self.connect()
        c.sendall(stream(0, 1_000_000))
        reset(c)
        wait_until(lambda: server.records and "end" in server.records[0], 30,
                   "the server's end of reading")
        self.assertEqual(server.records[0]["end"], "reset")
        self.wait_for_entries(
            lambda e: any(c == RED and b"Fehler 10054" in code and b"an den Server" in code
                          for c, code in e), "the reset's line naming the client")
        self.assert_still_serving()


if __name__ == "__main__":
    kelvark_harness.main()
