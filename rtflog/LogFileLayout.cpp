/*
 * Builds the fixed parts of a log file that surround the body and checks its closing bytes. Prefix
 * puts the header, the colour table and the empty line before the body. EndsWith does one read at
 * the end of the file and compares it with the body's tail followed by FileEnd.
 */
#include "LogFileLayout.h"

#include <QFile>

namespace LogFileLayout {

QByteArray ColorEntry(qint32 red, qint32 green, qint32 blue)
{
    return "\\red" + QByteArray::number(red) + "\\green" + QByteArray::number(green) + "\\blue" +
           QByteArray::number(blue) + ';';
}

QByteArray ColorTableLine(const ColorList &table)
{
    QByteArray line = QByteArrayLiteral("{\\colortbl ;");
    // Positions count from 1. Entries are joined with nothing between them because each already
    // ends in ";".
    for (qsizetype i = 1; i <= table.Count(); ++i)
        line += table.Item(i);
    return line + '}';
}

QByteArray Prefix(const QByteArray &header, const ColorList &table)
{
    return header + CrLf + ColorTableLine(table) + CrLf + CrLf;
}

QByteArray NewTail(const QByteArray &tail, const QByteArray &added)
{
    // When added alone fills the tail, the old tail plays no part.
    if (added.size() >= TailSize)
        return added.last(TailSize);
    const QByteArray joined = tail + added;
    return joined.last(qMin(joined.size(), TailSize));
}

bool EndsWith(QFile &file, qint64 size, const QByteArray &tail)
{
    const QByteArray expected = tail + FileEnd;
    // A file shorter than the expected bytes, or a failed seek, counts as not ending in them.
    if (size < expected.size() || !file.seek(size - expected.size()))
        return false;
    return file.read(expected.size()) == expected;
}

} // namespace LogFileLayout
