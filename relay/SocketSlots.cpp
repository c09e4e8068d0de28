#include "SocketSlots.h"

#include "Connection.h"
#include "EntryDetails.h"
#include "SocketError.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(qint32 number)
{
    throw SocketFailure(number);
}

bool IsPort(qint32 port)
{
    return port >= 0 && port <= 65535;
}

// A listening descriptor on every interface, IPv6 and IPv4 alike where the
// system has IPv6; throws the socket layer's number of a failure.
// Listens on port at address alone.
int ListenOnAddress(const QHostAddress &address, quint16 port)
{
    const int yes = 1;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(ErrnoNumber(errno));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // "::" named alone means IPv6 alone.
    if (v6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_storage where{};
    socklen_t length = 0;
    if (v6) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(where);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6.sin6_addr, &bytes, sizeof in6.sin6_addr);
        in6.sin6_scope_id = address.scopeId().toUInt();
        length = sizeof in6;
    } else {
        auto &in4 = reinterpret_cast<sockaddr_in &>(where);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof in4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&where), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        fail(ErrnoNumber(error));
    }
    return fd;
}

int ListenOn(quint16 port)
{
    const int yes = 1;
    const int no = 0;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        any.sin6_addr = in6addr_any;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0 &&
            ::listen(fd, SOMAXCONN) == 0)
            return fd;
        const int error = errno;
        ::close(fd);
        if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL)
            fail(ErrnoNumber(error));
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(ErrnoNumber(errno));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        fail(ErrnoNumber(error));
    }
    return fd;
}

quint16 BoundPort(int fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(local).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(local).sin_port);
}

int OpenSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

template <typename Event> void SocketSlots::Post(qint16 index, quint64 generation, Event event)
{
    Queue([this, index, generation, event] {
        if (LiveSlot(index, generation))
            event();
    });
}

// Every posted call wakes the event loop through a system call of its own, so
// the events of all slots wait in one queue that one posted call runs.
void SocketSlots::Queue(std::function<void()> event)
{
    m_queue.push_back(std::move(event));
    ScheduleQueue();
}

void SocketSlots::ScheduleQueue()
{
    if (m_queueScheduled)
        return;
    m_queueScheduled = true;
    QMetaObject::invokeMethod(
        this, [this] { RunQueue(); }, Qt::QueuedConnection);
}

void SocketSlots::RunQueue()
{
    m_queueScheduled = false;
    // What is queued from here on waits for the next turn of the event loop,
    // as a posted event would.
    for (std::size_t due = m_queue.size(); due > 0 && !m_queue.empty(); --due) {
        const std::function<void()> event = std::move(m_queue.front());
        m_queue.pop_front();
        // A handler that pumps events runs the events after its own there, as
        // it would if each were posted on its own.
        if (!m_queue.empty())
            ScheduleQueue();
        event();
    }
}

SocketSlots::SocketSlots(QObject *parent)
    : QObject(parent), m_spare(OpenSpare()), m_scratch(std::size_t(ReadAheadLimit))
{
    m_slots.emplace(qint16(0), Slot{});
}

// Connections are children and go with this object; its listeners are closed here.
SocketSlots::~SocketSlots()
{
    for (auto &[index, s] : m_slots) {
        if (s.lookupId >= 0)
            QHostInfo::abortHostLookup(s.lookupId);
        if (s.listener)
            CloseListener(s.listener);
    }
    CloseParked();
    if (m_spare >= 0)
        ::close(m_spare);
}

void SocketSlots::Load(qint16 index)
{
    if (index <= 0 || Exists(index))
        fail(ErrNo::InvalidArgument);
    Slot s;
    s.tag = Tag(0);
    s.localPort = LocalPort(0);
    s.generation = ++m_nextGeneration;
    m_slots.emplace(index, s);
}

void SocketSlots::Unload(qint16 index)
{
    Slot &s = SlotAt(index);
    if (index == 0)
        fail(ErrNo::InvalidArgument);
    Release(s);
    m_slots.erase(index);
}

bool SocketSlots::Exists(qint16 index) const
{
    return m_slots.contains(index);
}

qint16 SocketSlots::HighSlot() const
{
    return m_slots.rbegin()->first;
}

quint64 SocketSlots::Generation(qint16 index) const
{
    return SlotAt(index).generation;
}

bool SocketSlots::RequestsWaiting() const
{
    return m_undelivered > 0;
}

QString SocketSlots::Tag(qint16 index) const
{
    return SlotAt(index).tag;
}

void SocketSlots::SetTag(qint16 index, const QString &tag)
{
    SlotAt(index).tag = tag;
}

int SocketSlots::State(qint16 index) const
{
    const Slot &s = SlotAt(index);
    if (s.failed)
        return SocketState::Error;
    if (s.listener)
        return SocketState::Listening;
    if (s.lookupId >= 0)
        return SocketState::ResolvingHost;
    if (!s.connection)
        return SocketState::Closed;
    // Connected only once the Connect event has run, so that a handler reading the
    // state never runs ahead of that event.
    if (s.connection->IsConnecting() || s.connectPending)
        return SocketState::Connecting;
    if (s.peerClosed || s.endSending)
        return SocketState::Closing;
    return SocketState::Connected;
}

qint32 SocketSlots::LocalPort(qint16 index) const
{
    const Slot &s = SlotAt(index);
    if (s.listener)
        return BoundPort(int(s.listener->socket()));
    if (s.connection && s.connection->LocalPort() != 0)
        return s.connection->LocalPort();
    return s.localPort;
}

QByteArray SocketSlots::PeerEndpoint(qint16 index) const
{
    const Slot &s = SlotAt(index);
    if (!s.connection)
        return {};
    const auto [address, port] = s.connection->Peer();
    if (address.isNull())
        return {};
    return EntryDetails::Endpoint(address.toString().toLatin1(), port);
}

void SocketSlots::SetLocalPort(qint16 index, qint32 port)
{
    Slot &s = SlotAt(index);
    if (!IsPort(port))
        fail(ErrNo::InvalidArgument);
    RequireClosed(index);
    s.localPort = port;
}

QString SocketSlots::LocalHostName() const
{
    return QHostInfo::localHostName();
}

void SocketSlots::SetListenAddress(const QHostAddress &address)
{
    m_listenAddress = address.isNull() ? nullptr : std::make_unique<QHostAddress>(address);
}

void SocketSlots::Listen(qint16 index)
{
    Slot &s = SlotAt(index);
    RequireClosed(index);
    Release(s);
    QSocketNotifier *listener = nullptr;
    if (m_parked && s.localPort != 0 && BoundPort(int(m_parked->socket())) == s.localPort) {
        listener = std::exchange(m_parked, nullptr);
    } else {
        CloseParked();
        const int fd = m_listenAddress ? ListenOnAddress(*m_listenAddress, quint16(s.localPort))
                                       : ListenOn(quint16(s.localPort));
        listener = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    }
    s.listener = listener;
    listener->setEnabled(true);
    const quint64 generation = s.generation;
    connect(listener, &QSocketNotifier::activated, this,
            [this, index, generation] { OnNewConnections(index, generation); });
    // Clients that connected while a taken-back listener was parked.
    OnNewConnections(index, generation);
}

void SocketSlots::Accept(qint16 index, qint32 requestId)
{
    Slot &s = SlotAt(index);
    const auto request = m_requests.find(requestId);
    if (request == m_requests.end())
        fail(ErrNo::InvalidArgument);
    RequireClosed(index);
    Connection *connection = request->second;
    m_requests.erase(request);
    Release(s);
    Attach(index, connection);
}

void SocketSlots::Connect(qint16 index, const QString &host, qint32 port)
{
    Slot &s = SlotAt(index);
    if (host.trimmed().isEmpty() || !IsPort(port))
        fail(ErrNo::InvalidArgument);
    RequireClosed(index);
    Release(s);
    const quint64 generation = s.generation;
    QTimer::singleShot(m_connectTimeout, this,
                       [this, index, generation] { ConnectOverdue(index, generation); });
    QHostAddress address;
    if (address.setAddress(host.trimmed())) {
        ConnectTo(index, {address}, quint16(port));
        return;
    }
    s.lookupId = QHostInfo::lookupHost(
        host.trimmed(), this, [this, index, generation, port](const QHostInfo &info) {
            Slot *live = LiveSlot(index, generation);
            if (!live)
                return;
            live->lookupId = -1;
            if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
                RaiseError(index, generation, SocketErrNo::HostNotFound);
                return;
            }
            try {
                ConnectTo(index, info.addresses(), quint16(port));
            } catch (const KvError &failure) {
                RaiseError(index, generation, failure.Number());
            }
        });
}

void SocketSlots::ConnectTo(qint16 index, const QList<QHostAddress> &addresses, quint16 port)
{
    Slot &s = SlotAt(index);
    auto *connection =
        new Connection(addresses, port, quint16(s.localPort), m_scratch, ReadAheadLimit, this);
    Attach(index, connection);
}

void SocketSlots::SendData(qint16 index, const QByteArray &data)
{
    Slot &s = SlotAt(index);
    if (State(index) != SocketState::Connected)
        fail(ErrNo::WrongState);
    // The bytes go to the system at once rather than a turn of the event loop
    // later; what it cannot take yet goes out as it makes room.
    if (s.connection->Send(data)) {
        s.sendOutstanding = false;
        Post(index, s.generation, [this, index] { emit SendComplete(index); });
        return;
    }
    // A send that failed at once ends the slot; SendComplete never follows.
    s.sendOutstanding = s.connection->HasUnsent();
}

QByteArray SocketSlots::GetData(qint16 index)
{
    Slot &s = SlotAt(index);
    if (!s.connection)
        fail(ErrNo::WrongState);
    // Reading also resumes reading when the read-ahead was full.
    return s.connection->Read();
}

qint64 SocketSlots::BytesReceived(qint16 index) const
{
    const Slot &s = SlotAt(index);
    return s.connection ? s.connection->Available() : 0;
}

void SocketSlots::EndSending(qint16 index)
{
    Slot &s = SlotAt(index);
    const int state = State(index);
    if (state != SocketState::Connected && state != SocketState::Connecting &&
        state != SocketState::ResolvingHost)
        fail(ErrNo::WrongState);
    s.endSending = true;
    if (s.connection)
        s.connection->EndSending();
}

void SocketSlots::Close(qint16 index)
{
    Release(SlotAt(index));
}

void SocketSlots::Reset(qint16 index)
{
    Release(SlotAt(index), true);
}

SocketSlots::Slot &SocketSlots::SlotAt(qint16 index)
{
    const auto found = m_slots.find(index);
    if (found == m_slots.end())
        fail(ErrNo::NoSlot);
    return found->second;
}

const SocketSlots::Slot &SocketSlots::SlotAt(qint16 index) const
{
    const auto found = m_slots.find(index);
    if (found == m_slots.end())
        fail(ErrNo::NoSlot);
    return found->second;
}

SocketSlots::Slot *SocketSlots::LiveSlot(qint16 index, quint64 generation)
{
    const auto found = m_slots.find(index);
    if (found == m_slots.end() || found->second.generation != generation)
        return nullptr;
    return &found->second;
}

void SocketSlots::RequireClosed(qint16 index) const
{
    if (State(index) != SocketState::Closed)
        fail(ErrNo::WrongState);
}

// Ends the slot's listener and connection and leaves it closed, keeping only
// its settings. Bytes already accepted by SendData still go out.
void SocketSlots::Release(Slot &s, bool reset)
{
    if (s.listener)
        Park(s.listener);
    if (s.lookupId >= 0)
        QHostInfo::abortHostLookup(s.lookupId);
    if (s.connection) {
        s.connection->disconnect(this);
        if (reset)
            s.connection->ResetInBackground(AfterLife);
        else
            s.connection->FinishInBackground(AfterLife);
    }
    Slot fresh;
    fresh.tag = s.tag;
    fresh.localPort = s.localPort;
    fresh.generation = ++m_nextGeneration;
    s = fresh;
}

void SocketSlots::Attach(qint16 index, Connection *connection)
{
    Slot &s = SlotAt(index);
    s.connection = connection;
    const quint64 generation = s.generation;

    connect(connection, &Connection::Connected, this, [this, index, generation] {
        Slot *live = LiveSlot(index, generation);
        if (!live)
            return;
        live->connectPending = true;
        if (live->endSending)
            live->connection->EndSending();
        Post(index, generation, [this, index] {
            SlotAt(index).connectPending = false;
            emit Connected(index);
        });
    });
    connect(connection, &Connection::Received, this, [this, index, generation] {
        if (Slot *live = LiveSlot(index, generation)) {
            live->arrivalPending = true;
            ScheduleFlow(index);
        }
    });
    connect(connection, &Connection::Ended, this, [this, index, generation] {
        if (LiveSlot(index, generation))
            ScheduleFlow(index);
    });
    connect(connection, &Connection::Written, this, [this, index, generation] {
        Slot *live = LiveSlot(index, generation);
        if (!live || !live->sendOutstanding)
            return;
        live->sendOutstanding = false;
        Post(index, generation, [this, index] { emit SendComplete(index); });
    });
    connection->StartReading();
}

// A failure outside the connection's own life (a host lookup): raised at once
// in the queue, the slot failed from now on.
void SocketSlots::RaiseError(qint16 index, quint64 generation, qint32 number)
{
    Slot *live = LiveSlot(index, generation);
    if (!live)
        return;
    live->failed = true;
    Post(index, generation, [this, index, number] {
        emit SocketError(index, number, SocketErrorDescription(number));
    });
}

// The connect timeout has passed: a slot still looking its host up or
// connecting gives up, its error raised.
void SocketSlots::ConnectOverdue(qint16 index, quint64 generation)
{
    Slot *live = LiveSlot(index, generation);
    if (!live || live->failed)
        return;
    if (live->lookupId >= 0) {
        QHostInfo::abortHostLookup(live->lookupId);
        live->lookupId = -1;
    } else if (live->connection && live->connection->IsConnecting()) {
        live->connection->disconnect(this);
        live->connection->FinishInBackground(AfterLife);
        live->connection = nullptr;
    } else {
        return;
    }
    RaiseError(index, generation, SocketErrNo::TimedOut);
}

void SocketSlots::OnNewConnections(qint16 index, quint64 generation)
{
    Slot *live = LiveSlot(index, generation);
    if (!live || !live->listener)
        return;
    const int listening = int(live->listener->socket());
    for (;;) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                if (!TurnAway(live->listener))
                    return;
                Post(index, generation, [this, index, error] {
                    const qint32 number = ErrnoNumber(error);
                    emit SocketError(index, number, SocketErrorDescription(number));
                });
                continue;
            }
            // Nothing waits any more, or a client left before it was taken.
            if (error == ECONNABORTED || error == EINTR || error == EPROTO)
                continue;
            return;
        }
        // Owned here, not by the listener, so that closing the listener leaves
        // a request that is being handled intact.
        auto *connection = new Connection(fd, m_scratch, ReadAheadLimit, this);
        m_nextRequestId =
            m_nextRequestId == std::numeric_limits<qint32>::max() ? 1 : m_nextRequestId + 1;
        const qint32 requestId = m_nextRequestId;
        m_requests.emplace(requestId, connection);
        ++m_undelivered;
        Queue([this, index, requestId] {
            --m_undelivered;
            // Delivered while the slot listens, also when it was closed and
            // listens again since the client came.
            const auto listener = m_slots.find(index);
            if (listener != m_slots.end() && listener->second.listener)
                emit ConnectionRequest(index, requestId);
            // A request that the handler did not accept is turned away.
            DropRequest(requestId);
        });
    }
}

// The descriptor table is full: the spare descriptor makes room to take the
// waiting client and close it at once; false when no client waited. Without a
// spare, the listener waits until a connection has closed.
bool SocketSlots::TurnAway(QSocketNotifier *listener)
{
    if (m_spare < 0)
        m_spare = OpenSpare();
    if (m_spare < 0) {
        listener->setEnabled(false);
        for (Connection *connection : findChildren<Connection *>(Qt::FindDirectChildrenOnly))
            connect(
                connection, &QObject::destroyed, listener,
                [listener] { listener->setEnabled(true); }, Qt::SingleShotConnection);
        return false;
    }
    ::close(m_spare);
    const int fd = ::accept4(int(listener->socket()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    m_spare = OpenSpare();
    return fd >= 0;
}

void SocketSlots::Park(QSocketNotifier *listener)
{
    CloseParked();
    listener->disconnect(this);
    listener->setEnabled(false);
    m_parked = listener;
    Queue([this, listener] {
        if (m_parked == listener)
            CloseParked();
    });
}

void SocketSlots::CloseParked()
{
    if (!m_parked)
        return;
    CloseListener(std::exchange(m_parked, nullptr));
}

void SocketSlots::CloseListener(QSocketNotifier *listener)
{
    const int fd = int(listener->socket());
    delete listener;
    ::close(fd);
}

void SocketSlots::DropRequest(qint32 requestId)
{
    const auto request = m_requests.find(requestId);
    if (request == m_requests.end())
        return;
    Connection *connection = request->second;
    m_requests.erase(request);
    delete connection;
}

// Data and end events of a slot go through one queued step, so that data is
// always announced before the end and no DataArrival nests in another of the
// same slot.
void SocketSlots::ScheduleFlow(qint16 index)
{
    Slot &s = SlotAt(index);
    if (s.flowQueued)
        return;
    s.flowQueued = true;
    const quint64 generation = s.generation;
    Queue([this, index, generation] { RunFlow(index, generation); });
}

void SocketSlots::RunFlow(qint16 index, quint64 generation)
{
    Slot *s = LiveSlot(index, generation);
    if (!s)
        return;
    s->flowQueued = false;
    if (s->inArrival || s->failed || s->peerClosed)
        return;
    const qint64 waiting = s->connection->Available();
    if (s->arrivalPending && waiting > 0) {
        s->arrivalPending = false;
        s->inArrival = true;
        emit DataArrival(index,
                         qint32(std::min<qint64>(waiting, std::numeric_limits<qint32>::max())));
        s = LiveSlot(index, generation);
        if (!s)
            return;
        s->inArrival = false;
        if (s->arrivalPending || s->connection->PeerEnded() || s->connection->Failure() != 0)
            ScheduleFlow(index);
        return;
    }
    s->arrivalPending = false;
    // Unread data that a handler left alone does not hold back the end.
    if (s->connection->PeerEnded() && !s->endAnnounced) {
        s->endAnnounced = true;
        emit PeerEndedSending(index);
        s = LiveSlot(index, generation);
        if (!s)
            return;
    }
    const int failure = s->connection->Failure();
    if (failure == 0)
        return;
    // A peer that had ended its sending and is now gone has closed in order;
    // a failure before its end is an error.
    if (s->endAnnounced) {
        s->peerClosed = true;
        emit PeerClosed(index);
        return;
    }
    s->failed = true;
    const qint32 number = ErrnoNumber(failure);
    emit SocketError(index, number, SocketErrorDescription(number));
}

void PumpEvents()
{
    QCoreApplication::processEvents();
}
