#pragma once

#include <QHostAddress>

#include <algorithm>
#include <iterator>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A listener on a loopback address that never answers a connect, as a remote
// behind a filter that drops packets: it takes no client and its backlog is
// full, so the system drops every further connect request unanswered.
class SilentListener {
public:
    explicit SilentListener(const QHostAddress &address, quint16 wanted = 0)
    {
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        m_listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage local{};
        socklen_t length = Fill(address, wanted, local);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&local), length) != 0 ||
            ::listen(m_listener, 0) != 0)
            return;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&local), &length);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 &>(local).sin6_port
                        : reinterpret_cast<sockaddr_in &>(local).sin_port);
        // Clients that are never taken fill the backlog (however the system
        // sizes it) until one stays unanswered.
        for (int i = 0; i < 256; ++i) {
            const int fd =
                ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&local), length);
            m_fillers.push_back(fd);
            pollfd pending{fd, POLLOUT, 0};
            if (::poll(&pending, 1, 200) == 0)
                break;
        }
    }
    ~SilentListener()
    {
        for (const int fd : m_fillers)
            ::close(fd);
        ::close(m_listener);
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    quint16 port = 0; // 0 when the address could not be bound

private:
    static socklen_t Fill(const QHostAddress &address, quint16 port, sockaddr_storage &out)
    {
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto &in6 = reinterpret_cast<sockaddr_in6 &>(out);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::copy(std::begin(bytes.c), std::end(bytes.c), in6.sin6_addr.s6_addr);
            return sizeof in6;
        }
        auto &in4 = reinterpret_cast<sockaddr_in &>(out);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(address.toIPv4Address());
        return sizeof in4;
    }

    int m_listener = -1;
    std::vector<int> m_fillers;
};
