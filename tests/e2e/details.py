#!/usr/bin/python3
"""Every entry of the built kelvark's log carries its connection, direction,
time and size in the file itself, in a group that other RTF readers skip:
unrtf shows the log as it shows the same log without them.

Usage: details.py --kelvark PATH [unittest arguments]
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import kelvark_harness
from kelvark_harness import (LOOPBACK, EchoServer, KelvarkCase, listening_ports, parse_log,
                             wait_until)

DETAILS = re.compile(rb"\\cf\d+ \{\\\*\\kvd ([^}]*)\}")


def entry_lines(log):
    """The log's entry lines, without their CR LF."""
    return [line for line in log.split(b"\r\n") if line.startswith(b"\\cf")]


def details(line):
    """The fields of an entry line's details, or None."""
    m = DETAILS.match(line)
    return m.group(1).decode("ascii").split(" ") if m else None


def without_details(log):
    return DETAILS.sub(lambda m: m.group(0)[:m.group(0).index(b"{")], log)


def logged_entries(path):
    """The entries of the log at path so far (none while it is missing or half written)."""
    try:
        with open(path, "rb") as f:
            return parse_log(f.read())
    except (FileNotFoundError, AssertionError):
        return []


def unrtf_text(path):
    """unrtf's plain text, without its own comment lines (which name the file)."""
    out = subprocess.run(["unrtf", "--text", path], check=True, capture_output=True).stdout
    return b"\n".join(line for line in out.split(b"\n") if not line.startswith(b"###"))


class DetailsCase(KelvarkCase):
    def setUp(self):
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)

    def relay_one_exchange(self, entries=4):
        """Relays one request and its echo, then closes, and waits until the log
        holds that many entries; the client's port."""
        with self.connect() as client:
            client.sendall(b"HELO {x}\\y\r\n")
            received = b""
            while len(received) < 12:
                received += client.recv(100)
            port = client.getsockname()[1]
        self.wait_for_entries(lambda logged: len(logged) >= entries, "the exchange and its end")
        return port

    def test_every_entry_holds_its_details(self):
        before = int(time.time() * 1000)
        kelvark = self.start_kelvark(self.echo.port)
        client_port = self.relay_one_exchange()
        after = int(time.time() * 1000)
        lines = entry_lines(kelvark.log())
        fields = [details(line) for line in lines]
        self.assertNotIn(None, fields, lines)
        connected, request, answer, closed = fields[:4]
        self.assertEqual(connected, ["1", "e", connected[2], "0", f"{LOOPBACK}:{client_port}",
                                     f"{LOOPBACK}:{self.echo.port}"])
        self.assertEqual(request[:2] + request[3:], ["1", "c", "12"])
        self.assertEqual(answer[:2] + answer[3:], ["1", "s", "12"])
        self.assertEqual(closed[:2] + closed[3:], ["1", "e", "0"])
        times = [int(f[2]) for f in fields[:4]]
        self.assertEqual(times, sorted(times))
        self.assertTrue(before <= times[0] and times[-1] <= after, (before, times, after))

        # A second connection is numbered on; a restart keeps the file's details.
        self.assertEqual(kelvark.stop(), 0)
        kelvark.start(wait_for_port=self.local_port)
        self.relay_one_exchange(8)
        fields = [details(line) for line in entry_lines(kelvark.log())]
        self.assertNotIn(None, fields)
        self.assertEqual(fields[:4][1][:2], ["1", "c"])
        self.assertEqual({f[0] for f in fields[4:]} - {"0"}, {"1"},
                         "a restart numbers its connections from 1 again")

    def test_print_log_takes_the_details_from_the_file(self):
        kelvark = self.start_kelvark(self.echo.port)
        self.relay_one_exchange()
        self.relay_one_exchange(8)
        self.assertEqual(kelvark.stop(), 0)
        printed = subprocess.run([kelvark.binary, "--print-log", kelvark.log_path],
                                 check=True, capture_output=True).stdout.decode().splitlines()
        fields = [line.split(" ", 1)[1] for line in printed]
        self.assertEqual(fields.count("#2 C>S HELO {x}\\\\y\\r\\n"), 1, printed)
        self.assertEqual(fields.count("#1 S>C HELO {x}\\\\y\\r\\n"), 1, printed)
        one = subprocess.run([kelvark.binary, "--print-log", kelvark.log_path, "--connection", "2"],
                             check=True, capture_output=True).stdout.decode().splitlines()
        self.assertEqual(one, [line for line in printed if " #2 " in line])
        self.assertEqual(len(one), 4)

    def test_no_window_prints_one_connection(self):
        kelvark = self.make_kelvark(self.echo.port)
        log = kelvark.folder + "/one.rtf"
        process = subprocess.Popen(
            [kelvark.binary, "--no-window", "--connection", "2", "--local-port",
             str(self.local_port), "--remote", f"{LOOPBACK}:{self.echo.port}", "--log", log],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=dict(os.environ, XDG_CONFIG_HOME=kelvark.config, XDG_DATA_HOME=kelvark.data_home))
        self.addCleanup(process.kill)
        wait_until(lambda: self.local_port in listening_ports(), what="kelvark to listen")
        for count in (4, 8, 12):
            with self.connect() as client:
                client.sendall(b"ping\r\n")
                client.recv(100)
            wait_until(lambda: len(logged_entries(log)) >= count, what=f"{count} entries")
        process.send_signal(signal.SIGTERM)
        out, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        lines = out.decode().splitlines()
        self.assertEqual([line.split(" ", 2)[1] for line in lines], ["#2"] * 4, lines)

    def test_other_readers_show_the_same_text(self):
        if shutil.which("unrtf") is None:
            self.skipTest("unrtf is not installed")
        kelvark = self.start_kelvark(self.echo.port)
        self.relay_one_exchange()
        log = kelvark.log()
        self.assertNotEqual(without_details(log), log)
        folder = tempfile.mkdtemp(prefix="kelvark-details-")
        self.addCleanup(shutil.rmtree, folder, True)
        plain = folder + "/plain.rtf"
        with open(plain, "wb") as f:
            f.write(without_details(log))
        shown = unrtf_text(kelvark.log_path)
        self.assertEqual(shown, unrtf_text(plain))
        self.assertIn(b"HELO {x}\\y", shown)
        self.assertNotIn(b"kvd", shown)


if __name__ == "__main__":
    kelvark_harness.main()
