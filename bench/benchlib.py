"""What the benchmarks share: tools they need, peers on loopback, relays to
compare with, memory readings, a time limit, a profile of Kelvark and tables.

Kelvark itself is started through tests/e2e/kelvark_harness.py (its own folder,
settings hive and log, offscreen).
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from kelvark_harness import (LOOPBACK, Kelvark, free_port, listening_ports,  # noqa: E402,F401
                             serve_connections, wait_until)

MIB = 1 << 20


# --- tools -------------------------------------------------------------------

def require(tools, install):
    """Makes sure every command in tools (command -> Debian package) exists.
    With install, missing ones come from scripts/install-deps.sh bench;
    without, the apt-get line is printed and the benchmark ends."""
    missing = {cmd: pkg for cmd, pkg in tools.items() if shutil.which(cmd) is None}
    if not missing:
        return
    if install:
        subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "bench"], check=True)
        missing = {cmd: pkg for cmd, pkg in tools.items() if shutil.which(cmd) is None}
        if not missing:
            return
    packages = " ".join(sorted(set(missing.values())))
    sys.exit(f"missing: {', '.join(sorted(missing))}; install with --install, or:\n"
             f"  sudo apt-get install -y --no-install-recommends {packages}")


def add_common_arguments(parser):
    parser.add_argument("--kelvark", required=True, help="the built program")
    parser.add_argument("--install", action="store_true",
                        help="install missing Debian packages first")
    parser.add_argument("--perf", action="store_true",
                        help="profile Kelvark with perf while it relays")


# --- a bound on the whole run --------------------------------------------------

class OutOfTime(Exception):
    pass


@contextlib.contextmanager
def time_limit(seconds):
    """Raises OutOfTime in the main thread after seconds, so that a stalled
    transfer ends the benchmark and every finally block still cleans up."""
    def expire(signum, frame):
        raise OutOfTime(f"gave up after {seconds} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


# --- peers -------------------------------------------------------------------

class Server:
    """A threaded TCP server on loopback, port chosen by the system; handle(conn)
    runs for every connection in a thread of its own."""

    def __init__(self, handle):
        self.handle = handle
        self.sock = socket.create_server((LOOPBACK, 0))
        self.port = self.sock.getsockname()[1]
        serve_connections(self.sock, self._run)

    def _run(self, conn):
        with conn:
            try:
                self.handle(conn)
            except OSError:
                pass

    def close(self):
        self.sock.close()


class Download:
    """One download of payload through port, cut off after timeout seconds:
    bytes, seconds, whether every byte that arrived was right (exact) and
    whether all arrived (complete)."""

    def __init__(self, port, payload, timeout):
        self.received = 0
        self.exact = True
        self.timed_out = False
        # One buffer for the whole download, each piece compared in place with
        # the payload where it belongs: a fresh MiB for every read, or hashing
        # every piece, cost this client more than some of the relays it measures.
        buffer = memoryview(bytearray(MIB))
        start = time.perf_counter()
        with socket.create_connection((LOOPBACK, port), timeout=timeout) as c:
            try:
                while count := c.recv_into(buffer):
                    self.exact = self.exact and payload.startswith(buffer[:count], self.received)
                    self.received += count
                    if time.perf_counter() - start > timeout:
                        raise socket.timeout
            except socket.timeout:
                self.timed_out = True
        self.seconds = time.perf_counter() - start
        self.complete = self.received == len(payload)

    @property
    def mbps(self):
        return self.received / self.seconds / 1e6


@contextlib.contextmanager
def socat_relay(target_port, verbose, fork=False):
    """socat listening on a free port and relaying to target_port; yields that
    port. With verbose (-v) its dump goes to a file, as Kelvark's log does."""
    port = free_port()
    # socat's default backlog of 5 would make many clients connecting at once
    # wait for SYN retries.
    listen = f"TCP-LISTEN:{port},bind={LOOPBACK},reuseaddr,backlog=128" + (",fork" if fork else "")
    with tempfile.TemporaryFile() as dump:
        proc = subprocess.Popen(["socat"] + (["-v"] if verbose else [])
                                + [listen, f"TCP:{LOOPBACK}:{target_port}"],
                                stdout=subprocess.DEVNULL, stderr=dump)
        try:
            wait_until(lambda: port in listening_ports(), what="socat")
            yield port
        finally:
            proc.terminate()
            proc.wait()


@contextlib.contextmanager
def kelvark_relay(binary, remote_port, folder=None):
    """A running Kelvark (offscreen, its own settings and log) whose local port
    relays to remote_port on loopback; yields the harness object with the
    chosen local port as .local_port."""
    local_port = free_port()
    kelvark = Kelvark(os.path.abspath(binary),
                      {"LocalPort": str(local_port), "RemoteHost": LOOPBACK,
                       "RemotePort": str(remote_port), "AutoReConnect": "1"}, folder=folder)
    kelvark.local_port = local_port
    try:
        kelvark.start(wait_for_port=local_port)
        yield kelvark
    finally:
        try:
            kelvark.cleanup()
        except AssertionError as failure:
            # The figures stay worth printing; the failure is shown with them.
            print(f"WARNING: {failure}", file=sys.stderr)


# --- memory ------------------------------------------------------------------

def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB (VmHWM: peak resident)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User plus system CPU time the process used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_quiet(pid, timeout, quiet=1.0):
    """Waits until the process used almost no CPU for quiet seconds; returns
    the seconds waited, or None when it was still busy at timeout."""
    start = time.monotonic()
    last = cpu_seconds(pid)
    idle_since = time.monotonic()
    while time.monotonic() - start < timeout:
        time.sleep(0.1)
        now = cpu_seconds(pid)
        if now - last > 0.02:
            idle_since = time.monotonic()
        last = now
        if time.monotonic() - idle_since >= quiet:
            return idle_since - start
    return None


# --- profile -------------------------------------------------------------------

class Profile:
    """perf record of one process while the with-block runs; report() gives the
    functions that took the most samples (self time), with their library.
    With perf attached the figures measured meanwhile are a little lower."""

    def __init__(self, pid, enabled, label, attach_wait=0.2):
        self.pid = pid
        self.attach_wait = attach_wait
        self.enabled = enabled and shutil.which("perf") is not None
        self.label = label
        self.data = None
        self.proc = None

    def __enter__(self):
        if self.enabled:
            fd, self.data = tempfile.mkstemp(prefix="kelvark-perf-", suffix=".data")
            os.close(fd)
            self.proc = subprocess.Popen(["perf", "record", "-F", "499", "-q",
                                          "-o", self.data, "-p", str(self.pid)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # perf needs a moment to attach; a phase that starts at once
            # (start-up) passes 0 and loses its first samples instead.
            time.sleep(self.attach_wait)
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=60)
        return False

    def report(self, top=12):
        if not self.data:
            return
        try:
            result = subprocess.run(["perf", "report", "-i", self.data, "--no-children",
                                     "--fields", "overhead,dso,sym", "--stdio",
                                     "--percent-limit", "1"],
                                    capture_output=True, text=True, timeout=120)
            lines = [line for line in result.stdout.splitlines()
                     if line.strip() and not line.startswith("#")]
            print(f"\nperf, Kelvark during {self.label}: functions with the most samples (self)")
            for line in lines[:top]:
                print("  " + line.strip())
        finally:
            os.unlink(self.data)
            self.data = None


# --- output ------------------------------------------------------------------

def table(headers, rows):
    """Prints rows under headers, columns aligned; text left, numbers right."""
    cells = [[str(c) for c in headers]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]

    def line(row, numeric):
        return "  ".join(c.rjust(w) if numeric[i] else c.ljust(w)
                         for i, (c, w) in enumerate(zip(row, widths))).rstrip()

    numeric = [i > 0 for i in range(len(headers))]
    print(line(cells[0], numeric))
    print("  ".join("-" * w for w in widths))
    for row in cells[1:]:
        print(line(row, numeric))


def goal(text, ok):
    print(f"goal: {text}: {'met' if ok else 'NOT met'}")
    return ok
