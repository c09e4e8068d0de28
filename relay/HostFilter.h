#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The HTTP host filter's decision on one chunk from a local client: the host
// named by T's "Host:" header when T is an HTTP request naming another host
// than remoteHost (compared in lower case); nothing when T may pass. Stores the
// 1-based position of "Host:" in HostPos (0 when there is none) whenever T
// contains "HTTP". Throws KvError 5 for a header that no line feed ends.
std::optional<QByteArray> RejectedHost(const QByteArray &T, const QString &remoteHost,
                                       qint32 &HostPos);
