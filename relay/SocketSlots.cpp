#include "SocketSlots.h"

#include "SocketError.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <sys/socket.h>

namespace {

[[noreturn]] void fail(qint32 number)
{
    throw SocketFailure(number);
}

bool IsPort(qint32 port)
{
    return port >= 0 && port <= 65535;
}

// How long a detached connection that has sent everything waits for its peer to close.
constexpr std::chrono::seconds LingerTime{30};

// Socket calls that Qt does not offer, one small function each so that another
// platform's call can take its place.
void ShutdownSending(qintptr descriptor)
{
    ::shutdown(int(descriptor), SHUT_WR);
}

// Hands bytes to the system without waiting; returns how many it took (0 when
// it takes none now or the send fails: the caller's fallback meets the error).
qint64 SendNow(qintptr descriptor, const QByteArray &data)
{
    const ssize_t sent = ::send(int(descriptor), data.constData(), std::size_t(data.size()),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? qint64(sent) : 0;
}

// The socket's pending error (an errno value), which reading it clears; 0 for none.
int TakePendingError(qintptr descriptor)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return 0;
    return error;
}

// The system still holds sent bytes that the peer has not taken: closing now
// would reset the connection as soon as the peer sends anything, and a reset
// discards them. So only the sending side is shut down (the peer reads to the
// end), and what the peer sends is read and dropped until it closes or the
// linger time is up.
void Linger(QTcpSocket *socket)
{
    ShutdownSending(socket->socketDescriptor());
    QTimer::singleShot(LingerTime, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

// Lets a detached connection hand every accepted byte to the system, then
// linger until the peer closes, and delete itself. Incoming data is read and
// dropped all along: closing with unread data would reset the connection too.
void FinishInBackground(QTcpSocket *socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
    QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
    socket->readAll();
    if (socket->bytesToWrite() == 0) {
        Linger(socket);
        return;
    }
    QObject::connect(socket, &QIODevice::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0)
            Linger(socket);
    });
}

int StateNumber(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState:
        return SocketState::Closed;
    case QAbstractSocket::HostLookupState:
        return SocketState::ResolvingHost;
    case QAbstractSocket::ConnectingState:
        return SocketState::Connecting;
    case QAbstractSocket::ConnectedState:
        return SocketState::Connected;
    case QAbstractSocket::BoundState:
        return SocketState::Open;
    case QAbstractSocket::ListeningState:
        return SocketState::Listening;
    case QAbstractSocket::ClosingState:
        return SocketState::Closing;
    }
    return SocketState::Error;
}

} // namespace

// Keeps the error that ended a connection. Qt reads a reset as the peer's orderly
// close, and its socket is closed before it says so; the cause is only still
// there, as the socket's pending error, when a notification comes in and before
// Qt reads. So every notification of the socket is looked at first.
class SocketSlots::EndCause : public QObject {
public:
    explicit EndCause(QTcpSocket *socket) : QObject(socket), m_socket(socket) { Watch(); }

    // Watches the socket's notifiers; Qt makes some of them only when first needed
    // (on connecting, on the first write).
    void Watch()
    {
        // Once both are watched there is nothing left to find: this runs after
        // every send, so it must then cost nothing.
        if (m_watchesRead && m_watchesWrite)
            return;
        for (QSocketNotifier *notifier : m_socket->findChildren<QSocketNotifier *>()) {
            notifier->installEventFilter(this);
            m_watchesRead = m_watchesRead || notifier->type() == QSocketNotifier::Read;
            m_watchesWrite = m_watchesWrite || notifier->type() == QSocketNotifier::Write;
        }
    }

    // The socket-layer number of the error that ended the connection; 0 for an orderly close.
    qint32 Number() const { return PendingErrorNumber(m_error); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // While connecting, the pending error is the outcome that Qt reads itself.
        if (m_error == 0 && m_socket->state() == QAbstractSocket::ConnectedState &&
            (event->type() == QEvent::SockAct || event->type() == QEvent::SockClose))
            m_error = TakePendingError(m_socket->socketDescriptor());
        return QObject::eventFilter(watched, event);
    }

private:
    QTcpSocket *m_socket;
    int m_error = 0;
    bool m_watchesRead = false;
    bool m_watchesWrite = false;
};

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

SocketSlots::SocketSlots(QObject *parent) : QObject(parent)
{
    m_slots.emplace(qint16(0), Slot{});
}

// Sockets and the listener are children and go with this object; its
// connections are cut before they are deleted, so no event follows.
SocketSlots::~SocketSlots() = default;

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
    if (s.server)
        return SocketState::Listening;
    if (!s.socket)
        return SocketState::Closed;
    if (s.peerClosed)
        return SocketState::Closing;
    // Connected only once the Connect event has run, so that a handler reading the
    // state never runs ahead of that event.
    if (s.connectPending)
        return SocketState::Connecting;
    return StateNumber(s.socket->state());
}

qint32 SocketSlots::LocalPort(qint16 index) const
{
    const Slot &s = SlotAt(index);
    if (s.server)
        return s.server->serverPort();
    if (s.socket && s.socket->localPort() != 0)
        return s.socket->localPort();
    return s.localPort;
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

void SocketSlots::Listen(qint16 index)
{
    Slot &s = SlotAt(index);
    RequireClosed(index);
    Release(s);
    QTcpServer *server = nullptr;
    if (m_parked && s.localPort != 0 && m_parked->serverPort() == s.localPort) {
        server = std::exchange(m_parked, nullptr);
        server->resumeAccepting();
    } else {
        CloseParked();
        server = new QTcpServer(this);
        if (!server->listen(QHostAddress::Any, quint16(s.localPort))) {
            const qint32 number = SocketErrorNumber(server->serverError(), server->errorString());
            delete server;
            fail(number);
        }
    }
    s.server = server;
    const quint64 generation = s.generation;
    connect(server, &QTcpServer::newConnection, this,
            [this, index, generation] { OnNewConnections(index, generation); });
    connect(server, &QTcpServer::acceptError, this,
            [this, index, generation](QAbstractSocket::SocketError error) {
                Slot *live = LiveSlot(index, generation);
                if (!live)
                    return;
                live->failed = true;
                const qint32 number = SocketErrorNumber(error, live->server->errorString());
                Post(index, generation, [this, index, number] {
                    emit SocketError(index, number, SocketErrorDescription(number));
                });
            });
    // Clients that a taken-back listener had already accepted.
    OnNewConnections(index, generation);
}

void SocketSlots::Accept(qint16 index, qint32 requestId)
{
    Slot &s = SlotAt(index);
    const auto request = m_requests.find(requestId);
    if (request == m_requests.end())
        fail(ErrNo::InvalidArgument);
    RequireClosed(index);
    QTcpSocket *socket = request->second;
    m_requests.erase(request);
    Release(s);
    Attach(index, socket);
    // The client may have sent data or even left while it waited.
    s.arrivalPending = socket->bytesAvailable() > 0;
    if (s.arrivalPending)
        ScheduleFlow(index);
    if (socket->state() != QAbstractSocket::ConnectedState)
        MarkPeerClosed(index, s.generation);
}

void SocketSlots::Connect(qint16 index, const QString &host, qint32 port)
{
    Slot &s = SlotAt(index);
    if (host.trimmed().isEmpty() || !IsPort(port))
        fail(ErrNo::InvalidArgument);
    RequireClosed(index);
    Release(s);
    auto *socket = new QTcpSocket(this);
    if (s.localPort != 0 && !socket->bind(QHostAddress::Any, quint16(s.localPort))) {
        const qint32 number = SocketErrorNumber(socket->error(), socket->errorString());
        delete socket;
        fail(number);
    }
    Attach(index, socket);
    socket->connectToHost(host, quint16(port));
}

void SocketSlots::SendData(qint16 index, const QByteArray &data)
{
    Slot &s = SlotAt(index);
    if (State(index) != SocketState::Connected)
        fail(ErrNo::WrongState);
    if (data.isEmpty()) {
        if (s.socket->bytesToWrite() == 0) {
            s.sendOutstanding = false;
            Post(index, s.generation, [this, index] { emit SendComplete(index); });
        }
        return;
    }
    // The bytes go to the system at once rather than a turn of the event loop
    // later. Straight to the system while Qt holds none of this socket's
    // bytes: Qt's own write would switch its write notifier on and off again,
    // two wake-ups of the event loop for every send.
    const qint64 sent =
        s.socket->bytesToWrite() == 0 ? SendNow(s.socket->socketDescriptor(), data) : 0;
    if (sent == data.size()) {
        s.sendOutstanding = false;
        Post(index, s.generation, [this, index] { emit SendComplete(index); });
        return;
    }
    // The rest waits in Qt's buffer and goes out as the system makes room;
    // SendComplete follows from bytesWritten.
    s.sendOutstanding = true;
    const QByteArray rest = sent == 0 ? data : data.mid(sent);
    if (s.socket->write(rest) != rest.size())
        fail(SocketErrorNumber(s.socket->error(), s.socket->errorString()));
    s.flushing = true;
    s.socket->flush();
    s.flushing = false;
    // Writing may have made the socket's write notifier.
    s.endCause->Watch();
}

QByteArray SocketSlots::GetData(qint16 index)
{
    Slot &s = SlotAt(index);
    if (!s.socket)
        fail(ErrNo::WrongState);
    // Reading also re-arms the socket's read notifier when the read-ahead was full.
    return s.socket->readAll();
}

void SocketSlots::Close(qint16 index)
{
    Release(SlotAt(index));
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
void SocketSlots::Release(Slot &s)
{
    if (s.server) {
        s.server->disconnect(this);
        Park(s.server);
    }
    if (s.socket) {
        s.socket->disconnect(this);
        FinishInBackground(s.socket);
    }
    Slot fresh;
    fresh.tag = s.tag;
    fresh.localPort = s.localPort;
    fresh.generation = ++m_nextGeneration;
    s = fresh;
}

void SocketSlots::Attach(qint16 index, QTcpSocket *socket)
{
    Slot &s = SlotAt(index);
    s.socket = socket;
    s.endCause = new EndCause(socket);
    socket->setParent(this);
    socket->setReadBufferSize(ReadAheadLimit);
    const quint64 generation = s.generation;

    connect(socket, &QAbstractSocket::connected, this, [this, index, generation] {
        if (Slot *live = LiveSlot(index, generation)) {
            live->connectPending = true;
            live->endCause->Watch();
        }
        Post(index, generation, [this, index] {
            SlotAt(index).connectPending = false;
            emit Connected(index);
        });
    });
    connect(socket, &QIODevice::readyRead, this, [this, index, generation] {
        if (Slot *live = LiveSlot(index, generation)) {
            live->arrivalPending = true;
            ScheduleFlow(index);
        }
    });
    connect(socket, &QIODevice::bytesWritten, this, [this, index, generation] {
        Slot *live = LiveSlot(index, generation);
        if (!live || !live->sendOutstanding || live->socket->bytesToWrite() != 0)
            return;
        live->sendOutstanding = false;
        Post(index, generation, [this, index] { emit SendComplete(index); });
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, index, generation](QAbstractSocket::SocketError error) {
                Slot *live = LiveSlot(index, generation);
                if (!live)
                    return;
                // Qt's word for both a peer's orderly close and a reset.
                if (error == QAbstractSocket::RemoteHostClosedError) {
                    MarkPeerClosed(index, generation);
                    return;
                }
                live->failed = true;
                const qint32 number = SocketErrorNumber(error, live->socket->errorString());
                Post(index, generation, [this, index, number] {
                    emit SocketError(index, number, SocketErrorDescription(number));
                });
            });
    connect(socket, &QAbstractSocket::disconnected, this,
            [this, index, generation] { MarkPeerClosed(index, generation); });
}

void SocketSlots::MarkPeerClosed(qint16 index, quint64 generation)
{
    Slot *live = LiveSlot(index, generation);
    if (!live || live->failed || live->peerClosed)
        return;
    live->peerClosed = true;
    live->endError = live->endCause->Number();
    // A send that fails because the connection is gone met a reset.
    if (live->endError == 0 && live->flushing)
        live->endError = SocketErrNo::ConnectionReset;
    live->closePending = true;
    ScheduleFlow(index);
}

void SocketSlots::OnNewConnections(qint16 index, quint64 generation)
{
    Slot *live = LiveSlot(index, generation);
    if (!live)
        return;
    while (QTcpSocket *socket = live->server->nextPendingConnection()) {
        // Owned here, not by the listener, so that closing the listener leaves
        // a request that is being handled intact.
        socket->setParent(this);
        socket->setReadBufferSize(ReadAheadLimit);
        m_nextRequestId =
            m_nextRequestId == std::numeric_limits<qint32>::max() ? 1 : m_nextRequestId + 1;
        const qint32 requestId = m_nextRequestId;
        m_requests.emplace(requestId, socket);
        Queue([this, index, requestId] {
            // Delivered while the slot listens, also when it was closed and
            // listens again since the client came.
            const auto listener = m_slots.find(index);
            if (listener != m_slots.end() && listener->second.server)
                emit ConnectionRequest(index, requestId);
            // A request that the handler did not accept is turned away.
            DropRequest(requestId);
        });
    }
}

void SocketSlots::Park(QTcpServer *server)
{
    CloseParked();
    server->pauseAccepting();
    m_parked = server;
    Queue([this, server] {
        if (m_parked == server)
            CloseParked();
    });
}

void SocketSlots::CloseParked()
{
    if (!m_parked)
        return;
    m_parked->close();
    m_parked->deleteLater();
    m_parked = nullptr;
}

void SocketSlots::DropRequest(qint32 requestId)
{
    const auto request = m_requests.find(requestId);
    if (request == m_requests.end())
        return;
    QTcpSocket *socket = request->second;
    m_requests.erase(request);
    socket->abort();
    socket->deleteLater();
}

// Data and close events of a slot go through one queued step, so that data is
// always announced before the close and no DataArrival nests in another of the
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
    if (s->inArrival)
        return;
    const qint64 waiting = s->socket->bytesAvailable();
    if (s->arrivalPending && waiting > 0) {
        s->arrivalPending = false;
        s->inArrival = true;
        emit DataArrival(index,
                         qint32(std::min<qint64>(waiting, std::numeric_limits<qint32>::max())));
        s = LiveSlot(index, generation);
        if (!s)
            return;
        s->inArrival = false;
        if (s->arrivalPending || s->closePending)
            ScheduleFlow(index);
        return;
    }
    s->arrivalPending = false;
    // Unread data that a handler left alone does not hold back the close.
    if (!s->closePending)
        return;
    s->closePending = false;
    // A peer's orderly close is the close event; a reset is an error.
    if (s->endError == 0) {
        emit PeerClosed(index);
        return;
    }
    s->failed = true;
    emit SocketError(index, s->endError, SocketErrorDescription(s->endError));
}

void PumpEvents()
{
    QCoreApplication::processEvents();
}
