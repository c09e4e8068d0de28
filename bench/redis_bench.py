#!/usr/bin/python3
"""Request rate: redis-benchmark (SET and GET, 20,000 requests, 1, 10 and 50
clients) against a private redis-server on loopback, direct, through socat
(fork), through socat -v (fork, dump to a file) and through Kelvark. Prints
requests per second, Kelvark / socat -v, the latency Kelvark adds (its p50
minus the direct p50) and Kelvark's CPU time per request. With many clients
at once a request also waits for the others' (each client waits for its reply
before it sends again, so p50 is about clients / rate): the added latency of
one exchange is judged with one and with ten clients, the rate with ten and
fifty. Then, through Kelvark, stores a 1 MiB value and small
ones and reads them back, and runs a scripted session of 100 SET/GET pairs on
each of two connections at once, whose requests and replies must all be in
Kelvark's log, in order per connection.

Usage: redis_bench.py --kelvark PATH [--requests N] [--perf] [--install]
"""

import argparse
import csv
import io
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import benchlib
from benchlib import LOOPBACK, MIB, Profile, goal, kelvark_relay, socat_relay
from kelvark_harness import LOCAL_DATA_COLOUR, REMOTE_DATA_COLOUR, unescape, wait_until

CLIENTS = (1, 10, 50)
RATE_CLIENTS = (10, 50)
LATENCY_CLIENTS = (1, 10)
WAYS = ("direct", "socat", "socat -v", "kelvark")
RATIO_GOAL = 1.0
RATIO_AIM = 1.5
ADDED_P50_GOAL_MS = 0.5
SESSION_PAIRS = 100


# --- a private redis ------------------------------------------------------------

def unused_port():
    """redis cannot listen on port 0: a port the system just handed out and
    that was released again, with a small window for another taker."""
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


class Redis:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelvark-redis-")
        for attempt in range(5):
            self.port = unused_port()
            self.proc = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", LOOPBACK, "--save", "",
                 "--appendonly", "no", "--dir", self.dir, "--daemonize", "no"],
                stdout=open(os.path.join(self.dir, "redis.log"), "wb"),
                stderr=subprocess.STDOUT)
            try:
                wait_until(lambda: self.proc.poll() is not None
                           or self.port in benchlib.listening_ports(),
                           timeout=10, what="redis-server")
            except AssertionError:
                pass
            if self.proc.poll() is None and Resp(self.port).call(b"PING") == b"PONG":
                return
            self.stop()
        raise SystemExit("redis-server did not start; see its log in " + self.dir)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


# --- a small RESP client ----------------------------------------------------------

class RespError(Exception):
    pass


def command(*args):
    """The RESP encoding of one command."""
    out = [b"*%d\r\n" % len(args)]
    for arg in args:
        out.append(b"$%d\r\n%s\r\n" % (len(arg), arg))
    return b"".join(out)


class Resp:
    def __init__(self, port):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.sent = b""
        self.received = b""

    def _fill(self):
        chunk = self.sock.recv(MIB)
        if not chunk:
            raise ConnectionError("closed by the server")
        self.buffer += chunk
        self.received += chunk

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b":"):
            return rest
        if kind == b"-":
            raise RespError(rest.decode("latin-1"))
        if kind == b"$":
            length = int(rest)
            if length < 0:
                return None
            while len(self.buffer) < length + 2:
                self._fill()
            value, self.buffer = self.buffer[:length], self.buffer[length + 2:]
            return value
        raise RespError(f"unexpected reply {line[:40]!r}")

    def call(self, *args):
        request = command(*args)
        self.sock.sendall(request)
        self.sent += request
        return self.reply()

    def close(self):
        self.sock.close()


# --- redis-benchmark ------------------------------------------------------------------

def redis_benchmark(port, clients, requests, timeout):
    """{test: {"rps":..., "p50":...}} from redis-benchmark --csv; a test that
    did not finish within timeout is missing."""
    try:
        out = subprocess.run(["redis-benchmark", "-h", LOOPBACK, "-p", str(port), "-t", "set,get",
                              "-n", str(requests), "-c", str(clients), "--csv"],
                             capture_output=True, text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout or ""
        if isinstance(out, bytes):
            out = out.decode()
    results = {}
    for row in csv.DictReader(io.StringIO(out)):
        if row.get("test") and row.get("rps"):
            results[row["test"]] = {"rps": float(row["rps"]),
                                    "p50": float(row["p50_latency_ms"])}
    return results


# --- checks through Kelvark -------------------------------------------------------------

def values_round_trip(port):
    """SET a 1 MiB value and small ones (binary, empty), GET them back."""
    values = {b"kelvark:big": os.urandom(MIB),
              b"kelvark:small": b"hello",
              b"kelvark:binary": bytes(range(256)) + b"\r\n{}\\",
              b"kelvark:empty": b""}
    client = Resp(port)
    try:
        for key, value in values.items():
            if client.call(b"SET", key, value) != b"OK":
                return False
        return all(client.call(b"GET", key) == value for key, value in values.items())
    finally:
        client.close()


def session(port, tag, clients, barrier):
    """SESSION_PAIRS SET/GET pairs on one connection, one after the other."""
    client = Resp(port)
    clients[tag] = client
    barrier.wait()
    for i in range(SESSION_PAIRS):
        key = b"kelvark:%s:%03d" % (tag, i)
        value = b"value-%s-%03d-" % (tag, i) + b"v" * (i % 40)
        assert client.call(b"SET", key, value) == b"OK"
        assert client.call(b"GET", key) == value
    client.close()


def check_session_log(entries, clients):
    """Problems found: each connection's requests must appear in the log in
    order and byte for byte, and each of its GET replies after its request."""
    problems = []
    counts = {}
    for tag, client in clients.items():
        marker = b":%s:" % tag
        reply_marker = b"value-%s-" % tag
        requests = [(i, unescape(code)) for i, (colour, code) in enumerate(entries)
                    if colour == LOCAL_DATA_COLOUR and marker in unescape(code)]
        replies = [(i, unescape(code)) for i, (colour, code) in enumerate(entries)
                   if colour == REMOTE_DATA_COLOUR and reply_marker in unescape(code)]
        if b"".join(data for _, data in requests) != client.sent:
            problems.append(f"connection {tag.decode()}: its requests in the log differ "
                            "from what it sent")
        expected_replies = [r for r in client.received.split(b"+OK\r\n") if r]
        if [data for _, data in replies] != expected_replies:
            problems.append(f"connection {tag.decode()}: its GET replies in the log differ")
        gets = [i for i, data in requests if b"GET" in data]
        if len(gets) != len(replies) or any(g > r for g, (r, _) in zip(gets, replies)):
            problems.append(f"connection {tag.decode()}: a reply stands before its request")
        counts[tag.decode()] = len(requests)
    oks = sum(1 for colour, code in entries
              if colour == REMOTE_DATA_COLOUR and code == b"+OK\\par ")
    if oks != SESSION_PAIRS * len(clients):
        problems.append(f"{oks} +OK replies in the log, {SESSION_PAIRS * len(clients)} sent")
    return problems, counts


def scripted_session(kelvark):
    """Two connections at once; returns (requests logged per connection, problems)."""
    before = len(kelvark.log_entries())
    clients = {}
    barrier = threading.Barrier(2)
    threads = [threading.Thread(target=session, args=(kelvark.local_port, tag, clients, barrier))
               for tag in (b"A", b"B")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    expected = sum(len(c.sent) + len(c.received) for c in clients.values())

    def logged():
        entries = kelvark.log_entries()[before:]
        return sum(len(unescape(code)) for colour, code in entries
                   if colour in (LOCAL_DATA_COLOUR, REMOTE_DATA_COLOUR)) >= expected
    try:
        wait_until(logged, timeout=60, what="the session in the log")
    except AssertionError:
        pass
    problems, counts = check_session_log(kelvark.log_entries()[before:], clients)
    return counts, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_common_arguments(parser)
    parser.add_argument("--requests", type=int, default=20000)
    args = parser.parse_args()
    benchlib.require({"socat": "socat", "redis-server": "redis-server",
                      "redis-benchmark": "redis-tools", "redis-cli": "redis-tools"}, args.install)
    version = subprocess.run(["redis-server", "--version"], capture_output=True,
                             text=True).stdout.split()[2]

    started = time.monotonic()
    redis = Redis()
    figures = {}  # (clients, way) -> results
    cpu = {}  # clients -> Kelvark's CPU seconds for both tests
    peaks = []  # (when, Kelvark's VmHWM in KiB)
    try:
        with benchlib.time_limit(900), kelvark_relay(args.kelvark, redis.port) as kelvark:
            pid = kelvark.process.pid
            for clients in CLIENTS:
                figures[clients, "direct"] = redis_benchmark(redis.port, clients, args.requests,
                                                             120)
                for way, verbose in (("socat", False), ("socat -v", True)):
                    with socat_relay(redis.port, verbose, fork=True) as port:
                        figures[clients, way] = redis_benchmark(port, clients, args.requests, 120)
                with Profile(pid, args.perf, f"redis-benchmark -c {clients}") as profile:
                    cpu_before = benchlib.cpu_seconds(pid)
                    figures[clients, "kelvark"] = redis_benchmark(kelvark.local_port, clients,
                                                                  args.requests, 180)
                    cpu[clients] = benchlib.cpu_seconds(pid) - cpu_before
                benchlib.wait_quiet(pid, timeout=60)
                peaks.append((f"after redis-benchmark -c {clients}",
                              benchlib.status_kib(pid, "VmHWM")))
                profile.report()
            values_ok = values_round_trip(kelvark.local_port)
            benchlib.wait_quiet(pid, timeout=60)
            peaks.append(("after the 1 MiB value", benchlib.status_kib(pid, "VmHWM")))
            session_counts, problems = scripted_session(kelvark)
            peak = benchlib.status_kib(pid, "VmHWM")
            peaks.append(("after the scripted session", peak))
            log_size = os.path.getsize(kelvark.log_path)
    finally:
        redis.close()

    print(f"\nredis {version}, redis-benchmark -t set,get -n {args.requests} "
          f"({os.cpu_count()} cores); requests per second, p50 in ms")
    rows = []
    met = []
    for clients in CLIENTS:
        for test in ("SET", "GET"):
            got = {way: figures[clients, way].get(test) for way in WAYS}
            if None in got.values():
                rows.append([f"-c {clients} {test}"] + [
                    "timed out" if got[way] is None else f"{got[way]['rps']:.0f}"
                    for way in WAYS] + ["-", "-", "-", "-", "-"])
                met.append((f"-c {clients} {test}: complete runs", False))
                continue
            ratio = got["kelvark"]["rps"] / got["socat -v"]["rps"]
            added = got["kelvark"]["p50"] - got["direct"]["p50"]
            rows.append([f"-c {clients} {test}"]
                        + [f"{got[way]['rps']:.0f}" for way in WAYS]
                        + [f"{ratio:.2f}", f"{got['direct']['p50']:.3f}",
                           f"{got['kelvark']['p50']:.3f}", f"{added:+.3f}",
                           f"{1e6 * cpu[clients] / (2 * args.requests):.0f}"])
            if clients in RATE_CLIENTS:
                met.append((f"-c {clients} {test}: Kelvark / socat -v >= {RATIO_GOAL} (aim "
                            f"{RATIO_AIM}: {'reached' if ratio >= RATIO_AIM else 'not reached'})",
                            ratio >= RATIO_GOAL))
            if clients in LATENCY_CLIENTS:
                met.append((f"-c {clients} {test}: Kelvark adds below {ADDED_P50_GOAL_MS} ms "
                            "at p50", added < ADDED_P50_GOAL_MS))
    benchlib.table(["run", "direct", "socat", "socat -v", "Kelvark", "K / socat -v",
                    "p50 direct", "p50 Kelvark", "added ms", "K CPU us/req"], rows)
    print(f"through Kelvark: 1 MiB and small values stored and read back exactly: "
          f"{'yes' if values_ok else 'NO'}")
    print(f"scripted session, {SESSION_PAIRS} SET/GET pairs on each of two connections at once: "
          f"requests logged per connection {dict(sorted(session_counts.items()))}; "
          + ("all in order, byte for byte" if not problems else "; ".join(problems)))
    print("Kelvark peak resident memory (VmHWM) "
          + ", ".join(f"{when}: {kib / 1024:.1f} MiB" for when, kib in peaks))
    print(f"Kelvark log {log_size / MIB:.1f} MiB; "
          f"run took {time.monotonic() - started:.0f} s")
    for text, ok in met:
        goal(text, ok)
    goal("values exact and the session logged in order", values_ok and not problems)


if __name__ == "__main__":
    main()
