#!/usr/bin/python3
"""Relay throughput: downloads from a local source to a local client, direct,
through socat (a plain relay), through socat -v with its dump written to a file
(a logging relay) and through one running Kelvark (offscreen, log file and view
live), for six payloads one after the other: the common ones (random bytes,
short text lines, 64 KiB text lines) and the shapes that break a naive view (one
line without any break, nothing but line feeds, nothing but braces and
backslashes). Every byte is checked.

Usage: relay_throughput.py --kelvark PATH [--mib N] [--only NAME] [--perf] [--install]
--mib scales the payloads (the breakers are a quarter of it); --only runs one.
Prints MB/s, Kelvark's ratios to socat -v and socat, its peak resident memory
and its log size, and whether each goal is met.
"""

import argparse
import os
import random
import time

import benchlib
from benchlib import MIB, Download, Profile, goal, kelvark_relay, socat_relay


def words(rng):
    return [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz0123456789", k=rng.randint(2, 10)))
            for _ in range(500)]


def text_lines(size):
    """Lines of about 60 bytes as a mail or HTTP exchange carries them."""
    rng = random.Random(1)
    vocabulary = words(rng)
    lines = []
    total = 0
    while total < size:
        line = b" ".join(rng.choices(vocabulary, k=rng.randint(4, 14))) + b"\r\n"
        lines.append(line)
        total += len(line)
    return b"".join(lines)[:size]


def printable_run(length, seed):
    """length bytes of words and blanks, without any line break."""
    rng = random.Random(seed)
    vocabulary = words(rng)
    parts = []
    total = 0
    while total < length:
        part = rng.choice(vocabulary) + b" "
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:length]


def long_lines(size):
    """Lines of 64 KiB each (CR LF included) without a break inside."""
    lines = [printable_run(64 * 1024 - 2, seed) + b"\r\n" for seed in range(16)]
    block = b"".join(lines)
    return (block * (size // len(block) + 1))[:size]


def one_line(size):
    return printable_run(size, 2)


def line_feeds(size):
    return b"\n" * size


def braces(size):
    return bytes(random.Random(3).choices(b"{}\\", k=size))


# name, what it is, share of --mib, maker, goal as a multiple of socat -v
PAYLOADS = [
    ("random", "random bytes", 1, os.urandom, 30),
    ("text", "text lines of ~60 bytes", 1, text_lines, 30),
    ("long", "text lines of 64 KiB", 1, long_lines, 30),
    ("oneline", "one line, no break", 4, one_line, 10),
    ("lf", "only \"\\n\"", 4, line_feeds, 10),
    ("braces", "only { } \\ mixed", 4, braces, 10),
]

PEAK_GOAL_MIB = 256


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_common_arguments(parser)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--only", choices=[p[0] for p in PAYLOADS])
    args = parser.parse_args()
    benchlib.require({"socat": "socat"}, args.install)

    chosen = [p for p in PAYLOADS if args.only in (None, p[0])]
    started = time.monotonic()
    # socat -v would take minutes per payload: its transfers are cut off and
    # measured on what arrived, as are Kelvark's should they take this long.
    reference_cutoff = 20.0
    cutoff = max(20.0, 1.5 * args.mib)
    current = {}
    source = benchlib.Server(lambda conn: conn.sendall(current["payload"]))

    rows = []
    met = []
    with benchlib.time_limit(1500), kelvark_relay(args.kelvark, source.port) as kelvark:
        pid = kelvark.process.pid
        for name, what, share, make, multiple in chosen:
            size = max(args.mib * MIB // share, 1)
            payload = make(size)
            current["payload"] = payload
            log_before = os.path.getsize(kelvark.log_path)
            runs = {"direct": Download(source.port, payload, reference_cutoff)}
            with socat_relay(source.port, verbose=False) as port:
                runs["socat"] = Download(port, payload, reference_cutoff)
            with socat_relay(source.port, verbose=True) as port:
                runs["socat -v"] = Download(port, payload, reference_cutoff)
            with Profile(pid, args.perf, name) as profile:
                runs["kelvark"] = Download(kelvark.local_port, payload, cutoff)
            # Work the program still does after the last byte left it (the
            # view catching up) shows here, and does not leak into the next.
            settle = benchlib.wait_quiet(pid, timeout=60)
            profile.report()
            k = runs["kelvark"].mbps
            versus_v = k / runs["socat -v"].mbps
            ok = versus_v >= multiple and runs["kelvark"].exact and runs["kelvark"].complete
            met.append((f"{name}: Kelvark >= {multiple} x socat -v, every byte", ok))
            rows.append([
                f"{name} ({what})", f"{size / MIB:g}",
                *(f"{runs[r].mbps:.1f}" + ("*" if runs[r].timed_out else "")
                  for r in ("direct", "socat", "socat -v", "kelvark")),
                f"{versus_v:.1f}", f"{k / runs['socat'].mbps:.3f}",
                "NO: " + ", ".join(n for n, r in runs.items() if not r.exact)
                if not all(r.exact for r in runs.values()) else "yes",
                "busy" if settle is None else f"{settle:.1f}",
                f"{benchlib.status_kib(pid, 'VmHWM') / 1024:.0f}",
                f"{(os.path.getsize(kelvark.log_path) - log_before) / MIB:.1f}"])
        peak = benchlib.status_kib(pid, "VmHWM")
        log_size = os.path.getsize(kelvark.log_path)
    source.close()

    print(f"\nrelay throughput: {os.cpu_count()} cores, one Kelvark for every payload; "
          f"* = cut off (after {reference_cutoff:.0f} s, Kelvark after {cutoff:.0f} s), "
          "the rate of what arrived")
    benchlib.table(["payload", "MiB", "direct MB/s", "socat MB/s", "socat -v MB/s",
                    "Kelvark MB/s", "K / socat -v", "K / socat", "bytes right",
                    "K settle s", "K peak MiB", "log +MiB"], rows)
    print(f"Kelvark peak resident memory (VmHWM) after all: {peak / 1024:.1f} MiB; "
          f"log file {log_size / MIB:.1f} MiB; run took {time.monotonic() - started:.0f} s")
    print("K settle s: seconds Kelvark kept working after the last byte reached the client")
    for text, ok in met:
        goal(text, ok)
    goal(f"Kelvark peak below {PEAK_GOAL_MIB} MiB", peak < PEAK_GOAL_MIB * 1024)


if __name__ == "__main__":
    main()
