/*
 * Formats bytes as hex dump lines of 16, with the offset, the hex bytes and a character column.
 */
#include "HexDump.h"

QString HexDump(QByteArrayView bytes, qint64 offset)
{
    constexpr qsizetype PerLine = 16;
    static const char digits[] = "0123456789abcdef";
    QByteArray out;
    // 79 characters a line: 8 offset digits, 2 spaces, 48 for 16 bytes, the middle gap, " |", 16
    // characters, "|" and the line feed.
    out.reserve((bytes.size() / PerLine + 1) * 79);
    for (qsizetype line = 0; line < bytes.size(); line += PerLine) {
        out += QByteArray::number(offset + line, 16).rightJustified(8, '0') + "  ";
        QByteArray shown;
        for (qsizetype i = line; i < line + PerLine; ++i) {
            if (i < bytes.size()) {
                const auto b = static_cast<uchar>(bytes[i]);
                out += digits[b >> 4];
                out += digits[b & 15];
                out += ' ';
                shown += b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
            } else {
                // Padding keeps the character column of a short last line in line with the lines
                // above.
                out += "   ";
            }
            if (i == line + PerLine / 2 - 1)
                out += ' ';
        }
        out += " |" + shown + "|\n";
    }
    return QString::fromLatin1(out);
}
