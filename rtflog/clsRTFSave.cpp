#include "clsRTF.h"

#include "LogFileLayout.h"
#include "LogTarget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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

} // namespace

void clsRTF::SaveFile(const QString &path)
{
    Save(path);
}

clsRTF::Saved clsRTF::Save(const QString &path)
{
    if (path.isEmpty())
        return Saved::NotWritten;
    if (const std::optional<Saved> appended = AppendInPlace(path))
        return *appended;
    return Rewrite(path);
}

std::optional<clsRTF::Saved> clsRTF::AppendInPlace(const QString &path)
{
    if (!m_written || m_written->path != path || m_written->header != Header || !ColorTable ||
        m_written->colorCount != ColorTable->Count())
        return std::nullopt;

    // The file this document last wrote is kept open. While the path still
    // names it and nobody wrote to it since, it is extended at once; otherwise
    // it is opened afresh and extended only when it still ends as this
    // document last wrote it: one that another program changed, replaced or
    // deleted is written afresh.
    if (!m_target || !m_target->Unchanged(path)) {
        m_target = LogTarget::Open(path, m_written->fileSize, m_written->tail + FileEnd);
        if (!m_target)
            return std::nullopt;
    }
    if (m_pending.isEmpty())
        return Saved::InPlace;

    const qint64 end = m_written->fileSize - FileEnd.size();
    if (m_target->WriteAt(end, m_pending + FileEnd)) {
        m_written->fileSize = end + m_pending.size() + FileEnd.size();
        m_written->tail = NewTail(m_written->tail, m_pending);
        m_span.to += m_pending.size();
        m_pending.clear();
        return Saved::InPlace;
    }
    // The write failed part-way (a full disk): put the old end back so the file
    // stays a complete log. The lines wait for the next save.
    ReportSaveFailure(path, m_target->ErrorString());
    m_target->Restore(m_written->fileSize, FileEnd);
    m_target.reset();
    return Saved::NotWritten;
}

clsRTF::Saved clsRTF::Rewrite(const QString &path)
{
    // The new content replaces the file only once it is completely written, so
    // a full disk or an I/O error never destroys the log that was there.
    // Writing straight into the file when no temporary file can be made would
    // empty the very file the body is read from, so never for that one.
    // The file that appends extended is no longer the log's from here on.
    m_target.reset();
    QSaveFile out(path);
    out.setDirectWriteFallback(!(m_source && MayBeSameFile(m_source->fileName(), path)));
    if (!out.open(QIODevice::WriteOnly)) {
        ReportSaveFailure(path, out.errorString());
        return Saved::NotWritten;
    }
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
    ok = ok && put(m_pending) && put(FileEnd);
    // commit() does not notice a failed flush of the buffered bytes, so flush first.
    if (!ok || !out.flush()) {
        ReportSaveFailure(path, out.errorString());
        out.cancelWriting();
        return Saved::NotWritten;
    }
    if (!out.commit()) {
        ReportSaveFailure(path, out.errorString());
        return Saved::NotWritten;
    }

    // The new file holds the whole body from now on.
    const qint64 bodyLength = copy.length + m_pending.size();
    const qint64 size = prefix.size() + bodyLength + FileEnd.size();
    auto written = std::make_unique<QFile>(path);
    if (!written->open(QIODevice::ReadOnly | QIODevice::Unbuffered) || written->size() != size) {
        // Gone again at once: the body stays where it was, the next save writes anew.
        m_written.reset();
        return Saved::Rewritten;
    }
    m_source = std::move(written);
    m_span = BodySpan{prefix.size(), prefix.size() + bodyLength, true, false};
    m_written = WrittenFile{path, Header, ColorTable ? ColorTable->Count() : 0, size,
                            NewTail(copy.tail, m_pending)};
    m_pending.clear();
    if (!copy.complete)
        ReportSaveFailure(path, QStringLiteral("the log's earlier part could no longer be read "
                                               "completely; the file holds what was left of it"));
    return Saved::Rewritten;
}

void clsRTF::ReportSaveFailure(const QString &path, const QString &reason) const
{
    if (SaveFailed)
        SaveFailed(QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason);
}
