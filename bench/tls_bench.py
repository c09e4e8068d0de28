#!/usr/bin/python3
"""TLS on both legs: bulk downloads (random bytes, 64 KiB text lines) from a TLS
source through Kelvark decrypting both legs, beside Kelvark relaying the same
payload in plaintext and socat terminating TLS on both legs, in the same run;
new TLS connections per second through Kelvark and through socat; Kelvark's
peak resident memory with 200 TLS pairs open. Every byte is checked.

Usage: tls_bench.py --kelvark PATH [--mib N] [--connections N] [--pairs N] [--rounds N]
                    [--install]

Kelvark runs with DecryptTls set in its settings. Where the window does not
read that setting yet, no "TLS mit Server" line appears in its log: the
benchmark says so and stops.
"""

import argparse
import multiprocessing
import os
import random
import shutil
import socket
import ssl
import statistics
import subprocess
import tempfile
import time

import benchlib
from benchlib import LOOPBACK, MIB, Kelvark, free_port, goal, wait_until

SERVER_NAME = "localhost"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_public_ca(folder):
    """A CA that stands for the system's trust store and a certificate for
    localhost from it; returns (ca.pem, cert.pem, key.pem)."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in
                                  ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Bench CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", f"/CN={SERVER_NAME}")
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{SERVER_NAME}\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class TlsStream:
    """TLS over a socket through memory BIOs, for the benchmark's own peers.
    Python's SSL socket makes a system call or two for every record of 16 KiB;
    this one reads and writes the socket a MiB at a time, so that the peers'
    share of this machine's cores stays small beside what is measured."""

    def __init__(self, sock, context, server_side=False, server_hostname=None):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=server_side,
                                    server_hostname=server_hostname)
        self.raw = memoryview(bytearray(MIB))
        self._call(self.tls.do_handshake)

    def _call(self, operation, *args):
        while True:
            try:
                result = operation(*args)
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                count = self.sock.recv_into(self.raw)
                if count:
                    self.incoming.write(self.raw[:count])
                else:
                    self.incoming.write_eof()

    def _flush(self):
        if pending := self.outgoing.read():
            self.sock.sendall(pending)

    def sendall(self, data):
        view = memoryview(data)
        for at in range(0, len(view), MIB):
            self._call(self.tls.write, view[at:at + MIB])

    def recv_into(self, buffer):
        """Bytes read into buffer; 0 at the end, with or without close_notify."""
        try:
            return self._call(self.tls.read, len(buffer), buffer)
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return 0

    def recv(self, size):
        buffer = bytearray(size)
        return bytes(buffer[:self.recv_into(buffer)])

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # the peer's own close_notify is not waited for
        self._flush()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Source:
    """Serves each client by the line it sends first: "echo" echoes the rest,
    a payload's name gets that payload and the end of the connection. Over
    TLS when context is given. It runs in a process of its own: beside the
    benchmark's client in one process, the two would take turns at Python's
    lock for every 16 KiB record, and that would be measured too."""

    def __init__(self, payloads, context=None):
        self.payloads, self.context = payloads, context
        ours, theirs = multiprocessing.Pipe()
        # Forked: the payloads and the context are the parent's, not copies sent over.
        self.process = multiprocessing.get_context("fork").Process(
            target=self._run, args=(theirs,), daemon=True)
        self.process.start()
        self.port = ours.recv()
        self.pipe = ours

    def _run(self, pipe):
        server = benchlib.Server(self._serve)
        pipe.send(server.port)
        pipe.recv()  # the parent's word to stop, or its end
        server.close()

    def _serve(self, conn):
        # Without this, the echo after TLS 1.3's session tickets waits for a
        # delayed acknowledgement, and every rate measures that timer.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.context:
            conn = TlsStream(conn, self.context, server_side=True)
        request = b""
        while not request.endswith(b"\n"):
            data = conn.recv(1)
            if not data:
                return
            request += data
        name = request.strip().decode()
        if name == "echo":
            while data := conn.recv(65536):
                conn.sendall(data)
            return
        conn.sendall(self.payloads[name])
        if self.context:
            conn.close_notify()

    def close(self):
        self.process.terminate()
        self.process.join()


def connect(port, context):
    raw = socket.create_connection((LOOPBACK, port), timeout=600)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return TlsStream(raw, context, server_hostname=SERVER_NAME) if context else raw


def download(port, name, payload, context):
    """MB/s of one download of payload through port; fails on a wrong byte."""
    received = 0
    # One buffer for the whole download, each piece compared in place with the
    # payload where it belongs. A TLS socket returns one record of 16 KiB at a
    # time: allocating a MiB for each, or hashing each, held the client near
    # 200 MB/s whoever relayed; a copy of each piece to compare costs page
    # faults on this kind of machine.
    buffer = memoryview(bytearray(MIB))
    start = time.perf_counter()
    with connect(port, context) as conn:
        conn.sendall(name.encode() + b"\n")
        while count := conn.recv_into(buffer):
            if not payload.startswith(buffer[:count], received):
                raise AssertionError(f"{name}: wrong bytes from byte {received}")
            received += count
    seconds = time.perf_counter() - start
    if received != len(payload):
        raise AssertionError(f"{name}: {received} of {len(payload)} bytes")
    return len(payload) / seconds / 1e6


def echo_once(port, context):
    with connect(port, context) as conn:
        conn.sendall(b"echo\nping\r\n")
        if conn.recv(16) != b"ping\r\n":
            raise AssertionError("no echo")


def connections_per_second(port, context, count):
    """Handshakes plus one echoed line per connection, one after the other."""
    start = time.perf_counter()
    for _ in range(count):
        echo_once(port, context)
    return count / (time.perf_counter() - start)


def start_kelvark(binary, remote_port, ca, decrypt):
    port = free_port()
    kelvark = Kelvark(os.path.abspath(binary),
                      {"LocalPort": str(port), "RemoteHost": SERVER_NAME,
                       "RemotePort": str(remote_port), "AutoReConnect": "1",
                       "DecryptTls": "1" if decrypt else "0", "VerifyServerCert": "1"})
    kelvark.local_port = port
    kelvark.start(wait_for_port=port, env={"SSL_CERT_FILE": ca})
    return kelvark


def make_payloads(size):
    rng = random.Random(7)
    line = bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz ", k=64 * 1024 - 2)) + b"\r\n"
    return {"random": rng.randbytes(size), "lines": (line * (size // len(line) + 1))[:size]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    benchlib.add_common_arguments(parser)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--pairs", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    benchlib.require({"openssl": "openssl", "socat": "socat"}, args.install)

    folder = tempfile.mkdtemp(prefix="kelvark-tls-bench-")
    ca, cert, key = make_public_ca(folder)
    server_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server_context.load_cert_chain(cert, key)
    trusts_public = ssl.create_default_context(cafile=ca)
    payloads = make_payloads(args.mib * MIB)
    tls_source = Source(payloads, server_context)
    plain_source = Source(payloads)
    kelvarks = []
    try:
        tls_kelvark = start_kelvark(args.kelvark, tls_source.port, ca, decrypt=True)
        plain_kelvark = start_kelvark(args.kelvark, plain_source.port, ca, decrypt=False)
        kelvarks += [tls_kelvark, plain_kelvark]
        # The first TLS client makes Kelvark create its CA: this one checks nothing.
        unchecked = ssl.create_default_context()
        unchecked.check_hostname = False
        unchecked.verify_mode = ssl.CERT_NONE
        echo_once(tls_kelvark.local_port, unchecked)
        if b"TLS mit Server" not in tls_kelvark.log():
            print("TLS is not switched on: this build's window does not read DecryptTls yet")
            return 2
        trusts_kelvark = ssl.create_default_context(
            cafile=os.path.join(tls_kelvark.data_home, "Torvelin", "Kelvark", "Kelvark-CA.pem"))

        met = True
        rows = []
        with socat_tls(tls_source.port, cert, key, ca) as socat_port:
            for name, payload in payloads.items():
                # Rounds taken in turn, after one that counts for nothing (a
                # process's first large buffers cost page faults). On a shared
                # machine the speed of everything swings between rounds: the
                # ratio is taken within each round, TLS right beside plain,
                # and its median decides; the rates shown are each peer's best.
                rates = [[], [], []]
                for round_ in range(args.rounds + 1):
                    for i, (port, context) in enumerate(
                            ((tls_kelvark.local_port, trusts_kelvark),
                             (plain_kelvark.local_port, None), (socat_port, trusts_public))):
                        rate = download(port, name, payload, context)
                        if round_ > 0:
                            rates[i].append(rate)
                ratios = [t / p for t, p in zip(rates[0], rates[1])]
                ratio = statistics.median(ratios)
                rows.append((name, f"{max(rates[0]):.1f}", f"{max(rates[1]):.1f}",
                             f"{max(rates[2]):.1f}", f"{ratio:.2f}",
                             " ".join(f"{r:.2f}" for r in ratios)))
                met &= goal(f"{name}: TLS bulk >= 0.7 x plain bulk", ratio >= 0.7)
            benchlib.table(("payload", "Kelvark TLS MB/s", "Kelvark plain MB/s",
                            "socat TLS MB/s", "TLS / plain, median", "each round"), rows)
            kelvark_rate = connections_per_second(tls_kelvark.local_port, trusts_kelvark,
                                                  args.connections)
            socat_rate = connections_per_second(socat_port, trusts_public, args.connections)
        print(f"new TLS connections/s: Kelvark {kelvark_rate:.0f}, socat {socat_rate:.0f}")
        met &= goal("new TLS connections/s >= socat's", kelvark_rate >= socat_rate)

        held = []
        for _ in range(args.pairs):
            conn = connect(tls_kelvark.local_port, trusts_kelvark)
            conn.sendall(b"echo\nping\r\n")
            conn.recv(16)
            held.append(conn)
        peak = benchlib.status_kib(tls_kelvark.process.pid, "VmHWM") / 1024
        print(f"peak resident memory (bulk included) with {args.pairs} TLS pairs open: "
              f"{peak:.0f} MiB")
        met &= goal(f"peak memory < 256 MiB with {args.pairs} TLS pairs", peak < 256)
        for conn in held:
            conn.close()
        return 0 if met else 1
    finally:
        for kelvark in kelvarks:
            kelvark.cleanup()
        tls_source.close()
        plain_source.close()
        shutil.rmtree(folder, ignore_errors=True)


class socat_tls:
    """socat terminating TLS on both legs: it listens with the server's own
    certificate and opens TLS to the source, checking it against the CA."""

    def __init__(self, target_port, cert, key, ca):
        self.args = (target_port, cert, key, ca)

    def __enter__(self):
        target_port, cert, key, ca = self.args
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["socat", f"OPENSSL-LISTEN:{self.port},bind={LOOPBACK},reuseaddr,fork,backlog=128,"
             f"cert={cert},key={key},verify=0,nodelay",
             f"OPENSSL:{LOOPBACK}:{target_port},cafile={ca},commonname={SERVER_NAME},nodelay"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.port in benchlib.listening_ports(), what="socat")
        return self.port

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


if __name__ == "__main__":
    raise SystemExit(main())
