#!/usr/bin/python3
"""The command line of the built kelvark: --help, --version, bad usage, and the
run without a window, with no display at all (neither QT_QPA_PLATFORM nor
DISPLAY), between real peers on loopback.

Usage: cli.py --kelvark PATH [unittest arguments]
"""

import fcntl
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading

import kelvark_harness
from kelvark_harness import (LOCAL_DATA_COLOUR, LOOPBACK, REMOTE_DATA_COLOUR, EchoServer,
                             Kelvark, KelvarkCase, data_sent, free_port, listening_ports,
                             parse_hive, parse_log, program, wait_until)

LINE = re.compile(rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) #(\d+|-) "
                  rb"(C>S|S>C|---) (.*)$")


def headless_environment(kelvark):
    """The program's own settings and data folders, and no display of any kind."""
    environment = dict(os.environ)
    for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"):
        environment.pop(name, None)
    environment.update(XDG_CONFIG_HOME=kelvark.config, XDG_DATA_HOME=kelvark.data_home)
    return environment


def unescape_printed(text):
    """The bytes a printed line stands for."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i:i + 1] != b"\\":
            out += text[i:i + 1]
            i += 1
            continue
        code = text[i + 1:i + 2]
        if code == b"x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
            continue
        out += {b"r": b"\r", b"n": b"\n", b"t": b"\t"}.get(code, code)
        i += 2
    return bytes(out)


class Headless:
    """kelvark --no-window in a Kelvark folder; its standard output is
    collected as it comes."""

    def __init__(self, kelvark, *arguments, read=True, stdout=subprocess.PIPE, env=None,
                 preexec_fn=None):
        self.kelvark = kelvark
        self.process = subprocess.Popen([kelvark.binary, "--no-window", *arguments],
                                        env=env or headless_environment(kelvark),
                                        stdout=stdout, stderr=subprocess.PIPE,
                                        preexec_fn=preexec_fn)
        self.out = bytearray()
        self.result = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        if read:
            self.reader.start()

    def _read(self):
        if self.process.stdout is None:
            return
        for chunk in iter(lambda: self.process.stdout.read1(65536), b""):
            self.out += chunk

    def wait_listening(self, port):
        def up():
            if self.process.poll() is not None:
                raise AssertionError(f"kelvark exited with {self.process.returncode}: "
                                     + self.process.stderr.read().decode())
            return port in listening_ports()
        wait_until(up, what=f"kelvark to listen on {port}")

    def printed(self):
        """The complete lines printed so far, parsed."""
        lines = bytes(self.out).split(b"\n")[:-1]
        parsed = []
        for line in lines:
            m = LINE.match(line)
            assert m, line
            parsed.append(m.groups())
        return parsed

    def end(self, number=signal.SIGTERM):
        """Sends the signal; the exit status and what went to standard error."""
        if self.result is not None:
            return self.result
        if self.process.poll() is None:
            self.process.send_signal(number)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.reader.is_alive():
            self.reader.join(timeout=30)
        else:
            self._read()
        err = self.process.stderr.read().decode()
        self.process.stderr.close()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self.result = self.process.returncode, err
        return self.result


def run(arguments, kelvark=None, timeout=60):
    """Runs the program to its end without a display: the copy in kelvark's
    folder with its settings, or the built one as it is."""
    if kelvark is not None:
        binary, environment = kelvark.binary, headless_environment(kelvark)
    else:
        binary = program()
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.run([binary, *arguments], env=environment, capture_output=True,
                          timeout=timeout)


class UsageTests(KelvarkCase):
    def test_help_and_version_need_no_display(self):
        result = run(["--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        for option in (b"--local-port", b"--remote", b"--log", b"--no-window", b"--quiet",
                       b"--version"):
            self.assertIn(option, result.stdout)
        result = run(["--version"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, rb"^Kelvark \d+\.\d+\.\d+\n$")

    def test_help_nobody_receives_fails(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([program(), "--help"], stdout=full, stderr=subprocess.PIPE,
                                    timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"Ausgabe fehlgeschlagen", result.stderr)

    def test_bad_usage_ends_with_status_2(self):
        cases = [
            (["--no-window", "--bogus"], "unbekannte Option „--bogus“"),
            (["--local-port", "0"], "„0“ ist kein Port"),
            (["--no-window", "--local-port", "70000"], "„70000“ ist kein Port"),
            (["--no-window", "--remote", "::1:25"], "eckigen Klammern"),
            (["--no-window", "--remote"], "braucht einen Wert"),
            (["--quiet"], "nur zusammen mit --no-window"),
            (["--no-window", "--remote", "http://h:80"], "ohne Schema wie http://"),
            (["--no-window", "-qv"], "unbekannte Option „-qv“"),
            (["--no-window", "--bind", "example.com"], "„example.com“ ist keine IP-Adresse"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = run(arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                err = result.stderr.decode()
                self.assertIn(message, err)
                self.assertIn("kelvark --help", err)


class HeadlessTests(KelvarkCase):
    def setUp(self):
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)

    def start(self, *arguments, read=True, **popen):
        """A headless run of a new Kelvark whose stored settings name another
        local port and remote than the command line gives."""
        self.make_kelvark(remote_port=1, remote_host="stored.example", LocalPort="25 - SMTP")
        with open(self.kelvark.hive_path, "rb") as f:
            self.stored_hive = f.read()
        headless = Headless(self.kelvark, "--local-port", str(self.local_port),
                            "--remote", f"{LOOPBACK}:{self.echo.port}", *arguments, read=read,
                            **popen)
        self.addCleanup(lambda: headless.end(signal.SIGKILL))
        headless.wait_listening(self.local_port)
        return headless

    def exchange(self, chunks):
        """Sends each chunk and waits for its echo; then closes."""
        with self.connect() as client:
            for chunk in chunks:
                client.sendall(chunk)
                got = b""
                while len(got) < len(chunk):
                    data = client.recv(65536)
                    self.assertTrue(data, "the relay closed early")
                    got += data
                self.assertEqual(got, chunk)

    CHUNKS = [b"EHLO client.example\r\n", bytes(range(256)), b"{\\par}\\line \n\n5\r\n",
              b"x" * 3000 + b"\r\n"]

    def test_relays_prints_and_logs_as_the_window(self):
        headless = self.start()
        self.exchange(self.CHUNKS)
        wait_until(lambda: any(b"Lokale Verbindung getrennt" in line[3]
                               for line in headless.printed()), what="the closing line")
        status, err = headless.end(signal.SIGTERM)
        self.assertEqual(status, 0, err)
        self.assertIn(f"lauscht auf Port {self.local_port}", err)

        # Every printed line: time, connection 1, direction; the data exactly.
        printed = headless.printed()
        self.assertTrue(all(number == b"1" for _, number, _, _ in printed), printed)
        sent = b"".join(self.CHUNKS)
        for direction in (b"C>S", b"S>C"):
            self.assertEqual(b"".join(unescape_printed(text) for _, _, d, text in printed
                                      if d == direction), sent)
        events = [text for _, _, d, text in printed if d == b"---"]
        # The connection's first line names the client.
        self.assertEqual(len(events), 2, events)
        self.assertRegex(events[0], rb"^Remote-Verbindung aufgebaut \(Client 127\.0\.0\.1:\d+\)$")
        self.assertEqual(events[1], b"Lokale Verbindung getrennt")
        self.assertTrue(all(0x20 <= b < 0x7f for b in headless.out.replace(b"\n", b"")))

        # The log beside the program, as the window writes it: the same run
        # through the window gives the same file, byte for byte.
        headless_log = self.kelvark.log()
        entries = parse_log(headless_log)
        self.assertEqual(data_sent(entries, LOCAL_DATA_COLOUR), sent)
        self.assertEqual(data_sent(entries, REMOTE_DATA_COLOUR), sent)
        window = Kelvark(program(), {"LocalPort": str(self.local_port), "RemoteHost": LOOPBACK,
                                     "RemotePort": str(self.echo.port), "AutoReConnect": "1"})
        self.addCleanup(window.cleanup)
        window.start(wait_for_port=self.local_port)
        self.kelvark = window
        self.exchange(self.CHUNKS)
        self.wait_for_entries(lambda e: len(e) == len(entries), "the window's log")
        self.assertEqual(window.stop(), 0)
        # Alike but for each entry's details (its time and the peers' ports).
        def without_details(log):
            return re.sub(rb"\{\\\*[^{}]*\}", b"", log)
        self.assertEqual(without_details(window.log()), without_details(headless_log))

    def test_overrides_are_not_saved(self):
        headless = self.start()
        status, err = headless.end(signal.SIGTERM)
        self.assertEqual(status, 0, err)
        with open(self.kelvark.hive_path, "rb") as f:
            self.assertEqual(f.read(), self.stored_hive)

    def test_every_termination_signal_ends_with_the_log_complete(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                headless = self.start()
                # A pair still open when the signal comes.
                with self.connect() as client:
                    client.sendall(b"QUIT\r\n")
                    self.assertEqual(client.recv(100), b"QUIT\r\n")
                    wait_until(lambda: len(headless.printed()) >= 3, what="the echo printed")
                    status, err = headless.end(number)
                self.assertEqual(status, 0, err)
                entries = parse_log(self.kelvark.log())
                self.assertEqual(data_sent(entries, LOCAL_DATA_COLOUR), b"QUIT\r\n")
                self.assertEqual(data_sent(entries, REMOTE_DATA_COLOUR), b"QUIT\r\n")
                self.kelvark.cleanup()

    def test_output_nobody_reads_holds_nothing_up(self):
        headless = self.start(read=False)
        # Far more output than a pipe holds, while its reader sleeps.
        chunks = [bytes([65 + i % 26]) * 65536 for i in range(32)]
        self.exchange(chunks)
        wait_until(lambda: b"Lokale Verbindung getrennt" in self.kelvark.log(),
                   what="the closing line in the log")
        status, err = headless.end(signal.SIGTERM)
        # What still waited for the reader when the run ended is lost, and said so.
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"kelvark: \d+ Einträge nicht ausgegeben")
        # What the pipe held is there, in order.
        first, rest = bytes(headless.out).split(b"\n", 1)
        self.assertIn(b" #1 --- Remote-Verbindung aufgebaut (Client ", first)
        self.assertRegex(rest[:1000], rb"^\S+ #1 C>S A+$")

    def test_paused_terminal_holds_nothing_up(self):
        # A terminal nobody reads (Ctrl+S): the relay goes on all the same.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        headless = self.start(read=False, stdout=slave)
        os.close(slave)
        self.exchange([b"%d\r\n" % i for i in range(300)] + [b"y" * 65536] * 8)
        self.assertIsNone(headless.process.poll())

    def test_shared_pipe_stays_blocking(self):
        # Others write into the same pipe: its flags are theirs too.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        headless = self.start(read=False, stdout=write_end)
        self.exchange([b"NOOP\r\n"])
        wait_until(lambda: b"Lokale Verbindung getrennt" in self.kelvark.log(),
                   what="the closing line in the log")
        self.assertFalse(fcntl.fcntl(write_end, fcntl.F_GETFL) & os.O_NONBLOCK)
        os.close(write_end)
        self.assertEqual(headless.end()[0], 0)

    def test_full_disk_on_standard_output_is_told(self):
        with open("/dev/full", "wb") as full:
            headless = self.start(stdout=full)
        self.exchange([b"NOOP\r\n"])
        wait_until(lambda: b"Lokale Verbindung getrennt" in self.kelvark.log(),
                   what="the closing line in the log")
        status, err = headless.end()
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"Einträge nicht ausgegeben: die Ausgabe schlug fehl \(No space")

    def test_closed_standard_files(self):
        # Closed output or error must not become the program's own files.
        for closed in ((1,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                def close_them():
                    for fd in closed:
                        os.close(fd)
                headless = self.start(stdout=subprocess.DEVNULL, preexec_fn=close_them)
                self.exchange([b"HELO a\r\n"])
                self.exchange([b"HELO b\r\n"])
                self.assertIsNone(headless.process.poll())
                self.assertEqual(headless.end()[0], 0)
                self.assertEqual(data_sent(parse_log(self.kelvark.log()), LOCAL_DATA_COLOUR),
                                 b"HELO a\r\nHELO b\r\n")
                self.kelvark.cleanup()

    def test_time_stamps_carry_their_offset(self):
        headless = self.start()
        self.exchange([b"x"])
        wait_until(lambda: any(b"getrennt" in line[3] for line in headless.printed()),
                   what="the closing line")
        headless.end()
        for when, _, _, _ in headless.printed():
            self.assertRegex(when, rb"[+-]\d\d:\d\d$")

    def test_no_host_filter_lets_other_hosts_through(self):
        request = b"GET / HTTP/1.1\r\nHost: other.example\r\n\r\n"
        headless = self.start("--no-host-filter")
        self.exchange([request])
        headless.end()
        refused = self.start()
        with self.connect() as client:
            client.sendall(request)
            client.settimeout(10)
            self.assertEqual(client.recv(65536), b"", "a refused request ends its pair")
        refused.end()

    def test_bind_listens_on_one_address(self):
        headless = self.start("--bind", "127.0.0.1")
        self.exchange([b"x"])
        status, err = headless.end()
        self.assertEqual(status, 0, err)
        self.assertIn(f"lauscht auf Port {self.local_port} an 127.0.0.1", err)

    def test_second_run_takes_the_next_log(self):
        first = self.start()
        second = Headless(self.kelvark, "--local-port", str(free_port()),
                          "--remote", f"{LOOPBACK}:{self.echo.port}")
        self.addCleanup(lambda: second.end(signal.SIGKILL))
        log2 = os.path.join(os.path.dirname(self.kelvark.log_path), "Log-2.rtf")
        wait_until(lambda: os.path.exists(log2), what="the second log")
        status, err = second.end()
        self.assertEqual(status, 0, err)
        self.assertIn("wird von einem anderen laufenden Kelvark benutzt", err)
        self.assertIn("Log-2.rtf", err)
        # A log named outright that another run uses is refused.
        result = run(["--no-window", "--local-port", str(free_port()), "--log",
                      self.kelvark.log_path], self.kelvark)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("wird schon von einem anderen laufenden Kelvark benutzt",
                      result.stderr.decode())
        self.assertEqual(first.end()[0], 0)

    def test_stale_lock_is_taken_over(self):
        self.make_kelvark(remote_port=self.echo.port)
        with open(self.kelvark.log_path + ".lock", "w") as f:
            f.write(f"2147483646\nkelvark\n{socket.gethostname()}\n")
        headless = Headless(self.kelvark, "--local-port", str(self.local_port))
        self.addCleanup(lambda: headless.end(signal.SIGKILL))
        headless.wait_listening(self.local_port)
        status, err = headless.end()
        self.assertEqual(status, 0, err)
        self.assertIn(f"Protokoll {self.kelvark.log_path}", err)

    def test_log_lost_is_told_and_fails_the_run(self):
        folder = tempfile.mkdtemp(prefix="kelvark-cli-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        headless = self.start("--log", os.path.join(folder, "smtp.rtf"))
        shutil.rmtree(folder)
        self.exchange([b"HELO a\r\n"])
        wait_until(lambda: any(b"getrennt" in line[3] for line in headless.printed()),
                   what="the closing line printed")
        status, err = headless.end()
        self.assertEqual(status, 1, err)
        self.assertEqual(err.count("Protokoll nicht gespeichert"), 1, err)
        self.assertIn("Ordner nicht gefunden", err)
        self.assertIn("Einträge nicht ins Protokoll", err)

    def test_quiet_prints_nothing(self):
        headless = self.start("--quiet")
        self.exchange([b"NOOP\r\n"])
        wait_until(lambda: b"Lokale Verbindung getrennt" in self.kelvark.log(),
                   what="the closing line in the log")
        status, err = headless.end(signal.SIGTERM)
        self.assertEqual((status, err, bytes(headless.out)), (0, "", b""))

    def test_named_log_is_continued(self):
        folder = tempfile.mkdtemp(prefix="kelvark-cli-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        named = os.path.join(folder, "smtp.rtf")
        def sent_by_clients():
            try:
                with open(named, "rb") as f:
                    return data_sent(parse_log(f.read()), LOCAL_DATA_COLOUR)
            except (AssertionError, FileNotFoundError, IndexError):
                return None  # not written yet, or read halfway through an append

        for sent in (b"HELO a\r\n", b"HELO a\r\nHELO b\r\n"):
            headless = self.start("--log", named)
            self.exchange([sent[-8:]])
            wait_until(lambda: sent_by_clients() == sent, what="the named log")
            self.assertEqual(headless.end()[0], 0)
            self.assertFalse(os.path.exists(self.kelvark.log_path))
            self.kelvark.cleanup()


class HeadlessFailureTests(KelvarkCase):
    def run_failing(self, arguments):
        self.make_kelvark(remote_port=25)
        result = run(["--no-window", "--remote", "127.0.0.1:25", *arguments], self.kelvark)
        return result.returncode, result.stderr.decode(), result.stdout

    def test_no_data_folder(self):
        self.make_kelvark(remote_port=25)
        environment = headless_environment(self.kelvark)
        for name in ("HOME", "XDG_DATA_HOME"):
            environment.pop(name, None)
        result = subprocess.run([self.kelvark.binary, "--no-window", "--tls", "--local-port",
                                 str(free_port())], env=environment, capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        err = result.stderr.decode()
        self.assertIn("XDG_DATA_HOME", err)
        self.assertIn("HOME", err)
        self.assertFalse(os.path.exists("/.local/share/Torvelin"))

    def test_port_in_use(self):
        with socket.create_server((LOOPBACK, 0)) as taken:
            port = taken.getsockname()[1]
            status, err, out = self.run_failing(["--local-port", str(port)])
        self.assertEqual(status, 1, err)
        self.assertIn(f"Port {port} ist schon belegt", err)
        self.assertEqual(out, b"")

    def test_log_that_cannot_be_used_is_left_alone(self):
        folder = tempfile.mkdtemp(prefix="kelvark-cli-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        not_a_log = os.path.join(folder, "notes.txt")
        with open(not_a_log, "wb") as f:
            f.write(b"my notes, not a log\n")
        cases = [
            (not_a_log, "keine Protokolldatei"),
            (folder, "ist ein Ordner"),
            (os.path.join(folder, "missing", "x.rtf"), "Ordner nicht gefunden"),
            ("/dev/null", "keine gewöhnliche Datei"),
        ]
        for path, reason in cases:
            with self.subTest(reason=reason):
                status, err, _ = self.run_failing(["--local-port", str(free_port()),
                                                   "--log", path])
                self.assertEqual(status, 1, err)
                self.assertIn(reason, err)
        with open(not_a_log, "rb") as f:
            self.assertEqual(f.read(), b"my notes, not a log\n")
        self.assertEqual(sorted(os.listdir(folder)), ["notes.txt"])


class WindowOptionTests(KelvarkCase):
    def test_window_takes_the_overrides_without_saving_them(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        kelvark = self.make_kelvark(remote_port=1, remote_host="stored.example",
                                    LocalPort="25 - SMTP")
        with open(kelvark.hive_path, "rb") as f:
            stored = parse_hive(f.read().decode("latin-1"))
        port = free_port()
        environment = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                           XDG_CONFIG_HOME=kelvark.config, XDG_DATA_HOME=kelvark.data_home)
        process = subprocess.Popen([kelvark.binary, "--local-port", str(port), "--remote",
                                    f"{LOOPBACK}:{echo.port}"], env=environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: port in listening_ports(), what="the window to listen")
            with socket.create_connection((LOOPBACK, port), timeout=30) as client:
                client.sendall(b"ping")
                self.assertEqual(client.recv(10), b"ping")
        finally:
            process.send_signal(signal.SIGTERM)
            _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, err)
        with open(kelvark.hive_path, "rb") as f:
            saved = parse_hive(f.read().decode("latin-1"))
        for name in ("LocalPort", "RemoteHost", "RemotePort"):
            self.assertEqual(saved[name], stored[name], name)

    def test_window_refuses_a_named_log_it_cannot_use(self):
        kelvark = self.make_kelvark(remote_port=25)
        folder = tempfile.mkdtemp(prefix="kelvark-cli-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        environment = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                           XDG_CONFIG_HOME=kelvark.config, XDG_DATA_HOME=kelvark.data_home)
        result = subprocess.run([kelvark.binary, "--log", folder], env=environment,
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("ist ein Ordner", result.stderr.decode())


if __name__ == "__main__":
    kelvark_harness.main()
