#include "EntryFormat.h"

#include "EntryDetails.h"

#include <QDateTime>

#include <array>
#include <cstring>

namespace EntryFormat {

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

// How each byte shows: itself (0), a letter after a backslash, or \xhh (1).
constexpr auto Shown = [] {
    std::array<char, 256> table{};
    for (int byte = 0; byte < 256; ++byte)
        table[size_t(byte)] = byte >= 0x20 && byte < 0x7f ? 0 : 1;
    table['\\'] = '\\';
    table['\r'] = 'r';
    table['\n'] = 'n';
    table['\t'] = 't';
    return table;
}();

constexpr char Hex[] = "0123456789abcdef";

// The length of the UTF-8 sequence of a letter at in (at most n bytes), or 0
// where it is none: malformed, overlong, a surrogate, beyond U+10FFFF or a C1
// control, which a terminal would obey.
int LetterLength(const unsigned char *in, qsizetype n)
{
    const unsigned char lead = in[0];
    int length = 0;
    char32_t code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (n < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((in[i] & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (in[i] & 0x3fu);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code < 0xa0 || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return 0;
    return length;
}

// Writes the n bytes at in, escaped, to out (room for 4 bytes each); letters
// keeps UTF-8 letters as they are. Returns the end of what was written.
char *PutEscaped(char *out, const char *in, qsizetype n, bool letters)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(in);
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char byte = bytes[i];
        const char shown = Shown[byte];
        if (shown == 0) {
            *out++ = char(byte);
            continue;
        }
        if (shown != 1) {
            *out++ = '\\';
            *out++ = shown;
            continue;
        }
        if (letters && byte >= 0x80) {
            if (const int length = LetterLength(bytes + i, n - i)) {
                std::memcpy(out, bytes + i, size_t(length));
                out += length;
                i += length - 1;
                continue;
            }
        }
        *out++ = '\\';
        *out++ = 'x';
        *out++ = Hex[byte >> 4];
        *out++ = Hex[byte & 15];
    }
    return out;
}

// The part of each line before the text: time, connection and direction.
QByteArray Header(Clock &clock, const LogEntry &entry)
{
    QByteArray header;
    header.reserve(64);
    clock.Append(header, entry.time);
    if (entry.connection == 0) {
        header += " #-";
    } else {
        header += " #";
        header += QByteArray::number(entry.connection);
    }
    header += entry.direction == LogEntry::Direction::ClientToServer   ? " C>S "
              : entry.direction == LogEntry::Direction::ServerToClient ? " S>C "
                                                                       : " --- ";
    return header;
}

} // namespace

QByteArray PlainText(QByteArrayView code)
{
    QByteArray plain(code.size(), Qt::Uninitialized);
    char *out = plain.data();
    const char *in = code.data();
    const char *const end = in + code.size();
    while (in < end) {
        const auto *slash = static_cast<const char *>(std::memchr(in, '\\', size_t(end - in)));
        const char *const runEnd = slash ? slash : end;
        std::memcpy(out, in, size_t(runEnd - in));
        out += runEnd - in;
        in = runEnd;
        if (!slash)
            break;
        if (in + 1 == end) {
            *out++ = '\\';
            break;
        }
        const char next = in[1];
        if (next == '\'' && end - in >= 4 && HexValue(in[2]) >= 0 && HexValue(in[3]) >= 0) {
            *out++ = char(HexValue(in[2]) * 16 + HexValue(in[3]));
            in += 4;
            continue;
        }
        if (!IsLetter(next)) {
            // \\, \{, \} and any other control symbol stand for the character.
            *out++ = next;
            in += 2;
            continue;
        }
        const char *wordEnd = in + 1;
        while (wordEnd < end && IsLetter(*wordEnd))
            ++wordEnd;
        const QByteArrayView word(in + 1, wordEnd - in - 1);
        const char *after = wordEnd;
        if (after < end && *after == '-')
            ++after;
        while (after < end && IsDigit(*after))
            ++after;
        // One blank ends a control word and belongs to it.
        if (after < end && *after == ' ')
            ++after;
        // "\par" stands for two bytes where it took at least four.
        if (word == "par") {
            *out++ = '\r';
            *out++ = '\n';
        } else if (word == "line") {
            *out++ = '\n';
        } else if (word == "tab") {
            *out++ = '\t';
        }
        in = after;
    }
    plain.truncate(out - plain.constData());
    return plain;
}

void Clock::Append(QByteArray &out, qint64 ms)
{
    qint64 second = ms / 1000;
    int milli = int(ms % 1000);
    if (milli < 0) {
        milli += 1000;
        --second;
    }
    if (second != m_second) {
        const QDateTime time = QDateTime::fromSecsSinceEpoch(second);
        m_date = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1();
        const int offset = time.offsetFromUtc() / 60;
        const int size = offset < 0 ? -offset : offset;
        m_offset = (offset < 0 ? "-" : "+") + QByteArray::number(size / 60).rightJustified(2, '0') +
                   ':' + QByteArray::number(size % 60).rightJustified(2, '0');
        m_second = second;
    }
    const char fraction[] = {'.', char('0' + milli / 100), char('0' + milli / 10 % 10),
                             char('0' + milli % 10)};
    out += m_date;
    out.append(fraction, 4);
    out += m_offset;
}

void AppendEntry(QByteArray &out, Clock &clock, const LogEntry &entry, QByteArrayView line,
                 QByteArrayView note)
{
    line = EntryDetails::Code(line);
    const QByteArray header = Header(clock, entry);
    const QByteArray plain = PlainText(line);
    QByteArrayView text = plain;
    const bool event = entry.direction == LogEntry::Direction::Event;
    if (event && text.endsWith("\r\n"))
        text.chop(2);
    if (!event && text.isEmpty())
        return;
    // At most every byte a line of its own, each four bytes long.
    const qsizetype lines = text.count('\n') + 1;
    const qsizetype start = out.size();
    out.resize(start + lines * (header.size() + 1) + 4 * (text.size() + note.size()));
    char *at = out.data() + start;
    const char *in = text.data();
    const char *const end = in + text.size();
    bool first = true;
    do {
        const auto *feed = static_cast<const char *>(std::memchr(in, '\n', size_t(end - in)));
        // Data keeps its line ends in the line; an event's end its lines.
        const char *lineEnd = feed ? feed + 1 : end;
        const char *textEnd = lineEnd;
        if (event && feed)
            textEnd = feed > in && feed[-1] == '\r' ? feed - 1 : feed;
        std::memcpy(at, header.constData(), size_t(header.size()));
        at += header.size();
        at = PutEscaped(at, in, textEnd - in, event);
        if (first && !note.isEmpty())
            at = PutEscaped(at, note.data(), note.size(), event);
        first = false;
        *at++ = '\n';
        in = lineEnd;
    } while (in < end);
    out.truncate(at - out.constData());
}

} // namespace EntryFormat
