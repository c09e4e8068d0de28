#!/usr/bin/python3
"""The built kelvark's window as a user starts it: Qt's own dialogs speak the
window's German whatever the user's language, and a local port already in use
leaves the program running, listening nowhere and logging nothing, until the
port is free and the user presses "Verbinden".

Usage: window.py --kelvark PATH [unittest arguments]
"""

import os
import socket

import kelvark_harness
from kelvark_harness import LOOPBACK, EchoServer, KelvarkCase, listening_ports, wait_until

QT_GERMAN = "/qtbase_de.qm"


def mapped_files(pid):
    """The files that process pid has mapped into memory."""
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


class WindowCase(KelvarkCase):
    def setUp(self):
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)

    def test_qt_dialogs_in_german_in_every_language(self):
        # Qt keeps the translation it loaded mapped from its file.
        for language in ("C", "en_US.UTF-8", "de_DE.UTF-8"):
            with self.subTest(language=language):
                kelvark = self.start_kelvark(
                    self.echo.port, env={"LANG": language, "LC_ALL": language, "LANGUAGE": ""})
                wait_until(lambda: any(f.endswith(QT_GERMAN)
                                       for f in mapped_files(kelvark.process.pid)),
                           what="Qt's German translations to be loaded")
                self.assertEqual(kelvark.stop(), 0)

    def test_port_in_use_at_start(self):
        holder = socket.create_server((LOOPBACK, 0))
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        kelvark = self.make_kelvark(self.echo.port, LocalPort=f"{port} - Test")
        kelvark.start()
        # The window comes up and stays; the log starts without a line.
        wait_until(lambda: os.path.exists(kelvark.log_path) and b"\\colortbl" in kelvark.log(),
                   what="the window and its empty log")
        self.assertTrue(kelvark.running())
        self.assertEqual(kelvark_harness.parse_log(kelvark.log()), [])
        self.assertIn(port, listening_ports())
        self.assertEqual(kelvark.stop(), 0)


if __name__ == "__main__":
    kelvark_harness.main()
