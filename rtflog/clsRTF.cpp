#include "clsRTF.h"

#include "KvError.h"
#include "LogFileLayout.h"
#include "LogMarkup.h"
#include "OleColor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace LogFileLayout;

clsRTF::clsRTF() = default;
clsRTF::clsRTF(clsRTF &&) noexcept = default;
clsRTF &clsRTF::operator=(clsRTF &&) noexcept = default;
clsRTF::~clsRTF() = default;

QString AddSlash(const QString &Path)
{
    return Path.endsWith(QDir::separator()) ? Path : Path + QDir::separator();
}

QByteArray clsRTF::DocumentArea() const
{
    QByteArray body;
    if (m_source) {
        StreamBody(*m_source, m_span, [&body](QByteArrayView bytes) {
            body.append(bytes);
            return true;
        });
    }
    return body + Waiting();
}

QByteArray clsRTF::Waiting() const
{
    QByteArray waiting = m_bodyStartWaits ? EmptyBody : QByteArray();
    const WaitingLines::Dropped &dropped = m_waiting.DroppedSoFar();
    if (dropped.entries > 0) {
        QByteArray text = "Nicht protokolliert, da die Protokolldatei nichts aufnahm: " +
                          QByteArray::number(dropped.entries) + " Zeilen";
        for (const auto &[connection, bytes] : dropped.bytesOf) {
            if (connection > 0)
                text += ", Verbindung " + QByteArray::number(connection) + ": " +
                        QByteArray::number(bytes) + " Bytes";
        }
        // Red is registered when the first entry is dropped.
        const qsizetype red =
            ColorTable->PositionOf(ColorTable->ItemByKey(QByteArray::number(OleColor::Red)));
        waiting +=
            "\\cf" + QByteArray::number(red) + ' ' + LogMarkup::Escape(text) + "\\par" + CrLf;
    }
    return waiting.isEmpty() ? m_waiting.Lines() : waiting + m_waiting.Lines();
}

void clsRTF::WaitingWritten()
{
    m_waiting.Clear();
    m_bodyStartWaits = false;
}

void clsRTF::InitFile()
{
    Header = EmptyHeader;
    ColorTable.emplace();
    m_source.reset();
    m_sourceStamp = FileStamp();
    m_span = BodySpan();
    m_waiting.Clear();
    m_bodyStartWaits = true;
    m_written.reset();
    m_target.reset();
    m_retry = RetryBackoff();
    m_appendRetry.Succeeded();
    SaveFile(Filename);
}

void clsRTF::AddParagraph(RtfView *rtfDst, qint32 Color, const QByteArray &Text)
{
    AddRTF(rtfDst, Color, LogMarkup::Paragraph(Text));
}

void clsRTF::AddText(RtfView *rtfDst, qint32 Color, const QByteArray &Text)
{
    AddRTF(rtfDst, Color, LogMarkup::Escape(Text));
}

qsizetype clsRTF::ColorPosition(qint32 color)
{
    const QByteArray key = QByteArray::number(color);
    if (!ColorTable->HasKey(key)) {
        // Whole-number division truncates toward zero, so -1 registers as red.
        const qint32 blue = color / 256 / 256;
        if (blue < 0 || blue > 255)
            throw KvError(
                ErrNo::Overflow,
                QStringLiteral("The colour %1 has no blue part between 0 and 255.").arg(color));
        ColorTable->Add(ColorEntry(color & 255, (color / 256) & 255, blue), key);
    }
    // A negative colour may have registered the same text earlier; lines refer
    // to the first entry with that text.
    return ColorTable->PositionOf(ColorTable->ItemByKey(key));
}

void clsRTF::AddRTF(RtfView *rtfDst, qint32 Color, const QByteArray &Code, const LogEntry *about)
{
    if (!ColorTable)
        throw KvError(ErrNo::NoColorTable,
                      QStringLiteral("The log has no colour table: it was neither loaded nor "
                                     "started afresh."));
    const qsizetype position = ColorPosition(Color);
    RtfAppend append;
    append.path = Filename;
    append.entry = "\\cf" + QByteArray::number(position) + ' ' + Code + CrLf;
    m_waiting.Add(append.entry, about ? about->connection : 0, about ? about->bytes : 0);
    if (m_waiting.DroppedSoFar().entries > 0)
        ColorPosition(OleColor::Red); // for the note on what was dropped
    Save(Filename, false, rtfDst ? &append : nullptr);
    if (rtfDst)
        Refresh(*rtfDst, append);
}

void clsRTF::Refresh(RtfView &view, const RtfAppend &append) const
{
    // The view follows the newest entry when its caret stood at the end or at
    // the very start; a caret the user put elsewhere stays where it is.
    qsizetype caret = view.SelStart();
    if (caret == view.TextLength() && view.FollowsAppends())
        caret = 0;
    try {
        view.ShowAppend(append);
    } catch (const KvError &) {
        // No file to show (no name, or no save ever succeeded): the view keeps
        // what it shows and the entry stays in the document.
        return;
    }
    if (caret == 0 && view.FollowsAppends())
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
