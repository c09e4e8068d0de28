#pragma once

#include "RtfView.h"

#include <QByteArray>
#include <QtGlobal>

#include <map>

class RelayLog;

// What the relay engine writes into the traffic log: connection events and
// errors, refused requests and relayed chunks. Each entry goes to the log
// document and its view, and the view is told which connection it belongs to
// and when it was written.
class TrafficLog {
public:
    explicit TrafficLog(RelayLog &log);

    // Numbers a new pair: the entries of its two slots then name it.
    void PairStarted(qint16 local, qint16 remote);
    // A red line about slot index (0 or a slot of no pair: about none).
    void Event(qint16 index, const QByteArray &text);
    // A red line shown as it is, without the bold and italic pairs of Event
    // (cipher names are full of underscores).
    void Notice(qint16 index, const QByteArray &text);
    // The blue line of a request that the host filter refused.
    void Rejection(qint16 index, const QByteArray &host);
    // A chunk that slot index received and relayed, in colour.
    void Chunk(qint16 index, qint32 colour, const QByteArray &data);

private:
    struct Pair {
        quint32 number = 0;
        qint16 local = 0;
        qint16 remote = 0;
    };

    void Describe(qint16 index, LogEntry::Direction direction, qint64 bytes) const;

    RelayLog &m_log;
    quint32 m_pairs = 0;
    std::map<qint16, Pair> m_pairOf; // by slot index
};
