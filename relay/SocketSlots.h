#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class Connection;
class QHostAddress;
class QSocketNotifier;

// Socket state numbers, as the relay engine reads them.
namespace SocketState {
inline constexpr int Closed = 0;
inline constexpr int Open = 1;
inline constexpr int Listening = 2;
inline constexpr int ConnectionPending = 3;
inline constexpr int ResolvingHost = 4;
inline constexpr int HostResolved = 5;
inline constexpr int Connecting = 6;
inline constexpr int Connected = 7;
inline constexpr int Closing = 8;
inline constexpr int Error = 9;
} // namespace SocketState

// The slot array WS: TCP sockets indexed by a 16-bit slot number, on the
// system's own non-blocking sockets. Slot 0 always exists and is the only one
// that listens; pair slots are created and destroyed at run time. Every call on
// an index without a slot throws KvError 340, a call in the wrong state 40006,
// socket failures the socket layer's numbers.
//
// Events are signals delivered on the GUI thread, never for a destroyed slot.
// Data received before a peer ended its sending, closed or reset is always
// raised as DataArrival before PeerEndedSending, PeerClosed or SocketError. A
// peer that ends its sending (a half-close) may still read: the slot stays
// connected until EndSending ends this side too. PeerClosed follows when a peer
// that had ended its sending is gone altogether (a send met its close); a reset
// before that is SocketError 10054. A DataArrival never nests in another of the
// same slot; data that a handler leaves unread is announced again only when
// more arrives. Close and Unload never drop bytes that SendData accepted: the
// slot is gone at once while its connection finishes writing in the
// background, then shuts down its sending side and reads until the peer closes,
// all within a bounded time, so that no reset of ours discards unsent bytes.
class SocketSlots : public QObject {
    Q_OBJECT
public:
    // Unread data a slot holds at most; beyond it TCP flow control slows the sender.
    static constexpr qint64 ReadAheadLimit = 256 * 1024;
    // How long a connection lives on after its slot has gone, at most.
    static constexpr std::chrono::seconds AfterLife{30};

    explicit SocketSlots(QObject *parent = nullptr);
    ~SocketSlots() override;

    // Creates slot index with slot 0's settings (LocalPort included).
    void Load(qint16 index);
    // Destroys the slot and ends its connection; slot 0 cannot be destroyed.
    void Unload(qint16 index);
    bool Exists(qint16 index) const;
    // The highest index that exists (0 when only the listener is left).
    qint16 HighSlot() const;
    // Identifies the slot's current connection: it changes whenever the slot is
    // destroyed, closed or takes another connection, and is never used again, so
    // that what belongs to an earlier connection at the same index shows.
    quint64 Generation(qint16 index) const;
    // True while a client's connection request waits to be raised.
    bool RequestsWaiting() const;

    QString Tag(qint16 index) const;
    void SetTag(qint16 index, const QString &tag);
    int State(qint16 index) const;
    qint32 LocalPort(qint16 index) const;
    void SetLocalPort(qint16 index, qint32 port);
    // The local machine's host name.
    QString LocalHostName() const;
    // The connection's peer as "address:port" ("[address]:port" for IPv6);
    // empty when the slot has no connected peer.
    QByteArray PeerEndpoint(qint16 index) const;

    // The address listening binds from now on; a null address (the default) is all of them.
    void SetListenAddress(const QHostAddress &address);
    // Listens on LocalPort on all interfaces; raises ConnectionRequest per
    // client. A client that cannot be taken for want of descriptors is turned
    // away with SocketError 10055 on the listener, which goes on listening.
    void Listen(qint16 index);
    // Takes over the waiting client of requestId; connected at once.
    void Accept(qint16 index, qint32 requestId);
    // Returns at once; raises Connect or Error later: 10060 when the name's
    // lookup and connecting have not succeeded within the connect timeout.
    void Connect(qint16 index, const QString &host, qint32 port);
    // For the connects that start from now on.
    void SetConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }
    // Returns at once; raises SendComplete once every byte is handed to the system.
    virtual void SendData(qint16 index, const QByteArray &data);
    // Everything received so far; nothing is left waiting.
    virtual QByteArray GetData(qint16 index);
    // How many bytes GetData would return now (0 for a slot without a connection).
    qint64 BytesReceived(qint16 index) const;
    // Ends this side's sending once every accepted byte is with the system (the
    // peer reads to the end); the slot is closing (state 8) from then on.
    // While the slot still connects, it ends as soon as it has connected.
    void EndSending(qint16 index);
    // Ends the connection; the state is 0 at once.
    void Close(qint16 index);
    // Ends the connection with a reset once the bytes SendData accepted have
    // reached the peer, as when the other end of its pair was reset; the state
    // is 0 at once.
    void Reset(qint16 index);

signals:
    void ConnectionRequest(qint16 index, qint32 requestId);
    void Connected(qint16 index);
    void DataArrival(qint16 index, qint32 bytesTotal);
    void SendComplete(qint16 index);
    void PeerEndedSending(qint16 index);
    void PeerClosed(qint16 index);
    void SocketError(qint16 index, qint32 number, const QString &description);

private:
    struct Slot {
        QString tag;
        qint32 localPort = 0;
        QSocketNotifier *listener = nullptr; // on the listening descriptor
        Connection *connection = nullptr;
        int lookupId = -1; // the host lookup under way
        // Identifies the slot's current connection; every queued event carries it,
        // so that events of a closed or destroyed connection are dropped.
        quint64 generation = 0;
        bool failed = false;         // an error was raised: state 9 until Close
        bool peerClosed = false;     // PeerClosed was raised: state 8 until Close
        bool endSending = false;     // EndSending was called: state 8
        bool connectPending = false; // connected, Connected not raised yet: state 6
        bool arrivalPending = false; // data arrived that no DataArrival announced yet
        bool endAnnounced = false;   // PeerEndedSending was raised
        bool inArrival = false;      // a DataArrival handler of this slot is running
        bool flowQueued = false;
        bool sendOutstanding = false;
    };

    Slot &SlotAt(qint16 index);
    const Slot &SlotAt(qint16 index) const;
    Slot *LiveSlot(qint16 index, quint64 generation);
    void RequireClosed(qint16 index) const;
    void Release(Slot &s, bool reset = false);
    void Attach(qint16 index, Connection *connection);
    void ConnectTo(qint16 index, const QList<QHostAddress> &addresses, quint16 port);
    void RaiseError(qint16 index, quint64 generation, qint32 number);
    void ConnectOverdue(qint16 index, quint64 generation);
    void OnNewConnections(qint16 index, quint64 generation);
    bool TurnAway(QSocketNotifier *listener);
    void Park(QSocketNotifier *listener);
    void CloseParked();
    void CloseListener(QSocketNotifier *listener);
    void DropRequest(qint32 requestId);
    void ScheduleFlow(qint16 index);
    void RunFlow(qint16 index, quint64 generation);
    template <typename Event> void Post(qint16 index, quint64 generation, Event event);
    void Queue(std::function<void()> event);
    void ScheduleQueue();
    void RunQueue();

    std::map<qint16, Slot> m_slots;
    // Clients waiting for Accept, by request id.
    std::map<qint32, Connection *> m_requests;
    // Requests whose ConnectionRequest has not been raised yet.
    int m_undelivered = 0;
    // A listener just closed, kept without accepting until control returns to
    // the event loop, so that listening again on its port at once (as happens
    // when the last pair has ended) keeps the clients that connected meanwhile.
    QSocketNotifier *m_parked = nullptr;
    // A descriptor held in reserve: when the table is full, giving it up lets
    // the listener take a waiting client and turn it away, instead of the
    // client waiting (and the listener waking) forever.
    int m_spare = -1;
    // What every connection reads into before it keeps the bytes.
    std::vector<char> m_scratch;
    // Events waiting for the next turn of the event loop, in order.
    std::deque<std::function<void()>> m_queue;
    bool m_queueScheduled = false;
    std::unique_ptr<QHostAddress> m_listenAddress; // none: all addresses
    std::chrono::milliseconds m_connectTimeout{15000};
    quint64 m_nextGeneration = 0;
    qint32 m_nextRequestId = 0;
};

// Runs every pending window and socket event, then returns.
void PumpEvents();
