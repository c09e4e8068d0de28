#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <utility>
#include <vector>

class QSocketNotifier;

// One TCP connection on a non-blocking descriptor of the system: the byte
// layer under a socket slot. It reads what the peer sends into a bounded
// buffer, sends bytes (keeping what the system cannot take yet), ends its
// sending side after the last accepted byte, and tells when something changed.
// The peer's end of sending and a failure are kept apart: a half-closed
// connection still sends.
class Connection : public QObject {
    Q_OBJECT
public:
    // Takes over a connected descriptor. Reads into scratch, which the caller
    // keeps for as long as any of its connections lives, and holds at most
    // readLimit unread bytes. Reading starts with StartReading.
    Connection(qintptr descriptor, std::vector<char> &scratch, qint64 readLimit, QObject *parent);
    // A connection that connects to the addresses, from localPort (0: the
    // system picks one); Connected or a failure follows. The address families
    // take turns, and the next address is tried beside the others when none
    // has answered for AttemptDelay, or at once when one fails (RFC 8305).
    Connection(const QList<QHostAddress> &addresses, quint16 port, quint16 localPort,
               std::vector<char> &scratch, qint64 readLimit, QObject *parent);
    ~Connection() override;

    static constexpr std::chrono::milliseconds AttemptDelay{250};

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool IsConnecting() const { return m_connecting; }
    quint16 LocalPort() const;
    // The peer's address and port as connected (an IPv4 peer of a dual-stack
    // socket as IPv4); a null address when there is none.
    std::pair<QHostAddress, quint16> Peer() const;
    void StartReading();

    // The bytes read so far; reading goes on if the buffer was full.
    QByteArray Read();
    qint64 Available() const { return m_in.size(); }

    // Hands data to the system, keeping what it cannot take now; true when all
    // of it went at once. Written follows when kept bytes have gone.
    bool Send(const QByteArray &data);
    bool HasUnsent() const { return !m_out.empty(); }
    // Shuts down the sending side once every accepted byte is with the system.
    void EndSending();

    // The peer ended its sending in order (it may still read).
    bool PeerEnded() const { return m_peerEnded; }
    // The connection failed (a reset, or a send after the peer went) and
    // nothing more is to be read: its errno value, or 0 while it has not.
    int Failure() const { return m_readEnded ? m_error : 0; }

    // Drops the connection's bytes to come and lets it finish on its own: every
    // accepted byte is sent, the sending side shut down, and what the peer
    // still sends is read and dropped until it closes, so that no reset of
    // ours discards bytes it has not taken. Deletes itself at the end, or when
    // bound has passed, whatever is left then.
    void FinishInBackground(std::chrono::milliseconds bound);
    // Passes a reset on: every accepted byte is sent and taken by the peer,
    // then the connection closes with a reset, so that the peer sees a cut
    // transfer as cut. Nothing more is read. Deletes itself at the end, or
    // when bound has passed (then resetting at once).
    void ResetInBackground(std::chrono::milliseconds bound);

signals:
    void Connected();
    // Bytes arrived.
    void Received();
    // The peer ended its sending, or the connection failed.
    void Ended();
    // Every byte that Send kept is with the system.
    void Written();

private:
    void Open(qintptr descriptor);
    void ConnectNext();
    void OnConnectOutcome(int fd);
    void DropAttempts();
    void OnReadable();
    void OnError();
    void PauseReading();
    void OnWritable();
    void Flush();
    void Fail(int error);
    void Finish();
    void ResetWhenTaken();
    void Reset();
    void CloseDescriptor();

    qintptr m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    // Watches for a reset while reading waits for room in the buffer.
    QSocketNotifier *m_errorNotifier = nullptr;
    std::vector<char> &m_scratch;
    qint64 m_readLimit;
    QByteArray m_in;
    std::deque<QByteArray> m_out;
    qsizetype m_outOffset = 0; // of m_out.front(): what went already
    // The connects under way, each on a descriptor of its own.
    struct Attempt {
        int fd = -1;
        QSocketNotifier *notifier = nullptr;
    };
    std::vector<Attempt> m_attempts;
    QTimer m_attemptDelay;
    QList<QHostAddress> m_addresses; // not tried yet
    quint16 m_port = 0;
    quint16 m_localPort = 0;
    int m_lastConnectError = 0;
    bool m_connecting = false;
    bool m_reading = false;
    bool m_endSending = false;
    bool m_sendingEnded = false;
    bool m_peerEnded = false;
    bool m_readEnded = false; // the peer's end or a failure was read
    int m_error = 0;          // the first failure's errno value
    bool m_background = false;
    bool m_resetting = false; // ResetInBackground: a reset follows the last byte
};
