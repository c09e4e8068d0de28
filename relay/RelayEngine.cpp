#include "RelayEngine.h"

#include "LogMarkup.h"
#include "NumberAtStart.h"
#include "SocketError.h"

#include <algorithm>
#include <limits>

namespace {

// A step failing with "wrong state" is retried while the run's counter is below this.
constexpr qint32 RetryLimit = 200;

QByteArray SidePrefix(qint16 Index)
{
    return RelayEngine::IsRemote(Index) ? QByteArrayLiteral("Remote-")
                                        : QByteArrayLiteral("Lokale ");
}

bool Connecting(int st)
{
    return st == SocketState::Connecting || st == SocketState::HostResolved ||
           st == SocketState::ResolvingHost;
}

// Runs one step of ending a pair; a step that fails is skipped.
template <typename Step> void Ignoring(Step step)
{
    try {
        step();
    } catch (const KvError &) {
        return;
    }
}

KvError NoSlot(qint16 Index)
{
    return KvError(ErrNo::NoSlot, QStringLiteral("There is no socket at index %1.").arg(Index));
}

} // namespace

RelayEngine::RelayEngine(RelayWindow &window, QObject *parent)
    : RelayEngine(window, std::make_unique<SocketSlots>(), parent)
{
}

RelayEngine::RelayEngine(RelayWindow &window, std::unique_ptr<SocketSlots> ws, QObject *parent)
    : QObject(parent), m_window(window), m_ws(std::move(ws)), m_log(window)
{
    connect(m_ws.get(), &SocketSlots::ConnectionRequest, this, &RelayEngine::WS_ConnectionRequest);
    connect(m_ws.get(), &SocketSlots::Connected, this, &RelayEngine::WS_Connect);
    connect(m_ws.get(), &SocketSlots::DataArrival, this, &RelayEngine::WS_DataArrival);
    connect(m_ws.get(), &SocketSlots::SendComplete, this, &RelayEngine::WS_SendComplete);
    connect(m_ws.get(), &SocketSlots::PeerEndedSending, this, &RelayEngine::WS_PeerEndedSending);
    connect(m_ws.get(), &SocketSlots::PeerClosed, this, &RelayEngine::WS_PeerClosed);
    connect(m_ws.get(), &SocketSlots::SocketError, this, &RelayEngine::WS_Error);
    m_handshakeTimer.setSingleShot(true);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &RelayEngine::EndOverdueHandshakes);
    m_undecidedTimer.setSingleShot(true);
    connect(&m_undecidedTimer, &QTimer::timeout, this, &RelayEngine::EndUndecidedStreams);
    m_log.OnChunkFailed([this](qint16 Index, quint64 Key, const KvError &failure) {
        // Reported as a failed log entry always was, but not in the middle of
        // whatever wrote the entry that flushed it.
        QMetaObject::invokeMethod(
            this,
            [this, Index, Key, failure] {
                if (IsCurrent(Index, Key))
                    ReportFailure(Index, failure);
            },
            Qt::QueuedConnection);
    });
}

RelayEngine::~RelayEngine()
{
    m_crypto.waitForDone();
    m_log.Flush();
}

bool RelayEngine::IsRemote(qint16 Index)
{
    return Index % 2 == 0;
}

void RelayEngine::InitSendBusy()
{
    m_sendBusy = QVector<bool>(2, false);
}

qint16 RelayEngine::SendBusyUpperBound() const
{
    return static_cast<qint16>(m_sendBusy.size());
}

bool RelayEngine::SendBusy(qint16 Index) const
{
    return Index >= 1 && Index <= m_sendBusy.size() && m_sendBusy.at(Index - 1);
}

bool &RelayEngine::SendBusyFlag(qint16 Index)
{
    if (Index < 1 || Index > m_sendBusy.size())
        throw KvError(ErrNo::SubscriptOutOfRange,
                      QStringLiteral("Slot %1 has no send flag.").arg(Index));
    return m_sendBusy[Index - 1];
}

qint16 RelayEngine::Partner(qint16 Index) const
{
    bool ok = false;
    const qint16 P = m_ws->Tag(Index).toShort(&ok);
    if (!ok)
        throw KvError(ErrNo::TypeMismatch,
                      QStringLiteral("Slot %1 does not name its partner slot.").arg(Index));
    return P;
}

void RelayEngine::ToggleListening()
{
    // Any failure ends the action where it happened, without a log line; a
    // failure to listen (a port the socket refuses or one already in use) is
    // told to the window.
    try {
        if (m_ws->State(0) != SocketState::Closed) {
            ClosePair(-1);
            return;
        }
    } catch (const KvError &) {
        return;
    }
    try {
        m_ws->SetLocalPort(0, RoundToInt32(NumberAtStart(m_window.LocalPortText())));
        m_ws->Listen(0);
    } catch (const KvError &failure) {
        emit ListenFailed(failure);
        return;
    }
    m_window.SetConnectButtonPressed(1);
}

void RelayEngine::chkAutoReConnect_Click()
{
    if (m_window.AutoReConnectValue() == 0)
        return;
    if (m_window.ConnectButtonPressed() == 1)
        return;
    ToggleListening();
}

qint16 RelayEngine::FreePair() const
{
    const int high = m_ws->HighSlot();
    if (high + 2 <= std::numeric_limits<qint16>::max())
        return static_cast<qint16>(high + 1);
    // Above the last pair there is no room: the lowest pair of free indices.
    for (int L = 1; L + 1 <= std::numeric_limits<qint16>::max(); L += 2) {
        if (!m_ws->Exists(static_cast<qint16>(L)) && !m_ws->Exists(static_cast<qint16>(L + 1)))
            return static_cast<qint16>(L);
    }
    throw KvError(ErrNo::Overflow, QStringLiteral("Every slot index is in use."));
}

void RelayEngine::WS_ConnectionRequest(qint16, qint32 requestID)
{
    m_window.SetConnectButtonPressed(0);
    // The slot that a failing step concerns, named by the error line.
    qint16 at = 0;
    try {
        const qint16 L = FreePair();
        const auto R = static_cast<qint16>(L + 1);
        at = L;
        m_ws->Load(L);
        at = R;
        m_ws->Load(R);
        m_ws->SetTag(L, QString::number(R));
        m_ws->SetTag(R, QString::number(L));
        m_log.PairStarted(L, R);
        if (m_sendBusy.size() < m_ws->HighSlot())
            m_sendBusy.resize(m_ws->HighSlot(), false);
        SendBusyFlag(L) = false;
        SendBusyFlag(R) = false;
        // A new slot starts on the listening port; the outgoing one needs a free port.
        m_ws->SetLocalPort(R, 0);
        m_ws->Connect(R, m_window.RemoteHostText(),
                      RoundToInt32(NumberAtStart(m_window.RemotePortText())));
        at = L;
        m_ws->Accept(L, requestID);
    } catch (const KvError &failure) {
        // Failing at once (no slot, an empty host text) is told like a later socket error.
        ReportFailure(at, failure);
    }
}

void RelayEngine::WS_Connect(qint16 Index)
{
    try {
        // Where both ends are, for the details of the pair's first line.
        QByteArray client;
        Ignoring([&] { client = m_ws->PeerEndpoint(Partner(Index)); });
        m_log.Connected(Index, SidePrefix(Index) + "Verbindung aufgebaut", client,
                        m_ws->PeerEndpoint(Index));
        m_window.ApplyConnectedLook();
    } catch (const KvError &failure) {
        ReportFailure(Index, failure);
        return;
    }
    ContinueRunsWaitingFor(Index);
}

void RelayEngine::WS_DataArrival(qint16 Index, qint32)
{
    if (Run *run = CurrentRun(Index)) {
        // The run of this connection has yet to finish; another follows it.
        run->moreData = true;
        return;
    }
    StartRun(Index);
}

void RelayEngine::StartRun(qint16 Index, const Run *pending)
{
    Run run;
    run.Index = Index;
    if (pending) {
        run.endPending = pending->endPending;
        run.closePending = pending->closePending;
        run.errorPending = pending->errorPending;
        run.aheadOnWorker = pending->aheadOnWorker;
        run.aheadPassed = pending->aheadPassed;
        run.aheadCode = pending->aheadCode;
    }
    quint64 Key = 0;
    try {
        run.P = Partner(Index);
        Key = m_ws->Generation(Index);
    } catch (const KvError &) {
        // A slot that names no partner has nowhere to send its data.
        return;
    }
    m_runs.emplace(Key, run);
    ContinueRun(Key);
}

void RelayEngine::ContinueRun(quint64 Key)
{
    const auto found = m_runs.find(Key);
    if (found == m_runs.end() || found->second.running)
        return;
    Run &run = found->second;
    run.running = true;
    bool finished = true;
    try {
        finished = Advance(run);
    } catch (const KvError &failure) {
        if (failure.Number() == ErrNo::WrongState && run.HostPos < RetryLimit) {
            // A socket momentarily in the wrong state: the failed step runs
            // again once the pending events have run.
            ++run.HostPos;
            ContinueLater(Key);
            finished = false;
        } else if (failure.Number() != ErrNo::NoSlot) {
            // A slot gone means a close or error handler ended this pair: silently.
            const qint16 Index = run.Index;
            m_runs.erase(found);
            ReportFailure(Index, failure);
            return;
        }
    }
    run.running = false;
    if (finished)
        FinishRun(Key);
}

bool RelayEngine::Advance(Run &run)
{
    using Step = Run::Step;
    const qint16 Index = run.Index;
    for (;;) {
        switch (run.step) {
        case Step::WaitFree:
            // A chunk of a pair in bulk TLS goes to a worker before the wait:
            // it is decrypted while the partner's previous send completes.
            if (!run.aside && !run.errorPending && (run.aheadOnWorker || InBulkTls(run))) {
                run.step = Step::Read;
                break;
            }
            // One send in flight per slot: wait for the partner's previous one,
            // unless this side failed: its last data then goes on at once, for
            // the partner to send in its after-life, and the pair ends.
            if (SendBusyFlag(run.P) && !run.errorPending) {
                // A destroyed partner never reports its send complete.
                if (!m_ws->Exists(run.P))
                    throw NoSlot(run.P);
                return false;
            }
            run.step = Step::ReadState;
            break;
        case Step::ReadState:
        case Step::WaitConnect: {
            const int st = m_ws->State(run.P);
            if (Connecting(st)) {
                m_window.SetConnectButtonCaption(QStringLiteral("warte..."));
                run.step = Step::WaitConnect;
                return false;
            }
            if (st != SocketState::Connected) {
                // The partner failed or closed: the chunk stays unread, and
                // the line names the side that closed.
                ClosePair(run.P);
                return true;
            }
            if (run.step == Step::WaitConnect)
                m_window.SetConnectButtonCaption(QStringLiteral("Trennen"));
            run.step = Step::Read;
            break;
        }
        case Step::Read: {
            if (!run.aside) {
                run.wire.clear();
                run.tlsEnded = false;
                run.sealed = false;
                if (TakeAhead(run) || PassAside(run)) {
                    run.step = Step::Decrypt;
                    break;
                }
                run.T = m_ws->GetData(Index);
                if (!run.T.isEmpty() && !PassTls(run))
                    return true;
            }
            if (!IsRemote(Index)) {
                auto passed = FilterRequest(run, m_ws->Generation(Index), std::move(run.T));
                if (!passed)
                    return true;
                run.T = std::move(*passed);
            }
            run.wire += Seal(run);
            if (run.tlsEnded)
                EndTlsAfter(run);
            if (run.wire.isEmpty()) {
                // Plaintext for a client whose handshake is not done yet (a
                // server's greeting) waits in the session: it is logged now.
                LogData(run);
                return true;
            }
            SendBusyFlag(run.P) = true;
            run.step = Step::Send;
            break;
        }
        case Step::Decrypt: {
            if (!run.passed)
                return false;
            PairTls::Step step = std::move(*run.passed);
            run.passed.reset();
            if (!ApplyTls(run, std::move(step)))
                return true;
            // The partner may have changed while the worker ran: its checks
            // again, then the rest of Read for the plaintext in hand.
            run.aside = true;
            run.step = Step::WaitFree;
            // The sender's next chunk is decrypted while this one waits for
            // the partner and is sent: the worker and this thread overlap.
            if (!run.tlsEnded && !run.errorPending && m_ws->BytesReceived(Index) > 0 &&
                PassAside(run)) {
                run.aheadOnWorker = true;
                run.moreData = true;
            }
            break;
        }
        case Step::Send:
            m_ws->SendData(run.P, run.wire);
            // What the sender sent while this chunk was on the worker goes
            // there next, before this chunk's entry is written: the two overlap.
            if (run.aside && m_ws->BytesReceived(Index) > 0)
                run.moreData = true;
            LogData(run);
            return true;
        }
    }
}

void RelayEngine::LogData(const Run &run)
{
    // A TLS handshake's bytes carry nothing to log.
    if (run.T.isEmpty())
        return;
    // bttnColor(0) colours remote data, bttnColor(1) local data; read now, as
    // the user set it.
    const qint32 colour = m_window.DataColor(IsRemote(run.Index) ? Side::Remote : Side::Local);
    if (!run.aside) {
        m_log.Chunk(run.Index, colour, run.T);
        return;
    }
    // Written when the sender's next chunk goes to the worker (PassAside), or
    // when the event loop comes round if none comes first.
    QByteArray code = run.code.isNull() ? LogMarkup::Escape(run.T) : run.code;
    if (m_log.ChunkSoon(run.Index, m_ws->Generation(run.Index), colour, std::move(code),
                        run.T.size()))
        QMetaObject::invokeMethod(
            this, [this] { m_log.Flush(); }, Qt::QueuedConnection);
}

std::optional<QByteArray> RelayEngine::FilterRequest(Run &run, quint64 Key, QByteArray T)
{
    HeldRequest &held = m_held[Key];
    held.local = run.Index;
    // With the filter off every request passes, also one held when it was on.
    if (m_window.HostFilterValue() == 0) {
        held.since.reset();
        return held.filter.Skip(T);
    }
    // The client has ended its sending: what is held is all there will be.
    const bool complete = run.endPending || run.closePending;
    // The position of "Host:" counts against the retries, as it always has.
    HostFilter::Outcome outcome =
        held.filter.Take(T, m_window.RemoteHostText(), complete, run.HostPos);
    if (outcome.rejected) {
        m_log.Rejection(run.Index, outcome.host);
        m_window.RequestRejected(outcome.host);
        ClosePair(run.Index);
        return std::nullopt;
    }
    if (!held.filter.Undecided()) {
        held.since.reset();
    } else if (!held.since) {
        held.since = std::chrono::steady_clock::now();
        if (!m_undecidedTimer.isActive())
            WatchUndecided();
    }
    return std::move(outcome.pass);
}

void RelayEngine::EndUndecidedStreams()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<qint16> overdue;
    for (const auto &[Key, held] : m_held) {
        if (held.since && now - *held.since >= m_undecidedLimit && IsCurrent(held.local, Key))
            overdue.push_back(held.local);
    }
    const QByteArray line =
        "Anfrage unvollständig: keine ganze erste Zeile in " +
        QByteArray::number(std::chrono::ceil<std::chrono::seconds>(m_undecidedLimit).count()) +
        " s";
    for (const qint16 local : overdue) {
        Ignoring([&] { m_log.Notice(local, line); });
        ClosePair(local);
    }
    WatchUndecided();
}

void RelayEngine::WatchUndecided()
{
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto &[Key, held] : m_held) {
        if (held.since && (!first || *held.since < *first))
            first = held.since;
    }
    if (!first)
        return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        *first + m_undecidedLimit - std::chrono::steady_clock::now());
    m_undecidedTimer.start(std::max(wait, std::chrono::milliseconds(0)));
}

void RelayEngine::FinishRun(quint64 Key)
{
    const auto found = m_runs.find(Key);
    if (found == m_runs.end())
        return;
    const Run run = found->second;
    m_runs.erase(found);
    // A run that ended its own pair leaves a new pair at its index alone.
    if (!IsCurrent(run.Index, Key))
        return;
    if (run.moreData) {
        // Data that came while the run went on gets a run of its own, which
        // also takes over what waits for it.
        StartRun(run.Index, &run);
        return;
    }
    if (run.errorPending) {
        QString description = run.errorPending->Description();
        bool cancelDisplay = false;
        ReportSocketError(run.Index, run.errorPending->Number(), description, 0, QString(),
                          QString(), 0, cancelDisplay);
        return;
    }
    if (run.closePending) {
        PeerEnded(run.Index);
        return;
    }
    if (run.endPending)
        EndDirection(run.Index);
}

void RelayEngine::ContinueRunsWaitingFor(qint16 P)
{
    std::vector<quint64> waiting;
    for (const auto &[Key, run] : m_runs) {
        if (run.P == P && !run.running)
            waiting.push_back(Key);
    }
    for (const quint64 Key : waiting)
        ContinueRun(Key);
}

void RelayEngine::ContinueLater(quint64 Key)
{
    QMetaObject::invokeMethod(
        this, [this, Key] { ContinueRun(Key); }, Qt::QueuedConnection);
}

RelayEngine::Run *RelayEngine::CurrentRun(qint16 Index)
{
    if (!m_ws->Exists(Index))
        return nullptr;
    const auto found = m_runs.find(m_ws->Generation(Index));
    return found == m_runs.end() ? nullptr : &found->second;
}

bool RelayEngine::IsCurrent(qint16 Index, quint64 Key) const
{
    return m_ws->Exists(Index) && m_ws->Generation(Index) == Key;
}

void RelayEngine::DropRuns()
{
    for (auto run = m_runs.begin(); run != m_runs.end();) {
        // A running run is the one that ended its own pair; it finishes itself.
        if (!run->second.running && !IsCurrent(run->second.Index, run->first))
            run = m_runs.erase(run);
        else
            ++run;
    }
}

void RelayEngine::WS_PeerEndedSending(qint16 Index)
{
    // Data received before the end is passed on before the end.
    if (Run *run = CurrentRun(Index)) {
        run->endPending = true;
        return;
    }
    // A request head held back goes on (or is refused) now that it is complete.
    try {
        const auto held = m_held.find(m_ws->Generation(Index));
        if (held != m_held.end() && held->second.filter.Holding()) {
            Run pending;
            pending.endPending = true;
            StartRun(Index, &pending);
            return;
        }
    } catch (const KvError &) {
        return;
    }
    EndDirection(Index);
}

void RelayEngine::EndDirection(qint16 Index)
{
    try {
        // A client that ends before its server is connected, with nothing on
        // its way, has left: its pair goes at once, not when the connect ends.
        if (!IsRemote(Index) && Connecting(m_ws->State(Partner(Index)))) {
            ClosePair(Index);
            return;
        }
        PassUnfinishedHello(Index);
        const qint16 P = Partner(Index);
        // The partner's sending ended before when the other way is over too.
        const bool otherWayOver = m_ws->State(Index) == SocketState::Closing;
        SendCloseNotify(Index);
        m_ws->EndSending(P);
        if (otherWayOver)
            ClosePair(P);
    } catch (const KvError &failure) {
        if (failure.Number() != ErrNo::NoSlot)
            ReportFailure(Index, failure);
    }
}

void RelayEngine::WS_PeerClosed(qint16 Index)
{
    // Data received before the peer closed is forwarded before the pair ends.
    if (Run *run = CurrentRun(Index)) {
        run->closePending = true;
        return;
    }
    PeerEnded(Index);
}

void RelayEngine::PeerEnded(qint16 Index)
{
    try {
        PassUnfinishedHello(Index);
        const qint16 L = IsRemote(Index) ? Partner(Index) : Index;
        const auto found = m_tls.find(m_ws->Generation(L));
        if (found != m_tls.end()) {
            const QByteArray line = found->second.tls->EndLine(!IsRemote(Index));
            if (!line.isEmpty())
                m_log.Notice(Index, line);
        }
        SendCloseNotify(Index);
    } catch (const KvError &) {
        // A pair without a partner had no TLS, a partner that cannot take the
        // close_notify any more is closed all the same: the close goes on.
    }
    ClosePair(Index);
}

bool RelayEngine::TlsEndedCleanly(qint16 Index)
{
    try {
        const qint16 L = IsRemote(Index) ? Partner(Index) : Index;
        const auto found = m_tls.find(m_ws->Generation(L));
        return found != m_tls.end() && found->second.tls->EndedCleanly(!IsRemote(Index));
    } catch (const KvError &) {
        return false; // a slot without a partner ran no TLS
    }
}

void RelayEngine::SendCloseNotify(qint16 Index)
{
    // The partner's TLS ends cleanly, not by a bare end of its connection.
    const qint16 L = IsRemote(Index) ? Partner(Index) : Index;
    const auto found = m_tls.find(m_ws->Generation(L));
    if (found == m_tls.end())
        return;
    const QByteArray notify = found->second.tls->CloseNotify(IsRemote(Index));
    if (!notify.isEmpty())
        m_ws->SendData(IsRemote(Index) ? L : Partner(Index), notify);
}

std::shared_ptr<PairTls> RelayEngine::TlsOf(const Run &run, bool make)
{
    const qint16 L = IsRemote(run.Index) ? run.P : run.Index;
    const quint64 Key = m_ws->Generation(L);
    auto found = m_tls.find(Key);
    if (found == m_tls.end()) {
        if (!make)
            return nullptr;
        found = m_tls.emplace(Key, PairTlsEntry{L, std::make_shared<PairTls>()}).first;
    }
    return found->second.tls;
}

bool RelayEngine::PassTls(Run &run)
{
    const qint16 Index = run.Index;
    run.wire.clear();
    // Only a client's chunk with the option on can start TLS.
    const std::shared_ptr<PairTls> tls =
        TlsOf(run, !IsRemote(Index) && m_window.DecryptTlsValue() != 0);
    if (!tls)
        return true;
    const bool passed = ApplyTls(run, IsRemote(Index) ? tls->FromServer(run.T)
                                                      : tls->FromClient(run.T, TlsOptions(Index)));
    if (passed && !m_handshakeTimer.isActive() && tls->HandshakeSince())
        WatchHandshakes();
    return passed;
}

bool RelayEngine::InBulkTls(const Run &run)
{
    const std::shared_ptr<PairTls> tls = TlsOf(run, false);
    return tls && tls->Bulk();
}

bool RelayEngine::PassAside(Run &run)
{
    std::shared_ptr<PairTls> tls = TlsOf(run, false);
    if (!tls || !tls->Bulk())
        return false;
    QByteArray chunk = m_ws->GetData(run.Index);
    if (chunk.isEmpty())
        return false;
    m_crypto.start([this, tls = std::move(tls), Key = m_ws->Generation(run.Index),
                    chunk = std::move(chunk), fromClient = !IsRemote(run.Index)] {
        PairTls::Step step = tls->Pass(chunk, fromClient);
        // A server's plaintext goes to the log as it is: it is escaped here
        // too (a client's may still change in the host filter).
        QByteArray code = fromClient ? QByteArray() : LogMarkup::Escape(step.plain);
        QMetaObject::invokeMethod(
            this,
            [this, Key, step = std::move(step), code = std::move(code)]() mutable {
                Passed(Key, std::move(step), std::move(code));
            },
            Qt::QueuedConnection);
    });
    // The previous chunk's entry is written while the worker decrypts this one.
    m_log.Flush();
    return true;
}

bool RelayEngine::TakeAhead(Run &run)
{
    if (run.aheadPassed) {
        run.passed = std::exchange(run.aheadPassed, std::nullopt);
        run.code = std::exchange(run.aheadCode, {});
        return true;
    }
    // Still on the worker: Passed hands it to this run, waiting in Decrypt.
    return std::exchange(run.aheadOnWorker, false);
}

void RelayEngine::Passed(quint64 Key, PairTls::Step step, QByteArray code)
{
    // A run that is gone belonged to a pair that ended meanwhile.
    const auto found = m_runs.find(Key);
    if (found == m_runs.end())
        return;
    Run &run = found->second;
    if (run.step == Run::Step::Decrypt && !run.passed) {
        run.passed = std::move(step);
        run.code = std::move(code);
        ContinueRun(Key);
    } else if (run.aheadOnWorker) {
        // The next chunk, back while this run still sends its own.
        run.aheadOnWorker = false;
        run.aheadPassed = std::move(step);
        run.aheadCode = std::move(code);
    }
}

bool RelayEngine::ApplyTls(Run &run, PairTls::Step step)
{
    const qint16 Index = run.Index;
    for (const QByteArray &line : step.events)
        m_log.Notice(Index, line);
    // Whatever TLS has for a peer is taken and sent in one go, so that its
    // records go out in the order they were made (a renegotiation's too).
    const std::shared_ptr<PairTls> tls = TlsOf(run, false);
    const QByteArray toSender =
        tls ? tls->TakeFor(!IsRemote(Index), IsRemote(Index) ? step.serverMark : step.clientMark)
            : QByteArray();
    // A sender that closed while its chunk was on the worker takes no reply.
    if (!toSender.isEmpty() && m_ws->State(Index) == SocketState::Connected)
        m_ws->SendData(Index, toSender);
    if (step.failure) {
        // A failed handshake ends this pair only. What a server said instead
        // of TLS shows why; the partner gets the alert that ends its handshake.
        run.T = std::move(step.plain);
        LogData(run);
        m_log.Notice(Index, step.failure->Description().toUtf8());
        const QByteArray toPartner = tls ? tls->TakeFor(IsRemote(Index)) : QByteArray();
        if (!toPartner.isEmpty() && m_ws->State(run.P) == SocketState::Connected)
            m_ws->SendData(run.P, toPartner);
        ClosePair(Index);
        return false;
    }
    run.T = std::move(step.plain);
    run.tlsEnded = step.ended;
    run.sealed = step.sealed;
    run.sealedUpTo = IsRemote(Index) ? step.clientMark : step.serverMark;
    return true;
}

void RelayEngine::EndTlsAfter(Run &run)
{
    const std::shared_ptr<PairTls> tls = TlsOf(run, false);
    if (!tls)
        return;
    // The partner's TLS ends after the last plaintext; the sender, which may
    // wait for it before it closes, gets the answer to its close_notify.
    run.wire += tls->CloseNotify(IsRemote(run.Index));
    const QByteArray answer = tls->CloseNotify(!IsRemote(run.Index));
    if (!answer.isEmpty())
        m_ws->SendData(run.Index, answer);
}

QByteArray RelayEngine::Seal(const Run &run)
{
    const std::shared_ptr<PairTls> tls = TlsOf(run, false);
    if (!tls)
        return run.T;
    // Sealed on a worker: its bytes, and those made before them, but not those
    // of a chunk sealed after it, which go with that chunk's own entry.
    if (run.sealed)
        return tls->TakeFor(IsRemote(run.Index), run.sealedUpTo);
    return IsRemote(run.Index) ? tls->SealForClient(run.T) : tls->SealForServer(run.T);
}

PairTls::Options RelayEngine::TlsOptions(qint16 Index)
{
    PairTls::Options options;
    options.decrypt = m_window.DecryptTlsValue() != 0;
    options.verifyServer = m_window.VerifyServerCertValue() != 0;
    // The host filter reads HTTP/1.1 only: with it on, both legs speak that.
    options.http1Only = m_window.Http1OnlyValue() != 0 || m_window.HostFilterValue() != 0;
    options.remoteHost = m_window.RemoteHostText().toLatin1();
    options.context = [this, Index]() -> TlsContext & {
        if (!m_tlsContext) {
            m_tlsContext = std::make_unique<TlsContext>();
            if (!m_tlsContext->KeyLogNotice().isEmpty())
                m_log.Notice(Index, m_tlsContext->KeyLogNotice());
        }
        return *m_tlsContext;
    };
    return options;
}

void RelayEngine::EndOverdueHandshakes()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<qint16, std::shared_ptr<PairTls>>> overdue;
    for (const auto &[Key, entry] : m_tls) {
        const auto since = entry.tls->HandshakeSince();
        if (since && now - *since >= m_handshakeLimit && IsCurrent(entry.local, Key))
            overdue.emplace_back(entry.local, entry.tls);
    }
    const qint64 seconds = std::chrono::ceil<std::chrono::seconds>(m_handshakeLimit).count();
    for (const auto &[local, tls] : overdue) {
        // A ClientHello that did not come whole goes on as data; a handshake
        // under way ends its pair.
        const PairTls::Step step = tls->Overdue(seconds);
        if (!step.failure) {
            Ignoring([&] { PassAsClientData(local, step); });
            continue;
        }
        Ignoring([&] { m_log.Notice(local, step.failure->Description().toUtf8()); });
        ClosePair(local);
    }
    WatchHandshakes();
}

void RelayEngine::PassAsClientData(qint16 L, const PairTls::Step &step)
{
    for (const QByteArray &line : step.events)
        m_log.Notice(L, line);
    if (step.plain.isEmpty())
        return;
    m_log.Chunk(L, m_window.DataColor(Side::Local), step.plain);
    const qint16 P = Partner(L);
    if (m_ws->State(P) == SocketState::Connected)
        m_ws->SendData(P, step.plain);
}

void RelayEngine::PassUnfinishedHello(qint16 Index)
{
    if (IsRemote(Index))
        return;
    const auto found = m_tls.find(m_ws->Generation(Index));
    if (found != m_tls.end())
        PassAsClientData(Index, found->second.tls->ClientEnded());
}

void RelayEngine::WatchHandshakes()
{
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto &[Key, entry] : m_tls) {
        const auto since = entry.tls->HandshakeSince();
        if (since && (!first || *since < *first))
            first = since;
    }
    if (!first)
        return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        *first + m_handshakeLimit - std::chrono::steady_clock::now());
    m_handshakeTimer.start(std::max(wait, std::chrono::milliseconds(0)));
}

void RelayEngine::DropTls()
{
    std::erase_if(
        m_tls, [this](const auto &entry) { return !IsCurrent(entry.second.local, entry.first); });
}

void RelayEngine::WS_SendComplete(qint16 Index)
{
    if (Index >= 1 && Index <= m_sendBusy.size())
        m_sendBusy[Index - 1] = false;
    ContinueRunsWaitingFor(Index);
}

void RelayEngine::WS_Error(qint16 Index, qint32 Number, const QString &Description)
{
    // Data received before the error is forwarded before the pair ends.
    if (Run *run = CurrentRun(Index)) {
        run->errorPending = KvError(Number, Description);
        ContinueRun(m_ws->Generation(Index));
        return;
    }
    QString description = Description;
    bool cancelDisplay = false;
    ReportSocketError(Index, Number, description, 0, QString(), QString(), 0, cancelDisplay);
}

void RelayEngine::ReportFailure(qint16 Index, const KvError &failure)
{
    QString description = failure.Description();
    bool cancelDisplay = false;
    ReportSocketError(Index, failure.Number(), description, 0, QString(), QString(), 0,
                      cancelDisplay);
}

void RelayEngine::ReportSocketError(qint16 Index, qint32 Number, QString &Description, qint32,
                                    const QString &, const QString &, qint32, bool &CancelDisplay)
{
    // A reset after close_notify went both ways ends a normal TLS session:
    // the pair closes as on an orderly close.
    if (Number == SocketErrNo::ConnectionReset && Index > 0 && TlsEndedCleanly(Index)) {
        CancelDisplay = true;
        PeerEnded(Index);
        return;
    }
    if (Number == ErrNo::HostNotFound)
        Description += QStringLiteral("\r\nExistiert eine Verbindung zum Internet?");
    // A reset goes on as a reset: a cut transfer must not look complete to
    // the other side, which would see an orderly end.
    const bool passReset = Number == SocketErrNo::ConnectionReset && Index > 0;
    if (passReset)
        Description += IsRemote(Index)
                           ? QStringLiteral(" (Reset des Servers an den Client weitergegeben)")
                           : QStringLiteral(" (Reset des Clients an den Server weitergegeben)");
    // The asterisks set "Fehler" and the number in the log's second font.
    const QByteArray text = "*Fehler " + QByteArray::number(Number) + "* in Control " +
                            QByteArray::number(Index) + ": " + Description.toLatin1();
    try {
        m_log.Event(Index, text);
    } catch (const KvError &) {
        // A log that cannot take the line must not keep the failed pair open.
    }
    // Only the pair of the slot ends; the listener's errors end none, and the
    // other pairs go on.
    if (Index > 0) {
        EndPair(Index, passReset);
        DropRuns();
        IdleWhenNoPairLeft();
    }
    CancelDisplay = true;
}

void RelayEngine::EndPair(qint16 Index, bool passReset)
{
    // A slot that names no partner ends alone: the listener is never taken for one.
    qint16 P = -1;
    Ignoring([&] { P = Partner(Index); });
    Ignoring([&] { m_held.erase(m_ws->Generation(IsRemote(Index) ? P : Index)); });
    Ignoring([&] { passReset ? m_ws->Reset(P) : m_ws->Close(P); });
    Ignoring([&] { m_ws->Close(Index); });
    Ignoring([&] { m_ws->Unload(P); });
    Ignoring([&] { m_ws->Unload(Index); });
    // However the pair ended (a close, a reset, a failure), its TLS state goes with it.
    DropTls();
}

void RelayEngine::ClosePair(qint16 Index)
{
    if (Index >= 0) {
        // The line comes first, before anything is closed.
        Ignoring([&] { m_log.Event(Index, SidePrefix(Index) + "Verbindung getrennt"); });
        EndPair(Index);
    } else {
        // Destroying a slot ends its connection; holes are skipped.
        for (int n = m_ws->HighSlot(); n >= 1; --n)
            Ignoring([&] { m_ws->Unload(static_cast<qint16>(n)); });
        m_held.clear();
    }
    DropRuns();
    DropTls();
    IdleWhenNoPairLeft();
}

// Never pumps events: a close handled inside a pump of another close would
// nest once per pair, as deep as the number of pairs ending together.
void RelayEngine::IdleWhenNoPairLeft()
{
    // A client whose request is still on its way gets a pair of its own.
    if (m_ws->HighSlot() != 0 || m_ws->RequestsWaiting())
        return;
    Ignoring([&] { m_window.ApplyIdleLook(); });
    Ignoring([&] { m_ws->Close(0); });
    if (m_window.AutoReConnectValue() != 0)
        ToggleListening();
}
