#include "LogTarget.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#include <optional>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

namespace {

// One positioned write where the platform has it; a seek and a write
// elsewhere. Returns the reason when not every byte was written.
std::optional<QString> PositionedWrite(QFile &file, qint64 offset, QByteArrayView bytes)
{
#ifdef Q_OS_UNIX
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(file.handle(), bytes.data() + done,
                                   static_cast<size_t>(bytes.size() - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? qt_error_string(errno) : QStringLiteral("nothing written");
        done += n;
    }
    return std::nullopt;
#else
    if (file.seek(offset) && file.write(bytes.data(), bytes.size()) == bytes.size())
        return std::nullopt;
    return file.errorString();
#endif
}

} // namespace

LogTarget::LogTarget(const QString &path) : m_file(path) {}

LogTarget::~LogTarget() = default;

std::unique_ptr<LogTarget> LogTarget::Open(const QString &path, qint64 size, QByteArrayView head,
                                           QByteArrayView end)
{
    std::unique_ptr<LogTarget> target(new LogTarget(path));
    QFile &file = target->m_file;
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::ExistingOnly) ||
        file.size() != size || size < head.size() + end.size() || file.read(head.size()) != head ||
        !file.seek(size - end.size()) || file.read(end.size()) != end)
        return nullptr;
    target->m_stamp = StampOf(file);
    // Turns are known where this thread runs an event loop; without one every
    // append checks.
    if (QAbstractEventDispatcher *dispatcher =
            QAbstractEventDispatcher::instance(QThread::currentThread())) {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &target->m_turnWatch,
                         [raw = target.get()] { raw->TurnEnded(); });
        target->m_watched = true;
        target->m_checked = true; // opening was this turn's check
    }
    return target;
}

bool LogTarget::Unchanged(const QString &path)
{
    if (m_checked)
        return true;
    m_checked = m_watched;
    return m_stamp.Same(StampOf(path));
}

bool LogTarget::WriteAt(qint64 offset, QByteArrayView bytes)
{
    const std::optional<QString> failure = PositionedWrite(m_file, offset, bytes);
    m_stamp = StampOf(m_file);
    if (failure)
        m_error = *failure;
    return !failure;
}

void LogTarget::Restore(qint64 size, QByteArrayView end)
{
    m_file.resize(size);
    PositionedWrite(m_file, size - end.size(), end);
    m_stamp = StampOf(m_file);
}

// The event loop starts or ends a turn of handling events: the next append checks again.
void LogTarget::TurnEnded()
{
    m_checked = false;
}
