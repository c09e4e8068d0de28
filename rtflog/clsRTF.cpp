#include "clsRTF.h"

#include "KvError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cmath>

namespace {

const QByteArray CrLf = QByteArrayLiteral("\r\n");
// The empty line after the body and the brace that closes the document.
const QByteArray FileEnd = QByteArrayLiteral("\r\n}\r\n");
const QByteArray EmptyHeader = QByteArrayLiteral("{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}}");
// Font 0, bold, 10 pt, and a hanging indent so an entry's continuation lines
// stand 284 twips right of its first line.
const QByteArray EmptyBody = QByteArrayLiteral("\\f0\\b\\fs20\\fi-284\\li284\r\n");

QByteArray ColorEntry(qint32 red, qint32 green, qint32 blue)
{
    return "\\red" + QByteArray::number(red) + "\\green" + QByteArray::number(green) + "\\blue" +
           QByteArray::number(blue) + ';';
}

// RTF's special characters escaped, CR LF as a paragraph end, a lone LF as a
// line break; a lone CR stays. One pass over the text: relayed chunks are large.
QByteArray Escape(const QByteArray &text)
{
    QByteArray s;
    s.reserve(text.size() + text.size() / 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        switch (c) {
        case '\\':
        case '{':
        case '}':
            s.append('\\').append(c);
            break;
        case '\r':
            if (i + 1 < text.size() && text.at(i + 1) == '\n') {
                s.append("\\par ");
                ++i;
            } else {
                s.append(c);
            }
            break;
        case '\n':
            s.append("\\line ");
            break;
        default:
            s.append(c);
        }
    }
    return s;
}

// "*a*" becomes font 1 at 12.5 pt around a; a last "*" without partner stays.
void MarkFontPairs(QByteArray &s)
{
    qsizetype open = s.indexOf('*');
    while (open >= 0) {
        if (s.indexOf('*', open + 1) < 0)
            return;
        s.replace(open, 1, QByteArrayLiteral("\\f1\\fs25 "));
        const qsizetype close = s.indexOf('*', open + 1);
        s.replace(close, 1, QByteArrayLiteral("\\f0\\fs20 "));
        open = s.indexOf('*', close + 1);
    }
}

// "_a_" becomes italic a when no blank stands between the two "_". The first
// "_" that does not qualify ends the markup for the rest of the text.
void MarkItalicPairs(QByteArray &s)
{
    qsizetype open = s.indexOf('_');
    while (open >= 0) {
        qsizetype blank = s.indexOf(' ', open + 1);
        if (blank < 0)
            blank = s.size();
        qsizetype close = s.indexOf('_', open + 1);
        if (close < 0)
            close = s.size();
        if (close >= blank)
            return;
        s.replace(open, 1, QByteArrayLiteral("\\i "));
        close += 2;
        s.replace(close, 1, QByteArrayLiteral("\\i0"));
        // "\i0" needs a terminating blank; doubling a following blank keeps one visible.
        const qsizetype after = close + 3;
        if (after < s.size() && s.at(after) == ' ')
            s.insert(after, ' ');
        open = s.indexOf('_', close + 1);
    }
}

// The whole number that three characters begin with, as the colour table
// reader has always read them: blanks skipped, an optional sign and decimal
// point, 0 when no number begins there, halves rounded to the even neighbour.
double LeadingNumber(const QByteArray &three)
{
    QByteArray s;
    for (const char ch : three) {
        if (ch != ' ' && ch != '\t' && ch != '\n')
            s.append(ch);
    }
    qsizetype end = 0;
    if (end < s.size() && (s.at(end) == '+' || s.at(end) == '-'))
        ++end;
    while (end < s.size() && s.at(end) >= '0' && s.at(end) <= '9')
        ++end;
    if (end < s.size() && s.at(end) == '.') {
        ++end;
        while (end < s.size() && s.at(end) >= '0' && s.at(end) <= '9')
            ++end;
    }
    bool ok = false;
    const double value = s.left(end).toDouble(&ok);
    return ok ? std::nearbyint(value) : 0.0;
}

qint32 ColorByte(const QByteArray &three, const QString &path)
{
    const double value = LeadingNumber(three);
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
        const QByteArray entry = ColorEntry(red, green, blue);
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

// Lines end at CR LF or at a lone CR; a lone LF belongs to the line. A break
// at the very end starts no further line.
QList<QByteArray> SplitLines(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype cr = bytes.indexOf('\r', start);
        if (cr < 0) {
            lines.append(bytes.mid(start));
            break;
        }
        lines.append(bytes.mid(start, cr - start));
        start = cr + 1;
        if (start < bytes.size() && bytes.at(start) == '\n')
            ++start;
    }
    return lines;
}

} // namespace

QString AddSlash(const QString &Path)
{
    return Path.endsWith(QDir::separator()) ? Path : Path + QDir::separator();
}

void clsRTF::LoadFile(const QString &SrcFilename)
{
    if (!FileExists(SrcFilename)) {
        Filename = SrcFilename;
        InitFile();
        return;
    }

    const QString shown = QDir::toNativeSeparators(SrcFilename);
    QByteArray bytes;
    {
        // Only a regular file: a folder cannot be read, and a pipe or device
        // could keep the read waiting forever.
        QFile file(SrcFilename);
        if (!QFileInfo(SrcFilename).isFile() || !file.open(QIODevice::ReadOnly))
            throw KvError(
                ErrNo::FileNotReadable,
                QStringLiteral("The log file %1 cannot be opened for reading.").arg(shown));
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw KvError(ErrNo::FileNotReadable,
                          QStringLiteral("The log file %1 cannot be read: %2")
                              .arg(shown, file.errorString()));
    }

    const QList<QByteArray> lines = SplitLines(bytes);
    if (lines.size() < 2)
        throw KvError(ErrNo::PastEndOfFile,
                      QStringLiteral("The log file %1 ends before its colour table.").arg(shown));

    ColorList colors = ReadColorTable(lines.at(1), SrcFilename);
    QByteArray body;
    for (qsizetype i = 2; i < lines.size(); ++i) {
        if (!lines.at(i).isEmpty())
            body += lines.at(i) + CrLf;
    }
    // Drops the document's closing brace and joins a line that begins with "}"
    // to the line before.
    body.replace(QByteArrayLiteral("\r\n}"), QByteArray());

    m_written.reset();
    Filename = SrcFilename;
    Header = lines.at(0);
    ColorTable = std::move(colors);
    DocumentArea = std::move(body);
}

void clsRTF::SaveFile(const QString &path)
{
    if (path.isEmpty())
        return;
    if (!AppendInPlace(path))
        Rewrite(path);
}

bool clsRTF::AppendInPlace(const QString &path)
{
    if (!m_written || m_written->path != path || m_written->header != Header || !ColorTable ||
        m_written->colorCount != ColorTable->Count() || DocumentArea.size() < m_written->bodySize)
        return false;

    // Only a file that still ends as this document last wrote it is extended;
    // one that another program changed, replaced or deleted is written afresh.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered) ||
        file.size() != m_written->fileSize)
        return false;
    const qsizetype known = qMin<qsizetype>(m_written->bodySize, 64);
    const QByteArray tail = DocumentArea.mid(m_written->bodySize - known, known) + FileEnd;
    const qint64 end = m_written->fileSize - FileEnd.size();
    if (!file.seek(m_written->fileSize - tail.size()) || file.read(tail.size()) != tail)
        return false;

    const QByteArray added = DocumentArea.mid(m_written->bodySize) + FileEnd;
    if (file.seek(end) && file.write(added) == added.size() && file.flush()) {
        m_written->bodySize = DocumentArea.size();
        m_written->fileSize = end + added.size();
        return true;
    }
    // The write failed part-way (a full disk): put the old end back so the file
    // stays a complete log. The save ends here; the next one writes in full.
    ReportSaveFailure(path, file.errorString());
    file.resize(m_written->fileSize);
    if (file.seek(end))
        file.write(FileEnd);
    file.flush();
    m_written.reset();
    return true;
}

void clsRTF::Rewrite(const QString &path)
{
    m_written.reset();
    // The new content replaces the file only once it is completely written, so
    // a full disk or an I/O error never destroys the log that was there.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) {
        ReportSaveFailure(path, file.errorString());
        return;
    }
    const auto put = [&file](const QByteArray &bytes) { return file.write(bytes) == bytes.size(); };
    bool ok = put(Header + CrLf) && put(QByteArrayLiteral("{\\colortbl ;"));
    if (ColorTable) {
        for (qsizetype i = 1; ok && i <= ColorTable->Count(); ++i)
            ok = put(ColorTable->Item(i));
    }
    ok = ok && put(QByteArrayLiteral("}\r\n\r\n")) && put(DocumentArea) && put(FileEnd);
    const qint64 size = file.pos();
    // commit() does not notice a failed flush of the buffered bytes, so flush first.
    if (!ok || !file.flush()) {
        ReportSaveFailure(path, file.errorString());
        file.cancelWriting();
        return;
    }
    if (file.commit())
        m_written = WrittenFile{path, Header, ColorTable ? ColorTable->Count() : 0,
                                DocumentArea.size(), size};
    else
        ReportSaveFailure(path, file.errorString());
}

void clsRTF::ReportSaveFailure(const QString &path, const QString &reason) const
{
    if (SaveFailed)
        SaveFailed(QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason);
}

void clsRTF::InitFile()
{
    Header = EmptyHeader;
    ColorTable.emplace();
    DocumentArea = EmptyBody;
    m_written.reset();
    SaveFile(Filename);
}

void clsRTF::AddParagraph(RtfView *rtfDst, qint32 Color, const QByteArray &Text)
{
    QByteArray s = Escape(Text);
    MarkFontPairs(s);
    MarkItalicPairs(s);
    s += "\\par";
    AddRTF(rtfDst, Color, s);
}

void clsRTF::AddText(RtfView *rtfDst, qint32 Color, const QByteArray &Text)
{
    AddRTF(rtfDst, Color, Escape(Text));
}

void clsRTF::AddRTF(RtfView *rtfDst, qint32 Color, const QByteArray &Code)
{
    if (!ColorTable)
        throw KvError(ErrNo::NoColorTable,
                      QStringLiteral("The log has no colour table: it was neither loaded nor "
                                     "started afresh."));
    const QByteArray key = QByteArray::number(Color);
    if (!ColorTable->HasKey(key)) {
        // Whole-number division truncates toward zero, so -1 registers as red.
        const qint32 blue = Color / 256 / 256;
        if (blue < 0 || blue > 255)
            throw KvError(
                ErrNo::Overflow,
                QStringLiteral("The colour %1 has no blue part between 0 and 255.").arg(Color));
        ColorTable->Add(ColorEntry(Color & 255, (Color / 256) & 255, blue), key);
    }
    // A negative colour may have registered the same text earlier; lines refer
    // to the first entry with that text.
    const qsizetype position = ColorTable->PositionOf(ColorTable->ItemByKey(key));
    const QByteArray line = "\\cf" + QByteArray::number(position) + ' ' + Code + CrLf;
    DocumentArea += line;
    const std::optional<WrittenFile> before = m_written;
    SaveFile(Filename);
    if (rtfDst)
        Refresh(*rtfDst, Appended(before, line));
}

RtfAppend clsRTF::Appended(const std::optional<WrittenFile> &before, const QByteArray &line) const
{
    RtfAppend append{Filename, line};
    // The same path, header and colour table, one line longer: the file holds
    // what it held before plus this line, whether it was extended or rewritten.
    if (before && m_written && m_written->path == before->path &&
        m_written->header == before->header && m_written->colorCount == before->colorCount &&
        m_written->fileSize == before->fileSize + line.size()) {
        append.sizeBefore = before->fileSize;
        append.sizeAfter = m_written->fileSize;
    }
    return append;
}

void clsRTF::Refresh(RtfView &view, const RtfAppend &append) const
{
    // The view follows the newest entry when its caret stood at the end or at
    // the very start; a caret the user put elsewhere stays where it is.
    qsizetype caret = view.SelStart();
    if (caret == view.TextLength())
        caret = 0;
    try {
        view.ShowAppend(append);
    } catch (const KvError &) {
        // No file to show (no name, or no save ever succeeded): the view keeps
        // what it shows and the entry stays in the document.
        return;
    }
    if (caret == 0)
        view.SetSelStart(view.TextLength());
}

bool clsRTF::FileExists(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // A trailing separator asks for a folder only.
    if (path.endsWith(QDir::separator()) || path.endsWith(QLatin1Char('/')))
        return info.isDir();
    return info.exists();
}

QString clsRTF::AddSlash(const QString &Path)
{
    return ::AddSlash(Path);
}
