/*
 * Writes the relay's traffic log entries. Every public call flushes the waiting chunks first, so
 * entries keep the order of the calls. Write then builds a LogEntry with the time, direction, byte
 * count and pair numbering, puts its details group before the markup, and appends the line to the
 * log document. PairStarted maps both slots of a pair to one number, which WriteChunk also uses to
 * decide the direction. ChunkSoon defers chunks until Flush, which reports write failures through
 * the callback.
 */
#include "TrafficLog.h"

#include "EntryDetails.h"
#include "LogMarkup.h"
#include "OleColor.h"
#include "RelayWindow.h"
#include "clsRTF.h"

#include <QDateTime>

TrafficLog::TrafficLog(RelayLog &log) : m_log(log) {}

void TrafficLog::PairStarted(qint16 local, qint16 remote)
{
    Flush();
    // Pre-increment numbers the first pair 1; a slot reused by a later pair has its earlier
    // mapping overwritten.
    const Pair pair{++m_pairs, local, remote};
    m_pairOf[local] = pair;
    m_pairOf[remote] = pair;
}

void TrafficLog::Event(qint16 index, const QByteArray &text)
{
    Flush();
    Write(index, OleColor::Red, LogEntry::Direction::Event, 0, LogMarkup::Paragraph(text));
}

void TrafficLog::Connected(qint16 index, const QByteArray &text, const QByteArray &client,
                           const QByteArray &server)
{
    Flush();
    const EntryDetails::Peers peers{client, server, false};
    Write(index, OleColor::Red, LogEntry::Direction::Event, 0, LogMarkup::Paragraph(text), &peers);
}

void TrafficLog::Notice(qint16 index, const QByteArray &text)
{
    Flush();
    Write(index, OleColor::Red, LogEntry::Direction::Event, 0, LogMarkup::Escape(text) + "\\par");
}

void TrafficLog::Rejection(qint16 index, const QByteArray &host)
{
    Flush();
    Write(index, OleColor::Blue, LogEntry::Direction::Event, 0,
          LogMarkup::Escape("Rejected data for " + host) + "\\par");
}

void TrafficLog::Chunk(qint16 index, qint32 colour, const QByteArray &data)
{
    Flush();
    WriteChunk(index, colour, LogMarkup::Escape(data), data.size());
}

void TrafficLog::WriteChunk(qint16 index, qint32 colour, const QByteArray &code, qint64 bytes)
{
    const auto pair = m_pairOf.find(index);
    // The pair's local slot counts as the client side; a slot in no pair is logged as
    // ServerToClient.
    const bool fromClient = pair != m_pairOf.end() && pair->second.local == index;
    Write(index, colour,
          fromClient ? LogEntry::Direction::ClientToServer : LogEntry::Direction::ServerToClient,
          bytes, code);
}

bool TrafficLog::ChunkSoon(qint16 index, quint64 key, qint32 colour, QByteArray code, qint64 bytes)
{
    m_waiting.push_back({index, key, colour, std::move(code), bytes});
    // True only when the queue was empty before the push, so the caller arranges one Flush per
    // batch rather than one per chunk.
    return m_waiting.size() == 1;
}

void TrafficLog::Flush()
{
    while (!m_waiting.empty()) {
        // Taken out first: an entry written by the failure's report comes after it.
        const WaitingChunk chunk = std::move(m_waiting.front());
        m_waiting.pop_front();
        try {
            WriteChunk(chunk.index, chunk.colour, chunk.code, chunk.bytes);
        } catch (const KvError &failure) {
            if (m_chunkFailed)
                m_chunkFailed(chunk.index, chunk.key, failure);
        }
    }
}

void TrafficLog::Write(qint16 index, qint32 colour, LogEntry::Direction direction, qint64 bytes,
                       const QByteArray &code, const EntryDetails::Peers *peers)
{
    LogEntry entry;
    entry.time = QDateTime::currentMSecsSinceEpoch();
    entry.direction = direction;
    entry.bytes = bytes;
    const auto pair = m_pairOf.find(index);
    // Slot 0 and unpaired slots keep the entry's default connection and slot fields.
    if (index > 0 && pair != m_pairOf.end()) {
        entry.connection = pair->second.number;
        entry.localSlot = static_cast<quint16>(pair->second.local);
        entry.remoteSlot = static_cast<quint16>(pair->second.remote);
    }
    // The details go first in the entry's line, where a reader of the file
    // finds them at once.
    RtfView *view = m_log.LogView();
    m_log.LogDoc().AddRTF(view, colour, EntryDetails::Group(entry, peers) + code, &entry);
    // Without a view the document still gets the entry; only the description step is skipped.
    if (view)
        view->DescribeLastEntry(entry);
}
