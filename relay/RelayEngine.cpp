#include "RelayEngine.h"

#include "HostFilter.h"
#include "NumberAtStart.h"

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
    connect(m_ws.get(), &SocketSlots::PeerClosed, this, &RelayEngine::WS_PeerClosed);
    connect(m_ws.get(), &SocketSlots::SocketError, this, &RelayEngine::WS_Error);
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

void RelayEngine::WS_ConnectionRequest(qint16, qint32 requestID)
{
    m_window.SetConnectButtonPressed(0);
    // The slot that a failing step concerns, named by the error line.
    qint16 at = 0;
    try {
        const int high = m_ws->HighSlot();
        if (high + 2 > std::numeric_limits<qint16>::max())
            throw KvError(ErrNo::Overflow, QStringLiteral("Every slot index is in use."));
        const auto L = static_cast<qint16>(high + 1);
        const auto R = static_cast<qint16>(high + 2);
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
        m_log.Event(Index, SidePrefix(Index) + "Verbindung aufgebaut");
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

void RelayEngine::StartRun(qint16 Index, bool closePending)
{
    Run run;
    run.Index = Index;
    run.closePending = closePending;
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
            ReportFailure(run.Index, failure);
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
            // One send in flight per slot: wait for the partner's previous one.
            if (SendBusyFlag(run.P)) {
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
                // The partner failed or closed: the chunk stays unread.
                ClosePair(Index);
                return true;
            }
            if (run.step == Step::WaitConnect)
                m_window.SetConnectButtonCaption(QStringLiteral("Trennen"));
            run.step = Step::Read;
            break;
        }
        case Step::Read:
            run.T = m_ws->GetData(Index);
            if (run.T.isEmpty())
                return true;
            if (!PassTls(run))
                return true;
            if (!IsRemote(Index) && !run.T.isEmpty()) {
                const auto H = RejectedHost(run.T, m_window.RemoteHostText(), run.HostPos);
                if (H) {
                    m_log.Rejection(Index, *H);
                    ClosePair(Index);
                    return true;
                }
            }
            run.wire += Seal(run);
            if (run.wire.isEmpty())
                return true;
            SendBusyFlag(run.P) = true;
            run.step = Step::Send;
            break;
        case Step::Send:
            m_ws->SendData(run.P, run.wire);
            // A TLS handshake's bytes carry nothing to log.
            if (run.T.isEmpty())
                return true;
            // bttnColor(0) colours remote data, bttnColor(1) local data; read
            // now, as the user set it.
            m_log.Chunk(Index, m_window.DataColor(IsRemote(Index) ? Side::Remote : Side::Local),
                        run.T);
            return true;
        }
    }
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
        // also takes over a close that waits for it.
        StartRun(run.Index, run.closePending);
        return;
    }
    if (run.closePending)
        PeerEnded(run.Index);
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
        const qint16 L = IsRemote(Index) ? Partner(Index) : Index;
        const auto found = m_tls.find(m_ws->Generation(L));
        if (found != m_tls.end()) {
            const QByteArray line = found->second.tls.EndLine(!IsRemote(Index));
            if (!line.isEmpty())
                m_log.Event(Index, line);
            // The partner's TLS ends cleanly, not by a bare close of its connection.
            const QByteArray notify = found->second.tls.CloseNotify(IsRemote(Index));
            if (!notify.isEmpty())
                m_ws->SendData(IsRemote(Index) ? L : Partner(Index), notify);
        }
    } catch (const KvError &) {
        // A pair without a partner had no TLS, a partner that cannot take the
        // close_notify any more is closed all the same: the close goes on.
    }
    ClosePair(Index);
}

PairTls *RelayEngine::TlsOf(const Run &run, bool make)
{
    const qint16 L = IsRemote(run.Index) ? run.P : run.Index;
    const quint64 Key = m_ws->Generation(L);
    auto found = m_tls.find(Key);
    if (found == m_tls.end()) {
        if (!make)
            return nullptr;
        found = m_tls.emplace(Key, PairTlsEntry{L, PairTls()}).first;
    }
    return &found->second.tls;
}

bool RelayEngine::PassTls(Run &run)
{
    const qint16 Index = run.Index;
    run.wire.clear();
    // Only a client's chunk with the option on can start TLS.
    PairTls *found = TlsOf(run, !IsRemote(Index) && m_window.DecryptTlsValue() != 0);
    if (!found)
        return true;
    PairTls &tls = *found;
    PairTls::Step step =
        IsRemote(Index) ? tls.FromServer(run.T) : tls.FromClient(run.T, TlsOptions(Index));
    for (const QByteArray &line : step.events)
        m_log.Event(Index, line);
    if (!step.toSender.isEmpty())
        m_ws->SendData(Index, step.toSender);
    if (step.failure) {
        // A failed handshake ends this pair only.
        m_log.Event(Index, step.failure->Description().toUtf8());
        ClosePair(Index);
        return false;
    }
    run.T = std::move(step.plain);
    run.wire = std::move(step.toPartner);
    return true;
}

QByteArray RelayEngine::Seal(const Run &run)
{
    PairTls *tls = TlsOf(run, false);
    if (!tls)
        return run.T;
    return IsRemote(run.Index) ? tls->SealForClient(run.T) : tls->SealForServer(run.T);
}

PairTls::Options RelayEngine::TlsOptions(qint16 Index)
{
    PairTls::Options options;
    options.decrypt = m_window.DecryptTlsValue() != 0;
    options.verifyServer = m_window.VerifyServerCertValue() != 0;
    options.remoteHost = m_window.RemoteHostText().toLatin1();
    options.context = [this, Index]() -> TlsContext & {
        if (!m_tlsContext) {
            m_tlsContext = std::make_unique<TlsContext>();
            if (!m_tlsContext->KeyLogNotice().isEmpty())
                m_log.Event(Index, m_tlsContext->KeyLogNotice());
        }
        return *m_tlsContext;
    };
    return options;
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
    QString text = Description;
    bool cancelDisplay = false;
    ReportSocketError(Index, Number, text, 0, QString(), QString(), 0, cancelDisplay);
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
    if (Number == ErrNo::HostNotFound)
        Description += QStringLiteral("\r\nExistiert eine Verbindung zum Internet?");
    // The asterisks set "Fehler" and the number in the log's second font.
    const QByteArray text = "*Fehler " + QByteArray::number(Number) + "* in Control " +
                            QByteArray::number(Index) + ": " + Description.toLatin1();
    try {
        m_log.Event(Index, text);
    } catch (const KvError &) {
        // A log that cannot take the line must not keep the failed pairs open.
    }
    ClosePair(-1);
    CancelDisplay = true;
}

namespace {

// Runs one step of ClosePair; a step that fails is skipped.
template <typename Step> void Ignoring(Step step)
{
    try {
        step();
    } catch (const KvError &) {
        return;
    }
}

} // namespace

void RelayEngine::ClosePair(qint16 Index)
{
    if (Index >= 0) {
        // The line comes first, before anything is closed.
        Ignoring([&] { m_log.Event(Index, SidePrefix(Index) + "Verbindung getrennt"); });
        qint16 P = 0;
        Ignoring([&] { P = Partner(Index); });
        Ignoring([&] { m_ws->Close(P); });
        Ignoring([&] { m_ws->Close(Index); });
        Ignoring([&] { m_ws->Unload(P); });
        Ignoring([&] { m_ws->Unload(Index); });
    } else {
        // Destroying a slot ends its connection; holes are skipped.
        for (int n = m_ws->HighSlot(); n >= 1; --n)
            Ignoring([&] { m_ws->Unload(static_cast<qint16>(n)); });
    }
    DropRuns();
    DropTls();

    PumpEvents();
    // A request handled during the pump may have opened a new pair.
    if (m_ws->HighSlot() != 0)
        return;
    Ignoring([&] { m_window.ApplyIdleLook(); });
    Ignoring([&] { m_ws->Close(0); });
    if (m_window.AutoReConnectValue() != 0)
        ToggleListening();
}
