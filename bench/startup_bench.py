#!/usr/bin/python3
"""Start-up with a large log: writes a 1 GiB Log.rtf in the layout the program
writes, starts Kelvark on it and measures the time until it listens, its peak
resident memory after start and after the view has indexed the file, then
relays one echo exchange and checks that the log now ends with it, appended
byte for byte to a file otherwise unchanged. A plain sequential read of the
file (cat) is timed for comparison. Two logs in turn: mixed traffic (short
lines, lines of several breaks, 64 KiB lines, connection events) and relayed
line feeds only (a line per byte, the most lines a GiB can hold). The file is
removed afterwards.

Usage: startup_bench.py --kelvark PATH [--gib N] [--only SHAPE] [--perf] [--install]
"""

import argparse
import hashlib
import os
import random
import socket
import statistics
import subprocess
import time

import benchlib
from benchlib import MIB, Profile, goal, listening_ports
from kelvark_harness import (LOCAL_DATA_COLOUR, REMOTE_DATA_COLOUR, EchoServer, Kelvark,
                             colour_of_entry, free_port, unescape)

HEADER = b"{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}}\r\n"
# Red for events, then the two data colours in the order a first exchange adds them.
COLOURS = (b"{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green192\\blue192;"
           b"\\red0\\green192\\blue0;}\r\n")
BODY_START = b"\r\n\\f0\\b\\fs20\\fi-284\\li284\r\n"
FILE_END = b"\r\n}\r\n"
PEAK_GOAL_MIB = 256
STARTS = 4


def escape(data):
    """The RTF code of a data entry, as the program escapes relayed bytes."""
    out = data.replace(b"\\", b"\\\\").replace(b"{", b"\\{").replace(b"}", b"\\}")
    return out.replace(b"\r\n", b"\\par ").replace(b"\n", b"\\line ")


def block():
    """About 190 KiB of log lines: one connection's worth of mixed traffic."""
    rng = random.Random(7)
    vocabulary = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz0123456789", k=rng.randint(2, 10)))
                  for _ in range(400)] + [b"{x}", b"a\\b"]

    def text(n_words):
        return b" ".join(rng.choices(vocabulary, k=n_words))

    lines = [b"\\cf1 Remote-Verbindung aufgebaut\\par"]
    for i in range(1500):
        colour = b"\\cf2 " if i % 2 == 0 else b"\\cf3 "
        if i % 50 == 0:
            chunk = b"".join(text(rng.randint(3, 10)) + b"\r\n" for _ in range(8))
        else:
            chunk = text(rng.randint(4, 14)) + b"\r\n"
        lines.append(colour + escape(chunk))
        if i % 500 == 250:
            long_line = (text(12000) + b" ")[:64 * 1024 - 2] + b"\r\n"
            lines.append(b"\\cf3 " + escape(long_line))
    lines.append(b"\\cf1 Lokale Verbindung getrennt\\par")
    return b"\r\n".join(lines) + b"\r\n"


def line_feed_block():
    """About 6 MiB of log lines: chunks of 64 KiB of relayed line feeds, as
    the relay writes them, between connection events."""
    chunk = b"\\cf3 " + escape(b"\n" * 65536)
    lines = [b"\\cf1 Remote-Verbindung aufgebaut\\par"] + [chunk] * 16
    lines.append(b"\\cf1 Lokale Verbindung getrennt\\par")
    return b"\r\n".join(lines) + b"\r\n"


# name, maker of a block of the body, blocks repeated in one write
SHAPES = [("mixed traffic", block, 16), ("line feeds only", line_feed_block, 1)]


def write_log(path, size, make_block, repeat):
    """Writes a log of at least size bytes; returns its size and the sha256 of
    everything before its closing lines."""
    digest = hashlib.sha256()
    body = make_block() * repeat
    with open(path, "wb") as f:
        head = HEADER + COLOURS + BODY_START
        f.write(head)
        digest.update(head)
        written = len(head)
        while written < size:
            f.write(body)
            digest.update(body)
            written += len(body)
        f.write(FILE_END)
    return written + len(FILE_END), digest.hexdigest()


def sha256_of_start(path, length):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while length > 0:
            chunk = f.read(min(length, 8 * MIB))
            if not chunk:
                break
            digest.update(chunk)
            length -= len(chunk)
    return digest.hexdigest()


def tail(path, length):
    with open(path, "rb") as f:
        f.seek(max(0, os.path.getsize(path) - length))
        return f.read()


def appended_entries(path, old_size):
    """The entry lines after the old body, as (colour, code); None while the
    file does not yet end with a complete disconnection."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(old_size - len(FILE_END))
        added = f.read(size - old_size + len(FILE_END))
    if not added.endswith(FILE_END) or b"getrennt" not in added:
        return None
    colours = {1: 255, 2: LOCAL_DATA_COLOUR, 3: REMOTE_DATA_COLOUR}
    entries = []
    for line in added[:-len(FILE_END)].split(b"\r\n"):
        if not line:
            continue
        number, _, code = line[len(b"\\cf"):].partition(b" ")
        entries.append((colours.get(int(number)), code))
    return entries


def wait_listening(kelvark, port):
    """Polls often: the time until listening is the figure."""
    while port not in listening_ports():
        if kelvark.process.poll() is not None:
            raise SystemExit("kelvark ended: " + kelvark.output())
        time.sleep(0.002)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_common_arguments(parser)
    parser.add_argument("--gib", type=float, default=1.0, help="size of the log")
    parser.add_argument("--only", choices=[name for name, _, _ in SHAPES])
    args = parser.parse_args()
    assert colour_of_entry(b"\\red0\\green192\\blue192;") == LOCAL_DATA_COLOUR

    started = time.monotonic()
    results = [run_shape(args, *shape) for shape in SHAPES if args.only in (None, shape[0])]
    print(f"run took {time.monotonic() - started:.0f} s; the log files are removed")
    for name, listen_seconds, cat_seconds, peak_end, unchanged, appended_ok in results:
        goal(f"{name}: listening within 1 s + one sequential read ({1 + cat_seconds:.2f} s)",
             listen_seconds <= 1 + cat_seconds)
        goal(f"{name}: peak below {PEAK_GOAL_MIB} MiB after start, after indexing and at the end",
             peak_end < PEAK_GOAL_MIB * 1024)
        goal(f"{name}: exchange appended byte for byte, the rest unchanged",
             unchanged and appended_ok)


def run_shape(args, shape, make_block, repeat):
    """Starts Kelvark on a log of this shape; returns the figures the goals judge."""
    echo = EchoServer()
    local_port = free_port()
    kelvark = Kelvark(os.path.abspath(args.kelvark),
                      {"LocalPort": str(local_port), "RemoteHost": "127.0.0.1",
                       "RemotePort": str(echo.port), "AutoReConnect": "1"})
    rows = []
    try:
        with benchlib.time_limit(600):
            # The same start without a log: what start-up costs apart from the log.
            t = time.perf_counter()
            kelvark.start()
            wait_listening(kelvark, local_port)
            rows.append(["start until listening, no log yet", f"{time.perf_counter() - t:.2f} s"])
            kelvark.stop()

            t = time.perf_counter()
            size, start_digest = write_log(kelvark.log_path, int(args.gib * 1024 * MIB),
                                           make_block, repeat)
            rows.append(["write the log (Python)", f"{time.perf_counter() - t:.2f} s"])

            t = time.perf_counter()
            subprocess.run(f"cat '{kelvark.log_path}' > /dev/null", shell=True, check=True)
            cat_seconds = time.perf_counter() - t
            rows.append(["cat Log.rtf > /dev/null (in the page cache)", f"{cat_seconds:.2f} s"])

            # Starts vary on a shared machine: a few that end once listening,
            # then the one that goes on to index and relay.
            listen_times = []
            for _ in range(STARTS - 1):
                t = time.perf_counter()
                kelvark.start()
                wait_listening(kelvark, local_port)
                listen_times.append(time.perf_counter() - t)
                kelvark.stop()

            t = time.perf_counter()
            kelvark.start()
            pid = kelvark.process.pid
            with Profile(pid, args.perf, "start until listening", 0) as starting:
                wait_listening(kelvark, local_port)
                listen_seconds = time.perf_counter() - t
            peak_started = benchlib.status_kib(pid, "VmHWM")
            with Profile(pid, args.perf, "the work after listening") as indexing:
                quiet = benchlib.wait_quiet(pid, timeout=120, quiet=2.0)
            peak_indexed = benchlib.status_kib(pid, "VmHWM")
            rss_indexed = benchlib.status_kib(pid, "VmRSS")
            listen_times.append(listen_seconds)
            listen_seconds = statistics.median(listen_times)
            rows += [[f"start until listening, with the log: median of {STARTS}",
                      f"{listen_seconds:.2f} s"],
                     ["  each start", " ".join(f"{x:.2f}" for x in listen_times)],
                     ["peak resident (VmHWM) when listening", f"{peak_started / 1024:.1f} MiB"],
                     ["busy after start (CPU until 2 s quiet)",
                      "still busy at 120 s" if quiet is None else f"{quiet:.1f} s"],
                     ["peak resident after indexing", f"{peak_indexed / 1024:.1f} MiB"],
                     ["resident after indexing (VmRSS)", f"{rss_indexed / 1024:.1f} MiB"]]

            request = b"start-up check " + os.urandom(6).hex().encode() + b" {a\\b}\r\n"
            t = time.perf_counter()
            with socket.create_connection(("127.0.0.1", local_port), timeout=30) as c:
                c.sendall(request)
                reply = b""
                while len(reply) < len(request):
                    reply += c.recv(4096)
            rows.append(["first echo round trip through Kelvark",
                         f"{(time.perf_counter() - t) * 1000:.1f} ms"])
            entries = None
            deadline = time.monotonic() + 30
            while entries is None and time.monotonic() < deadline:
                entries = appended_entries(kelvark.log_path, size)
                time.sleep(0.02)
            unchanged = sha256_of_start(kelvark.log_path, size - len(FILE_END)) == start_digest
            data = [(colour, unescape(code)) for colour, code in entries or []
                    if colour in (LOCAL_DATA_COLOUR, REMOTE_DATA_COLOUR)]
            appended_ok = (reply == request and entries is not None
                           and all(colour is not None for colour, _ in entries)
                           and data == [(LOCAL_DATA_COLOUR, request),
                                        (REMOTE_DATA_COLOUR, request)])
            rows.append(["log: old part unchanged", "yes" if unchanged else "NO"])
            rows.append(["log: ends with the exchange's entries", "yes" if appended_ok else "NO"])
            peak_end = benchlib.status_kib(pid, "VmHWM")
            rows.append(["peak resident at the end", f"{peak_end / 1024:.1f} MiB"])
    finally:
        kelvark.cleanup()
        echo.close()

    print(f"\nstart-up with a {size / 2**30:.2f} GiB log of {shape} ({os.cpu_count()} cores)")
    benchlib.table(["step", "figure"], rows)
    if entries:
        print("appended lines:")
        for colour, code in entries:
            print(f"  {colour:>8}  {code[:100]!r}")
    starting.report()
    indexing.report()
    return shape, listen_seconds, cat_seconds, peak_end, unchanged, appended_ok


if __name__ == "__main__":
    main()
