#pragma once

#include <QString>

class QHostAddress;

// The address the relay listens on: the text given (--bind) or all of them.
namespace ListenAddress {

// The address a --bind text names ("127.0.0.1", "::1", "[::1]"); a null
// address when it names none.
QHostAddress Parse(const QString &text);
// On which addresses the relay listens, as the start line and the status bar
// say it ("an allen Adressen (IPv4 und IPv6)", "an 127.0.0.1", "an ::1");
// bind empty is all of them.
QString Described(const QString &bind);
// The same as a name in brackets after the port ("alle Adressen",
// "alle IPv4-Adressen", "127.0.0.1"), as the window's status bar shows it.
QString Named(const QString &bind);

} // namespace ListenAddress
