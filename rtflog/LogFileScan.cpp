#include "LogFileScan.h"

#include "AsciiChar.h"
#include "FileStamp.h"
#include "KvError.h"
#include "LogFileLayout.h"

#include <QDir>
#include <QFile>

#include <cmath>
#include <cstring>
#include <optional>

namespace {

// The whole number that three characters of a colour table begin with, as
// that table has always been read: blanks skipped, an optional sign and
// decimal point, 0 when no number begins there, halves rounded to the even
// neighbour.
double RoundedNumberAtStart(const QByteArray &three)
{
    QByteArray s;
    for (const char ch : three) {
        if (!Ascii::IsNumberBlank(ch))
            s.append(ch);
    }
    qsizetype end = 0;
    if (end < s.size() && (s.at(end) == '+' || s.at(end) == '-'))
        ++end;
    while (end < s.size() && Ascii::IsDigit(s.at(end)))
        ++end;
    if (end < s.size() && s.at(end) == '.') {
        ++end;
        while (end < s.size() && Ascii::IsDigit(s.at(end)))
            ++end;
    }
    bool ok = false;
    const double value = s.left(end).toDouble(&ok);
    return ok ? std::nearbyint(value) : 0.0;
}

qint32 ColorByte(const QByteArray &three, const QString &path)
{
    const double value = RoundedNumberAtStart(three);
    if (value < 0.0 || value > 255.0)
        throw KvError(ErrNo::Overflow,
                      QStringLiteral("The colour table of the log file %1 holds the value %2, "
                                     "outside 0 to 255.")
                          .arg(QDir::toNativeSeparators(path))
                          .arg(value));
    return static_cast<qint32>(value);
}

// The three characters that follow the first marker in c, or those at
// fallback (counted from 0) when c holds no marker.
QByteArray ValueAfter(const QByteArray &c, const QByteArray &marker, qsizetype fallback)
{
    const qsizetype at = c.indexOf(marker);
    return c.mid(at < 0 ? fallback : at + marker.size(), 3);
}

// Appends the bytes up to the next CR to line; returns the CR's index, -1 when
// the bytes hold none.
qsizetype TakeLine(QByteArrayView bytes, QByteArray &line)
{
    const auto *cr = static_cast<const char *>(std::memchr(bytes.data(), '\r', bytes.size()));
    const qsizetype end = cr ? cr - bytes.data() : bytes.size();
    line.append(bytes.data(), end);
    return cr ? end : -1;
}

} // namespace

LogFileScan ScanLogFile(QFile &file, const QString &shownPath)
{
    // Lines end at CR LF or at a lone CR; the first two are kept whole, the
    // rest goes through the body normaliser as it is read.
    enum class Part { Header, HeaderBreak, ColorLine, Body };
    Part part = Part::Header;
    LogFileScan scan;
    std::optional<BodyNormaliser> body;
    QByteArray block(LogReadBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(block.data(), LogReadBlock);
        if (read < 0)
            throw KvError(ErrNo::FileNotReadable,
                          QStringLiteral("The log file %1 cannot be read: %2")
                              .arg(shownPath, file.errorString()));
        if (read == 0)
            break;
        QByteArrayView rest(block.constData(), read);
        while (!rest.isEmpty() && part != Part::Body) {
            if (part == Part::Header) {
                const qsizetype cr = TakeLine(rest, scan.header);
                rest = cr < 0 ? QByteArrayView() : rest.sliced(cr + 1);
                if (cr >= 0)
                    part = Part::HeaderBreak;
            } else if (part == Part::HeaderBreak) {
                if (rest.front() == '\n')
                    rest = rest.sliced(1);
                part = Part::ColorLine;
            } else {
                // A break at the very end of the file starts no further line.
                scan.hasColorLine = true;
                const qsizetype cr = TakeLine(rest, scan.colorLine);
                rest = cr < 0 ? QByteArrayView() : rest.sliced(cr + 1);
                if (cr >= 0) {
                    part = Part::Body;
                    scan.raw.from = scan.size + (rest.data() - block.constData());
                    scan.raw.afterCr = true;
                    body.emplace(scan.raw.from, true);
                }
            }
        }
        if (body)
            body->Feed(rest, nullptr);
        scan.size += read;
    }
    if (!body)
        scan.raw.from = scan.size;
    scan.raw.to = scan.size;
    if (body) {
        body->Finish(nullptr);
        scan.bodyLength = body->Length();
        scan.bodyTail = body->Tail();
        scan.bodyFirstAt = body->FirstAt();
        scan.bodyExact = body->Exact();
        scan.highestColor = body->HighestColor();
    }
    return scan;
}

ColorList ReadColorTable(QByteArray c, const QString &path)
{
    ColorList table;
    for (;;) {
        const qsizetype semicolon = c.indexOf(';');
        if (semicolon >= 0)
            c = c.mid(semicolon + 1);
        if (!c.contains("\\red"))
            return table;
        // Red is read right behind a "\red" that opens c, as the writer puts it.
        const qint32 red = ColorByte(c.mid(4, 3), path);
        const qint32 green = ColorByte(ValueAfter(c, QByteArrayLiteral("\\green"), 5), path);
        const qint32 blue = ColorByte(ValueAfter(c, QByteArrayLiteral("\\blue"), 4), path);
        const QByteArray entry = LogFileLayout::ColorEntry(red, green, blue);
        const QByteArray key = QByteArray::number(red + 256 * green + 65536 * blue);
        // A colour listed twice keeps both positions, so the body's \cf numbers still fit.
        if (table.HasKey(key))
            table.Add(entry);
        else
            table.Add(entry, key);
        // An entry that no ";" closes is the last: cutting at ";" could not move on.
        if (!c.contains(';'))
            return table;
    }
}

bool IsCanonical(QFile &file, const LogFileScan &scan, const QByteArray &prefix)
{
    using namespace LogFileLayout;
    // The body's own last CR LF is not compared by the scan; the closing bytes
    // follow it.
    return scan.bodyExact && scan.bodyFirstAt == prefix.size() &&
           scan.size == prefix.size() + scan.bodyLength + FileEnd.size() &&
           EndsWith(file, scan.size, CrLf) && file.seek(0) && file.read(prefix.size()) == prefix;
}

std::optional<qint64> MendTornEnd(QFile &file, const LogFileScan &scan, const QByteArray &prefix)
{
    using namespace LogFileLayout;
    // What follows the last line's text in a whole log. Bytes of it that
    // survived are ones the load passed over, so writing all of it where the
    // text ends gives the file a write of the loaded document makes.
    const QByteArray closing = CrLf + FileEnd;
    const qint64 at = prefix.size() + scan.bodyLength - CrLf.size();
    if (!scan.bodyExact || scan.bodyLength < CrLf.size() || scan.bodyFirstAt != prefix.size() ||
        scan.size < at || scan.size - at >= closing.size() || !file.seek(at) ||
        !closing.startsWith(file.read(scan.size - at)) || !file.seek(0) ||
        file.read(prefix.size()) != prefix)
        return std::nullopt;
    QFile out(file.fileName());
    if (!out.open(QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::ExistingOnly) ||
        !StampOf(out).Same(StampOf(file)) || !out.seek(at) ||
        out.write(closing) != closing.size() || !out.resize(at + closing.size()))
        return std::nullopt;
    return at + closing.size();
}
