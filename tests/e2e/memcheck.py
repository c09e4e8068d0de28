#!/usr/bin/python3
"""The simplest relay, run under valgrind's memcheck (a build without the
sanitizers): no invalid access, no use of uninitialised memory and no memory
definitely lost, from start-up through a relayed line and a reset client to
the end by SIGTERM.

Usage: memcheck.py --kelvark PATH [unittest arguments]
"""

import shutil
import socket
import struct
import unittest

import kelvark_harness
from kelvark_harness import (LOCAL_DATA_COLOUR, LOOPBACK, RED, EchoServer, Kelvark, data_sent,
                             free_port, listening_ports, wait_until)

MEMCHECK = ("valgrind", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite", "--num-callers=30")


class MemcheckTests(unittest.TestCase):
    def test_relay_under_memcheck(self):
        if shutil.which("valgrind") is None:
            self.skipTest("valgrind is not installed")
        echo = EchoServer()
        self.addCleanup(echo.close)
        port = free_port()
        kelvark = Kelvark(kelvark_harness.program(), {"LocalPort": str(port), "RemoteHost": LOOPBACK,
                                    "RemotePort": str(echo.port), "AutoReConnect": "1"})
        self.addCleanup(kelvark.cleanup)
        kelvark.start(prefix=MEMCHECK)
        wait_until(lambda: kelvark.running() and port in listening_ports(), timeout=300,
                   what="kelvark under memcheck to listen")

        with socket.create_connection((LOOPBACK, port), timeout=120) as c:
            c.sendall(b"hello\r\n")
            self.assertEqual(c.recv(100), b"hello\r\n")
        kelvark.wait_listening(port)
        # The listener closes and reopens once the first pair has ended; a
        # client that comes in that moment is turned away and comes again.
        wait_until(lambda: sum(1 for colour, _ in kelvark.log_entries() if colour == RED) >= 2,
                   timeout=120, what="the end of the first pair in the log")
        for _ in range(10):
            try:
                with socket.create_connection((LOOPBACK, port), timeout=120) as c:
                    c.sendall(b"then reset\r\n")
                    self.assertEqual(c.recv(100), b"then reset\r\n")
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                break
            except (ConnectionRefusedError, ConnectionResetError):
                kelvark.wait_listening(port)
        # Both pairs opened and ended: four red lines.
        wait_until(lambda: sum(1 for colour, _ in kelvark.log_entries() if colour == RED) >= 4,
                   timeout=120, what="the end of the second pair in the log")
        self.assertEqual(data_sent(kelvark.log_entries(), LOCAL_DATA_COLOUR),
                         b"hello\r\nthen reset\r\n")

        code = kelvark.stop()
        output = kelvark.output()
        self.assertIn("ERROR SUMMARY: 0 errors", output, output[-8000:])
        self.assertEqual(code, 0, output[-8000:])


if __name__ == "__main__":
    kelvark_harness.main()
