#!/usr/bin/python3
"""Responsiveness under load: while a download flows through one pair of a
running Kelvark, a second client makes small request-reply exchanges (100
bytes each way, an echo behind) through another pair of the same program, one
right after the other. The download has each of three shapes in turn: 64 MiB
of 64 KiB text lines, 64 MiB of random bytes, and 16 MiB of nothing but line
feeds (the costliest shape for the log: a line per byte). Reports the round
trips' median, p99 and max per shape, and each download's MB/s; the same
round trips with no download (through Kelvark, and direct to the echo) are the
baseline.

Usage: responsiveness.py --kelvark PATH [--mib N] [--downloads N] [--only SHAPE] [--perf]
       [--install]

The one remote server tells the clients apart by the first bytes a client
sends ("BULK" and the shape's letter ask for a download, anything else is
echoed). It and the downloading client run in processes of their own, so that
neither holds up the measuring client.
"""

import argparse
import hashlib
import multiprocessing
import os
import random
import socket
import statistics
import time

import benchlib
from benchlib import MIB, LOOPBACK, Profile, goal, kelvark_relay
from relay_throughput import line_feeds, long_lines

P99_GOAL_MS = 100
REQUEST_SIZE = 100
def random_bytes(size):
    """The same bytes in the server and in the checking parent."""
    return random.Random(5).randbytes(size)


# Shapes of the download: letter, name, maker, share of --mib.
SHAPES = [(b"L", "64 KiB text lines", long_lines, 1),
          (b"R", "random bytes", random_bytes, 1),
          (b"F", "line feeds only", line_feeds, 0.25)]


def receive_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed early")
        data += chunk
    return data


def serve(sizes, ports):
    """The remote server: a download for "BULK" and a shape's letter, an echo
    for anything else."""
    payloads = {letter: make(sizes[letter]) for letter, _, make, _ in SHAPES}

    def handle(conn):
        first = receive_exactly(conn, 5)
        if first[:4] == b"BULK":
            conn.sendall(payloads[first[4:]])
            return
        conn.sendall(first)
        while data := conn.recv(65536):
            conn.sendall(data)

    server = benchlib.Server(handle)
    ports.put(server.port)
    time.sleep(3600)  # ended by the parent


def bulk(port, letter, digest, size, cutoff, results):
    """Sends the request, then reads and checks the whole download."""
    start = time.perf_counter()
    received = 0
    checker = hashlib.sha256()
    timed_out = False
    with socket.create_connection((LOOPBACK, port), timeout=cutoff) as c:
        c.sendall(b"BULK" + letter)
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
    parser.add_argument("--downloads", type=int, default=3, help="downloads of each shape")
    parser.add_argument("--only", choices=[name for _, name, _, _ in SHAPES])
    args = parser.parse_args()

    shapes = [shape for shape in SHAPES if args.only in (None, shape[1])]
    sizes = {letter: int(args.mib * MIB * share) for letter, _, _, share in SHAPES}
    digests = {letter: hashlib.sha256(make(sizes[letter])).hexdigest()
               for letter, _, make, _ in shapes}
    started = time.monotonic()
    ports = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(sizes, ports), daemon=True)
    server.start()
    remote_port = ports.get(timeout=120)
    rows = []
    downloads = []
    p99s = {}
    exact_all = True
    profiles = []
    try:
        with benchlib.time_limit(1200), kelvark_relay(args.kelvark, remote_port) as kelvark:
            pid = kelvark.process.pid
            rows.append(summary("direct to the echo, no download",
                                *round_trips(remote_port, lambda: False, 3))[0])
            benchlib.wait_quiet(pid, timeout=30)
            rows.append(summary("through Kelvark, no download",
                                *round_trips(kelvark.local_port, lambda: False, 5))[0])
            benchlib.wait_quiet(pid, timeout=30)

            # A download takes a second or two: a few in a row give the p99 enough samples.
            for letter, name, _, _ in shapes:
                size = sizes[letter]
                times, exact = [], True
                with Profile(pid, args.perf, f"the downloads of {name} with round trips") \
                        as profile:
                    for _ in range(args.downloads):
                        results = multiprocessing.Queue()
                        downloader = multiprocessing.Process(
                            target=bulk,
                            args=(kelvark.local_port, letter, digests[letter], size, 240,
                                  results),
                            daemon=True)
                        downloader.start()
                        more, more_exact = round_trips(kelvark.local_port,
                                                       lambda: not downloader.is_alive(), 300)
                        downloader.join(timeout=300)
                        times += more
                        exact = exact and more_exact
                        downloads.append((name, size) + results.get(timeout=10))
                    benchlib.wait_quiet(pid, timeout=60)
                profiles.append(profile)
                row, p99s[name] = summary(f"through Kelvark, during {args.downloads} x "
                                          f"{size / MIB:.0f} MiB of {name}", times, exact)
                rows.append(row)
                exact_all = exact_all and exact
            peak = benchlib.status_kib(pid, "VmHWM")
    finally:
        server.terminate()

    print(f"\nresponsiveness: {REQUEST_SIZE}-byte round trips, one after the other "
          f"({os.cpu_count()} cores)")
    benchlib.table(["round trips", "count", "median ms", "p99 ms", "max ms", "exact"], rows)
    for name, size, received, seconds, bulk_exact, timed_out in downloads:
        print(f"download of {name} through Kelvark meanwhile: {received / MIB:.1f} of "
              f"{size / MIB:.0f} MiB in {seconds:.1f} s = {received / seconds / 1e6:.1f} MB/s, "
              f"byte for byte: {'yes' if bulk_exact else 'NO'}"
              + (" (cut off)" if timed_out else ""))
    print(f"Kelvark peak resident memory: {peak / 1024:.1f} MiB; "
          f"run took {time.monotonic() - started:.0f} s")
    for profile in profiles:
        profile.report()
    worst = max(p99s, key=p99s.get)
    goal(f"p99 below {P99_GOAL_MS} ms during the downloads of every shape (worst: {worst}, "
         f"{p99s[worst]:.1f} ms), every byte right",
         p99s[worst] < P99_GOAL_MS and exact_all and all(d[4] for d in downloads))


if __name__ == "__main__":
    main()
