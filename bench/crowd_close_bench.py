#!/usr/bin/python3
"""Many clients closing at once: 8,000 clients (and 2,000 for comparison) each
open a pair through one running Kelvark to a local echo server, exchange one
byte, and then all close together. Reports whether Kelvark is still alive and
serving, how long the pairs took to end, its resident memory before, at the
peak and after, and its open descriptors after.

Usage: crowd_close_bench.py --kelvark PATH [--clients N ...]
"""

import argparse
import os
import resource
import selectors
import socket
import threading
import time

import benchlib
from benchlib import LOOPBACK, goal, kelvark_relay, table
from kelvark_harness import parse_log, paragraph, RED

CLOSED = (paragraph("Lokale Verbindung getrennt"), paragraph("Remote-Verbindung getrennt"))


class SelectEchoServer:
    """An echo server on loopback in one thread, for thousands of connections."""

    def __init__(self):
        self.sock = socket.create_server((LOOPBACK, 0), backlog=4096)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.sock, selectors.EVENT_READ)
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped:
            for key, _ in self.selector.select(timeout=0.2):
                if key.fileobj is self.sock:
                    try:
                        conn, _ = self.sock.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    self.selector.register(conn, selectors.EVENT_READ)
                    continue
                conn = key.fileobj
                try:
                    data = conn.recv(65536)
                except (BlockingIOError, ConnectionResetError):
                    data = b""
                if data:
                    conn.sendall(data)
                else:
                    self.selector.unregister(conn)
                    conn.close()

    def close(self):
        self.stopped = True
        self.thread.join()
        self.sock.close()


def close_lines(kelvark):
    entries = parse_log(kelvark.log())
    return sum(1 for c, code in entries if c == RED and code in CLOSED)


def run(binary, echo, clients):
    with kelvark_relay(binary, echo.port) as kelvark:
        pid = kelvark.process.pid
        rss_before = benchlib.status_kib(pid, "VmRSS")
        socks = []
        for _ in range(clients):
            socks.append(socket.create_connection((LOOPBACK, kelvark.local_port), timeout=60))
        for s in socks:
            s.sendall(b"x")
        for s in socks:
            assert s.recv(1) == b"x"
        rss_open = benchlib.status_kib(pid, "VmRSS")
        started = time.perf_counter()
        for s in socks:
            s.close()
        alive = True
        try:
            benchlib.wait_until(lambda: not kelvark.running() or close_lines(kelvark) >= clients,
                                timeout=600, what="every pair to end")
        except AssertionError:
            pass
        seconds = time.perf_counter() - started
        alive = kelvark.running()
        ended = close_lines(kelvark) if alive else 0
        serving = False
        if alive:
            with socket.create_connection((LOOPBACK, kelvark.local_port), timeout=30) as c:
                c.sendall(b"again")
                serving = c.recv(5) == b"again"
            benchlib.wait_quiet(pid, timeout=60)
        peak = benchlib.status_kib(pid, "VmHWM") if alive else 0
        after = benchlib.status_kib(pid, "VmRSS") if alive else 0
        fds = len(os.listdir(f"/proc/{pid}/fd")) if alive else 0
        return {"clients": clients, "alive": alive and serving, "ended": ended,
                "seconds": seconds, "before": rss_before, "open": rss_open, "peak": peak,
                "after": after, "fds": fds}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_common_arguments(parser)
    parser.add_argument("--clients", type=int, nargs="+", default=[2000, 8000])
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * max(args.clients) + 500
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    echo = SelectEchoServer()
    rows = []
    met = []
    try:
        with benchlib.time_limit(1800):
            for clients in args.clients:
                r = run(args.kelvark, echo, clients)
                rows.append([f"{clients} clients", "yes" if r["alive"] else "NO",
                             f"{r['ended']}", f"{r['seconds']:.1f}",
                             f"{r['before'] / 1024:.0f}", f"{r['open'] / 1024:.0f}",
                             f"{r['peak'] / 1024:.0f}", f"{r['after'] / 1024:.0f}", r["fds"]])
                met.append((f"{clients} clients closing at once: alive, every pair ended",
                            r["alive"] and r["ended"] == clients))
    finally:
        echo.close()
    print("\nMany clients closing at once (memory in MiB)")
    table(["case", "alive", "pairs ended", "s to end all", "RSS before", "RSS all open",
           "peak RSS", "RSS after", "fds after"], rows)
    ok = all(goal(text, good) for text, good in met)
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
