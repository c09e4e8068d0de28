#include "Connection.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The system's address of a host address and port; its length, 0 for none.
socklen_t ToSockAddr(const QHostAddress &address, quint16 port, sockaddr_storage &out)
{
    out = {};
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto &in4 = reinterpret_cast<sockaddr_in &>(out);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(address.toIPv4Address());
        return sizeof in4;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(out);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::copy(std::begin(bytes.c), std::end(bytes.c), in6.sin6_addr.s6_addr);
        in6.sin6_scope_id = address.scopeId().toUInt();
        return sizeof in6;
    }
    return 0;
}

// The order in which a name's addresses are tried (RFC 8305): the families
// take turns, starting with the one the resolver put first.
QList<QHostAddress> Interleaved(const QList<QHostAddress> &addresses)
{
    if (addresses.isEmpty())
        return addresses;
    QList<QHostAddress> first;
    QList<QHostAddress> other;
    for (const QHostAddress &address : addresses)
        (address.protocol() == addresses.first().protocol() ? first : other).append(address);
    QList<QHostAddress> order;
    for (qsizetype i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size())
            order.append(first.at(i));
        if (i < other.size())
            order.append(other.at(i));
    }
    return order;
}

} // namespace

Connection::Connection(qintptr descriptor, std::vector<char> &scratch, qint64 readLimit,
                       QObject *parent)
    : QObject(parent), m_scratch(scratch), m_readLimit(readLimit)
{
    Open(descriptor);
}

Connection::Connection(const QList<QHostAddress> &addresses, quint16 port, quint16 localPort,
                       std::vector<char> &scratch, qint64 readLimit, QObject *parent)
    : QObject(parent), m_scratch(scratch), m_readLimit(readLimit),
      m_addresses(Interleaved(addresses)), m_port(port), m_localPort(localPort), m_connecting(true)
{
    m_attemptDelay.setSingleShot(true);
    connect(&m_attemptDelay, &QTimer::timeout, this, &Connection::ConnectNext);
    ConnectNext();
}

Connection::~Connection()
{
    CloseDescriptor();
}

void Connection::Open(qintptr descriptor)
{
    m_fd = descriptor;
    // A relay passes each chunk on as it comes: waiting to coalesce a small
    // one with the next (Nagle) would only delay a reply the peer waits for.
    const int yes = 1;
    ::setsockopt(int(m_fd), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(m_reading);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &Connection::OnReadable);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &Connection::OnWritable);
    m_errorNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Exception, this);
    m_errorNotifier->setEnabled(false);
    connect(m_errorNotifier, &QSocketNotifier::activated, this, &Connection::OnError);
}

// Starts an attempt on the next address, which runs beside the attempts under
// way; a failure of the last one is the connection's.
void Connection::ConnectNext()
{
    while (!m_addresses.isEmpty()) {
        const QHostAddress address = m_addresses.takeFirst();
        sockaddr_storage remote;
        const socklen_t length = ToSockAddr(address, m_port, remote);
        if (length == 0)
            continue;
        const int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_lastConnectError = errno;
            continue;
        }
        if (m_localPort != 0) {
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_storage local;
            const socklen_t localLength =
                ToSockAddr(remote.ss_family == AF_INET ? QHostAddress(QHostAddress::AnyIPv4)
                                                       : QHostAddress(QHostAddress::AnyIPv6),
                           m_localPort, local);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), localLength) != 0) {
                m_lastConnectError = errno;
                ::close(fd);
                continue;
            }
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), length) != 0 &&
            errno != EINPROGRESS) {
            m_lastConnectError = errno;
            ::close(fd);
            continue;
        }
        // The outcome shows as the descriptor turning writable.
        auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, fd] { OnConnectOutcome(fd); });
        m_attempts.push_back({fd, notifier});
        // An address that has not answered in time gets company.
        if (!m_addresses.isEmpty())
            m_attemptDelay.start(AttemptDelay);
        return;
    }
    // The attempts under way may still connect.
    if (!m_attempts.empty())
        return;
    m_connecting = false;
    // Reported from the event loop, as any later outcome is.
    const int error = m_lastConnectError != 0 ? m_lastConnectError : EHOSTUNREACH;
    QTimer::singleShot(0, this, [this, error] {
        m_readEnded = true;
        Fail(error);
    });
}

void Connection::OnConnectOutcome(int fd)
{
    const auto attempt = std::find_if(m_attempts.begin(), m_attempts.end(),
                                      [fd](const Attempt &a) { return a.fd == fd; });
    if (attempt == m_attempts.end())
        return;
    delete attempt->notifier;
    m_attempts.erase(attempt);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    if (error != 0) {
        m_lastConnectError = error;
        ::close(fd);
        // A failed address makes way for the next at once.
        m_attemptDelay.stop();
        ConnectNext();
        return;
    }
    // The first to connect is the connection; the others are given up.
    DropAttempts();
    Open(fd);
    m_connecting = false;
    m_addresses.clear();
    m_writeNotifier->setEnabled(!m_out.empty());
    m_readNotifier->setEnabled(m_reading);
    emit Connected();
    if (m_endSending)
        Flush();
}

quint16 Connection::LocalPort() const
{
    if (m_fd < 0)
        return 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(int(m_fd), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(local).sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(local).sin6_port);
    return 0;
}

std::pair<QHostAddress, quint16> Connection::Peer() const
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (m_fd < 0 || ::getpeername(int(m_fd), reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return {};
    QHostAddress address(reinterpret_cast<const sockaddr *>(&peer));
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4);
    const quint16 port = peer.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port)
                             : ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    return {address, port};
}

void Connection::StartReading()
{
    m_reading = true;
    if (!m_readNotifier || m_connecting || m_readEnded)
        return;
    if (m_in.size() >= m_readLimit) {
        PauseReading();
        return;
    }
    m_errorNotifier->setEnabled(false);
    m_readNotifier->setEnabled(true);
}

// The buffer is full: reading waits until it is taken, but a reset still
// shows, so that a connection whose bytes cannot go on still ends.
void Connection::PauseReading()
{
    m_readNotifier->setEnabled(false);
    m_errorNotifier->setEnabled(true);
}

void Connection::OnError()
{
    m_errorNotifier->setEnabled(false);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(int(m_fd), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0)
        return;
    if (m_error == 0)
        m_error = error;
    m_readEnded = true;
    m_writeNotifier->setEnabled(false);
    emit Ended();
}

QByteArray Connection::Read()
{
    QByteArray taken = std::exchange(m_in, QByteArray());
    StartReading();
    return taken;
}

void Connection::OnReadable()
{
    const qint64 room = m_background ? qint64(m_scratch.size()) : m_readLimit - m_in.size();
    if (room <= 0) {
        PauseReading();
        return;
    }
    const ssize_t got = ::recv(int(m_fd), m_scratch.data(),
                               std::size_t(std::min<qint64>(room, qint64(m_scratch.size()))), 0);
    if (got < 0 && WouldBlock(errno))
        return;
    if (got > 0) {
        // A connection finishing in the background drops what the peer sends.
        if (!m_background) {
            m_in.append(m_scratch.data(), qsizetype(got));
            if (m_in.size() >= m_readLimit)
                PauseReading();
            emit Received();
        }
        return;
    }
    m_readEnded = true;
    m_readNotifier->setEnabled(false);
    if (got == 0 && m_error == 0)
        m_peerEnded = true;
    else if (got < 0 && m_error == 0)
        m_error = errno;
    if (m_background) {
        // The peer may still read what is left to send.
        if (m_error != 0 || m_sendingEnded)
            Finish();
        return;
    }
    if (m_error != 0)
        m_writeNotifier->setEnabled(false);
    emit Ended();
}

bool Connection::Send(const QByteArray &data)
{
    // A failed connection sends nothing more, and says so.
    if (m_error != 0)
        return false;
    if (data.isEmpty())
        return m_out.empty();
    if (m_out.empty() && !m_connecting) {
        const ssize_t sent = ::send(int(m_fd), data.constData(), std::size_t(data.size()),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == data.size())
            return true;
        if (sent < 0 && !WouldBlock(errno)) {
            Fail(errno);
            return false;
        }
        m_outOffset = std::max<qsizetype>(sent, 0);
    }
    m_out.push_back(data);
    if (!m_connecting)
        m_writeNotifier->setEnabled(true);
    return false;
}

void Connection::EndSending()
{
    m_endSending = true;
    if (!m_connecting)
        Flush();
}

void Connection::OnWritable()
{
    Flush();
    if (m_out.empty() && !m_background && m_error == 0)
        emit Written();
}

// Hands kept bytes to the system until it takes no more; then shuts down the
// sending side when that was asked for and nothing is left.
void Connection::Flush()
{
    while (!m_out.empty()) {
        const QByteArray &front = m_out.front();
        const ssize_t sent =
            ::send(int(m_fd), front.constData() + m_outOffset,
                   std::size_t(front.size() - m_outOffset), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (!WouldBlock(errno))
                Fail(errno);
            return;
        }
        m_outOffset += sent;
        if (m_outOffset < front.size()) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        m_out.pop_front();
        m_outOffset = 0;
    }
    m_writeNotifier->setEnabled(false);
    if (m_resetting) {
        ResetWhenTaken();
        return;
    }
    if (m_endSending && !m_sendingEnded) {
        m_sendingEnded = true;
        ::shutdown(int(m_fd), SHUT_WR);
        if (m_background && m_readEnded)
            Finish();
    }
}

// A failure ends sending at once; what the peer sent before it is still read
// (the end of reading then reports it), unless reading has ended already.
void Connection::Fail(int error)
{
    if (m_error == 0)
        m_error = error;
    m_out.clear();
    m_outOffset = 0;
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (m_background) {
        Finish();
        return;
    }
    if (m_readEnded || !m_readNotifier) {
        m_readEnded = true;
        emit Ended();
    } else if (m_reading && m_in.size() < m_readLimit) {
        m_readNotifier->setEnabled(true);
    }
}

void Connection::FinishInBackground(std::chrono::milliseconds bound)
{
    m_background = true;
    m_in.clear();
    disconnect(this, &Connection::Received, nullptr, nullptr);
    disconnect(this, &Connection::Ended, nullptr, nullptr);
    disconnect(this, &Connection::Written, nullptr, nullptr);
    disconnect(this, &Connection::Connected, nullptr, nullptr);
    if (m_connecting || m_fd < 0 || m_error != 0 || (m_peerEnded && m_out.empty())) {
        Finish();
        return;
    }
    // The whole after-life is bounded, a peer that never reads included.
    QTimer::singleShot(bound, this, &Connection::Finish);
    m_reading = true;
    if (!m_readEnded)
        m_readNotifier->setEnabled(true);
    m_endSending = true;
    Flush();
}

void Connection::ResetInBackground(std::chrono::milliseconds bound)
{
    m_background = true;
    m_resetting = true;
    m_in.clear();
    disconnect(this, &Connection::Received, nullptr, nullptr);
    disconnect(this, &Connection::Ended, nullptr, nullptr);
    disconnect(this, &Connection::Written, nullptr, nullptr);
    disconnect(this, &Connection::Connected, nullptr, nullptr);
    if (m_connecting || m_fd < 0 || m_error != 0) {
        Reset();
        return;
    }
    QTimer::singleShot(bound, this, &Connection::Reset);
    m_reading = false;
    m_readNotifier->setEnabled(false);
    m_errorNotifier->setEnabled(false);
    Flush();
}

// A reset discards what the system still holds to send, so it waits until the
// peer has acknowledged every byte. The system tells of no acknowledgement, so
// the send queue is looked at again shortly.
void Connection::ResetWhenTaken()
{
    int unacknowledged = 0;
    if (::ioctl(int(m_fd), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) {
        Reset();
        return;
    }
    QTimer::singleShot(std::chrono::milliseconds(10), this, &Connection::ResetWhenTaken);
}

void Connection::Reset()
{
    if (m_fd >= 0) {
        const linger abortive{1, 0};
        ::setsockopt(int(m_fd), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    Finish();
}

void Connection::Finish()
{
    CloseDescriptor();
    deleteLater();
}

void Connection::DropAttempts()
{
    m_attemptDelay.stop();
    for (const Attempt &attempt : m_attempts) {
        delete attempt.notifier;
        ::close(attempt.fd);
    }
    m_attempts.clear();
}

void Connection::CloseDescriptor()
{
    DropAttempts();
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    delete m_errorNotifier;
    m_errorNotifier = nullptr;
    if (m_fd >= 0)
        ::close(int(m_fd));
    m_fd = -1;
}
