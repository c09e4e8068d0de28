#!/usr/bin/python3
"""A bystander's download while other clients reset: one client downloads
4 MiB through the relay while, next to it, clients keep connecting and ending
with a reset (the client resets, the server resets, a client leaves with
unread bytes). Kelvark beside socat (one process per client, fork) in the
same run: bytes that reached the bystander, whether they are exact and whole,
its time, the resets meanwhile, and Kelvark's peak memory.

Usage: bystander_bench.py --kelvark PATH [--mib N] [--install]
"""

import argparse
import socket
import struct
import threading

import benchlib
from benchlib import LOOPBACK, MIB, Download, goal, kelvark_relay, socat_relay, table


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def make_handler(payload):
    def handle(conn):
        # The bystander sends nothing: a connection that stays silent downloads.
        conn.settimeout(0.5)
        try:
            command = conn.recv(1)
        except socket.timeout:
            command = b"d"
        conn.settimeout(None)
        if command == b"r":
            conn.sendall(payload[:65536])
            reset(conn)
        elif command == b"d":
            conn.sendall(payload)
        else:
            while conn.recv(65536):
                pass
    return handle


def disturb(port, stop, counter):
    """Clients that end with a reset, one kind after the other, until stop."""
    kinds = ("client resets", "server resets", "client leaves unread")
    n = 0
    while not stop.is_set():
        kind = kinds[n % len(kinds)]
        n += 1
        try:
            with socket.create_connection((LOOPBACK, port), timeout=10) as c:
                if kind == "client resets":
                    c.sendall(b"u" + bytes(100_000))
                    reset(c)
                elif kind == "server resets":
                    c.sendall(b"r")
                    while c.recv(65536):
                        pass
                else:
                    c.sendall(b"d")
                    c.recv(1)
            counter[0] += 1
        except OSError:
            counter[0] += 1


def bystander(port, payload, timeout):
    stop = threading.Event()
    counter = [0]
    thread = threading.Thread(target=disturb, args=(port, stop, counter), daemon=True)
    thread.start()
    try:
        # The download starts once the disturbance runs.
        benchlib.wait_until(lambda: counter[0] > 0, timeout=30, what="the first reset")
        download = Download(port, payload, timeout)
    finally:
        stop.set()
        thread.join(30)
    return download, counter[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    benchlib.add_common_arguments(parser)
    parser.add_argument("--mib", type=int, default=4)
    args = parser.parse_args()
    benchlib.require({"socat": "socat"}, args.install)
    payload = bytes(range(256)) * (args.mib * MIB // 256)
    source = benchlib.Server(make_handler(payload))
    rows = []
    met = []
    with benchlib.time_limit(900):
        with socat_relay(source.port, verbose=False, fork=True) as port:
            download, resets = bystander(port, payload, 30)
            rows.append(["socat (fork)", download.received, "yes" if download.exact else "NO",
                         "yes" if download.complete else "NO", f"{download.seconds:.2f}", resets,
                         "-"])
        with kelvark_relay(args.kelvark, source.port) as kelvark:
            download, resets = bystander(kelvark.local_port, payload, 60)
            peak = benchlib.status_kib(kelvark.process.pid, "VmHWM")
            rows.append(["kelvark", download.received, "yes" if download.exact else "NO",
                         "yes" if download.complete else "NO", f"{download.seconds:.2f}", resets,
                         f"{peak / 1024:.0f}"])
            met.append((f"the bystander gets all {args.mib} MiB exactly while {resets} clients "
                        "reset", download.exact and download.complete))
    source.close()
    print(f"\nA bystander's {args.mib} MiB download while other clients reset")
    table(["relay", "bytes", "exact", "whole", "seconds", "resets meanwhile", "peak RSS MiB"],
          rows)
    ok = all(goal(text, good) for text, good in met)
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
