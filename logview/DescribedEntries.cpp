#include "DescribedEntries.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>

namespace {
// Entries whose details are kept.
constexpr size_t DescribedLimit = 1 << 20;
} // namespace

void DescribedEntries::Describe(qint64 first, qint64 length, const LogEntry &entry)
{
    if (length <= 0)
        return;
    if (!m_described.empty() && m_described.back().first >= first)
        return;
    m_described.push_back(
        {first, entry.time, static_cast<quint32>(std::min<qint64>(length, UINT32_MAX)),
         entry.connection, static_cast<quint32>(std::min<qint64>(entry.bytes, UINT32_MAX)),
         entry.localSlot, entry.remoteSlot, entry.direction});
    if (m_described.size() > DescribedLimit)
        m_described.pop_front();
}

void DescribedEntries::Clear()
{
    m_described.clear();
}

void DescribedEntries::Shift(qint64 delta)
{
    for (Described &entry : m_described)
        entry.first += delta;
}

QString DescribedEntries::Details(qint64 position) const
{
    const auto after =
        std::upper_bound(m_described.begin(), m_described.end(), position,
                         [](qint64 p, const Described &entry) { return p < entry.first; });
    if (after == m_described.begin())
        return {};
    const Described &entry = *std::prev(after);
    if (position >= entry.first + entry.length)
        return {};
    QStringList lines;
    if (entry.connection > 0)
        lines << QStringLiteral("Verbindung %1, Slots %2/%3")
                     .arg(entry.connection)
                     .arg(entry.localSlot)
                     .arg(entry.remoteSlot);
    switch (entry.direction) {
    case LogEntry::Direction::ClientToServer:
        lines << QStringLiteral("Client → Server, %1 Bytes").arg(entry.bytes);
        break;
    case LogEntry::Direction::ServerToClient:
        lines << QStringLiteral("Server → Client, %1 Bytes").arg(entry.bytes);
        break;
    case LogEntry::Direction::Event:
        lines << QStringLiteral("Ereignis");
        break;
    }
    lines << QDateTime::fromMSecsSinceEpoch(entry.time)
                 .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss,zzz"));
    return lines.join(QLatin1Char('\n'));
}
