#include "ShownLog.h"

#include "KvError.h"
#include "LogFileLayout.h"

#include <QFileInfo>

#include <algorithm>

namespace {
// The closing lines of a log file are held back from the index, so that an
// appended line can be indexed where they stood.
using LogFileLayout::FileEnd;
// What Load indexes before it returns, and each later slice: a few
// milliseconds of work, so the window never waits long for a large log.
constexpr qint64 LoadBudget = 8 << 20;
constexpr qint64 SliceBudget = 4 << 20;
constexpr qint64 ReadChunk = 1 << 20;
} // namespace

ShownLog::ShownLog(QObject *parent)
    : QObject(parent), m_file(std::make_unique<QFile>()), m_index(std::make_unique<LogIndex>())
{
}

void ShownLog::Load(const QString &path)
{
    if (path.isEmpty())
        throw KvError(ErrNo::FileNotReadable, QStringLiteral("No log file named"));
    // Only a regular file: a pipe or device could keep a read waiting forever.
    // Unbuffered: the file grows under the view, and a buffer would keep
    // showing its old end.
    auto file = std::make_unique<QFile>(path);
    if (!QFileInfo(path).isFile() || !file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw KvError(ErrNo::FileNotReadable,
                      QStringLiteral("Cannot read %1: %2").arg(path, file->errorString()));

    m_path = path;
    m_file = std::move(file);
    m_fileSize = m_file->size();
    m_fileStamp = StampOf(*m_file);
    m_index = std::make_unique<LogIndex>();
    m_extendable = false;
    m_indexing.Stop();
    if (!IndexSlice(LoadBudget))
        m_indexing.StartLater([this] { return !IndexMore(); }, [this] { return IndexedPercent(); });
}

void ShownLog::Clear()
{
    m_indexing.Stop();
    m_path.clear();
    m_file = std::make_unique<QFile>();
    m_index = std::make_unique<LogIndex>();
    m_fileSize = 0;
    m_extendable = false;
}

bool ShownLog::IndexMore()
{
    if (!Indexing())
        return false;
    const qint64 openUnit = UnitCount() - 1;
    const qint64 lengthBefore = Length();
    if (IndexSlice(SliceBudget))
        m_indexing.Stop();
    emit Extended(openUnit, lengthBefore);
    return Indexing();
}

int ShownLog::IndexedPercent() const
{
    return m_fileSize > 0
               ? static_cast<int>(std::min<qint64>(100, 100 * m_index->Fed() / m_fileSize))
               : 100;
}

bool ShownLog::IndexSlice(qint64 budget)
{
    const qint64 end = std::max<qint64>(0, m_fileSize - FileEnd.size());
    bool shorter = false;
    while (m_index->Fed() < end && budget > 0) {
        const qint64 want = std::min({ReadChunk, end - m_index->Fed(), budget});
        const QByteArray chunk = m_file->seek(m_index->Fed()) ? m_file->read(want) : QByteArray();
        if (chunk.isEmpty()) {
            shorter = true; // show what the file still holds
            break;
        }
        m_index->Feed(chunk);
        budget -= chunk.size();
    }
    if (!shorter && m_index->Fed() < end)
        return false;
    // With no token open, the closing lines add nothing: keep them out, so
    // that appends go where they stand.
    const QByteArray rest = !shorter && m_file->seek(m_index->Fed())
                                ? m_file->read(m_fileSize - m_index->Fed())
                                : QByteArray();
    m_extendable = !shorter && rest == FileEnd && m_index->BetweenTokens();
    if (!m_extendable) {
        m_index->Feed(rest);
        m_index->Finish();
    }
    return true;
}

bool ShownLog::Extend(const RtfAppend &append)
{
    if (!Holds(append) || (!m_extendable && !Indexing()))
        return false;
    m_fileSize = append.sizeAfter;
    if (Indexing())
        return true; // the slices read the new line when they get there
    m_index->Feed(append.line);
    if (!m_index->BetweenTokens()) {
        // The closing lines complete a token: index them as a load does, and
        // load afresh next time.
        m_index->Feed(FileEnd);
        m_index->Finish();
        m_extendable = false;
    }
    return true;
}

// The document tells how the file grew and which file it wrote. Where files
// can be told apart, the view takes its word for the new line (reading it back
// would cost two system calls an entry); elsewhere the open file must hold the
// line where the closing lines stood, and those after it.
bool ShownLog::Holds(const RtfAppend &append) const
{
    if (append.sizeBefore < 0 || append.path != m_path || append.sizeBefore != m_fileSize ||
        append.sizeAfter != append.sizeBefore + append.line.size())
        return false;
    if (append.file.valid && m_fileStamp.valid)
        return append.file.SameFile(m_fileStamp);
    const QByteArray expected = append.line + FileEnd;
    const qint64 at = append.sizeAfter - expected.size();
    return m_file->size() == append.sizeAfter && at >= 0 && m_file->seek(at) &&
           m_file->read(expected.size()) == expected;
}

std::vector<LogUnit> ShownLog::Units(qint64 first, qint64 last) const
{
    return m_index->Units(*m_file, first, last);
}

qint64 ShownLog::UnitOf(qint64 position) const
{
    return m_index->UnitOf(*m_file, position);
}

QByteArray ShownLog::Bytes(qint64 from, qint64 to) const
{
    return m_index->Text(*m_file, from, to);
}

QString ShownLog::Text(qint64 from, qint64 to) const
{
    return Shown(Bytes(from, to));
}

QString ShownLog::Shown(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}
