#!/usr/bin/python3
"""Memory over many sequential connections: one running Kelvark relays
clients to an echo server on loopback, one client after the other, each with
one short exchange, and the next one only after the previous pair has closed,
so that the window switches between its connected and idle looks at every
client. Its peer case holds one client open throughout, so that the window
stays connected. Resident memory is read after a warm-up, along the way and,
settled, at the end, once closed connections have finished in the background;
the peak too. The growth after the warm-up is the figure.

Usage: connection_churn.py --kelvark PATH [--connections N] [--install]
"""

import argparse
import os
import queue
import socket
import time

import benchlib
from benchlib import MIB, goal, kelvark_relay, status_kib, table, time_limit, wait_quiet
from kelvark_harness import LOOPBACK, EchoServer

GOAL_MIB = 16
WARM_UP = 2000
LINGER_SECONDS = 35
MESSAGE = b"EHLO client.example\r\n"


class ClosingEcho(EchoServer):
    """The harness's echo server, telling each connection's end."""

    def __init__(self):
        self.closed = queue.Queue()
        super().__init__()

    def _echo(self, conn):
        try:
            EchoServer._echo(conn)
        except OSError:
            pass
        finally:
            self.closed.put(True)


def exchange(sock):
    sock.sendall(MESSAGE)
    got = b""
    while len(got) < len(MESSAGE):
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("Kelvark closed the connection before the echo")
        got += chunk
    if got != MESSAGE:
        raise AssertionError(f"echo changed: {got!r}")


def one_client(port, server):
    """One client through Kelvark; returns once Kelvark has closed its pair."""
    with socket.create_connection((LOOPBACK, port), timeout=30) as client:
        exchange(client)
    server.closed.get(timeout=30)


def rss_kib(pid):
    return benchlib.status_kib(pid, "VmRSS")


def run_case(binary, connections, hold):
    server = ClosingEcho()
    try:
        with kelvark_relay(binary, server.port) as kelvark:
            pid = kelvark.process.pid
            held = None
            if hold:
                held = socket.create_connection((LOOPBACK, kelvark.local_port), timeout=30)
                exchange(held)
            for _ in range(WARM_UP):
                one_client(kelvark.local_port, server)
            wait_quiet(pid, 30)
            base = rss_kib(pid)
            along = []
            start = time.perf_counter()
            step = max(connections // 5, 1)
            for i in range(1, connections + 1):
                one_client(kelvark.local_port, server)
                if i % step == 0:
                    along.append((rss_kib(pid) - base) / 1024)
            seconds = time.perf_counter() - start
            # A closed pair's connections finish in the background for up to
            # the relay's linger time; settled is after that.
            time.sleep(LINGER_SECONDS)
            wait_quiet(pid, 60)
            settled = rss_kib(pid)
            peak = status_kib(pid, "VmHWM")
            log_mib = os.path.getsize(kelvark.log_path) / MIB
            if held:
                held.close()
            return {"base": base / 1024, "settled": settled / 1024, "peak": peak / 1024,
                    "growth": (settled - base) / 1024, "along": along, "seconds": seconds,
                    "log": log_mib}
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    benchlib.add_common_arguments(parser)
    parser.add_argument("--connections", type=int, default=100000)
    args = parser.parse_args()
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

    n = args.connections
    cases = [("looks switch at every client", False), ("one client held open", True)]
    results = []
    with time_limit(7200):
        for name, hold in cases:
            results.append((name, run_case(args.kelvark, n, hold)))

    print(f"\n{n:,} sequential connections after {WARM_UP:,} of warm-up, one exchange each")
    rows = []
    for name, r in results:
        rows.append([name, f"{r['base']:.1f}", " / ".join(f"{a:.1f}" for a in r["along"]),
                     f"{r['settled']:.1f}", f"{r['growth']:.1f}",
                     f"{r['growth'] * MIB / n:.0f}", f"{r['peak']:.1f}", f"{r['log']:.1f}",
                     f"{n / r['seconds']:.0f}"])
    table(["case", "RSS after warm-up MiB", "growth along the way MiB", "settled MiB",
           "growth MiB", "bytes / connection", "peak MiB", "log MiB", "connections/s"], rows)
    worst = max(r["growth"] for _, r in results)
    limit = GOAL_MIB * n / 100000
    met = goal(f"{n:,} sequential connections add less than {limit:.1f} MiB ({GOAL_MIB} MiB per "
               f"100,000; worst {worst:.1f} MiB)", worst < limit)
    return 0 if met else 1


if __name__ == "__main__":
    raise SystemExit(main())
