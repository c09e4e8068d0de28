#include "TrafficLog.h"

#include "LogMarkup.h"
#include "OleColor.h"
#include "RelayWindow.h"
#include "clsRTF.h"

#include <QDateTime>

TrafficLog::TrafficLog(RelayLog &log) : m_log(log) {}

void TrafficLog::PairStarted(qint16 local, qint16 remote)
{
    Flush();
    const Pair pair{++m_pairs, local, remote};
    m_pairOf[local] = pair;
    m_pairOf[remote] = pair;
}

void TrafficLog::Event(qint16 index, const QByteArray &text)
{
    Flush();
    m_log.LogDoc().AddParagraph(m_log.LogView(), OleColor::Red, text);
    Describe(index, LogEntry::Direction::Event, 0);
}

void TrafficLog::Notice(qint16 index, const QByteArray &text)
{
    Flush();
    m_log.LogDoc().AddRTF(m_log.LogView(), OleColor::Red, LogMarkup::Escape(text) + "\\par");
    Describe(index, LogEntry::Direction::Event, 0);
}

void TrafficLog::Rejection(qint16 index, const QByteArray &host)
{
    Flush();
    m_log.LogDoc().AddText(m_log.LogView(), OleColor::Blue, "Rejected data for " + host);
    Describe(index, LogEntry::Direction::Event, 0);
}

void TrafficLog::Chunk(qint16 index, qint32 colour, const QByteArray &data)
{
    Flush();
    WriteChunk(index, colour, LogMarkup::Escape(data), data.size());
}

void TrafficLog::WriteChunk(qint16 index, qint32 colour, const QByteArray &code, qint64 bytes)
{
    m_log.LogDoc().AddRTF(m_log.LogView(), colour, code);
    const auto pair = m_pairOf.find(index);
    const bool fromClient = pair != m_pairOf.end() && pair->second.local == index;
    Describe(index,
             fromClient ? LogEntry::Direction::ClientToServer : LogEntry::Direction::ServerToClient,
             bytes);
}

bool TrafficLog::ChunkSoon(qint16 index, quint64 key, qint32 colour, QByteArray code, qint64 bytes)
{
    m_waiting.push_back({index, key, colour, std::move(code), bytes});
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

void TrafficLog::Describe(qint16 index, LogEntry::Direction direction, qint64 bytes) const
{
    RtfView *view = m_log.LogView();
    if (!view)
        return;
    LogEntry entry;
    entry.time = QDateTime::currentMSecsSinceEpoch();
    entry.direction = direction;
    entry.bytes = bytes;
    const auto pair = m_pairOf.find(index);
    if (index > 0 && pair != m_pairOf.end()) {
        entry.connection = pair->second.number;
        entry.localSlot = static_cast<quint16>(pair->second.local);
        entry.remoteSlot = static_cast<quint16>(pair->second.remote);
    }
    view->DescribeLastEntry(entry);
}
