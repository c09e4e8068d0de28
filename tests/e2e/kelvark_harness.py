"""Runs the built kelvark program between real peers on loopback.

Each Kelvark instance gets a folder of its own: a copy of the binary (so that
its Log.rtf lands beside it), a settings hive in its own XDG_CONFIG_HOME, and
the offscreen platform.
"""

import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

LOOPBACK = "127.0.0.1"
RED = 255
BLUE = 16711680
LOCAL_DATA_COLOUR = 12632064  # bttnColor(1), stored as RemoteColor
REMOTE_DATA_COLOUR = 49152  # bttnColor(0), stored as LocalColor


def free_port():
    """A port free now, for a listener that binds it a moment later. It lies
    below the system's range of ephemeral ports, so that no outgoing
    connection made meanwhile (other tests make thousands) can take it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_start = int(f.read().split()[0])
    rng = random.SystemRandom()
    while True:
        port = rng.randrange(10000, max(ephemeral_start, 10001))
        with socket.socket() as s:
            try:
                s.bind((LOOPBACK, port))
            except OSError:
                continue
            return port


def listening_ports(process="self"):
    """Local TCP ports in LISTEN state, read from the kernel's tables of the
    network namespace that process (a pid, or "self") runs in."""
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{process}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return ports


def wait_until(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    delay = 0.005
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


def hive_text(values):
    lines = ["REGEDIT4", "", r"[HKEY_CURRENT_USER\Software\Torvelin\Kelvark]"]
    for name, value in values.items():
        escaped = value.replace("\\", "\\\\").replace('"', '\\"')
        lines.append(f'"{name}"="{escaped}"')
    return "\r\n".join(lines) + "\r\n"


def parse_hive(text):
    values = {}
    for line in text.splitlines():
        m = re.match(r'^"((?:[^"\\]|\\.)*)"="((?:[^"\\]|\\.)*)"$', line)
        if m:
            values[m.group(1)] = re.sub(r"\\(.)", r"\1", m.group(2))
    return values


class Kelvark:
    def __init__(self, binary, settings, folder=None):
        self.folder = folder or tempfile.mkdtemp(prefix="kelvark-e2e-")
        self.bin_dir = os.path.join(self.folder, "bin")
        self.config = os.path.join(self.folder, "config")
        os.makedirs(self.bin_dir, exist_ok=True)
        os.makedirs(os.path.join(self.config, "Torvelin"), exist_ok=True)
        self.binary = os.path.join(self.bin_dir, "kelvark")
        if not os.path.exists(self.binary):
            shutil.copy2(binary, self.binary)
        if settings is not None:
            with open(self.hive_path, "w", newline="") as f:
                f.write(hive_text(settings))
        self.process = None

    @property
    def hive_path(self):
        return os.path.join(self.config, "Torvelin", "Kelvark.reg")

    @property
    def log_path(self):
        return os.path.join(self.bin_dir, "Log.rtf")

    @property
    def data_home(self):
        return os.path.join(self.folder, "data")

    def start(self, wait_for_port=None, env=None, prefix=()):
        """Starts the program; env adds to or overrides its environment, prefix
        is a command that runs it (unshare, valgrind)."""
        # A run that a failed check left behind would keep the port and the log.
        self.stop()
        environment = dict(os.environ)
        environment.update(
            QT_QPA_PLATFORM="offscreen",
            XDG_CONFIG_HOME=self.config,
            XDG_DATA_HOME=self.data_home,
        )
        environment.update(env or {})
        self.stderr = open(os.path.join(self.folder, "stderr.txt"), "wb")
        self.process = subprocess.Popen([*prefix, self.binary], env=environment, stdout=self.stderr,
                                        stderr=subprocess.STDOUT)
        if wait_for_port is not None:
            self.wait_listening(wait_for_port)
        return self

    def wait_listening(self, port):
        def up():
            if self.process.poll() is not None:
                raise AssertionError(f"kelvark exited with {self.process.returncode}: "
                                     + self.output())
            return port in listening_ports()
        wait_until(up, what=f"kelvark to listen on {port}")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """Closes the window as SIGTERM does; returns the exit code."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        code = self.process.returncode
        self.process = None
        return code

    def output(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(os.path.join(self.folder, "stderr.txt"), "rb") as f:
            return f.read().decode("latin-1")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def log_entries(self):
        """The log's entries. The program extends the file in place, so a read
        that overlaps an append can see it half done: such a read is repeated."""
        for attempt in range(50):
            try:
                return parse_log(self.log())
            except AssertionError:
                if attempt == 49:
                    raise
                time.sleep(0.02)

    def cleanup(self):
        """Stops the program and removes its folder. Fails when the program did
        not end cleanly: a non-zero exit code after SIGTERM is a crash or a
        report of the sanitizers (a leak found at exit included)."""
        code = self.stop()
        output = self.output() if code else ""
        shutil.rmtree(self.folder, ignore_errors=True)
        if code:
            raise AssertionError(f"kelvark exited with {code} after SIGTERM:\n" + output[-20000:])


# --- the log file -----------------------------------------------------------

def colour_of_entry(entry):
    r, g, b = (int(x) for x in re.match(rb"\\red(\d+)\\green(\d+)\\blue(\d+);", entry).groups())
    return r + 256 * g + 65536 * b


def parse_log(data):
    """The log's entries as (colour number, RTF code) pairs, in order. A line
    whose colour the table does not hold yet (the full write that adds it waits
    for room on the disk) has the colour None."""
    lines = data.split(b"\r\n")
    table = lines[1]
    assert table.startswith(b"{\\colortbl ;") and table.endswith(b"}"), table
    colours = [colour_of_entry(e + b";") for e in table[len(b"{\\colortbl ;"):-1].split(b";") if e]
    assert lines[-1] == b"" and lines[-2] == b"}" and lines[-3] == b"", lines[-3:]
    entries = []
    for line in lines[4:-3]:
        # The entry's details, a group that RTF readers skip, come first.
        m = re.match(rb"\\cf(\d+) (?:\{\\\*\\kvd [^}]*\})?(.*)$", line, re.S)
        assert m, line
        number = int(m.group(1))
        entries.append((colours[number - 1] if number <= len(colours) else None, m.group(2)))
    return entries


def unescape(code):
    """The bytes that a data entry was made of."""
    out = bytearray()
    i = 0
    while i < len(code):
        c = code[i:i + 1]
        if c == b"\\":
            for word, text in ((b"\\par ", b"\r\n"), (b"\\line ", b"\n")):
                if code.startswith(word, i):
                    out += text
                    i += len(word)
                    break
            else:
                out += code[i + 1:i + 2]
                i += 2
        else:
            out += c
            i += 1
    return bytes(out)


def data_sent(entries, colour):
    return b"".join(unescape(code) for c, code in entries if c == colour)


def paragraph(text):
    """The code of a red paragraph line without markup."""
    return text.encode("latin-1") + b"\\par"


# --- peers ------------------------------------------------------------------

def serve_connections(sock, handle):
    """Accepts connections on the listening sock, in a thread of its own, until
    sock is closed; handle(conn) runs for each in a thread of its own."""
    def accept_each():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=accept_each, daemon=True).start()


class EchoServer:
    """Threaded TCP echo server on loopback."""

    def __init__(self):
        self.sock = socket.create_server((LOOPBACK, 0))
        self.port = self.sock.getsockname()[1]
        serve_connections(self.sock, self._echo)

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


class Process:
    """A peer program from Debian's packages, stopped at the end."""

    def __init__(self, args, port=None, **kwargs):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        **kwargs)
        if port is not None:
            wait_until(lambda: port in listening_ports(), what=f"{args[0]} on {port}")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        out, err = self.process.communicate(timeout=30)
        return out, err


# --- the base of the test cases ---------------------------------------------------

class KelvarkCase(unittest.TestCase):
    """A test with one Kelvark that relays a port of its own on loopback to a
    remote port, keeps connected, and is stopped and removed at the end."""

    def make_kelvark(self, remote_port, remote_host=LOOPBACK, **more):
        """Prepares the program's folder and settings without starting it."""
        self.local_port = free_port()
        settings = {"LocalPort": str(self.local_port), "RemoteHost": remote_host,
                    "RemotePort": str(remote_port), "AutoReConnect": "1"}
        settings.update(more)
        self.kelvark = Kelvark(program(), settings)
        self.addCleanup(self.kelvark.cleanup)
        return self.kelvark

    def start_kelvark(self, remote_port, remote_host=LOOPBACK, env=None, **more):
        """Starts the program and waits until it listens."""
        self.make_kelvark(remote_port, remote_host, **more)
        self.kelvark.start(wait_for_port=self.local_port, env=env)
        return self.kelvark

    def wait_for_entries(self, predicate, what, timeout=60.0):
        """The log's entries once predicate holds for them."""
        def done():
            try:
                return predicate(self.kelvark.log_entries())
            except (AssertionError, FileNotFoundError, IndexError):
                return False
        wait_until(done, timeout=timeout, what=what)
        return self.kelvark.log_entries()

    def connect(self, timeout=30):
        """A client connection to the program's port."""
        return socket.create_connection((LOOPBACK, self.local_port), timeout=timeout)


# --- running a test file -------------------------------------------------------

_program = None


def program():
    """The built kelvark under test, as named by --kelvark."""
    return _program


def main():
    """Runs the calling file's tests against the program named by --kelvark."""
    global _program
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvark", required=True)
    args, rest = parser.parse_known_args()
    _program = os.path.abspath(args.kelvark)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
