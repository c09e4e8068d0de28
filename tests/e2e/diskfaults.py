#!/usr/bin/python3
"""Faults on disk: the built kelvark with a program folder it cannot write, a
full file system, a log file replaced or deleted under it, an unreadable log at
start-up, and settings files it cannot read or must not write.

Tests run as root, for whom permission bits stop nothing. So a folder that
cannot be written is a read-only bind mount, a full disk is a small tmpfs (both
need the private mount namespace that no-dns.sh sets up; elsewhere those cases
skip), and a file that cannot be read is a folder in its place or bytes that
are no log. Kelvark keeps running, tells the user, and keeps every file it
could not read.

Usage: diskfaults.py --kelvark PATH [unittest arguments]
"""

import os
import shutil
import signal
import subprocess

import kelvark_harness
from cli import Headless
from kelvark_harness import (LOCAL_DATA_COLOUR, LOOPBACK, RED, REMOTE_DATA_COLOUR, EchoServer,
                             KelvarkCase, data_sent, listening_ports, paragraph, parse_log,
                             wait_until)



def mount(*args):
    return subprocess.run(["mount", *args], capture_output=True).returncode == 0


def unmount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


def fill(folder, leave=0):
    """Fills the file system of folder but for about leave bytes; returns the
    filler's path."""
    filler = os.path.join(folder, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 65536)
        except OSError:
            pass
    os.truncate(filler, max(0, os.path.getsize(filler) - leave))
    return filler


def in_private_mounts():
    return os.environ.get("KELVARK_DNS_ISOLATED") == "1" and os.geteuid() == 0


class DiskCase(KelvarkCase):
    def setUp(self):
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)
        self.make_kelvark(self.echo.port)

    def need_mounts(self):
        if not in_private_mounts():
            self.skipTest("needs root in a private mount namespace (tests/no-dns.sh)")

    def relay(self, data):
        """Sends data through a new pair to the echo server and checks the echo.
        With "Verbunden halten" the listener closes and reopens after the last
        pair ended; a connection made in that moment is turned away unserved
        and is made again."""
        for _ in range(10):
            got = bytearray()
            try:
                with self.connect() as c:
                    c.sendall(data)
                    while len(got) < len(data):
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        got += chunk
            except (ConnectionRefusedError, ConnectionResetError):
                if got:
                    raise
                self.kelvark.wait_listening(self.local_port)
                continue
            break
        self.assertEqual(bytes(got), data, "the relay changed or lost bytes")

    def log_at(self, path, predicate, what):
        """The entries of the log at path once they satisfy predicate."""
        found = []

        def done():
            try:
                with open(path, "rb") as f:
                    entries = parse_log(f.read())
            except (AssertionError, OSError, IndexError):
                # Missing yet, or read while an append was half done.
                return False
            found[:] = [entries]
            return predicate(entries)
        try:
            wait_until(done, what=what)
        except AssertionError:
            with open(path, "rb") as f:
                raise AssertionError(f"{what}; the log holds {f.read()[-2000:]!r}")
        return found[0]

    def pair_logged(self, data):
        """Waits until the log holds data both ways and the pair's end."""
        self.log_at(self.kelvark.log_path,
                    lambda e: (data_sent(e, LOCAL_DATA_COLOUR) == data
                               and data_sent(e, REMOTE_DATA_COLOUR) == data
                               and e[-1] == (RED, paragraph("Lokale Verbindung getrennt"))),
                    "the pair logged to its end")

    def local_data_is(self, path, data):
        return self.log_at(path, lambda e: data_sent(e, LOCAL_DATA_COLOUR) == data,
                           f"{path} to hold the data sent")


class LogFolderTests(DiskCase):
    def test_program_folder_not_writable_logs_in_user_data(self):
        self.need_mounts()
        folder = self.kelvark.bin_dir
        if not (mount("--bind", folder, folder) and mount("-o", "remount,ro,bind", folder)):
            self.skipTest("cannot mount the program folder read-only here")
        self.addCleanup(unmount, folder)
        self.kelvark.start(wait_for_port=self.local_port)
        self.relay(b"to the user's folder\r\n")
        log = os.path.join(self.kelvark.data_home, "Torvelin", "Kelvark", "Log.rtf")
        self.local_data_is(log, b"to the user's folder\r\n")
        self.assertFalse(os.path.exists(self.kelvark.log_path))

    def test_full_file_system_keeps_the_log_whole(self):
        self.need_mounts()
        folder = self.kelvark.bin_dir
        size = os.path.getsize(self.kelvark.binary) + 4 * 1024 * 1024
        if not mount("-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder):
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(unmount, folder)
        shutil.copy2(kelvark_harness.program(), self.kelvark.binary)
        self.kelvark.start(wait_for_port=self.local_port)
        self.relay(b"before the disk filled\r\n")
        self.local_data_is(self.kelvark.log_path, b"before the disk filled\r\n")

        # Fill every byte that is left.
        filler = fill(folder)
        complete = self.kelvark.log()
        # Relaying goes on; the log file stays a complete log of what it held.
        payload = os.urandom(300_000)
        self.relay(payload)
        self.relay(b"still full\r\n")
        self.assertTrue(self.kelvark.running())
        entries = parse_log(self.kelvark.log())
        self.assertTrue(self.kelvark.log().startswith(complete[:-len(b"\r\n}\r\n")]))
        self.assertTrue(data_sent(entries, LOCAL_DATA_COLOUR).startswith(
            b"before the disk filled\r\n"))

        # Room again: the first entry after the wait that follows a failed
        # append writes everything, the entries of the full time included.
        os.remove(filler)
        sent = [b"before the disk filled\r\n", payload, b"still full\r\n"]

        def all_written():
            sent.append(b"room again %d\r\n" % len(sent))
            self.relay(sent[-1])
            try:
                entries = parse_log(self.kelvark.log())
            except (AssertionError, IndexError):
                return False  # read while an append was half done
            return data_sent(entries, LOCAL_DATA_COLOUR) == b"".join(sent)
        wait_until(all_written, what="the waiting entries written once there is room")


    def test_new_colour_on_a_full_disk_keeps_logging(self):
        """A large log whose colour table lacks the data colours, on a disk with
        room for entries but not for a second copy of the log: every entry
        reaches the file while writing it afresh fails; once there is room, a
        later try writes it afresh and every entry has its colour."""
        self.need_mounts()
        folder = self.kelvark.bin_dir
        old_log = (b"{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}}\r\n{\\colortbl ;\\red255\\green0"
                   b"\\blue0;}\r\n\r\n\\f0\\b\\fs20\\fi-284\\li284\r\n"
                   + b"".join(b"\\cf1 an earlier entry %d\\par\r\n" % i for i in range(200_000))
                   + b"\r\n}\r\n")
        # Room for the program and two copies of the log once the filler is gone.
        size = os.path.getsize(self.kelvark.binary) + 2 * len(old_log) + 4 * 1024 * 1024
        if not mount("-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder):
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(unmount, folder)
        shutil.copy2(kelvark_harness.program(), self.kelvark.binary)
        with open(self.kelvark.log_path, "wb") as f:
            f.write(old_log)
        self.kelvark.start(wait_for_port=self.local_port)

        # Leave a MiB free: room for entries, not for the log written afresh.
        filler = fill(folder, leave=1024 * 1024)

        sent = [b"entry %d on a full disk\r\n" % i for i in range(10)]
        for data in sent:
            self.relay(data)

        def all_in_file():
            log = self.kelvark.log()
            return log.endswith(b"\r\n}\r\n") and all(
                data.replace(b"\r\n", b"\\par ") in log for data in sent)
        wait_until(all_in_file, what="every entry in the log while the disk is full")
        log = self.kelvark.log()
        self.assertTrue(log.startswith(old_log[:-len(b"\r\n}\r\n")]), "the earlier entries changed")
        self.assertEqual(log.split(b"\r\n")[1], b"{\\colortbl ;\\red255\\green0\\blue0;}",
                         "the log was written afresh although the disk is full")
        self.assertTrue(self.kelvark.running())

        # Room again: a later try writes the colour table.
        os.remove(filler)
        local_entry = b"\\red%d\\green%d\\blue%d;" % (
            LOCAL_DATA_COLOUR & 255, LOCAL_DATA_COLOUR >> 8 & 255, LOCAL_DATA_COLOUR >> 16)

        def colours_written():
            sent.append(b"room again %d\r\n" % len(sent))
            self.relay(sent[-1])
            return local_entry in self.kelvark.log().split(b"\r\n")[1]
        wait_until(colours_written, timeout=120, what="the log written afresh with its colours")
        self.local_data_is(self.kelvark.log_path, b"".join(sent))
        entries = parse_log(self.kelvark.log())
        self.assertEqual(entries[:3], [(RED, b"an earlier entry %d\\par" % i) for i in range(3)])


class LogFileTests(DiskCase):
    def test_log_copied_over_in_place_is_continued(self):
        """Another program copies a backup over the log in place (the same
        file, other bytes): Kelvark goes on from what the file now holds, with
        whole lines, and never copies the byte range its body had."""
        self.kelvark.start(wait_for_port=self.local_port)
        self.relay(b"first\r\n")
        self.pair_logged(b"first\r\n")
        backup = self.kelvark.log()
        self.relay(b"second\r\n")
        # Written over while Kelvark logs nothing: a copy it read half done
        # would be another case.
        self.pair_logged(b"first\r\nsecond\r\n")
        inode = os.stat(self.kelvark.log_path).st_ino
        with open(self.kelvark.log_path, "wb") as f:
            f.write(backup)
        self.assertEqual(os.stat(self.kelvark.log_path).st_ino, inode)
        self.relay(b"third\r\n")
        entries = self.local_data_is(self.kelvark.log_path, b"first\r\nthird\r\n")
        self.assertEqual(entries[:len(parse_log(backup))], parse_log(backup))
        self.assertTrue(self.kelvark.running())


    def test_log_replaced_or_deleted_while_running(self):
        self.kelvark.start(wait_for_port=self.local_port)
        self.relay(b"first\r\n")
        self.local_data_is(self.kelvark.log_path, b"first\r\n")
        for change in ("replaced", "deleted"):
            with self.subTest(change):
                if change == "replaced":
                    with open(self.kelvark.log_path + ".new", "wb") as f:
                        f.write(b"another program's text\r\n")
                    os.replace(self.kelvark.log_path + ".new", self.kelvark.log_path)
                else:
                    os.remove(self.kelvark.log_path)
                self.relay(change.encode() + b"\r\n")
                # A log that another file took the place of is written afresh
                # in full: nothing is lost. A deleted one is followed by a
                # fresh log with the new entries.
                expected = b"first\r\nreplaced\r\n" if change == "replaced" else b"deleted\r\n"
                self.local_data_is(self.kelvark.log_path, expected)
        self.assertTrue(self.kelvark.running())

    def test_rotated_log_is_followed_by_a_fresh_one(self):
        """logrotate moves the log away, with or without making an empty one
        (root:adm, 0640) in its place, and sends SIGHUP: the run without a
        window goes on, a fresh log follows at the path with the new entries
        only (owner and mode kept), and the moved one keeps the old ones."""
        log = self.kelvark.log_path
        moved = log + ".1"
        for create in (False, True):
            with self.subTest(create=create):
                headless = Headless(self.kelvark, "--quiet", "--local-port",
                                    str(self.local_port), "--remote",
                                    f"{LOOPBACK}:{self.echo.port}")
                self.addCleanup(headless.end, signal.SIGKILL)
                headless.wait_listening(self.local_port)
                self.relay(b"before\r\n")
                # Rotated once the pair is logged: a rotation in the middle of
                # the full write that a new colour brings is another case.
                self.pair_logged(b"before\r\n")
                os.rename(log, moved)
                if create:
                    open(log, "wb").close()
                    os.chown(log, 0, 4)
                    os.chmod(log, 0o640)
                headless.process.send_signal(signal.SIGHUP)
                self.log_at(log, lambda e: True, "a fresh log after SIGHUP")
                self.relay(b"after\r\n")
                self.local_data_is(log, b"after\r\n")
                self.local_data_is(moved, b"before\r\n")
                if create:
                    info = os.stat(log)
                    self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777),
                                     (0, 4, 0o640))
                status, err = headless.end(signal.SIGTERM)
                self.assertEqual(status, 0, err)
                os.remove(moved)
                os.remove(log)

    UNREADABLE = {
        "a folder": None,
        "cut before its colour table": b"{\\rtf1{\\fonttbl{\\f0 Verdana;}}",
        "a colour outside 0 to 255": (b"{\\rtf1}\r\n{\\colortbl ;\\red999\\green0\\blue0;}\r\n"
                                       b"\r\n\\cf1 x\r\n\r\n}\r\n"),
    }

    def test_unreadable_log_at_start_is_set_aside(self):
        for name, content in self.UNREADABLE.items():
            with self.subTest(name):
                log = self.kelvark.log_path
                for old in (log, log + ".unreadable"):
                    if os.path.isdir(old):
                        shutil.rmtree(old)
                    elif os.path.exists(old):
                        os.remove(old)
                if content is None:
                    os.mkdir(log)
                    os.mkdir(os.path.join(log, "inside"))
                else:
                    with open(log, "wb") as f:
                        f.write(content)
                self.kelvark.start(wait_for_port=self.local_port)
                aside = log + ".unreadable"
                entries = self.log_at(log, lambda e: len(e) >= 1, "a new log")
                self.assertEqual(entries[0], (RED, b"Protokolldatei nicht lesbar, umbenannt in "
                                              + aside.encode() + b"\\par "))
                if content is None:
                    self.assertTrue(os.path.isdir(os.path.join(aside, "inside")))
                else:
                    with open(aside, "rb") as f:
                        self.assertEqual(f.read(), content, "the unreadable log was changed")
                self.relay(b"new log\r\n")
                self.local_data_is(log, b"new log\r\n")
                self.assertEqual(self.kelvark.stop(), 0, self.kelvark.output())


class HiveTests(DiskCase):
    def test_read_only_hive_is_used_and_kept(self):
        os.chmod(self.kelvark.hive_path, 0o444)
        with open(self.kelvark.hive_path, "rb") as f:
            before = f.read()
        self.kelvark.start(wait_for_port=self.local_port)
        self.relay(b"settings read\r\n")
        self.assertEqual(self.kelvark.stop(), 0, self.kelvark.output())
        with open(self.kelvark.hive_path, "rb") as f:
            self.assertEqual(f.read(), before, "a read-only hive was written")

    def test_unreadable_hive_is_kept(self):
        # Every setting takes its default, local port 25 included: the program
        # runs in a network namespace of its own, so it binds nothing here.
        if not in_private_mounts():
            self.skipTest("needs root for a private network namespace")
        cases = {"a folder": None,
                 "another export format": "Windows Registry Editor Version 5.00\r\n\r\n"
                                          "[HKEY_CURRENT_USER\\Software\\Torvelin\\Kelvark]\r\n"
                                          "\"RemoteHost\"=\"kept.example\"\r\n".encode("utf-16")}
        for name, content in cases.items():
            with self.subTest(name):
                hive = self.kelvark.hive_path
                if os.path.isdir(hive):
                    shutil.rmtree(hive)
                else:
                    os.remove(hive)
                if content is None:
                    os.mkdir(hive)
                else:
                    with open(hive, "wb") as f:
                        f.write(content)
                self.kelvark.start(prefix=("unshare", "-n"))
                wait_until(lambda: 25 in listening_ports(self.kelvark.process.pid),
                           what="the default port 25 in the program's own namespace")
                self.assertTrue(self.kelvark.running(), self.kelvark.output())
                self.assertEqual(self.kelvark.stop(), 0, self.kelvark.output())
                if content is None:
                    self.assertTrue(os.path.isdir(hive))
                else:
                    with open(hive, "rb") as f:
                        self.assertEqual(f.read(), content, "an unreadable hive was replaced")


if __name__ == "__main__":
    kelvark_harness.main()
