#!/usr/bin/python3
"""TLS decrypted by the built kelvark (the window offscreen, "TLS entschlüsseln"
set in its stored settings) between real TLS clients and servers on loopback:
curl over HTTPS, ALPN, SMTP STARTTLS, servers whose certificate is not trusted,
clients that do not trust Kelvark's CA, and TLS passed through with the option
off. The servers use a certificate that each run makes with openssl req.

Usage: tls.py --kelvark PATH [unittest arguments]
"""

import os
import socket
import ssl
import smtplib
import stat
import subprocess
import tempfile
import threading

import kelvark_harness
from kelvark_harness import (BLUE, LOCAL_DATA_COLOUR, LOOPBACK, RED, REMOTE_DATA_COLOUR, KelvarkCase,
                             data_sent, serve_connections, unescape, wait_until)

CERTS = tempfile.TemporaryDirectory(prefix="kelvark-tls-e2e-")
SERVER_CERT = os.path.join(CERTS.name, "server.pem")
SERVER_KEY = os.path.join(CERTS.name, "server-key.pem")
# Trusts nothing: the system's store must not decide whether a test server counts.
EMPTY_STORE = os.path.join(CERTS.name, "empty.pem")


def make_server_certificate():
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", SERVER_KEY, "-out",
                    SERVER_CERT, "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    open(EMPTY_STORE, "w").close()


class TlsServer:
    """A TLS server on loopback; handle(conn) runs for each connection after
    its handshake. starttls: the plain start of an SMTP server first."""

    def __init__(self, handle, alpn=None, starttls=False):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(SERVER_CERT, SERVER_KEY)
        if alpn:
            self.context.set_alpn_protocols(alpn)
        self.handle = handle
        self.starttls = starttls
        self.chosen = []
        self.sock = socket.create_server((LOOPBACK, 0))
        self.port = self.sock.getsockname()[1]
        serve_connections(self.sock, self._serve)

    def _serve(self, conn):
        try:
            if self.starttls:
                conn = smtp_start(conn)
            with self.context.wrap_socket(conn, server_side=True) as tls:
                self.chosen.append(tls.selected_alpn_protocol())
                self.handle(tls)
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.sock.close()


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def read_line(conn):
    line = bytearray()
    while not line.endswith(b"\n"):
        byte = conn.recv(1)
        if not byte:
            raise OSError("closed")
        line += byte
    return bytes(line)


def http(conn):
    """One request: GET gets a fixed body, POST gets its own body back."""
    request = read_line(conn)
    length = 0
    while True:
        header = read_line(conn)
        if header == b"\r\n":
            break
        name, _, value = header.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = bytearray()
    while len(body) < length:
        body += conn.recv(min(65536, length - len(body)))
    reply = bytes(body) if request.startswith(b"POST") else b"hello over TLS\n"
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                 % len(reply) + reply)


def smtp_start(conn):
    """The plain start of an SMTP session up to STARTTLS."""
    conn.sendall(b"220 test ESMTP\r\n")
    while True:
        line = read_line(conn)
        if line.upper().startswith(b"EHLO"):
            conn.sendall(b"250-test\r\n250 STARTTLS\r\n")
        elif line.upper().startswith(b"STARTTLS"):
            conn.sendall(b"220 go ahead\r\n")
            return conn
        else:
            conn.sendall(b"502 no\r\n")


def smtp_after_tls(conn):
    in_data = False
    while True:
        line = read_line(conn)
        if in_data:
            if line == b".\r\n":
                in_data = False
                conn.sendall(b"250 queued\r\n")
            continue
        command = line.upper()
        if command.startswith(b"EHLO"):
            conn.sendall(b"250 test\r\n")
        elif command.startswith(b"DATA"):
            in_data = True
            conn.sendall(b"354 go on\r\n")
        elif command.startswith(b"QUIT"):
            conn.sendall(b"221 bye\r\n")
            return
        else:
            conn.sendall(b"250 ok\r\n")


def red_lines(entries):
    return [unescape(code).decode("utf-8", "replace") for colour, code in entries
            if colour == RED]


class TlsCase(KelvarkCase):

    def start_tls_kelvark(self, server, verify=True, decrypt=True, trusted=True):
        """Kelvark in front of server; trusted: the server's certificate is in
        the trust store Kelvark checks against."""
        env = {"SSL_CERT_FILE": SERVER_CERT if trusted else EMPTY_STORE,
               "SSL_CERT_DIR": CERTS.name + "/none"}
        self.addCleanup(server.close)
        return self.start_kelvark(server.port, env=env, DecryptTls="1" if decrypt else "0",
                                  VerifyServerCert="1" if verify else "0")

    def kelvark_ca(self):
        """The CA file Kelvark made for this run; the first TLS client makes it."""
        path = os.path.join(self.kelvark.data_home, "Torvelin", "Kelvark", "Kelvark-CA.pem")
        if not os.path.exists(path):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            try:
                with context.wrap_socket(self.connect(), server_hostname="localhost"):
                    pass
            except (OSError, ssl.SSLError):
                pass
            wait_until(lambda: os.path.exists(path), what="Kelvark's CA")
        key = os.path.join(os.path.dirname(path), "Kelvark-CA-key.pem")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        return path

    def client(self, cafile, alpn=None, name="localhost"):
        context = ssl.create_default_context(cafile=cafile)
        if alpn:
            context.set_alpn_protocols(alpn)
        return context.wrap_socket(self.connect(), server_hostname=name)

    def wait_red(self, text, what):
        return self.wait_for_entries(
            lambda entries: any(text in line for line in red_lines(entries)), what)

    def curl(self, ca, *arguments, host=LOOPBACK):
        """curl to https://localhost (the name the server's and Kelvark's
        certificates carry); the Host header names the remote host, as the
        HTTP host filter wants."""
        url = f"https://localhost:{self.local_port}/"
        return subprocess.run(["curl", "-sS", "--http1.1", "--cacert", ca, "--resolve",
                               f"localhost:{self.local_port}:{LOOPBACK}", "-H", f"Host: {host}",
                               *arguments, url],
                              capture_output=True, timeout=120)


class Decrypted(TlsCase):

    def test_curl_get_and_post(self):
        self.start_tls_kelvark(TlsServer(http))
        ca = self.kelvark_ca()
        got = self.curl(ca)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, b"hello over TLS\n")

        body = os.urandom(4 * 1024 * 1024)
        body_file = os.path.join(self.kelvark.folder, "body.bin")
        with open(body_file, "wb") as f:
            f.write(body)
        posted = self.curl(ca, "--data-binary", "@" + body_file, "-H",
                           "Content-Type: application/octet-stream")
        self.assertEqual(posted.returncode, 0, posted.stderr)
        self.assertEqual(posted.stdout, body)

        entries = self.wait_for_entries(
            lambda e: body in data_sent(e, LOCAL_DATA_COLOUR)
            and data_sent(e, REMOTE_DATA_COLOUR).count(body) == 1, "the POST in plaintext")
        sent = data_sent(entries, LOCAL_DATA_COLOUR)
        self.assertIn(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", sent)
        self.assertIn(b"POST / HTTP/1.1\r\n", sent)
        self.assertIn(b"HTTP/1.1 200 OK\r\n", data_sent(entries, REMOTE_DATA_COLOUR))
        lines = red_lines(entries)
        self.assertTrue(any(line.startswith("TLS mit Server: ") and "Zertifikat geprüft" in line
                            for line in lines), lines)
        self.assertTrue(any(line.startswith("TLS mit Client: ") for line in lines), lines)

        # The host filter reads the plaintext: a request for another host is refused.
        refused = self.curl(ca, host="www.example.com")
        self.assertNotEqual(refused.returncode, 0)
        self.wait_for_entries(
            lambda e: any(colour == BLUE and b"Rejected data for www.example.com" in code
                          for colour, code in e), "the refused request")

    def test_alpn_passed_through(self):
        server = TlsServer(echo, alpn=["h2", "http/1.1"])
        self.start_tls_kelvark(server)
        ca = self.kelvark_ca()
        for offer, expected in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1")):
            with self.subTest(offer=offer):
                with self.client(ca, alpn=offer) as conn:
                    self.assertEqual(conn.selected_alpn_protocol(), expected)
                    conn.sendall(b"ping")
                    self.assertEqual(conn.recv(4), b"ping")
                self.assertEqual(server.chosen[-1], expected)

    def test_smtp_starttls(self):
        self.start_tls_kelvark(TlsServer(smtp_after_tls, starttls=True))
        ca = self.kelvark_ca()
        with smtplib.SMTP(LOOPBACK, self.local_port, timeout=60) as smtp:
            smtp.ehlo("client.example")
            smtp.starttls(context=ssl.create_default_context(cafile=ca))
            smtp.ehlo("client.example")
            smtp.sendmail("a@example.com", ["b@example.com"], b"Subject: hi\r\n\r\nsecret\r\n")
        entries = self.wait_for_entries(
            lambda e: b"QUIT\r\n" in data_sent(e, LOCAL_DATA_COLOUR), "the SMTP session")
        sent = data_sent(entries, LOCAL_DATA_COLOUR)
        self.assertIn(b"STARTTLS\r\n", sent)
        self.assertIn(b"mail FROM:<a@example.com>", sent)
        self.assertIn(b"secret\r\n", sent)
        self.assertIn(b"250 queued\r\n", data_sent(entries, REMOTE_DATA_COLOUR))

    def test_client_that_distrusts_the_ca_ends_its_pair_only(self):
        self.start_tls_kelvark(TlsServer(echo))
        ca = self.kelvark_ca()
        with self.client(ca) as kept:
            kept.sendall(b"before")
            self.assertEqual(kept.recv(6), b"before")
            # This client trusts the server itself, not Kelvark's CA.
            with self.assertRaises(ssl.SSLError):
                self.client(SERVER_CERT)
            self.wait_red("TLS mit Client", "the failed client leg")
            kept.sendall(b"after")
            self.assertEqual(kept.recv(5), b"after")


class Closing(TlsCase):

    def test_server_close_notify_reaches_the_client(self):
        """A server that ends TLS with close_notify and waits for the client's
        answer before closing its socket (as Python's unwrap does)."""
        def reply_then_end_tls(conn):
            conn.sendall(b"last words")
            conn.unwrap()
        self.start_tls_kelvark(TlsServer(reply_then_end_tls))
        with self.client(self.kelvark_ca()) as conn:
            conn.settimeout(30)
            received = b""
            while chunk := conn.recv(100):
                received += chunk
        self.assertEqual(received, b"last words")


class ServerCertificate(TlsCase):

    def test_untrusted_server_refused_then_accepted_unchecked(self):
        self.start_tls_kelvark(TlsServer(echo), trusted=False)
        ca = self.kelvark_ca()
        with self.assertRaises((ssl.SSLError, OSError)):
            with self.client(ca) as conn:
                conn.sendall(b"x")
                if not conn.recv(1):
                    raise OSError("closed")
        self.wait_red("TLS mit Server fehlgeschlagen", "the refused server")
        self.kelvark.cleanup()

        self.start_tls_kelvark(TlsServer(echo), trusted=False, verify=False)
        ca = self.kelvark_ca()
        with self.client(ca) as conn:
            conn.sendall(b"unchecked")
            self.assertEqual(conn.recv(9), b"unchecked")
        self.wait_red("Zertifikat NICHT geprüft", "the unchecked server line")


class WithoutWindow(TlsCase):

    def test_no_window_with_tls_option(self):
        """--tls decrypts for this run without a window and without a display."""
        server = TlsServer(echo)
        self.addCleanup(server.close)
        kelvark = self.make_kelvark(server.port)
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY")}
        environment.update(XDG_CONFIG_HOME=kelvark.config, XDG_DATA_HOME=kelvark.data_home,
                           SSL_CERT_FILE=SERVER_CERT, SSL_CERT_DIR=CERTS.name + "/none")
        printed = os.path.join(kelvark.folder, "stdout.txt")
        # The harness stops it with SIGTERM and checks its exit status.
        kelvark.stderr = open(os.path.join(kelvark.folder, "stderr.txt"), "wb")
        with open(printed, "wb") as out:
            kelvark.process = subprocess.Popen([kelvark.binary, "--no-window", "--tls"],
                                               env=environment, stdout=out,
                                               stderr=kelvark.stderr)
        kelvark.wait_listening(self.local_port)
        with self.client(self.kelvark_ca()) as conn:
            for line in (b"secret line\r\n", b"second line\r\n"):
                conn.sendall(line)
                self.assertEqual(conn.recv(len(line)), line)
        self.wait_for_entries(lambda e: data_sent(e, LOCAL_DATA_COLOUR)
                              == b"secret line\r\nsecond line\r\n", "the plaintext in the log")

        # The first entry in a colour new to the log rewrites the file, and the
        # printer is not handed that entry's lines; the second one is appended.
        def shown():
            with open(printed, "rb") as f:
                return b" C>S second line\\r\\n\n" in f.read()
        wait_until(shown, what="the plaintext on standard output")
        self.assertIn("TLS wird entschlüsselt", kelvark.output().encode("latin-1").decode())


class OptionOff(TlsCase):

    def test_tls_passes_through_untouched(self):
        self.start_tls_kelvark(TlsServer(echo), decrypt=False)
        with self.client(SERVER_CERT) as conn:
            conn.sendall(b"plain secret")
            self.assertEqual(conn.recv(12), b"plain secret")
        entries = self.kelvark.log_entries()
        self.assertTrue(data_sent(entries, LOCAL_DATA_COLOUR).startswith(b"\x16\x03"))
        self.assertNotIn(b"plain secret", data_sent(entries, LOCAL_DATA_COLOUR))
        self.assertFalse(any(line.startswith("TLS mit") for line in red_lines(entries)))
        self.assertFalse(os.path.exists(os.path.join(self.kelvark.data_home, "Torvelin",
                                                     "Kelvark", "Kelvark-CA.pem")))


if __name__ == "__main__":
    make_server_certificate()
    kelvark_harness.main()
