#!/usr/bin/python3
"""End-to-end tests: the built kelvark between real clients and servers on loopback.

Usage: e2e.py --kelvark PATH [unittest arguments]
"""

import os
import random
import subprocess
import tempfile
import threading

import kelvark_harness
from kelvark_harness import (BLUE, LOCAL_DATA_COLOUR, LOOPBACK, REMOTE_DATA_COLOUR, RED,
                             EchoServer, KelvarkCase, Process, data_sent, free_port, parse_hive,
                             paragraph, wait_until)



def error_line(number, slot):
    return (b"\\f1\\fs25 Fehler " + str(number).encode() + b"\\f0\\fs20  in Control "
            + str(slot).encode() + b": ")


class HttpTests(KelvarkCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kelvark-http-")
        self.payload = bytes(range(256)) * 512 + os.urandom(40000)
        with open(os.path.join(self.root, "all-bytes.bin"), "wb") as f:
            f.write(self.payload)
        self.http_port = free_port()
        self.server = Process(["/usr/bin/python3", "-m", "http.server", "--bind", LOOPBACK,
                               "--directory", self.root, str(self.http_port)],
                              port=self.http_port)
        self.addCleanup(self.server.close)
        self.start_kelvark(self.http_port)

    def curl(self, host_header, out):
        return subprocess.run(
            ["curl", "--silent", "--show-error", "--http1.0", "--max-time", "60",
             "--noproxy", "*", "-H", f"Host: {host_header}", "-o", out,
             f"http://{LOOPBACK}:{self.local_port}/all-bytes.bin"],
            capture_output=True)

    def test_download_of_all_byte_values(self):
        out = os.path.join(self.root, "received.bin")
        result = self.curl(LOOPBACK, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.payload)

        entries = self.wait_for_entries(
            lambda e: any(code.startswith(b"Remote-Verbindung getrennt")
                          or code.startswith(b"Lokale Verbindung getrennt") for _, code in e),
            "the disconnection line")
        self.assertEqual(entries[0], (RED, paragraph("Remote-Verbindung aufgebaut")))
        request = data_sent(entries, LOCAL_DATA_COLOUR)
        self.assertTrue(request.startswith(b"GET /all-bytes.bin HTTP/1.0\r\n"), request)
        self.assertIn(b"\r\nHost: 127.0.0.1\r\n", request)
        reply = data_sent(entries, REMOTE_DATA_COLOUR)
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), reply[:100])
        self.assertTrue(reply.endswith(b"\r\n\r\n" + self.payload))
        self.assertEqual(entries[-1][0], RED)
        self.assertIn(entries[-1][1], (paragraph("Remote-Verbindung getrennt"),
                                        paragraph("Lokale Verbindung getrennt")))

    def test_request_for_another_host_is_rejected(self):
        out = os.path.join(self.root, "rejected.bin")
        result = self.curl("elsewhere.example", out)
        self.assertNotEqual(result.returncode, 0, "the client must see the connection closed")
        entries = self.wait_for_entries(
            lambda e: any(c == BLUE for c, _ in e), "the rejection line")
        # A line of its own, like every other event line.
        self.assertIn((BLUE, b"Rejected data for elsewhere.example\\par"), entries)
        self.assertEqual(data_sent(entries, LOCAL_DATA_COLOUR), b"")
        self.assertEqual(data_sent(entries, REMOTE_DATA_COLOUR), b"")
        _, err = self.server.close()
        self.assertNotIn(b"GET ", err, "nothing may reach the server")


class SmtpTests(KelvarkCase):
    def test_full_dialogue_stores_the_message(self):
        from aiosmtpd.controller import Controller

        received = []

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                received.append(envelope.original_content)
                return "250 OK"

        smtp_port = free_port()
        controller = Controller(Handler(), hostname=LOOPBACK, port=smtp_port)
        controller.start()
        self.addCleanup(controller.stop)
        self.start_kelvark(smtp_port)

        rng = random.Random(7)
        words = ["alpha", "beta", "gamma", "delta", "{brace}", "back\\slash", ".dot", "Umlaut \xe4"]
        lines = [" ".join(rng.choice(words) for _ in range(12)) for _ in range(6000)]
        body = "\r\n".join(lines).encode("latin-1")
        body_file = os.path.join(self.kelvark.folder, "body.txt")
        with open(body_file, "wb") as f:
            f.write(body)
        result = subprocess.run(
            ["swaks", "--server", LOOPBACK, "--port", str(self.local_port),
             "--to", "to@example.com", "--from", "from@example.com", "--ehlo", "client.example",
             "--body", "@" + body_file, "--timeout", "60"],
            capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr)
        self.assertEqual(len(received), 1)
        # swaks ends the body with an empty line of its own.
        self.assertTrue(received[0].endswith(b"\r\n\r\n" + body + b"\r\n\r\n\r\n"),
                        received[0][-200:])
        entries = self.wait_for_entries(
            lambda e: any(code.endswith(b"Verbindung getrennt\\par") for _, code in e),
            "the disconnection line")
        client_side = data_sent(entries, LOCAL_DATA_COLOUR)
        self.assertIn(b"EHLO client.example\r\n", client_side)
        self.assertIn(b"QUIT\r\n", client_side)
        self.assertIn(b"220 ", data_sent(entries, REMOTE_DATA_COLOUR))


class FailureTests(KelvarkCase):
    def client_sees_close(self):
        with self.connect() as c:
            c.settimeout(30)
            self.assertEqual(c.recv(1), b"")

    def test_remote_port_where_nothing_listens(self):
        self.start_kelvark(free_port())
        self.client_sees_close()
        entries = self.wait_for_entries(lambda e: len(e) >= 1, "the error line")
        self.assertEqual(entries[0][0], RED)
        self.assertTrue(entries[0][1].startswith(error_line(10061, 2)), entries[0][1])
        self.kelvark.wait_listening(self.local_port)
        self.client_sees_close()
        self.wait_for_entries(lambda e: len(e) >= 2, "a second error line")
        self.assertTrue(self.kelvark.running())

    def test_remote_host_that_cannot_be_resolved(self):
        if os.environ.get("KELVARK_DNS_ISOLATED") != "1":
            self.skipTest("no private name resolution here; a lookup would leave the machine")
        self.start_kelvark(25, remote_host="nothing-here.invalid")
        self.client_sees_close()
        entries = self.wait_for_entries(lambda e: len(e) >= 1, "the error line")
        code = entries[0][1]
        self.assertTrue(code.startswith(error_line(11004, 2)), code)
        self.assertTrue(code.endswith(b"\\par Existiert eine Verbindung zum Internet?\\par"), code)
        self.kelvark.wait_listening(self.local_port)
        self.assertTrue(self.kelvark.running())


class ManyClientsTests(KelvarkCase):
    def test_ten_clients_at_once(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        self.start_kelvark(echo.port)
        results = {}

        def client(n):
            data = random.Random(n).randbytes(64 * 1024)
            got = bytearray()
            with self.connect() as c:
                def send():
                    view = memoryview(data)
                    rng = random.Random(100 + n)
                    while view:
                        k = rng.randint(1, 8192)
                        c.sendall(view[:k])
                        view = view[k:]
                threading.Thread(target=send, daemon=True).start()
                while len(got) < len(data):
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            results[n] = bytes(got) == data

        threads = [threading.Thread(target=client, args=(n,)) for n in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        self.assertEqual(results, {n: True for n in range(10)})


class RestartTests(KelvarkCase):
    def test_settings_and_log_survive_a_restart(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        kelvark = self.start_kelvark(echo.port, LocalColor="255", RemoteColor="16711680")
        with self.connect() as c:
            c.sendall(b"first run\r\n")
            self.assertEqual(c.recv(100), b"first run\r\n")
        self.wait_for_entries(lambda e: len(e) >= 4, "the first run's lines")
        first_log = kelvark.log()
        self.assertEqual(kelvark.stop(), 0, kelvark.output())

        with open(kelvark.hive_path, encoding="latin-1") as f:
            stored = parse_hive(f.read())
        for name, value in (("LocalPort", str(self.local_port)), ("RemoteHost", LOOPBACK),
                            ("RemotePort", str(echo.port)), ("AutoReConnect", "1"),
                            ("LocalColor", "255"), ("RemoteColor", "16711680")):
            self.assertEqual(stored.get(name), value, name)
        for name in ("REGKEY_LEFT", "REGKEY_TOP", "REGKEY_WIDTH", "REGKEY_HEIGHT"):
            self.assertIn(name, stored)

        kelvark.start(wait_for_port=self.local_port)
        with self.connect() as c:
            c.sendall(b"second run\r\n")
            self.assertEqual(c.recv(100), b"second run\r\n")
        entries = self.wait_for_entries(lambda e: len(e) >= 8, "the second run's lines")
        second_log = kelvark.log()
        body_end = first_log.rindex(b"\r\n\r\n}\r\n")
        self.assertTrue(second_log.startswith(first_log[:body_end]), "the first run's entries")
        self.assertEqual(data_sent(entries, 16711680), b"first run\r\nsecond run\r\n")
        self.assertEqual(kelvark.stop(), 0, kelvark.output())


if __name__ == "__main__":
    kelvark_harness.main()
