#!/usr/bin/python3
"""What printing the entries costs the run without a window: the same payload
through `kelvark --no-window` printing to a file and through one with `-q`,
side by side in one run, for text lines, long lines, short lines and random bytes.

Usage: print_bench.py --kelvark PATH [--mib N] [--only SHAPE]

For each shape: the relay's rate (MB/s as the client received it), the rate at
which the printed lines were done (relayed bytes over the time until the
program was idle again), the CPU seconds and the peak resident memory of each
run. Goals: printing at least 100 MB/s of text and 30 MB/s of random bytes,
and the relay's rate while printing at least 0.8 x its rate with -q.
"""

import argparse
import os
import random
import subprocess
import tempfile
import time

import benchlib
from benchlib import MIB, Download, goal
from kelvark_harness import Kelvark, free_port
from relay_throughput import long_lines, text_lines


def short_lines(size):
    """Lines of 8 bytes: a header on every one."""
    return (b"250 ok\r\n" * (size // 8 + 1))[:size]


# name, what it is, maker, printing goal in MB/s
SHAPES = [
    ("text", "text lines of ~60 bytes", text_lines, 100),
    ("long", "text lines of 64 KiB", long_lines, 100),
    ("short", "lines of 8 bytes", short_lines, 100),
    ("random", "random bytes", lambda size: random.Random(4).randbytes(size), 30),
]


def headless(binary, remote_port, printed, quiet):
    """A running kelvark --no-window relaying to remote_port; its entries go
    to the file printed."""
    local_port = free_port()
    kelvark = Kelvark(os.path.abspath(binary),
                      {"LocalPort": str(local_port), "RemoteHost": benchlib.LOOPBACK,
                       "RemotePort": str(remote_port), "AutoReConnect": "1"})
    environment = dict(os.environ, XDG_CONFIG_HOME=kelvark.config,
                       XDG_DATA_HOME=kelvark.data_home)
    process = subprocess.Popen([kelvark.binary, "--no-window", *(["-q"] if quiet else [])],
                               env=environment, stdout=printed, stderr=subprocess.DEVNULL)
    kelvark.process = process
    kelvark.local_port = local_port
    kelvark.wait_listening(local_port)
    return kelvark


def measure(binary, source, payload, quiet):
    with tempfile.TemporaryFile() as printed:
        kelvark = headless(binary, source.port, printed, quiet)
        try:
            pid = kelvark.process.pid
            start = time.perf_counter()
            download = Download(kelvark.local_port, payload, 120)
            settle = benchlib.wait_quiet(pid, timeout=300, quiet=0.5)
            # Idle for the last half second: done that long ago.
            done = time.perf_counter() - start - 0.5 if settle is not None else None
            return {"relay": download.mbps, "exact": download.exact and download.complete,
                    "done": len(payload) / done / 1e6 if done else 0.0,
                    "cpu": benchlib.cpu_seconds(pid),
                    "peak": benchlib.status_kib(pid, "VmHWM") / 1024,
                    "printed": os.fstat(printed.fileno()).st_size / MIB}
        finally:
            kelvark.process.terminate()
            kelvark.process.wait()
            kelvark.process = None
            kelvark.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kelvark", required=True, help="the built program")
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--only", choices=[s[0] for s in SHAPES])
    args = parser.parse_args()
    current = {}
    source = benchlib.Server(lambda conn: conn.sendall(current["payload"]))
    rows = []
    met = []
    for name, what, make, printing_goal in SHAPES:
        if args.only not in (None, name):
            continue
        payload = make(args.mib * MIB)
        current["payload"] = payload
        quiet = measure(args.kelvark, source, payload, quiet=True)
        loud = measure(args.kelvark, source, payload, quiet=False)
        ratio = loud["relay"] / quiet["relay"]
        met.append((f"{name}: printed >= {printing_goal} MB/s", loud["done"] >= printing_goal))
        met.append((f"{name}: relay while printing >= 0.8 x -q", ratio >= 0.8))
        met.append((f"{name}: every byte", loud["exact"] and quiet["exact"]))
        rows.append([f"{name} ({what})", f"{quiet['relay']:.1f}", f"{loud['relay']:.1f}",
                     f"{ratio:.2f}", f"{loud['done']:.1f}", f"{quiet['cpu']:.2f}",
                     f"{loud['cpu']:.2f}", f"{quiet['peak']:.0f}", f"{loud['peak']:.0f}",
                     f"{loud['printed']:.0f}"])
    source.close()
    benchlib.table(["payload", "-q MB/s", "printing MB/s", "ratio", "printed MB/s", "-q CPU s",
                    "CPU s", "-q peak MiB", "peak MiB", "printed MiB"], rows)
    for text, ok in met:
        benchlib.goal(text, ok)


if __name__ == "__main__":
    main()
