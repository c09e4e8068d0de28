#pragma once

#include <QByteArray>
#include <QString>

// The most of a request's head (or of a stream's first line) that is held
// while it is incomplete.
inline constexpr qsizetype HeldRequestLimit = 64 * 1024;

// The HTTP host filter of one client connection. A client stream is HTTP when
// it begins with an HTTP request line; then every request on it (keep-alive,
// pipelined, after a body framed by Content-Length or chunked encoding) is
// judged by the host its target names (absolute-form, CONNECT) and by its Host
// header, the host part compared without the port and in any case. A stream
// that does not begin with a request line is never judged. A request head is
// held until it is complete; bodies pass as they come. A request that cannot
// be parsed, or that names its host twice or in a folded line, throws
// KvError 5.
class HostFilter {
public:
    struct Outcome {
        // The bytes that may go on now; with a rejection, those before the
        // refused request.
        QByteArray pass;
        bool rejected = false; // a request names another host: nothing goes on
        QByteArray host;       // for a rejection: the host the request names
    };

    // Takes the client's next bytes. remoteHost is the host that requests may
    // name; complete says that the client sends nothing more. Sets HostPos to
    // the 1-based position of a judged request's Host header in the bytes
    // held for it.
    Outcome Take(const QByteArray &bytes, const QString &remoteHost, bool complete,
                 qint32 &HostPos);
    // The filter is off: the held bytes and these go on, and the rest of the
    // stream is not judged (where its requests begin is no longer known).
    QByteArray Skip(const QByteArray &bytes);
    // Bytes are held back, waiting for the rest of a request's head.
    bool Holding() const { return !m_held.isEmpty(); }
    // The stream's first bytes may still begin a request line: it is not known
    // yet whether the stream is HTTP at all.
    bool Undecided() const { return m_state == State::Start && !m_held.isEmpty(); }

private:
    enum class State { Start, Request, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Opaque };

    // Carries on from at over the held bytes; false when it must wait for more.
    bool Step(qsizetype &at, Outcome &outcome, const QByteArray &remoteHost, bool complete,
              qint32 &HostPos);
    bool StepRequest(qsizetype &at, Outcome &outcome, const QByteArray &remoteHost, bool complete,
                     qint32 &HostPos);
    bool StepChunkSize(qsizetype &at, bool complete);
    bool StepTrailer(qsizetype &at, bool complete);
    // Steps over body bytes, up to m_left of them.
    void PassBody(qsizetype &at);

    QByteArray m_held; // received, not passed on yet
    State m_state = State::Start;
    qint64 m_left = 0; // of the body or the chunk
    // After a request that may switch protocols (Upgrade, CONNECT), bytes
    // that begin no request line are the other protocol's.
    bool m_mayLeave = false;
};
