#pragma once

#include "EntryDetails.h"
#include "KvError.h"
#include "RtfView.h"

#include <QByteArray>
#include <QtGlobal>

#include <deque>
#include <functional>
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
    // The red line of a pair's connection to the server, with where the
    // client and the server were (EntryDetails::Endpoint texts).
    void Connected(qint16 index, const QByteArray &text, const QByteArray &client,
                   const QByteArray &server);
    // A red line shown as it is, without the bold and italic pairs of Event
    // (cipher names are full of underscores).
    void Notice(qint16 index, const QByteArray &text);
    // The blue line of a request that the host filter refused.
    void Rejection(qint16 index, const QByteArray &host);
    // A chunk that slot index received and relayed, in colour.
    void Chunk(qint16 index, qint32 colour, const QByteArray &data);

    // A chunk as Chunk, written by the next Flush, so that the next chunk's
    // decryption can start first; code is its bytes as LogMarkup::Escape gives
    // them (escaped where it was decrypted), bytes their number. Every other
    // entry flushes the waiting chunks before it: the log's order stays the
    // order of the calls. True when it is the first to wait (the caller then
    // arranges a Flush); key is the caller's, handed back with a failure.
    bool ChunkSoon(qint16 index, quint64 key, qint32 colour, QByteArray code, qint64 bytes);
    void Flush();
    // Told of a waiting chunk that could not be written (it is dropped).
    using ChunkFailed = std::function<void(qint16 index, quint64 key, const KvError &failure)>;
    void OnChunkFailed(ChunkFailed failed) { m_chunkFailed = std::move(failed); }

private:
    struct Pair {
        quint32 number = 0;
        qint16 local = 0;
        qint16 remote = 0;
    };

    void WriteChunk(qint16 index, qint32 colour, const QByteArray &code, qint64 bytes);
    // Appends an entry line: its details, then code.
    void Write(qint16 index, qint32 colour, LogEntry::Direction direction, qint64 bytes,
               const QByteArray &code, const EntryDetails::Peers *peers = nullptr);

    struct WaitingChunk {
        qint16 index = 0;
        quint64 key = 0;
        qint32 colour = 0;
        QByteArray code;
        qint64 bytes = 0;
    };

    RelayLog &m_log;
    std::deque<WaitingChunk> m_waiting;
    ChunkFailed m_chunkFailed;
    quint32 m_pairs = 0;
    std::map<qint16, Pair> m_pairOf; // by slot index
};
