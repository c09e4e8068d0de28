/*
 * Writes and reads the hidden group that starts each entry line. Group builds "{\*\kvd connection
 * direction time bytes", adds "client server" and then "tls" when those apply, and closes it with
 * "}". FromLine finds the group behind the "\cfN " colour prefix with GroupStart and GroupContent,
 * splits it at blanks and checks every field. Only 4, 6 or 7 fields are accepted, so a bad group
 * gives no details rather than partial ones. Code skips the same prefix and group to return the
 * entry's text.
 */
#include "EntryDetails.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

// FromLine and Code both skip a group by this text's size.
const QByteArray Open = QByteArrayLiteral("{\\*\\kvd ");
// A group longer than this is damaged: the longest one written (two IPv6
// addresses with scope) is well below it.
constexpr qsizetype MaxGroup = 256;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The characters of an address and port as Endpoint writes them.
bool IsEndpoint(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    // Blanks and "}" are excluded, so peer text can neither add fields nor close the group early.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
               c == ':' || c == '[' || c == ']' || c == '%' || c == '_' || c == '-';
    });
}

char DirectionLetter(LogEntry::Direction direction)
{
    switch (direction) {
    case LogEntry::Direction::ClientToServer:
        return 'c';
    case LogEntry::Direction::ServerToClient:
        return 's';
    case LogEntry::Direction::Event:
        break;
    }
    // Event, and any value not listed, is written as "e".
    return 'e';
}

std::optional<LogEntry::Direction> DirectionOf(QByteArrayView letter)
{
    if (letter == "c")
        return LogEntry::Direction::ClientToServer;
    if (letter == "s")
        return LogEntry::Direction::ServerToClient;
    if (letter == "e")
        return LogEntry::Direction::Event;
    return std::nullopt;
}

// A number of decimal digits (a leading "-" where negative is allowed), no blanks.
std::optional<qint64> Number(QByteArrayView text, bool negative)
{
    const bool minus = negative && text.startsWith('-');
    const QByteArrayView digits = minus ? text.sliced(1) : text;
    // At most 18 digits keeps value * 10 + digit inside qint64, whose largest value has 19 digits.
    // A lone "-" leaves no digits and fails.
    if (digits.isEmpty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), IsDigit))
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return minus ? -value : value;
}

std::vector<QByteArrayView> Fields(QByteArrayView text)
{
    std::vector<QByteArrayView> fields;
    qsizetype from = 0;
    // Each blank ends a field, so two blanks in a row give an empty field, which Number and
    // DirectionOf reject. "3 c 5 0" gives four fields.
    for (qsizetype blank = text.indexOf(' '); blank >= 0; blank = text.indexOf(' ', from)) {
        fields.push_back(text.sliced(from, blank - from));
        from = blank + 1;
    }
    fields.push_back(text.sliced(from));
    return fields;
}

// Where the group starts in an entry line: after "\cfN ".
qsizetype GroupStart(QByteArrayView line)
{
    if (!line.startsWith("\\cf"))
        return -1;
    qsizetype at = 3;
    while (at < line.size() && IsDigit(line[at]))
        ++at;
    // "\cf" with no digits after it is not treated as an entry line.
    if (at == 3)
        return -1;
    // At most one blank after the number belongs to the prefix.
    if (at < line.size() && line[at] == ' ')
        ++at;
    return at;
}

// The group's content (between "{\*\kvd " and "}") at start, if the line has one.
std::optional<QByteArrayView> GroupContent(QByteArrayView line, qsizetype start)
{
    if (start < 0 || !line.sliced(start).startsWith(Open))
        return std::nullopt;
    const qsizetype from = start + Open.size();
    // Only MaxGroup bytes past Open are searched for "}", so a group that never closes does not
    // make the search scan the whole line.
    const QByteArrayView rest = line.sliced(from, std::min(line.size() - from, MaxGroup));
    const qsizetype close = rest.indexOf('}');
    if (close < 0)
        return std::nullopt;
    return rest.first(close);
}

} // namespace

namespace EntryDetails {

QByteArray Endpoint(const QByteArray &address, quint16 port)
{
    // An address holding ':' is IPv6 and gets brackets to keep its colons apart from the port's:
    // "::1" with port 25 gives "[::1]:25".
    const QByteArray host = address.contains(':') ? '[' + address + ']' : address;
    return host + ':' + QByteArray::number(port);
}

QByteArray Group(const LogEntry &entry, const Peers *peers)
{
    QByteArray group;
    group.reserve(48);
    group += Open;
    group += QByteArray::number(entry.connection);
    group += ' ';
    group += DirectionLetter(entry.direction);
    group += ' ';
    group += QByteArray::number(entry.time);
    group += ' ';
    // Negative byte counts are written as 0, because reading rejects a minus sign in this field.
    group += QByteArray::number(std::max<qint64>(entry.bytes, 0));
    // Peers are left out entirely when either text is not endpoint text.
    if (peers && IsEndpoint(peers->client) && IsEndpoint(peers->server)) {
        group += ' ' + peers->client + ' ' + peers->server;
        if (peers->decryptedTls)
            group += " tls";
    }
    group += '}';
    return group;
}

std::optional<Details> FromLine(QByteArrayView line)
{
    const std::optional<QByteArrayView> content = GroupContent(line, GroupStart(line));
    if (!content)
        return std::nullopt;
    const std::vector<QByteArrayView> fields = Fields(*content);
    if (fields.size() != 4 && fields.size() != 6 && fields.size() != 7)
        return std::nullopt;
    const std::optional<qint64> connection = Number(fields[0], false);
    const std::optional<LogEntry::Direction> direction = DirectionOf(fields[1]);
    const std::optional<qint64> time = Number(fields[2], true);
    const std::optional<qint64> bytes = Number(fields[3], false);
    // Up to 18 digits can exceed quint32, so the range is checked before the cast.
    if (!connection || *connection > std::numeric_limits<quint32>::max() || !direction || !time ||
        !bytes)
        return std::nullopt;
    Details details;
    details.entry.connection = static_cast<quint32>(*connection);
    details.entry.direction = *direction;
    details.entry.time = *time;
    details.entry.bytes = *bytes;
    if (fields.size() == 4)
        return details;
    // A seventh field must be exactly "tls". Anything else rejects the whole group.
    if (!IsEndpoint(fields[4]) || !IsEndpoint(fields[5]) ||
        (fields.size() == 7 && fields[6] != "tls"))
        return std::nullopt;
    details.peers = Peers{fields[4].toByteArray(), fields[5].toByteArray(), fields.size() == 7};
    return details;
}

QByteArrayView Code(QByteArrayView line)
{
    // The line end is removed first, so no result includes it.
    if (line.endsWith("\r\n"))
        line.chop(2);
    const qsizetype start = GroupStart(line);
    // Without a "\cf" prefix the whole line is the code.
    if (start < 0)
        return line;
    const std::optional<QByteArrayView> content = GroupContent(line, start);
    // A prefix without a well-formed group gives everything after "\cfN ".
    if (!content)
        return line.sliced(start);
    // This skips Open, the content and the "}". For "\cf2 {\*\kvd 3 c 1 17}EHLO": 5 + 8 + 8 + 1 =
    // 22, which leaves "EHLO".
    return line.sliced(start + Open.size() + content->size() + 1);
}

} // namespace EntryDetails
