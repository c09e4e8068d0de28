#include "clsRTF.h"

#include "AsciiChar.h"
#include "KvError.h"
#include "LogFileLayout.h"
#include "LogTarget.h"
#include "OleColor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace LogFileLayout;

namespace {

// Whether two paths may name the same file: equal as written, or leading to
// the same file through links.
bool MayBeSameFile(const QString &a, const QString &b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    if (first.absoluteFilePath() == second.absoluteFilePath())
        return true;
    const QString canonical = first.canonicalFilePath();
    return !canonical.isEmpty() && canonical == second.canonicalFilePath();
}

// Whether file holds bytes at offset.
bool HoldsAt(QFile &file, qint64 offset, const QByteArray &bytes)
{
    return file.seek(offset) && file.read(bytes.size()) == bytes;
}

// The lines with their leading colour numbers turned from positions in from
// into positions in to; a colour that to lacks is added to it, under its key
// in from where to has no entry under that key.
QByteArray Recolor(const QByteArray &lines, const ColorList &from, ColorList &to)
{
    QByteArray out;
    for (qsizetype at = 0; at < lines.size();) {
        qsizetype end = lines.indexOf(CrLf, at);
        end = end < 0 ? lines.size() : end + CrLf.size();
        const QByteArray line = lines.sliced(at, end - at);
        at = end;
        qsizetype numberEnd = 3;
        while (line.startsWith("\\cf") && numberEnd < line.size() &&
               Ascii::IsDigit(line.at(numberEnd)))
            ++numberEnd;
        const qsizetype position = numberEnd > 3 ? line.sliced(3, numberEnd - 3).toLongLong() : 0;
        if (position < 1 || position > from.Count()) {
            out += line;
            continue;
        }
        const QByteArray &entry = from.Item(position);
        if (to.PositionOf(entry) == 0) {
            const QByteArray key = from.KeyAt(position);
            if (!key.isEmpty() && !to.HasKey(key))
                to.Add(entry, key);
            else
                to.Add(entry);
        }
        out += "\\cf" + QByteArray::number(to.PositionOf(entry)) + line.sliced(numberEnd);
    }
    return out;
}

#ifdef Q_OS_UNIX
// The owner, group and mode of the file at path, or of the open file from
// when nothing is at path any more.
std::optional<struct stat> OwnershipOf(const QString &path, const QFile *from)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return info;
    if (from && from->handle() >= 0 && ::fstat(from->handle(), &info) == 0)
        return info;
    return std::nullopt;
}

// A log written afresh keeps the owner, group and mode of the one it
// replaces (a log that logrotate made root:adm stays so). Where this user
// may not give the file away, it keeps what it may.
void TakeOwnership(QSaveFile &out, const std::optional<struct stat> &owner)
{
    if (!owner || out.handle() < 0)
        return;
    [[maybe_unused]] const int owned = ::fchown(out.handle(), owner->st_uid, owner->st_gid);
    if (owned != 0) {
        [[maybe_unused]] const int grouped =
            ::fchown(out.handle(), static_cast<uid_t>(-1), owner->st_gid);
    }
    ::fchmod(out.handle(), owner->st_mode & 07777);
}
#endif

} // namespace

void clsRTF::Reopen()
{
    m_target.reset();
    Save(Filename, true);
}

void clsRTF::SaveFile(const QString &path)
{
    Save(path, true);
}

clsRTF::Saved clsRTF::Save(const QString &path, bool now, RtfAppend *told)
{
    if (path.isEmpty())
        return Saved::NotWritten;
    m_failure.clear();
    // A file whose colour table lacks some of the document's colours is
    // written afresh; it takes the lines in place only while that fails.
    const bool colorsBehind =
        m_written && ColorTable && m_written->colorCount != ColorTable->Count();
    if (!colorsBehind) {
        const std::optional<Saved> appended = AppendInPlace(path, now, told);
        if (appended == Saved::InPlace)
            return Saved::InPlace;
        if (appended)
            return NothingWritten(path, told); // no room for the lines
    }
    if (now || m_retry.Due(Clock())) {
        const qint64 started = Clock();
        const Saved rewritten = Rewrite(path);
        if (rewritten == Saved::Rewritten) {
            m_retry.Succeeded();
            m_appendRetry.Succeeded();
            return Saved::Rewritten;
        }
        if (rewritten == Saved::NotWritten)
            m_retry.Failed(started, Clock());
    }
    if (colorsBehind) {
        const QString rewriteFailure = m_failure;
        if (AppendInPlace(path, now, told) == Saved::InPlace) {
            if (!rewriteFailure.isEmpty())
                Report(LogSaveProblem::Kind::ColorsWaiting, path, rewriteFailure);
            return Saved::InPlace;
        }
    }
    return NothingWritten(path, told);
}

// Nothing reached the file: the lines wait, the user learns why, and the
// view that the file is as it was, so that it need not read it again. Only a
// file that changed since the view was last told (another program wrote it)
// is shown afresh, once.
clsRTF::Saved clsRTF::NothingWritten(const QString &path, RtfAppend *told)
{
    Report(LogSaveProblem::Kind::NotWritten, path,
           m_failure.isEmpty() ? QStringLiteral("writing the log afresh waits after a failure")
                               : m_failure);
    if (told) {
        const FileStamp now = StampOf(path);
        if (now.Same(m_shown)) {
            told->file = now;
            told->sizeBefore = now.size;
            told->sizeAfter = now.size;
        }
        m_shown = now;
    }
    return Saved::NotWritten;
}

std::optional<clsRTF::Saved> clsRTF::AppendInPlace(const QString &path, bool now, RtfAppend *told)
{
    if (!m_written || m_written->path != path || m_written->header != Header || !ColorTable)
        return std::nullopt;
    // After a failed append (a full disk) the lines wait, untouched, until
    // the next try is due: each entry then costs only its own bytes in memory.
    if (!now && !m_appendRetry.Due(Clock())) {
        m_failure = m_appendFailure;
        return Saved::NotWritten;
    }

    // The file this document last wrote is kept open. While the path still
    // names it and nobody wrote to it since, it is extended at once; otherwise
    // it is opened afresh and extended only when it still is the file the body
    // is read from, of the same size, beginning and end as this document last
    // left it: one that another program changed, replaced or deleted is
    // written afresh.
    if (!m_target || !m_target->Unchanged(path)) {
        m_target = LogTarget::Open(path, m_written->fileSize, m_written->prefix,
                                   m_written->tail + FileEnd);
        if (m_target && m_sourceStamp.valid && m_target->Stamp().valid &&
            !m_target->Stamp().SameFile(m_sourceStamp))
            m_target.reset();
        if (!m_target)
            return std::nullopt;
    }
    const qint64 sizeBefore = m_written->fileSize;
    const QByteArray waiting = Waiting();
    if (!waiting.isEmpty()) {
        const qint64 end = sizeBefore - FileEnd.size();
        const bool shown = m_shown.Same(m_target->Stamp());
        const qint64 started = Clock();
        if (!m_target->WriteAt(end, waiting + FileEnd)) {
            // The write failed part-way (a full disk): put the old end back so
            // the file stays a complete log. The lines wait for the next save.
            m_failure = m_target->ErrorString();
            m_appendFailure = m_failure;
            m_appendRetry.Failed(started, Clock());
            m_target->Restore(sizeBefore, FileEnd);
            if (shown)
                m_shown = m_target->Stamp(); // the same bytes again
            m_target.reset();
            return Saved::NotWritten;
        }
        m_appendRetry.Succeeded();
        m_written->fileSize = end + waiting.size() + FileEnd.size();
        m_written->tail = NewTail(m_written->tail, waiting);
        m_span.to += waiting.size();
        m_sourceStamp = m_target->Stamp();
    }
    if (told) {
        told->line = waiting;
        told->sizeBefore = sizeBefore;
        told->sizeAfter = m_written->fileSize;
        told->file = m_target->Stamp();
    }
    m_shown = m_target->Stamp();
    WaitingWritten();
    return Saved::InPlace;
}

// Whether the file the body is read from still holds it where this document
// left it: unchanged since, or (where the platform cannot tell or another
// program wrote to it) at least as large, with the beginning and the body's
// last bytes this document wrote.
bool clsRTF::SourceHoldsBody() const
{
    if (StampOf(*m_source).Same(m_sourceStamp))
        return true;
    // A body read as a load reads it runs to the file's end; where the
    // platform names no file identity, its size is all there is to compare.
    if (!m_written || !m_span.exact)
        return !m_sourceStamp.valid && m_source->size() == m_span.to;
    const qint64 tailAt = m_span.to - m_written->tail.size();
    return m_source->size() >= m_span.to && m_written->prefix.size() == m_span.from &&
           HoldsAt(*m_source, 0, m_written->prefix) && HoldsAt(*m_source, tailAt, m_written->tail);
}

// Another program wrote over the file the body is read from: the entries it
// no longer holds are gone. The log goes on from what the file holds now, read
// as a load reads it, so that the body starts and ends at line breaks; the
// lines that wait keep their colours in its colour table. When it holds no log
// any more, the log goes on as a cleared one would, with the document's header
// and colours.
void clsRTF::ContinueChangedSource()
{
    const QString path = m_source->fileName();
    Report(LogSaveProblem::Kind::ChangedElsewhere, path,
           QStringLiteral("another program wrote over the log file"));
    const ColorList colors = *ColorTable;
    const WaitingLines waiting = m_waiting;
    const bool bodyStartWaits = m_bodyStartWaits;
    m_source->seek(0);
    try {
        TakeFile(std::move(m_source), path);
    } catch (const KvError &) {
        // A new body, as a cleared log begins.
        m_source.reset();
        m_sourceStamp = FileStamp();
        m_span = BodySpan();
        m_written.reset();
        m_waiting = waiting;
        m_bodyStartWaits = true;
        return;
    }
    m_waiting = waiting;
    m_bodyStartWaits = bodyStartWaits;
    m_waiting.Change([&](const QByteArray &line) { return Recolor(line, colors, *ColorTable); });
    if (m_waiting.DroppedSoFar().entries > 0)
        ColorPosition(OleColor::Red); // for the note on what was dropped
}

// Whether the file the body is read from was moved away from path or removed
// (logrotate, the user): path names another file or none, and the body's file
// still has a name elsewhere or none at all. One that another program put in
// its place by a rename, leaving the body's file without a name, is not: the
// log's only copy is then written there.
bool clsRTF::SourceMovedAway(const QString &path) const
{
    if (QFileInfo(m_source->fileName()).absoluteFilePath() != QFileInfo(path).absoluteFilePath())
        return false;
    const FileStamp source = StampOf(*m_source);
    const FileStamp atPath = StampOf(path);
    return source.valid && !atPath.SameFile(source) && (!atPath.valid || source.links > 0);
}

// A fresh log at the document's path: its header and colours, then the
// lines that wait.
void clsRTF::StartAfresh()
{
    m_source.reset();
    m_sourceStamp = FileStamp();
    m_span = BodySpan();
    m_written.reset();
    m_target.reset();
    m_bodyStartWaits = true;
}

clsRTF::Saved clsRTF::Rewrite(const QString &path)
{
#ifdef Q_OS_UNIX
    const std::optional<struct stat> owner = OwnershipOf(path, m_source.get());
#endif
    if (m_source && SourceMovedAway(path))
        StartAfresh();
    if (m_source && !SourceHoldsBody())
        ContinueChangedSource();
    // The new content replaces the file only once it is completely written, so
    // a full disk or an I/O error never destroys the log that was there.
    // Writing straight into the file when no temporary file can be made would
    // empty the very file the body is read from, so never for that one.
    QSaveFile out(path);
    out.setDirectWriteFallback(!(m_source && MayBeSameFile(m_source->fileName(), path)));
    if (!out.open(QIODevice::WriteOnly)) {
        m_failure = out.errorString();
        return Saved::NotOpened;
    }
#ifdef Q_OS_UNIX
    TakeOwnership(out, owner);
#endif
    const ColorList noColors;
    const QByteArray prefix = Prefix(Header, ColorTable ? *ColorTable : noColors);
    const auto put = [&out](QByteArrayView bytes) {
        return out.write(bytes.data(), bytes.size()) == bytes.size();
    };
    bool ok = put(prefix);
    BodyCopy copy;
    if (ok && m_source) {
        copy = StreamBody(*m_source, m_span, put);
        ok = copy.delivered;
    }
    const QByteArray waiting = Waiting();
    ok = ok && put(waiting) && put(FileEnd);
    // commit() does not notice a failed flush of the buffered bytes, so flush first.
    if (!ok || !out.flush()) {
        m_failure = out.errorString();
        out.cancelWriting();
        return Saved::NotWritten;
    }
    // A body that ended early (read while another program cut the file) would
    // end mid-line, with the next entry joined to it: never written.
    if (!copy.complete) {
        m_failure = QStringLiteral("the log's earlier part could not be read completely");
        out.cancelWriting();
        return Saved::NotWritten;
    }
    // The log may have been moved away (logrotate) while it was copied: the
    // old body then stays with the moved file, and a fresh log takes the path.
    if (m_source && SourceMovedAway(path)) {
        out.cancelWriting();
        StartAfresh();
        return Rewrite(path);
    }
    if (!out.commit()) {
        m_failure = out.errorString();
        return Saved::NotWritten;
    }

    // The new file holds the whole body from now on; the file that appends
    // extended is no longer the log's.
    m_target.reset();
    const qint64 bodyLength = copy.length + waiting.size();
    const qint64 size = prefix.size() + bodyLength + FileEnd.size();
    auto written = std::make_unique<QFile>(path);
    if (!written->open(QIODevice::ReadOnly | QIODevice::Unbuffered) || written->size() != size) {
        // Gone again at once: the body stays where it was, the next save writes anew.
        m_written.reset();
        return Saved::Rewritten;
    }
    m_source = std::move(written);
    m_sourceStamp = StampOf(*m_source);
    m_shown = m_sourceStamp; // the view loads the new file
    m_span = BodySpan{prefix.size(), prefix.size() + bodyLength, true, false};
    m_written = WrittenFile{path,   Header,
                            prefix, ColorTable ? ColorTable->Count() : 0,
                            size,   NewTail(copy.tail, waiting)};
    WaitingWritten();
    return Saved::Rewritten;
}

void clsRTF::Report(LogSaveProblem::Kind kind, const QString &path, const QString &reason) const
{
    if (!SaveFailed)
        return;
    LogSaveProblem problem;
    problem.kind = kind;
    problem.path = path;
    problem.reason = reason;
    problem.retryMs = m_retry.Due(Clock()) ? 0 : m_retry.WaitMs();
    SaveFailed(problem);
}
