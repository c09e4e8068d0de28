#include "DescribedEntries.h"

#include "ShownLog.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <algorithm>

namespace {

// Bytes read at a time while looking back for an entry line's start.
constexpr qint64 BackBlock = 64 * 1024;
// How far back a line start is looked for: far more than the longest entry
// line the relay writes. A line longer than that tells nothing.
constexpr qint64 BackLimit = qint64{64} << 20;
// An entry line's first bytes: its colour and its details.
constexpr qint64 HeadBytes = 512;

// Where the line that holds the byte at offset at begins (after the line end
// before it); -1 when that lies too far back or the file cannot be read.
qint64 LineStart(QFile &file, qint64 at)
{
    qint64 end = at;
    while (end > 0 && at - end < BackLimit) {
        const qint64 from = std::max<qint64>(0, end - BackBlock);
        if (!file.seek(from))
            return -1;
        const QByteArray block = file.read(end - from);
        if (block.size() != end - from)
            return -1;
        const qsizetype lf = block.lastIndexOf('\n');
        if (lf >= 0)
            return from + lf + 1;
        end = from;
    }
    return end == 0 ? 0 : -1;
}

} // namespace

namespace DescribedEntries {

QString Text(const EntryDetails::Details &details)
{
    const LogEntry &entry = details.entry;
    QStringList lines;
    if (entry.connection > 0)
        lines << QStringLiteral("Verbindung %1").arg(entry.connection);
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
    if (details.peers) {
        lines << QStringLiteral("Client %1, Server %2")
                     .arg(QString::fromLatin1(details.peers->client),
                          QString::fromLatin1(details.peers->server));
        if (details.peers->decryptedTls)
            lines << QStringLiteral("TLS entschlüsselt");
    }
    lines << QDateTime::fromMSecsSinceEpoch(entry.time)
                 .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss,zzz"));
    return lines.join(QLatin1Char('\n'));
}

QString At(const ShownLog &log, qint64 position)
{
    if (position < 0 || position >= log.Length())
        return {};
    QFile &file = log.File();
    // The byte before this offset belongs to the code of the entry at position.
    const qint64 past = log.Index().OffsetOf(file, position);
    if (past <= 0)
        return {};
    const qint64 start = LineStart(file, past - 1);
    if (start < 0 || !file.seek(start))
        return {};
    const std::optional<EntryDetails::Details> details =
        EntryDetails::FromLine(file.read(HeadBytes));
    return details ? Text(*details) : QString();
}

} // namespace DescribedEntries
