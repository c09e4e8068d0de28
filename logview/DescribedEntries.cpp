#include "DescribedEntries.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace {
// Entries a block holds at most.
constexpr size_t BlockEntries = 4096;
// The low bits of Described::length hold the length, the high ones the
// direction. A longer entry is described for its first 1 GiB.
constexpr int LengthBits = 30;
constexpr quint32 LengthMask = (quint32{1} << LengthBits) - 1;
} // namespace

DescribedEntries::DescribedEntries(size_t limit) : m_limit(std::max<size_t>(limit, 1)) {}

bool DescribedEntries::Fits(qint64 first, qint64 time) const
{
    if (m_blocks.empty())
        return false;
    const Block &block = m_blocks.back();
    return block.entries.size() < BlockEntries &&
           first - block.first <= std::numeric_limits<quint32>::max() &&
           time - block.time >= std::numeric_limits<qint32>::min() &&
           time - block.time <= std::numeric_limits<qint32>::max();
}

void DescribedEntries::Describe(qint64 first, qint64 length, const LogEntry &entry)
{
    if (length <= 0)
        return;
    if (!m_blocks.empty()) {
        const Block &last = m_blocks.back();
        if (last.first + last.entries.back().first >= first)
            return;
    }
    if (!Fits(first, entry.time)) {
        m_blocks.push_back({first, entry.time, 0, {}});
        m_blocks.back().entries.reserve(BlockEntries);
    }
    Block &block = m_blocks.back();
    block.entries.push_back({static_cast<quint32>(first - block.first),
                             static_cast<quint32>(std::min<qint64>(length, LengthMask)) |
                                 static_cast<quint32>(entry.direction) << LengthBits,
                             static_cast<qint32>(entry.time - block.time), entry.connection,
                             static_cast<quint32>(std::clamp<qint64>(entry.bytes, 0, UINT32_MAX)),
                             entry.localSlot, entry.remoteSlot});
    if (++m_count <= m_limit)
        return;
    Block &oldest = m_blocks.front();
    --m_count;
    if (++oldest.dropped == oldest.entries.size())
        m_blocks.pop_front();
}

void DescribedEntries::Clear()
{
    m_blocks.clear();
    m_count = 0;
}

void DescribedEntries::Shift(qint64 delta)
{
    for (Block &block : m_blocks)
        block.first += delta;
}

QString DescribedEntries::Details(qint64 position) const
{
    // The last block and entry that start at or before position.
    const auto afterBlock =
        std::upper_bound(m_blocks.begin(), m_blocks.end(), position,
                         [](qint64 p, const Block &block) { return p < block.first; });
    if (afterBlock == m_blocks.begin())
        return {};
    const Block &block = *std::prev(afterBlock);
    const auto kept = block.entries.begin() + static_cast<std::ptrdiff_t>(block.dropped);
    const qint64 offset = position - block.first;
    const auto after =
        std::upper_bound(kept, block.entries.end(), offset,
                         [](qint64 p, const Described &entry) { return p < entry.first; });
    if (after == kept)
        return {};
    const Described &entry = *std::prev(after);
    if (offset >= qint64{entry.first} + (entry.length & LengthMask))
        return {};
    QStringList lines;
    if (entry.connection > 0)
        lines << QStringLiteral("Verbindung %1, Slots %2/%3")
                     .arg(entry.connection)
                     .arg(entry.localSlot)
                     .arg(entry.remoteSlot);
    switch (static_cast<LogEntry::Direction>(entry.length >> LengthBits)) {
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
    lines << QDateTime::fromMSecsSinceEpoch(block.time + entry.time)
                 .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss,zzz"));
    return lines.join(QLatin1Char('\n'));
}
