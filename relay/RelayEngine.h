#pragma once

#include "HostFilter.h"
#include "KvError.h"
#include "PairTls.h"
#include "RelayWindow.h"
#include "SocketSlots.h"
#include "TlsContext.h"
#include "TrafficLog.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QVector>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

// Pairs each client that connects to the listener (slot 0) with an outgoing
// connection to the remote host, forwards data both ways with the HTTP host
// filter, logs every chunk and event, ends pairs and reports socket errors.
class RelayEngine : public QObject {
    Q_OBJECT
public:
    explicit RelayEngine(RelayWindow &window, QObject *parent = nullptr);
    // Works on the given slot array instead of a plain one (tests pass a double).
    RelayEngine(RelayWindow &window, std::unique_ptr<SocketSlots> ws, QObject *parent = nullptr);
    // Writes the chunks whose log entries still wait.
    ~RelayEngine() override;

    SocketSlots &WS() { return *m_ws; }

    // True for an even slot index, slot 0 included.
    static bool IsRemote(qint16 Index);
    // Listen on the local port when slot 0 is closed, otherwise end every pair.
    void ToggleListening();
    // Ends the pair of Index (logging its disconnection), or every pair for a negative index.
    void ClosePair(qint16 Index);
    // Logs a red error line for the slot and ends its pair (none for the listener).
    void ReportSocketError(qint16 Index, qint32 Number, QString &Description, qint32 Scode,
                           const QString &Source, const QString &HelpFile, qint32 HelpContext,
                           bool &CancelDisplay);
    // Click handler of the keep-connected box.
    void chkAutoReConnect_Click();
    // Gives SendBusy its first bounds (1..2, both flags false), at the end of start-up.
    void InitSendBusy();

    // SendBusy's upper bound (its lower bound is 1) and the flag of one slot;
    // true while a send on that slot has not been reported complete.
    qint16 SendBusyUpperBound() const;
    bool SendBusy(qint16 Index) const;
    // How long a pair's TLS handshakes may take, from the first byte of the
    // client's ClientHello, before the pair is ended with a line saying who
    // kept it waiting.
    void SetHandshakeLimit(std::chrono::milliseconds limit) { m_handshakeLimit = limit; }
    // How long looking up and connecting to the remote host may take, for
    // the pairs that start from now on.
    void SetConnectTimeout(std::chrono::milliseconds timeout) { m_ws->SetConnectTimeout(timeout); }
    // How long a client's first bytes may be held while they may still begin
    // an HTTP request line, before the pair is ended with its line.
    void SetUndecidedLimit(std::chrono::milliseconds limit) { m_undecidedLimit = limit; }
    // How many pairs' TLS states are kept: only those of pairs that are still open.
    std::size_t TlsStatesKept() const { return m_tls.size(); }

signals:
    // Listening could not start (a port in use or refused, a port text that is
    // no port). Nothing is logged and the connect button stays as it was; the
    // window tells the user why.
    void ListenFailed(const KvError &failure);

private:
    void WS_ConnectionRequest(qint16 Index, qint32 requestID);
    void WS_Connect(qint16 Index);
    void WS_DataArrival(qint16 Index, qint32 bytesTotal);
    void WS_SendComplete(qint16 Index);
    void WS_PeerEndedSending(qint16 Index);
    void WS_PeerClosed(qint16 Index);
    void WS_Error(qint16 Index, qint32 Number, const QString &Description);

    // A data-arrival run: from waiting for the partner to logging the chunk.
    // A run waits without blocking the event loop and without nesting: while
    // its partner is still sending or connecting it is kept here and goes on
    // when the partner's send-complete or connect event has run.
    struct Run {
        enum class Step { WaitFree, ReadState, WaitConnect, Read, Decrypt, Send };
        Step step = Step::WaitFree;
        qint16 Index = 0; // the slot whose data the run forwards
        qint16 P = 0;
        qint32 HostPos = 0;    // the host filter's position, then the retry count
        QByteArray T;          // the chunk's plaintext, as logged
        QByteArray wire;       // the bytes for the partner (T itself, or T encrypted)
        bool tlsEnded = false; // the sender ended its TLS with this chunk
        bool sealed = false;   // T is sealed for the partner already, up to sealedUpTo
        qint64 sealedUpTo = 0;
        // The chunk went through TLS on a worker thread: passed holds the
        // result until the run takes it, aside stays set for the rest of the run.
        std::optional<PairTls::Step> passed;
        bool aside = false;
        QByteArray code; // T escaped for the log, where the worker did that
        // The sender's next chunk, handed to a worker while this one goes
        // on its way; the run after this one takes it, and its result once back.
        bool aheadOnWorker = false;
        std::optional<PairTls::Step> aheadPassed;
        QByteArray aheadCode;
        bool running = false;  // its steps are being carried out right now
        bool moreData = false; // data arrived after the run started
        // What happened to the slot's connection while the run went on; each
        // waits until the run's data has been passed on.
        bool endPending = false;   // the peer ended its sending
        bool closePending = false; // the peer closed
        std::optional<KvError> errorPending;
    };

    // A run for the slot's data; pending carries what waits for the data
    // (of a run that ended while more came).
    void StartRun(qint16 Index, const Run *pending = nullptr);
    void ContinueRun(quint64 Key);
    // Carries out the run's steps from where it stands; false while it waits.
    bool Advance(Run &run);
    // The client's bytes that may go on now (empty while the request's head
    // is held), or nothing when the host filter refused them.
    std::optional<QByteArray> FilterRequest(Run &run, quint64 Key, QByteArray T);
    // Ends the pairs whose client's first bytes were held too long, and sets
    // the timer for the next.
    void EndUndecidedStreams();
    void WatchUndecided();
    void FinishRun(quint64 Key);
    void ContinueRunsWaitingFor(qint16 P);
    void ContinueLater(quint64 Key);
    // The run under way for the slot's current connection, or null.
    Run *CurrentRun(qint16 Index);
    // True while slot Index still holds the connection of the run with Key.
    bool IsCurrent(qint16 Index, quint64 Key) const;
    // Forgets the waiting runs whose slot's connection has gone.
    void DropRuns();
    // Ends the pair of the slot whose peer closed, saying so first when that
    // cut a TLS handshake short.
    void PeerEnded(qint16 Index);
    // Ends the partner's TLS with a close_notify when the pair runs TLS.
    void SendCloseNotify(qint16 Index);
    // True when the TLS session with Index's peer ended normally (close_notify both ways).
    bool TlsEndedCleanly(qint16 Index);

    // Runs the chunk just read through the pair's TLS, when the option is on
    // or the pair already runs TLS: run.T becomes the plaintext, run.wire
    // the handshake bytes for the partner. False when the pair ended.
    bool PassTls(Run &run);
    // Reads the sender's chunk and hands it to a worker thread when the
    // pair's TLS is in bulk; true when it did. Nothing is read otherwise.
    bool PassAside(Run &run);
    // Takes the chunk a run before this one handed to a worker; false when
    // there is none.
    bool TakeAhead(Run &run);
    bool InBulkTls(const Run &run);
    void Passed(quint64 Key, PairTls::Step step, QByteArray code);
    // Logs the step's lines, sends its handshake reply and takes its
    // plaintext into run.T; false when it failed and ended the pair.
    bool ApplyTls(Run &run, PairTls::Step step);
    // The sender ended its TLS: the close_notify for each side.
    void EndTlsAfter(Run &run);
    // The bytes for the partner that carry run.T: with TLS, every byte that
    // waits for the partner, run.T sealed among them.
    QByteArray Seal(const Run &run);
    // Logs run.T, the chunk's data (plaintext with TLS), in its side's colour.
    void LogData(const Run &run);
    // The pair's TLS side, made when make is true and there is none yet.
    std::shared_ptr<PairTls> TlsOf(const Run &run, bool make);
    PairTls::Options TlsOptions(qint16 Index);
    // Forgets the TLS state of pairs that have ended.
    void DropTls();
    // Ends the pairs whose handshake took too long, and sets the timer for
    // the next pair in a handshake.
    void EndOverdueHandshakes();
    void WatchHandshakes();
    // Logs the step's lines and its plaintext as the client's data of the
    // pair of local slot L, and sends that to the server as it is.
    void PassAsClientData(qint16 L, const PairTls::Step &step);
    // The client of Index ended its sending or closed: the start of a
    // ClientHello it left unfinished goes on as its data.
    void PassUnfinishedHello(qint16 Index);

    // Passes on the end of Index's peer's sending, after all its data, to the
    // partner; ends the pair when the other way has ended too.
    void EndDirection(qint16 Index);
    // Closes and destroys both slots of Index's pair, logging nothing;
    // passReset ends the partner with a reset after the bytes it was given.
    void EndPair(qint16 Index, bool passReset = false);
    // With no pair left (and no client waiting to get one): the idle look,
    // the listener closed, and listening again when the box says so.
    void IdleWhenNoPairLeft();
    // The lower slot of a free pair of indices for a new client.
    qint16 FreePair() const;

    void ReportFailure(qint16 Index, const KvError &failure);
    bool &SendBusyFlag(qint16 Index);
    // The partner index held in the slot's Tag; throws when it holds none.
    qint16 Partner(qint16 Index) const;

    // The host filter of a client's stream, and since when the stream's
    // first bytes have been held without showing whether it is HTTP.
    struct HeldRequest {
        HostFilter filter;
        qint16 local = 0;
        std::optional<std::chrono::steady_clock::time_point> since;
    };

    RelayWindow &m_window;
    std::unique_ptr<SocketSlots> m_ws;
    TrafficLog m_log;
    QVector<bool> m_sendBusy; // entry i - 1 holds the flag of slot i
    // Runs by the generation of their slot's connection, not by slot index: a
    // run that outlives its pair (it ended the pair itself and is still on the
    // stack) is never taken for the run of a new pair at the same index.
    std::map<quint64, Run> m_runs;
    // The TLS side of each pair by the generation of its local slot, and
    // what all sessions share, made on the first ClientHello.
    // A worker thread may still hold a pair's TLS side after the pair ended.
    struct PairTlsEntry {
        qint16 local = 0;
        std::shared_ptr<PairTls> tls;
    };
    std::map<quint64, PairTlsEntry> m_tls;
    std::unique_ptr<TlsContext> m_tlsContext;
    std::chrono::milliseconds m_handshakeLimit{30000};
    QTimer m_handshakeTimer;
    // Held requests by the generation of their local slot's connection.
    std::map<quint64, HeldRequest> m_held;
    std::chrono::milliseconds m_undecidedLimit{5000};
    QTimer m_undecidedTimer;
    // Encrypts and decrypts the chunks of pairs in bulk TLS, beside the event
    // loop. Last member: its jobs are done before anything they use is gone.
    QThreadPool m_crypto;
};
