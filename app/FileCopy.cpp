#include "FileCopy.h"

#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {
// One step: a millisecond or two of reading and writing.
constexpr qint64 CopyBlock = 1 << 20;
// The bytes at the end of a log that an append writes over: the empty line
// and the closing brace.
constexpr qint64 ClosingBytes = 5;
} // namespace

FileCopy::FileCopy(QObject *parent) : QObject(parent)
{
    connect(&m_task, &StepTask::Progress, this, &FileCopy::Progress);
    connect(&m_task, &StepTask::Finished, this, [this](bool done) {
        if (m_out && !done)
            m_out->cancelWriting();
        m_in.reset();
        m_out.reset();
        m_end.clear();
        emit Finished(done && !m_failure);
    });
}

void FileCopy::Start(const QString &source, const QString &target)
{
    m_task.Cancel();
    m_source = source;
    m_target = target;
    m_failure.reset();
    m_copied = 0;
    m_in = std::make_unique<QFile>(source);
    m_out = std::make_unique<QSaveFile>(target);
    m_task.Start([this] { return Step(); },
                 [this] { return m_size > 0 ? static_cast<int>(100 * m_copied / m_size) : 100; });
}

void FileCopy::Cancel()
{
    m_task.Cancel();
}

bool FileCopy::Step()
{
    if (!m_in->isOpen()) {
        // Only a regular file: a pipe or device could keep a read waiting.
        if (!QFileInfo(m_source).isFile() || !m_in->open(QIODevice::ReadOnly))
            return Fail(true);
        if (!m_out->open(QIODevice::WriteOnly))
            return Fail(false);
        m_size = m_in->size();
        const qint64 end = std::min(ClosingBytes, m_size);
        if (!m_in->seek(m_size - end))
            return Fail(true);
        m_end = m_in->read(end);
        if (m_end.size() != end || !m_in->seek(0))
            return Fail(true);
    }
    const qint64 body = m_size - m_end.size();
    if (m_copied < body) {
        const QByteArray block = m_in->read(std::min(CopyBlock, body - m_copied));
        if (block.isEmpty())
            return Fail(true);
        if (m_out->write(block) != block.size() || !ToDisk())
            return Fail(false);
        m_copied += block.size();
        if (m_copied < body)
            return false;
    }
    // commit() does not notice a failed flush of the buffered bytes.
    if (m_out->write(m_end) != m_end.size() || !m_out->flush() || !m_out->commit())
        return Fail(false);
    m_copied = m_size;
    return true;
}

// The copy is made safe on disk before it replaces the target. Done at the
// end, that would hold the window for seconds with a GiB to write, so each
// step puts its own block on the disk.
bool FileCopy::ToDisk()
{
    if (!m_out->flush())
        return false;
#ifdef Q_OS_UNIX
    return ::fdatasync(m_out->handle()) == 0;
#else
    return true;
#endif
}

bool FileCopy::Fail(bool reading)
{
    m_failure = CopyFailure{reading ? m_source : m_target, reading};
    m_out->cancelWriting();
    return true;
}
