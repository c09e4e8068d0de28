#!/usr/bin/python3
"""Responsiveness under load: while a 64 MiB download of 64 KiB text lines flows
through one pair of a running Kelvark, a second client makes small
request-reply exchanges (100 bytes each way, an echo behind) through another
pair of the same program, one right after the other. Reports the round trips'
median, p99 and max, and the download's MB/s; the same round trips with no
download (through Kelvark, and direct to the echo) are the baseline.

Usage: responsiveness.py --kelvark PATH [--mib N] [--downloads N] [--perf] [--install]

The one remote server tells the two apart by the first bytes a client sends
("BULK" asks for the download, anything else is echoed). It and the
downloading client run in processes of their own, so that neither holds up the
measuring client.
"""

import argparse
import hashlib
import multiprocessing
import os
import socket
import statistics
import time

import benchlib
from benchlib import MIB, LOOPBACK, Profile, goal, kelvark_relay
from relay_throughput import long_lines

P99_GOAL_MS = 100
REQUEST_SIZE = 100


def receive_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed early")
        data += chunk
    return data


def serve(size, ports):
    """The remote server: the download for "BULK", an echo for anything else."""
    payload = long_lines(size)

    def handle(conn):
        first = receive_exactly(conn, 4)
        if first == b"BULK":
            conn.sendall(payload)
            return
        conn.sendall(first)
        while data := conn.recv(65536):
            conn.sendall(data)

    server = benchlib.Server(handle)
    ports.put(server.port)
    time.sleep(3600)  # ended by the parent


def bulk(port, digest, size, cutoff, results):
    """Sends the request, then reads and checks the whole download."""
    start = time.perf_counter()
    received = 0
    checker = hashlib.sha256()
    timed_out = False
    with socket.create_connection((LOOPBACK, port), timeout=cutoff) as c:
        c.sendall(b"BULK")
        try:
            while chunk := c.recv(MIB):
                checker.update(chunk)
                received += len(chunk)
        except socket.timeout:
            timed_out = True
    seconds = time.perf_counter() - start
    results.put((received, seconds, received == size and checker.hexdigest() == digest,
                 timed_out))


def round_trips(port, until, limit_seconds):
    """Exchanges of REQUEST_SIZE bytes one after the other until until() is
    true or limit_seconds passed; returns their times in ms and whether every
    reply was the request."""
    times = []
    exact = True
    start = time.monotonic()
    with socket.create_connection((LOOPBACK, port), timeout=60) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        n = 0
        while not until() and time.monotonic() - start < limit_seconds:
            request = b"ECHO %08d " % n
            request += b"x" * (REQUEST_SIZE - len(request))
            t = time.perf_counter()
            c.sendall(request)
            reply = receive_exactly(c, REQUEST_SIZE)
            times.append((time.perf_counter() - t) * 1000)
            exact = exact and reply == request
            n += 1
    return times, exact


def summary(name, times, exact):
    ordered = sorted(times)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return [name, len(times), f"{statistics.median(ordered):.2f}", f"{p99:.2f}",
            f"{ordered[-1]:.2f}", "yes" if exact else "NO"], p99


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_common_arguments(parser)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--downloads", type=int, default=3, help="downloads one after another")
    args = parser.parse_args()

    size = args.mib * MIB
    digest = hashlib.sha256(long_lines(size)).hexdigest()
    started = time.monotonic()
    ports = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(size, ports), daemon=True)
    server.start()
    remote_port = ports.get(timeout=120)
    rows = []
    try:
        with benchlib.time_limit(600), kelvark_relay(args.kelvark, remote_port) as kelvark:
            pid = kelvark.process.pid
            rows.append(summary("direct to the echo, no download",
                                *round_trips(remote_port, lambda: False, 3))[0])
            benchlib.wait_quiet(pid, timeout=30)
            rows.append(summary("through Kelvark, no download",
                                *round_trips(kelvark.local_port, lambda: False, 5))[0])
            benchlib.wait_quiet(pid, timeout=30)

            # A download takes a second or two: a few in a row give the p99 enough samples.
            times, exact, downloads = [], True, []
            with Profile(pid, args.perf, "the downloads with round trips") as profile:
                for _ in range(args.downloads):
                    results = multiprocessing.Queue()
                    downloader = multiprocessing.Process(
                        target=bulk, args=(kelvark.local_port, digest, size, 240, results),
                        daemon=True)
                    downloader.start()
                    more, more_exact = round_trips(kelvark.local_port,
                                                   lambda: not downloader.is_alive(), 300)
                    downloader.join(timeout=300)
                    times += more
                    exact = exact and more_exact
                    downloads.append(results.get(timeout=10))
            row, p99 = summary(f"through Kelvark, during {args.downloads} downloads of "
                               f"{args.mib} MiB", times, exact)
            rows.append(row)
            peak = benchlib.status_kib(pid, "VmHWM")
    finally:
        server.terminate()

    print(f"\nresponsiveness: {REQUEST_SIZE}-byte round trips, one after the other "
          f"({os.cpu_count()} cores)")
    benchlib.table(["round trips", "count", "median ms", "p99 ms", "max ms", "exact"], rows)
    for received, seconds, bulk_exact, timed_out in downloads:
        print(f"download of 64 KiB lines through Kelvark meanwhile: {received / MIB:.1f} of "
              f"{size / MIB:.0f} MiB in {seconds:.1f} s = {received / seconds / 1e6:.1f} MB/s, "
              f"byte for byte: {'yes' if bulk_exact else 'NO'}"
              + (" (cut off)" if timed_out else ""))
    print(f"Kelvark peak resident memory: {peak / 1024:.1f} MiB; "
          f"run took {time.monotonic() - started:.0f} s")
    profile.report()
    goal(f"p99 below {P99_GOAL_MS} ms during the downloads, every byte right",
         p99 < P99_GOAL_MS and exact and all(d[2] for d in downloads))


if __name__ == "__main__":
    main()
