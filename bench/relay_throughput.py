#!/usr/bin/python3
"""Relay throughput: a 64 MiB download from a local source to a local client,
direct, through socat (plain relay), through socat -v with its dump written to a
file (a logging relay), and through kelvark (offscreen, logging every chunk).

Usage: relay_throughput.py --kelvark PATH [--mib N]
Prints MB/s for each, kelvark's ratio to each, and kelvark's peak resident memory.
"""

import argparse
import hashlib
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from kelvark_harness import LOOPBACK, Kelvark, free_port, listening_ports, wait_until  # noqa: E402


class Source:
    """Serves the payload to every client, then closes the connection."""

    def __init__(self, payload):
        self.payload = payload
        self.sock = socket.create_server((LOOPBACK, 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._send, args=(conn,), daemon=True).start()

    def _send(self, conn):
        with conn:
            conn.sendall(self.payload)

    def close(self):
        self.sock.close()


def download(port, expected_digest, size):
    """MB/s of one download through port; checks every byte."""
    digest = hashlib.sha256()
    received = 0
    start = time.perf_counter()
    with socket.create_connection((LOOPBACK, port)) as c:
        while True:
            chunk = c.recv(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            received += len(chunk)
    seconds = time.perf_counter() - start
    if received != size or digest.hexdigest() != expected_digest:
        raise SystemExit(f"transfer through port {port} was not byte for byte "
                         f"({received} of {size} bytes)")
    return size / seconds / 1e6


def through_socat(args, source_port, expected, size):
    port = free_port()
    # The dump of socat -v goes to a file, as kelvark's log does; plain socat
    # writes nothing worth keeping.
    with tempfile.TemporaryFile() as dump:
        proc = subprocess.Popen(["socat"] + args + [f"TCP-LISTEN:{port},bind={LOOPBACK},reuseaddr",
                                                    f"TCP:{LOOPBACK}:{source_port}"],
                                stderr=dump)
        try:
            wait_until(lambda: port in listening_ports(), what="socat")
            return download(port, expected, size)
        finally:
            proc.terminate()
            proc.wait()


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def text_payload(size):
    """Printable lines as a mail or HTTP exchange carries them."""
    rng = random.Random(1)
    words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz0123456789", k=rng.randint(2, 10)))
             for _ in range(500)]
    lines = []
    total = 0
    while total < size:
        line = b" ".join(rng.choices(words, k=rng.randint(4, 14))) + b"\r\n"
        lines.append(line)
        total += len(line)
    return b"".join(lines)[:size]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvark", required=True)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--payload", choices=("random", "text"), default="random",
                        help="random bytes (the worst case for the log view) or lines of text")
    args = parser.parse_args()

    size = args.mib << 20
    payload = os.urandom(size) if args.payload == "random" else text_payload(size)
    expected = hashlib.sha256(payload).hexdigest()
    source = Source(payload)

    results = {"direct": download(source.port, expected, size),
               "socat": through_socat([], source.port, expected, size),
               "socat -v": through_socat(["-v"], source.port, expected, size)}

    local_port = free_port()
    kelvark = Kelvark(os.path.abspath(args.kelvark),
                      {"LocalPort": str(local_port), "RemoteHost": LOOPBACK,
                       "RemotePort": str(source.port), "AutoReConnect": "1"})
    try:
        kelvark.start(wait_for_port=local_port)
        results["kelvark"] = download(local_port, expected, size)
        peak = peak_rss_kib(kelvark.process.pid)
        log_size = os.path.getsize(kelvark.log_path)
    finally:
        kelvark.cleanup()
        source.close()

    print(f"machine: {os.cpu_count()} cores; transfer: {args.mib} MiB of {args.payload} payload, "
          "byte for byte")
    for name, mbps in results.items():
        print(f"{name:>10}: {mbps:9.1f} MB/s")
    for name in ("direct", "socat", "socat -v"):
        print(f"kelvark / {name}: {results['kelvark'] / results[name]:.3f}")
    print(f"kelvark peak resident memory: {peak / 1024:.1f} MiB; log file {log_size / 2**20:.1f} MiB")
    ratio = results["kelvark"] / results["socat -v"]
    print(f"targets: at least 10 x socat -v: {'met' if ratio >= 10 else 'NOT met'}; "
          f"peak memory below 512 MiB: {'met' if peak < 512 * 1024 else 'NOT met'}")


if __name__ == "__main__":
    main()
