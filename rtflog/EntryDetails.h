#pragma once

#include "RtfView.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// What an entry of the log is about, kept in the log file itself: each entry
// line starts with a group that RTF readers skip (an ignorable destination),
//
//   \cf2 {\*\kvd 3 c 1765623456789 17}EHLO host\par
//
// holding the connection number (0: none), the direction (c: client to
// server, s: server to client, e: an event), the time in milliseconds since
// the epoch and the number of bytes. The first event line of a connection
// adds where its two ends were and, where it runs decrypted TLS, "tls":
//
//   \cf1 {\*\kvd 3 e 1765623456780 0 127.0.0.1:50312 [2001:db8::1]:25}...
//
// So the details survive a restart, a copy and another machine, and logs
// written without them still read.
namespace EntryDetails {

// Where a connection's two ends were, as "address:port" ("[address]:port"
// for IPv6), and whether the pair runs decrypted TLS.
struct Peers {
    QByteArray client;
    QByteArray server;
    bool decryptedTls = false;
    bool operator==(const Peers &) const = default;
};

struct Details {
    LogEntry entry; // the slots are not kept
    std::optional<Peers> peers;
};

// "address:port", an IPv6 address in brackets.
QByteArray Endpoint(const QByteArray &address, quint16 port);
// The group for an entry. Peers whose texts hold anything but the characters
// of an address and port are left out (the group must stay one group).
QByteArray Group(const LogEntry &entry, const Peers *peers = nullptr);
// The details at the start of an entry line ("\cfN " and the group); none for
// a line without a well-formed group.
std::optional<Details> FromLine(QByteArrayView line);
// The entry line's code after "\cfN " and its group (all of the line after
// "\cfN " when it has no group), without the line end.
QByteArrayView Code(QByteArrayView line);

} // namespace EntryDetails
