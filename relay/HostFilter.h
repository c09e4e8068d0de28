#pragma once

#include <QByteArray>
#include <QString>

// The HTTP host filter's decision on the bytes a local client has sent and the
// engine holds so far.
struct RequestVerdict {
    enum Decision { Pass, Hold, Reject };
    Decision decision = Pass;
    QByteArray host; // for Reject: the host the request names
};

// The most a request's head is held while its Host line is incomplete.
inline constexpr qsizetype HeldRequestLimit = 64 * 1024;

// Judges B, the client's bytes not passed on yet, the same wherever the client
// cut them. B that contains "HTTP" and a complete "Host:" line passes when that
// host, in lower case, without blanks at either end and without a port, is
// remoteHost's (in lower case), and is rejected otherwise. B is held while its
// Host line may still come: a "Host:" line without its line end, a request
// line whose head has not ended, or (atRequestStart) the start of a request
// line. complete says that no more bytes will come. Everything else passes.
// Stores the 1-based position of "Host:" in HostPos (0 when there is none)
// whenever B contains "HTTP". Throws KvError 5 for a "Host:" line that a line
// end ends at once or, complete, never, and for a head held beyond
// HeldRequestLimit.
RequestVerdict JudgeRequest(const QByteArray &B, const QString &remoteHost, bool atRequestStart,
                            bool complete, qint32 &HostPos);

// True when B ends with the end of a request head that announces no body, so
// that the client's next byte starts a new request.
bool EndsRequestHead(const QByteArray &B);
