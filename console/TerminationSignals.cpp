/*
 * Turns SIGTERM, SIGINT and SIGHUP into the received Qt signal. The handler writes the signal
 * number as one byte into one end of a socket pair, and a QSocketNotifier on the other end calls
 * ReadPending from the event loop, which emits received once per byte. The static write end is set
 * before the handlers are installed, and cleared only after the default handlers are back.
 */
#include "TerminationSignals.h"

#include "KvError.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr std::array<int, 3> Handled{SIGTERM, SIGINT, SIGHUP};
}

int TerminationSignals::s_writeEnd = -1;

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    // Non-blocking, so a full pair makes the handler's write fail instead of stopping the
    // interrupted thread, and so the read loop in ReadPending ends when the pair is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_pair) != 0)
        throw KvError(errno, QString::fromLocal8Bit(std::strerror(errno)));
    s_writeEnd = m_pair[0];
    m_notifier = new QSocketNotifier(m_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::ReadPending);

    struct sigaction action = {};
    action.sa_handler = &TerminationSignals::OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : Handled)
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    for (const int number : Handled)
        std::signal(number, SIG_DFL);
    s_writeEnd = -1;
    ::close(m_pair[0]);
    ::close(m_pair[1]);
}

void TerminationSignals::OnSignal(int signalNumber)
{
    // Only async-signal-safe calls here; a full pair just drops the byte, as
    // one pending byte is enough to close the window.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(s_writeEnd, &byte, 1);
    // write may change errno, and the interrupted code may be in the middle of reading it.
    errno = saved;
}

void TerminationSignals::ReadPending()
{
    unsigned char byte = 0;
    while (::read(m_pair[1], &byte, 1) == 1)
        emit received(byte);
}
