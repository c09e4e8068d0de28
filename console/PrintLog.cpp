/*
 * Reads a saved log a line at a time, rejects a file whose first line does not open RTF, and
 * formats each line starting with \cf as an entry through EntryFormat, filtered by connection when
 * one is given. Output is collected and handed to out in blocks of 64 KiB and once at the end, so
 * a failed write surfaces as a KvError.
 */
#include "PrintLog.h"

#include "EntryDetails.h"
#include "EntryFormat.h"
#include "KvError.h"

#include <QFile>

namespace {

// Lines are handed to out in blocks of about this size.
constexpr qsizetype OutBlock = 64 * 1024;

void Write(QIODevice &out, QByteArray &text)
{
    // A short write counts as a failure; the buffer is cleared only after the whole block was
    // taken.
    if (out.write(text) != text.size())
        throw KvError(
            ErrNo::FileNotWritable,
            QStringLiteral("Die Ausgabe nimmt nichts mehr an: %1").arg(out.errorString()));
    text.clear();
}

} // namespace

namespace PrintLog {

void Print(const QString &path, std::optional<quint32> connection, QIODevice &out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KvError(
            ErrNo::FileNotReadable,
            QStringLiteral("%1 lässt sich nicht lesen: %2").arg(path, file.errorString()));
    if (!file.readLine().startsWith("{\\rtf"))
        throw KvError(ErrNo::FileNotReadable,
                      QStringLiteral("%1 ist kein Kelvark-Protokoll").arg(path));
    EntryFormat::Clock clock;
    QByteArray text;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (!line.startsWith("\\cf"))
            continue;
        const std::optional<EntryDetails::Details> details = EntryDetails::FromLine(line);
        // With a filter, a line whose details cannot be read is skipped too, because its
        // connection is unknown.
        if (connection && (!details || details->entry.connection != *connection))
            continue;
        QByteArray note;
        if (details && details->peers)
            note = " (Client " + details->peers->client + ", Server " + details->peers->server +
                   (details->peers->decryptedTls ? ", TLS entschlüsselt)" : ")");
        EntryFormat::AppendEntry(text, clock, details ? details->entry : LogEntry(), line, note);
        if (text.size() >= OutBlock)
            Write(out, text);
    }
    if (file.error() != QFileDevice::NoError)
        throw KvError(
            ErrNo::FileNotReadable,
            QStringLiteral("%1 lässt sich nicht lesen: %2").arg(path, file.errorString()));
    Write(out, text);
}

} // namespace PrintLog
