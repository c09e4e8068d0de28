#include "EntryPrinter.h"

#include <QDateTime>
#include <QIODevice>

#include <utility>

namespace {

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

int HexValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

QByteArray Header(const LogEntry &entry)
{
    const QByteArray time = QDateTime::fromMSecsSinceEpoch(entry.time)
                                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                                .toLatin1();
    const QByteArray connection = entry.connection == 0
                                      ? QByteArrayLiteral("#-")
                                      : "#" + QByteArray::number(entry.connection);
    const char *direction = entry.direction == LogEntry::Direction::ClientToServer   ? "C>S"
                            : entry.direction == LogEntry::Direction::ServerToClient ? "S>C"
                                                                                     : "---";
    return time + ' ' + connection + ' ' + direction + ' ';
}

// The bytes as the printer shows them: printable ASCII as it is, the rest escaped.
QByteArray Escaped(const QByteArray &bytes)
{
    static const char Hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += c;
            } else {
                out += "\\x";
                out += Hex[byte >> 4];
                out += Hex[byte & 15];
            }
        }
    }
    return out;
}

} // namespace

EntryPrinter::EntryPrinter(QIODevice &out) : m_out(out) {}

EntryPrinter::~EntryPrinter()
{
    Flush();
}

void EntryPrinter::ShowAppend(const RtfAppend &append)
{
    Flush();
    // The line is "\cfN " + code + CR LF.
    QByteArray code = append.entry;
    if (code.endsWith("\r\n"))
        code.chop(2);
    const qsizetype blank = code.indexOf(' ');
    m_pending = code.startsWith("\\cf") && blank >= 0 ? code.mid(blank + 1) : code;
}

void EntryPrinter::DescribeLastEntry(const LogEntry &entry)
{
    if (!m_pending)
        return;
    const QByteArray code = *std::exchange(m_pending, std::nullopt);
    Print(entry, code);
}

void EntryPrinter::Flush()
{
    if (!m_pending)
        return;
    LogEntry none;
    none.time = QDateTime::currentMSecsSinceEpoch();
    const QByteArray code = *std::exchange(m_pending, std::nullopt);
    Print(none, code);
}

void EntryPrinter::Print(const LogEntry &entry, const QByteArray &code)
{
    const QByteArray header = Header(entry);
    QByteArray text = PlainText(code);
    QByteArray out;
    if (entry.direction == LogEntry::Direction::Event) {
        // A message: its line breaks start new lines, the last one ends it.
        if (text.endsWith("\r\n"))
            text.chop(2);
        text.replace("\r\n", "\n");
        for (const QByteArray &line : text.split('\n'))
            out += header + Escaped(line) + '\n';
    } else {
        // Data: each line shows its own line end, so the bytes stay exact.
        qsizetype start = 0;
        while (start < text.size()) {
            qsizetype end = text.indexOf('\n', start);
            end = end < 0 ? text.size() : end + 1;
            out += header + Escaped(text.mid(start, end - start)) + '\n';
            start = end;
        }
    }
    // One write an entry, so that a reader at the other end of a pipe sees
    // whole entries at once.
    if (!m_broken && m_out.write(out) != out.size())
        m_broken = true;
}

QByteArray EntryPrinter::PlainText(const QByteArray &code)
{
    QByteArray out;
    out.reserve(code.size());
    const qsizetype n = code.size();
    qsizetype i = 0;
    while (i < n) {
        const char c = code.at(i);
        if (c != '\\' || i + 1 >= n) {
            out += c;
            ++i;
            continue;
        }
        const char next = code.at(i + 1);
        if (next == '\'' && i + 3 < n && HexValue(code.at(i + 2)) >= 0 &&
            HexValue(code.at(i + 3)) >= 0) {
            out += static_cast<char>(HexValue(code.at(i + 2)) * 16 + HexValue(code.at(i + 3)));
            i += 4;
            continue;
        }
        if (!IsLetter(next)) {
            // \\, \{, \} and any other control symbol stand for the character.
            out += next;
            i += 2;
            continue;
        }
        qsizetype end = i + 1;
        while (end < n && IsLetter(code.at(end)))
            ++end;
        const QByteArray word = code.mid(i + 1, end - i - 1);
        if (end < n && code.at(end) == '-')
            ++end;
        while (end < n && IsDigit(code.at(end)))
            ++end;
        // One blank ends a control word and belongs to it.
        if (end < n && code.at(end) == ' ')
            ++end;
        if (word == "par")
            out += "\r\n";
        else if (word == "line")
            out += '\n';
        else if (word == "tab")
            out += '\t';
        i = end;
    }
    return out;
}
