#!/usr/bin/python3
"""TLS decrypted by the built kelvark (the window offscreen, "TLS entschlüsseln"
set in its stored settings) between real TLS clients and servers on loopback:
curl over HTTPS, ALPN, SMTP STARTTLS, curl's IMAP, POP3 and SMTP with STARTTLS
and with TLS from the first byte against fake mail servers, a server that
answers STARTTLS in plaintext and a client that sends plaintext after it,
servers whose certificate is not trusted, clients that do not trust Kelvark's
CA, and TLS passed through with the option off. The servers use a certificate
that each run makes with openssl req.

Usage: tls.py --kelvark PATH [unittest arguments]
"""

import os
import socket
import ssl
import smtplib
import stat
import struct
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


class PlainServer:
    """A server on loopback; handle(conn) runs for each connection."""

    def __init__(self, handle):
        self.sock = socket.create_server((LOOPBACK, 0))
        self.port = self.sock.getsockname()[1]
        serve_connections(self.sock, handle)

    def close(self):
        self.sock.close()


class TlsServer(PlainServer):
    """A TLS server on loopback; handle(conn) runs for each connection after
    its handshake. plain_start(conn): the plain start of a STARTTLS protocol
    first, true where it ends in TLS."""

    def __init__(self, handle, alpn=None, plain_start=None):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(SERVER_CERT, SERVER_KEY)
        if alpn:
            self.context.set_alpn_protocols(alpn)
        self.handle = handle
        self.plain_start = plain_start
        self.chosen = []
        self.failures = []  # the error that ended a connection, of each that failed
        super().__init__(self._serve)

    def _serve(self, conn):
        with conn:
            try:
                if self.plain_start and not self.plain_start(conn):
                    return
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    self.chosen.append(tls.selected_alpn_protocol())
                    self.handle(tls)
            except OSError as failure:
                self.failures.append(failure)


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


# A message of several TLS records, with 8-bit text and lines of many lengths;
# no line begins with a dot, so POP3 and SMTP send it as it is.
MESSAGE = (b"From: a@example.com\r\nTo: b@example.com\r\nSubject: test\r\n\r\n"
           + "Grüße aus dem Test\r\n".encode()
           + b"".join(b"line %05d %s\r\n" % (n, b"x" * (n % 200)) for n in range(400)))
STARTTLS = "starttls"  # the reply begins TLS
END = "end"  # the reply ends the session


class Dialogue:
    """A fake mail server's side of a line dialogue; what it heard and said.
    Subclasses give the greeting, the refusal of an unknown command and
    answer(line): the reply and what comes after it (None, STARTTLS or END)."""

    def __init__(self):
        self.heard = bytearray()
        self.said = bytearray()

    def run(self, conn, greet=True):
        """Until the session ends (false) or begins TLS (true)."""
        if greet:
            self.say(conn, self.greeting)
        while True:
            line = read_line(conn)
            self.heard += line
            reply, then = self.answer(line)
            self.say(conn, reply)
            if then:
                return then == STARTTLS

    def say(self, conn, reply):
        self.said += reply
        conn.sendall(reply)


class Imap(Dialogue):
    """Serves MESSAGE as message 1 of INBOX."""
    greeting = b"* OK [CAPABILITY IMAP4rev1 STARTTLS] test ready\r\n"
    refusal = b"* BAD unknown command\r\n"

    def answer(self, line):
        tag, _, command = line.rstrip(b"\r\n").partition(b" ")
        words = command.upper().split()
        done = tag + b" OK done\r\n"
        if words[:1] == [b"CAPABILITY"]:
            return b"* CAPABILITY IMAP4rev1 STARTTLS\r\n" + done, None
        if words[:1] == [b"STARTTLS"]:
            return tag + b" OK begin TLS\r\n", STARTTLS
        if words[:1] == [b"LOGIN"]:
            return done, None
        if words[:1] in ([b"SELECT"], [b"EXAMINE"]):
            return b"* 1 EXISTS\r\n* FLAGS ()\r\n" + tag + b" OK [READ-WRITE] done\r\n", None
        if b"FETCH" in words[:2]:
            return (b"* 1 FETCH (UID 1 BODY[] {%d}\r\n" % len(MESSAGE) + MESSAGE + b")\r\n"
                    + done), None
        if words[:1] == [b"LOGOUT"]:
            return b"* BYE\r\n" + done, END
        return self.refusal, None


class Pop3(Dialogue):
    """Serves MESSAGE as message 1."""
    greeting = b"+OK test ready\r\n"
    refusal = b"-ERR unknown command\r\n"

    def answer(self, line):
        verb = line.upper().split()[:1]
        if verb == [b"CAPA"]:
            return b"+OK\r\nSTLS\r\nUSER\r\n.\r\n", None
        if verb == [b"STLS"]:
            return b"+OK begin TLS\r\n", STARTTLS
        if verb in ([b"USER"], [b"PASS"]):
            return b"+OK\r\n", None
        if verb == [b"RETR"]:
            return b"+OK %d octets\r\n" % len(MESSAGE) + MESSAGE + b".\r\n", None
        if verb == [b"QUIT"]:
            return b"+OK bye\r\n", END
        return self.refusal, None


class Smtp(Dialogue):
    """Keeps the message it was sent."""
    greeting = b"220 test ESMTP\r\n"
    refusal = b"500 unknown command\r\n"

    def __init__(self):
        super().__init__()
        self.message = None
        self.data = None
        self.credentials_due = False

    def answer(self, line):
        if self.credentials_due:
            self.credentials_due = False
            return b"235 accepted\r\n", None
        if self.data is not None:
            if line != b".\r\n":
                self.data += line
                return b"", None
            self.message, self.data = bytes(self.data), None
            return b"250 queued\r\n", None
        words = line.upper().split()
        verb = words[:1]
        if verb in ([b"EHLO"], [b"HELO"]):
            return b"250-test\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n", None
        if verb == [b"STARTTLS"]:
            return b"220 go ahead\r\n", STARTTLS
        if verb == [b"AUTH"]:
            # Without an initial response the credentials come on the next line.
            self.credentials_due = len(words) == 2
            return (b"334 \r\n" if self.credentials_due else b"235 accepted\r\n"), None
        if verb == [b"DATA"]:
            self.data = bytearray()
            return b"354 go on\r\n", None
        if verb == [b"QUIT"]:
            return b"221 bye\r\n", END
        return b"250 ok\r\n", None


class MailServer(TlsServer):
    """A fake mail server speaking dialogue (a Dialogue class) over TLS from
    the first byte or, with starttls, in plaintext up to STARTTLS and then
    over TLS. sessions: the dialogues of each connection whose session came
    to its end, in the order they ended."""

    def __init__(self, dialogue, starttls=False):
        self.sessions = []
        connection = threading.local()  # each connection is served by a thread of its own

        def run(conn, greet=True):
            connection.dialogues = getattr(connection, "dialogues", []) + [dialogue()]
            if connection.dialogues[-1].run(conn, greet):
                return True
            self.sessions.append(connection.dialogues)
            return False
        super().__init__(lambda tls: run(tls, greet=not starttls),
                         plain_start=run if starttls else None)


def pair_ended(entries):
    """Whether a pair ended: closed, or by a socket error such as a reset."""
    return any(colour == RED and (code.endswith(b"Verbindung getrennt\\par") or b"Fehler " in code)
               for colour, code in entries)


def red_lines(entries):
    return [unescape(code.removesuffix(b"\\par")).decode("utf-8", "replace")
            for colour, code in entries if colour == RED]


class TlsCase(KelvarkCase):

    def start_tls_kelvark(self, server, verify=True, decrypt=True, trusted=True, **settings):
        """Kelvark in front of server; trusted: the server's certificate is in
        the trust store Kelvark checks against; settings: further stored settings."""
        env = {"SSL_CERT_FILE": SERVER_CERT if trusted else EMPTY_STORE,
               "SSL_CERT_DIR": CERTS.name + "/none"}
        self.addCleanup(server.close)
        self.session_start = 0
        return self.start_kelvark(server.port, env=env, DecryptTls="1" if decrypt else "0",
                                  VerifyServerCert="1" if verify else "0", **settings)

    def kelvark_ca(self):
        """The CA file Kelvark made for this run; the first TLS client makes it.
        Log entries from session_start on belong to the clients after it."""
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
            entries = self.wait_for_entries(pair_ended, "the first client's end")
            self.session_start = len(entries)
        key = os.path.join(os.path.dirname(path), "Kelvark-CA-key.pem")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        return path

    def session_entries(self, predicate, what):
        """The log's entries from session_start on, once predicate holds for them."""
        start = self.session_start
        return self.wait_for_entries(lambda e: predicate(e[start:]), what)[start:]

    def client(self, cafile, alpn=None, name="localhost"):
        context = ssl.create_default_context(cafile=cafile)
        if alpn:
            context.set_alpn_protocols(alpn)
        return context.wrap_socket(self.connect(), server_hostname=name)

    def wait_red(self, text, what):
        return self.session_entries(
            lambda entries: any(text in line for line in red_lines(entries)), what)

    def curl(self, ca, url, *arguments):
        """curl to url, whose host is localhost (the name the server's and
        Kelvark's certificates carry) at Kelvark's port."""
        return subprocess.run(["curl", "-sS", "--cacert", ca, "--resolve",
                               f"localhost:{self.local_port}:{LOOPBACK}", *arguments,
                               url.format(port=self.local_port)],
                              capture_output=True, timeout=120)

    def https(self, ca, *arguments, host=LOOPBACK):
        """curl over HTTPS; the Host header names the remote host, as the HTTP
        host filter wants."""
        return self.curl(ca, "https://localhost:{port}/", "--http1.1", "-H", f"Host: {host}",
                         *arguments)


class Decrypted(TlsCase):

    def test_curl_get_and_post(self):
        self.start_tls_kelvark(TlsServer(http))
        ca = self.kelvark_ca()
        got = self.https(ca)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, b"hello over TLS\n")

        body = os.urandom(4 * 1024 * 1024)
        body_file = os.path.join(self.kelvark.folder, "body.bin")
        with open(body_file, "wb") as f:
            f.write(body)
        posted = self.https(ca, "--data-binary", "@" + body_file, "-H",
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
        refused = self.https(ca, host="www.example.com")
        self.assertNotEqual(refused.returncode, 0)
        self.wait_for_entries(
            lambda e: any(colour == BLUE and b"Rejected data for www.example.com" in code
                          for colour, code in e), "the refused request")

    def test_alpn_passed_through(self):
        # The host filter and "Nur HTTP/1.1" off: the offer reaches the server as it is.
        server = TlsServer(echo, alpn=["h2", "http/1.1"])
        self.start_tls_kelvark(server, HostFilter="0", Http1Only="0")
        ca = self.kelvark_ca()
        for offer, expected in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"),
                                (["h2"], "h2")):
            with self.subTest(offer=offer):
                with self.client(ca, alpn=offer) as conn:
                    self.assertEqual(conn.selected_alpn_protocol(), expected)
                    conn.sendall(b"ping")
                    self.assertEqual(conn.recv(4), b"ping")
                self.assertEqual(server.chosen[-1], expected)

    def curl_http2_ends_on_http1(self, **settings):
        """curl asks for HTTP/2 of a server that would choose h2; with settings
        both legs speak HTTP/1.1 and the log holds the readable request."""
        server = TlsServer(http, alpn=["h2", "http/1.1"])
        self.start_tls_kelvark(server, **settings)
        ca = self.kelvark_ca()
        got = self.curl(ca, "https://localhost:{port}/", "--http2", "-H", f"Host: {LOOPBACK}",
                        "-w", "%{http_version}")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, b"hello over TLS\n1.1")
        self.assertEqual(server.chosen[-1], "http/1.1")
        entries = self.wait_for_entries(
            lambda e: b"HTTP/1.1 200 OK\r\n" in data_sent(e, REMOTE_DATA_COLOUR), "the reply")
        self.assertIn(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                      data_sent(entries, LOCAL_DATA_COLOUR))
        lines = red_lines(entries)
        self.assertTrue(any(line.startswith("TLS mit Client: ") and "ALPN http/1.1" in line
                            for line in lines), lines)

    def test_http1_only_option(self):
        self.curl_http2_ends_on_http1(HostFilter="0", Http1Only="1")

    def test_host_filter_keeps_http1(self):
        self.curl_http2_ends_on_http1(HostFilter="1", Http1Only="0")

    def test_host_filter_passes_h2_only_offer(self):
        # An offer without http/1.1 goes on as it is, filter or not.
        server = TlsServer(echo, alpn=["h2", "http/1.1"])
        self.start_tls_kelvark(server, HostFilter="1", Http1Only="1")
        ca = self.kelvark_ca()
        before = len(server.chosen)
        with self.client(ca, alpn=["h2"]) as conn:
            self.assertEqual(conn.selected_alpn_protocol(), "h2")
        wait_until(lambda: len(server.chosen) > before, what="the server's handshake")
        self.assertEqual(server.chosen[-1], "h2")

    def test_smtp_starttls(self):
        self.start_tls_kelvark(MailServer(Smtp, starttls=True))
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
            self.wait_red("TLS mit Client fehlgeschlagen: der Client lehnt das Zertifikat von "
                          "Kelvark ab", "the failed client leg")
            kept.sendall(b"after")
            self.assertEqual(kept.recv(5), b"after")


# Real mail clients through Kelvark: the server's dialogue, the command that
# begins TLS (None: TLS from the first byte), curl's URL and options ({message}:
# a file that holds MESSAGE), and commands that must show in plaintext after it.
MAIL_CASES = (
    ("IMAP STARTTLS", Imap, b"STARTTLS\r\n", "imap://localhost:{port}/INBOX;UID=1",
     ["--ssl-reqd"], [b"LOGIN test-user dummy-password\r\n", b"FETCH 1 BODY[]\r\n"]),
    ("POP3 STLS", Pop3, b"STLS\r\n", "pop3://localhost:{port}/1", ["--ssl-reqd"],
     [b"USER test-user\r\n", b"RETR 1\r\n"]),
    ("SMTP STARTTLS", Smtp, b"STARTTLS\r\n", "smtp://localhost:{port}",
     ["--ssl-reqd", "--mail-from", "a@example.com", "--mail-rcpt", "b@example.com",
      "--upload-file", "{message}"], [b"AUTH PLAIN\r\n", b"RCPT TO:<b@example.com>\r\n"]),
    ("IMAPS", Imap, None, "imaps://localhost:{port}/INBOX;UID=1", [],
     [b"LOGIN test-user dummy-password\r\n", b"FETCH 1 BODY[]\r\n"]),
    ("POP3S", Pop3, None, "pop3s://localhost:{port}/1", [],
     [b"USER test-user\r\n", b"RETR 1\r\n"]),
    ("SMTPS", Smtp, None, "smtps://localhost:{port}",
     ["--mail-from", "a@example.com", "--mail-rcpt", "b@example.com", "--upload-file",
      "{message}"], [b"AUTH PLAIN\r\n", b"RCPT TO:<b@example.com>\r\n"]),
)
# Made up for the fake servers, which take any.
DUMMY_CREDENTIALS = "test-user:dummy-password"


def first_red(entries, text):
    """The index of the first red line that begins with text."""
    return next(i for i, (colour, code) in enumerate(entries)
                if colour == RED and unescape(code).decode("utf-8", "replace").startswith(text))


def plaintext_after_starttls(dialogue):
    """A server that says yes to STARTTLS and then answers whatever comes
    with its refusal, in plaintext."""
    def handle(conn):
        with conn:
            talk = dialogue()
            try:
                if talk.run(conn):
                    while conn.recv(65536):
                        talk.say(conn, talk.refusal)
            except OSError:
                pass
    return PlainServer(handle)


class Mail(TlsCase):

    def test_mail_clients(self):
        """curl fetches a message over IMAP and POP3 and sends one over SMTP,
        with STARTTLS and with TLS from the first byte."""
        for name, dialogue, starttls, url, options, commands in MAIL_CASES:
            with self.subTest(name):
                server = MailServer(dialogue, starttls=starttls is not None)
                self.start_tls_kelvark(server)
                ca = self.kelvark_ca()
                message_file = os.path.join(self.kelvark.folder, "message.eml")
                with open(message_file, "wb") as f:
                    f.write(MESSAGE)
                got = self.curl(ca, url, "--user", DUMMY_CREDENTIALS,
                                *(option.format(message=message_file) for option in options))
                self.assertEqual(got.returncode, 0, got.stderr)
                entries = self.session_entries(pair_ended, "the end of the mail session")
                wait_until(lambda: server.sessions, what="the server's end of the session")
                [session] = server.sessions
                self.assertEqual(len(session), 2 if starttls else 1)
                sends = dialogue is Smtp
                self.assertEqual(session[-1].message if sends else got.stdout, MESSAGE)
                # Every byte either side said, in plaintext and in its colour.
                self.assertEqual(data_sent(entries, LOCAL_DATA_COLOUR),
                                 b"".join(talk.heard for talk in session))
                self.assertEqual(data_sent(entries, REMOTE_DATA_COLOUR),
                                 b"".join(talk.said for talk in session))
                tls_at = first_red(entries, "TLS mit Server: ")
                clear = data_sent(entries[:tls_at], LOCAL_DATA_COLOUR)
                self.assertTrue(clear.endswith(starttls) if starttls else clear == b"", clear)
                secret = entries[tls_at:]
                for command in commands:
                    self.assertIn(command, data_sent(secret, LOCAL_DATA_COLOUR))
                self.assertIn(MESSAGE,
                              data_sent(secret, LOCAL_DATA_COLOUR if sends else REMOTE_DATA_COLOUR))
                lines = red_lines(secret)
                self.assertIn("Zertifikat geprüft", lines[0])
                self.assertTrue(any(line.startswith("TLS mit Client: ") and line.endswith(
                    "Zertifikat für localhost von der Kelvark-CA") for line in lines), lines)
                self.kelvark.cleanup()


class StartTlsGoneWrong(TlsCase):

    def test_server_answers_starttls_in_plaintext(self):
        """The server says yes to STARTTLS and answers the ClientHello in
        plaintext: its answer and a red line are logged, the client gets an
        alert, and the pair ends."""
        clients = (
            ("curl, IMAP", Imap, b"STARTTLS\r\n", lambda ca: self.curl(
                ca, "imap://localhost:{port}/INBOX;UID=1", "--ssl-reqd", "--user",
                DUMMY_CREDENTIALS)),
            ("openssl s_client, POP3", Pop3, b"STLS\r\n", lambda ca: subprocess.run(
                ["openssl", "s_client", "-starttls", "pop3", "-connect",
                 f"{LOOPBACK}:{self.local_port}", "-servername", "localhost", "-CAfile", ca,
                 "-verify_return_error"],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)),
        )
        for name, dialogue, starttls, run_client in clients:
            with self.subTest(name):
                self.start_tls_kelvark(plaintext_after_starttls(dialogue))
                got = run_client(self.kelvark_ca())
                self.assertNotEqual(got.returncode, 0)
                entries = self.session_entries(pair_ended, "the pair's end")
                failed = first_red(entries, "TLS mit Server fehlgeschlagen: der Server antwortet "
                                   "nicht mit TLS")
                self.assertTrue(pair_ended(entries[failed:]))
                # What the server said instead of TLS is logged before the line,
                # and the client learns of the failure from a TLS alert.
                self.assertTrue(data_sent(entries[:failed], REMOTE_DATA_COLOUR).endswith(
                    dialogue().refusal))
                self.assertIn(b"alert handshake failure", got.stderr)
                self.assertTrue(data_sent(entries[:failed], LOCAL_DATA_COLOUR).endswith(starttls))
                self.assertEqual(data_sent(entries[failed:], LOCAL_DATA_COLOUR), b"")
                self.kelvark.cleanup()

    def test_client_speaks_plaintext_after_starttls(self):
        """A client that sends STARTTLS and then no ClientHello: its bytes go
        to the server as they are, and show in the log."""
        server = MailServer(Imap, starttls=True)
        self.start_tls_kelvark(server)
        with self.connect() as conn:
            self.assertEqual(read_line(conn), Imap.greeting)
            conn.sendall(b"a1 STARTTLS\r\n")
            self.assertEqual(read_line(conn), b"a1 OK begin TLS\r\n")
            conn.sendall(b"a2 LOGIN test-user dummy-password\r\n")
            # The server, which waits for a ClientHello, gives up and closes;
            # with the client's line unread its close is a reset, passed on as one.
            try:
                self.assertEqual(conn.recv(100), b"")
            except ConnectionResetError:
                pass
        wait_until(lambda: server.failures, what="the server's failed handshake")
        self.assertEqual([failure.reason for failure in server.failures], ["WRONG_VERSION_NUMBER"])
        entries = self.session_entries(pair_ended, "the pair's end")
        self.assertEqual(data_sent(entries, LOCAL_DATA_COLOUR),
                         b"a1 STARTTLS\r\na2 LOGIN test-user dummy-password\r\n")
        self.assertFalse(any(line.startswith("TLS mit") for line in red_lines(entries)))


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


    def test_reset_after_close_notify_is_a_normal_end(self):
        """A client that ends TLS with close_notify, reads Kelvark's answer and
        then resets its connection (as many clients do) ended normally."""
        # The server stays: the pair can end only by the client's reset.
        done = threading.Event()
        self.addCleanup(done.set)
        def echo_then_stay(conn):
            conn.sendall(conn.recv(100))
            done.wait(60)
        self.start_tls_kelvark(TlsServer(echo_then_stay))
        conn = self.client(self.kelvark_ca())
        conn.settimeout(30)
        conn.sendall(b"ping\r\n")
        self.assertEqual(conn.recv(100), b"ping\r\n")
        plain = conn.unwrap()
        plain.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        plain.close()
        entries = self.session_entries(pair_ended, "the pair's end")
        self.assertEqual([line for line in red_lines(entries) if "Fehler" in line], [])
        self.assertIn("Lokale Verbindung getrennt", red_lines(entries))


class NoClientHello(TlsCase):
    """Bytes that begin like a ClientHello but do not become one go to the
    server as they are."""

    def relayed(self, data, half_close):
        heard = []
        def listen(conn):
            with conn:
                received = b""
                while chunk := conn.recv(100):
                    received += chunk
                heard.append(received)
        self.start_tls_kelvark(PlainServer(listen))
        with self.connect() as conn:
            conn.sendall(data)
            if half_close:
                conn.shutdown(socket.SHUT_WR)
            else:
                conn.close()
            wait_until(lambda: heard, what="the server's end of the connection")
        self.assertEqual(heard, [data])

    def test_binary_frame(self):
        self.relayed(b"\x16\x03\x01\x00\x05\x01\xa0\x00\x00\x07", half_close=True)
        self.wait_red("Kein TLS-ClientHello", "the line saying why")

    def test_record_start_then_end_of_sending(self):
        self.relayed(b"\x16\x03\x01", half_close=True)
        self.wait_red("mitten im ClientHello aufgehört zu senden", "the line saying why")

    def test_record_start_then_close(self):
        self.relayed(b"\x16\x03\x01", half_close=False)
        self.wait_red("mitten im ClientHello aufgehört zu senden", "the line saying why")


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

    def run_without_window(self, server, *arguments, **settings):
        """Kelvark with arguments, without a window and without a display, in
        front of server; returns the file of its standard output."""
        self.addCleanup(server.close)
        kelvark = self.make_kelvark(server.port, **settings)
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY")}
        environment.update(XDG_CONFIG_HOME=kelvark.config, XDG_DATA_HOME=kelvark.data_home,
                           SSL_CERT_FILE=SERVER_CERT, SSL_CERT_DIR=CERTS.name + "/none")
        printed = os.path.join(kelvark.folder, "stdout.txt")
        # The harness stops it with SIGTERM and checks its exit status.
        kelvark.stderr = open(os.path.join(kelvark.folder, "stderr.txt"), "wb")
        with open(printed, "wb") as out:
            kelvark.process = subprocess.Popen([kelvark.binary, "--no-window", *arguments],
                                               env=environment, stdout=out,
                                               stderr=kelvark.stderr)
        kelvark.wait_listening(self.local_port)
        return printed

    def test_no_window_with_tls_option(self):
        """--tls decrypts for this run without a window and without a display."""
        printed = self.run_without_window(TlsServer(echo), "--tls")
        kelvark = self.kelvark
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

    def test_no_window_with_http1_only_option(self):
        """--http1-only keeps HTTP/1.1 for this run, the host filter off."""
        server = TlsServer(echo, alpn=["h2", "http/1.1"])
        self.run_without_window(server, "--tls", "--http1-only", HostFilter="0")
        with self.client(self.kelvark_ca(), alpn=["h2", "http/1.1"]) as conn:
            self.assertEqual(conn.selected_alpn_protocol(), "http/1.1")
            conn.sendall(b"ping")
            self.assertEqual(conn.recv(4), b"ping")
        self.assertEqual(server.chosen[-1], "http/1.1")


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
