#include "EntryOutput.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qsizetype CompactAfter = 1024 * 1024;
}

EntryOutput::EntryOutput(int fd, qint64 limit, QObject *parent)
    : QIODevice(parent), m_fd(fd), m_limit(limit)
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        m_gone = true;
        return;
    }
    // Only a pipe or socket waits for its reader. The flag belongs to the
    // open file, which the pipe's writers alone share; it is put back at the end.
    if (!S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode))
        return;
    m_oldFlags = ::fcntl(fd, F_GETFL);
    if (m_oldFlags < 0 || ::fcntl(fd, F_SETFL, m_oldFlags | O_NONBLOCK) != 0) {
        m_oldFlags = -1;
        return;
    }
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &EntryOutput::Drain);
}

EntryOutput::~EntryOutput()
{
    // What the reader takes now still goes; the rest cannot wait for it.
    Drain();
    if (m_oldFlags >= 0)
        ::fcntl(m_fd, F_SETFL, m_oldFlags);
}

qint64 EntryOutput::writeData(const char *data, qint64 size)
{
    if (m_gone)
        return -1;
    if (m_waiting.size() - m_sent + size > m_limit) {
        ++m_left;
        return size;
    }
    m_waiting.append(data, size);
    Drain();
    return m_gone ? -1 : size;
}

void EntryOutput::Drain()
{
    while (m_sent < m_waiting.size() && !m_gone) {
        const ssize_t written = ::write(m_fd, m_waiting.constData() + m_sent,
                                        static_cast<size_t>(m_waiting.size() - m_sent));
        if (written > 0) {
            m_sent += written;
            if (m_sent == m_waiting.size()) {
                m_waiting.clear();
                m_sent = 0;
                if (m_left > 0) {
                    m_waiting = "... " + QByteArray::number(m_left) +
                                " Einträge nicht ausgegeben: die Ausgabe wurde nicht gelesen\n";
                    m_left = 0;
                }
            }
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            m_gone = true;
            m_waiting.clear();
            m_sent = 0;
        }
    }
    // Written bytes are dropped from the front only now and then, so that a
    // reader taking a little at a time does not make every write move the rest.
    if (m_sent > CompactAfter) {
        m_waiting.remove(0, m_sent);
        m_sent = 0;
    }
    if (m_notifier)
        m_notifier->setEnabled(m_sent < m_waiting.size() && !m_gone);
}
