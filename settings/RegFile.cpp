/*
 * Reads and writes the REGEDIT4 text so that a rewrite changes only the values that were set.
 * Parse splits the bytes into lines, demands "REGEDIT4" first, then files each later line as
 * preamble, as a "[...]" section header, or as an entry. ParseEntry keeps an entry's raw lines and
 * fills in name and value only when ParseName and ParseData both succeed. Format writes kept lines
 * back unchanged and calls FormatValue only for entries whose lines were cleared, so FormatValue's
 * output must read back through ParseData.
 */
#include "RegFile.h"

#include "AsciiChar.h"

using Registry::RegValue;

namespace RegFile {
namespace {

// The limit includes the trailing '\' that FormatValue adds when it wraps a line.
constexpr qsizetype MaxLineWidth = 80;

qsizetype SkipBlanks(const QByteArray &s, qsizetype pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) {
        ++pos;
    }
    return pos;
}

bool OnlyBlanksFrom(const QByteArray &s, qsizetype pos)
{
    return SkipBlanks(s, pos) == s.size();
}

// A "..." text starting at pos; \\ and \" are escapes, any other backslash
// stands for itself. Leaves pos after the closing quote.
std::optional<QByteArray> ParseQuoted(const QByteArray &s, qsizetype &pos)
{
    if (pos >= s.size() || s[pos] != '"') {
        return std::nullopt;
    }
    QByteArray text;
    for (qsizetype i = pos + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return text;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            ++i;
        }
        text += s[i];
    }
    // An unclosed quote fails and leaves pos where it was.
    return std::nullopt;
}

// Hexadecimal digits and nothing else (no sign, blank or "0x"); with count
// given, exactly that many, so that a line cut short is not read as a value.
std::optional<quint32> ParseHexNumber(const QByteArray &digits, qsizetype count = 0)
{
    // More than eight digits would not fit in a quint32; with count 8, "dword:1234567" (seven
    // digits) is rejected.
    if (digits.isEmpty() || digits.size() > 8 || (count > 0 && digits.size() != count)) {
        return std::nullopt;
    }
    for (const char c : digits) {
        if (Ascii::HexValue(c) < 0) {
            return std::nullopt;
        }
    }
    // Every character passed the HexValue check, so the conversion cannot fail here.
    return digits.toUInt(nullptr, 16);
}

QByteArray Quote(const QByteArray &text)
{
    QByteArray out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + '"';
}

// The value name at the start of a line ("name" or @) and the '=' after it.
// Leaves pos after the '='.
std::optional<QString> ParseName(const QByteArray &line, qsizetype &pos)
{
    // The name is always sought from the line's start, whatever pos held on entry; "@" leaves the
    // name empty, which marks the default value.
    pos = SkipBlanks(line, 0);
    QByteArray name;
    if (pos < line.size() && line[pos] == '@') {
        ++pos;
    } else if (auto quoted = ParseQuoted(line, pos)) {
        name = *quoted;
    } else {
        return std::nullopt;
    }
    pos = SkipBlanks(line, pos);
    if (pos >= line.size() || line[pos] != '=') {
        return std::nullopt;
    }
    pos = SkipBlanks(line, pos + 1);
    return QString::fromLatin1(name);
}

std::optional<QByteArray> ParseHexBytes(const QByteArray &list)
{
    QByteArray data;
    // "hex:" with nothing after it is a valid zero-length value.
    if (list.trimmed().isEmpty()) {
        return data;
    }
    for (const QByteArray &item : list.split(',')) {
        // Each byte needs exactly two digits: "01,02" reads, but "1,2" or a trailing comma (an
        // empty item) fails the whole value.
        const auto byte = ParseHexNumber(item.trimmed(), 2);
        if (!byte) {
            return std::nullopt;
        }
        data += static_cast<char>(*byte);
    }
    return data;
}

// For example, 0x12345678 gives the bytes 78 56 34 12; FormatValue reads them from the last byte
// back to rebuild the digits.
QByteArray LittleEndian(quint32 number)
{
    QByteArray bytes;
    for (int i = 0; i < 4; ++i) {
        bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// The data part of a value line: "text", dword:xxxxxxxx, hex:.. or hex(N):..
std::optional<RegValue> ParseData(const QByteArray &line, qsizetype pos)
{
    // Trailing blanks are trimmed, but anything else after a closing quote rejects the line.
    const QByteArray rest = line.mid(pos).trimmed();
    if (rest.startsWith('"')) {
        qsizetype end = 0;
        auto text = ParseQuoted(rest, end);
        if (!text || !OnlyBlanksFrom(rest, end)) {
            return std::nullopt;
        }
        return RegValue{Registry::REG_SZ, *text};
    }
    const QByteArray lower = rest.toLower();
    if (lower.startsWith("dword:")) {
        const auto number = ParseHexNumber(rest.mid(6).trimmed(), 8);
        if (!number) {
            return std::nullopt;
        }
        return RegValue{Registry::REG_DWORD, LittleEndian(*number)};
    }
    quint32 type = Registry::REG_BINARY;
    qsizetype listStart = 0;
    if (lower.startsWith("hex:")) {
        listStart = 4;
    } else if (lower.startsWith("hex(")) {
        // N is hexadecimal, so "hex(7):" gives type 7; "hex():" leaves no digits and fails.
        const qsizetype close = rest.indexOf("):");
        const auto code = close < 0 ? std::nullopt : ParseHexNumber(rest.mid(4, close - 4));
        if (!code) {
            return std::nullopt;
        }
        type = *code;
        listStart = close + 2;
    } else {
        return std::nullopt;
    }
    auto data = ParseHexBytes(rest.mid(listStart));
    if (!data) {
        return std::nullopt;
    }
    return RegValue{type, *data};
}

bool IsHexValue(const QByteArray &line, qsizetype dataPos)
{
    return line.mid(dataPos, 3).toLower() == "hex";
}

// The line without its trailing '\' and the blanks after it; the start is
// kept, so positions found in the line stay valid.
QByteArray WithoutContinuation(QByteArray line)
{
    // This is called only when the trimmed line ends in '\', so the final chop removes that
    // backslash.
    while (line.endsWith(' ') || line.endsWith('\t')) {
        line.chop(1);
    }
    line.chop(1);
    return line;
}

// Reads the entry that starts at lines[i]; a hex value may go on over lines
// that end in '\'. Leaves i at the entry's last line.
Entry ParseEntry(const QByteArrayList &lines, qsizetype &i)
{
    Entry entry;
    entry.lines << lines[i];
    qsizetype pos = 0;
    auto name = ParseName(lines[i], pos);
    if (!name) {
        return entry;
    }
    QByteArray joined = lines[i];
    if (IsHexValue(lines[i], pos)) {
        // Continuation lines are trimmed and appended, so "  01,02" joins onto "00,\" as
        // "00,01,02".
        while (joined.trimmed().endsWith('\\')) {
            if (i + 1 >= lines.size()) {
                // The entry keeps its lines but no name, so it carries no value and Format writes
                // it back as it was.
                return entry; // cut off in the middle of the value
            }
            ++i;
            entry.lines << lines[i];
            joined = WithoutContinuation(joined) + lines[i].trimmed();
        }
    }
    // If the data cannot be read, the entry stays nameless and is kept verbatim.
    if (auto value = ParseData(joined, pos)) {
        entry.name = *name;
        entry.value = *value;
    }
    return entry;
}

bool CarriedByQuotes(const QByteArray &data)
{
    // A quoted string cannot hold NUL or line breaks, since Parse splits on '\n'; such a REG_SZ is
    // written in the hex(N) form.
    return !data.contains('\0') && !data.contains('\r') && !data.contains('\n');
}

QByteArray HexByte(char byte)
{
    return QByteArray::number(static_cast<uchar>(byte), 16).rightJustified(2, '0');
}

} // namespace

bool IsRewritable(const QByteArray &text)
{
    // Only the first line is checked, trimmed, so a CR or blanks on it still count as REGEDIT4.
    const qsizetype end = text.indexOf('\n');
    return text.trimmed().isEmpty() ||
           text.left(end < 0 ? text.size() : end).trimmed() == "REGEDIT4";
}

Hive Parse(const QByteArray &text)
{
    QByteArrayList lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    // Splitting text that ends in '\n' yields an empty last piece; dropping it keeps Format's
    // final CR LF from adding a blank line on every round trip.
    if (text.endsWith('\n')) {
        lines.removeLast();
    }
    Hive hive;
    if (lines.isEmpty() || lines.first().trimmed() != "REGEDIT4") {
        return hive;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray trimmed = lines[i].trimmed();
        if (trimmed.startsWith('[') && trimmed.endsWith(']')) {
            hive.sections.append(
                Section{QString::fromLatin1(trimmed.mid(1, trimmed.size() - 2)), lines[i], {}});
        } else if (hive.sections.isEmpty()) {
            hive.preamble << lines[i];
        } else {
            // ParseEntry may move i onto the entry's last continuation line, so the loop's ++i
            // resumes after it.
            hive.sections.last().entries.append(ParseEntry(lines, i));
        }
    }
    return hive;
}

QByteArrayList FormatValue(const QString &name, const RegValue &value)
{
    const QByteArray prefix = (name.isEmpty() ? QByteArray("@") : Quote(name.toLatin1())) + '=';
    if (value.type == Registry::REG_SZ && CarriedByQuotes(value.data)) {
        return {prefix + Quote(value.data)};
    }
    // A REG_DWORD whose data is not exactly four bytes falls through to the hex(N) form.
    if (value.type == Registry::REG_DWORD && value.data.size() == 4) {
        QByteArray digits;
        for (qsizetype i = 3; i >= 0; --i) {
            digits += HexByte(value.data[i]);
        }
        return {prefix + "dword:" + digits};
    }
    QByteArray line = prefix + (value.type == Registry::REG_BINARY
                                    ? QByteArray("hex:")
                                    : "hex(" + QByteArray::number(value.type, 16) + "):");
    QByteArrayList lines;
    for (qsizetype i = 0; i < value.data.size(); ++i) {
        const QByteArray item = HexByte(value.data[i]) + (i + 1 < value.data.size() ? "," : "");
        // The +1 reserves room for the '\'. The check against "  " stops an item from being
        // wrapped onto a continuation line that holds nothing yet.
        if (line.size() + item.size() + 1 > MaxLineWidth && line != "  ") {
            lines << line + '\\';
            line = "  ";
        }
        line += item;
    }
    return lines << line;
}

QByteArray Format(const Hive &hive)
{
    QByteArrayList lines{"REGEDIT4"};
    lines << hive.preamble;
    for (const Section &section : hive.sections) {
        // A section with no header as read, such as one added since the parse, gets one built from
        // its path.
        lines << (section.header.isEmpty() ? "[" + section.path.toLatin1() + "]" : section.header);
        for (const Entry &entry : section.entries) {
            // An entry with no lines is new or changed and is written from its name and value;
            // every other entry is written back line for line.
            lines << (entry.lines.isEmpty() ? FormatValue(*entry.name, entry.value) : entry.lines);
        }
    }
    return lines.join("\r\n") + "\r\n";
}

} // namespace RegFile
