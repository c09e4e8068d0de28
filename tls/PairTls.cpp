#include "PairTls.h"

#include "KvError.h"
#include "TlsContext.h"
#include "TlsErrors.h"

PairTls::PairTls() = default;
PairTls::~PairTls() = default;

PairTls::Step PairTls::FromClient(QByteArrayView chunk, const Options &options)
{
    const std::lock_guard lock(m_lock);
    if (m_session || m_failed)
        return Through(chunk, true);
    Step step;
    if (!options.decrypt && m_held.isEmpty()) {
        step.plain = chunk.toByteArray();
        return step;
    }
    if (m_held.isEmpty())
        m_helloSince = std::chrono::steady_clock::now();
    m_held += chunk;
    ClientHello hello = ParseClientHello(m_held);
    switch (hello.verdict) {
    case ClientHello::Verdict::NeedMore:
        return step;
    case ClientHello::Verdict::NotTls:
        // Bytes that only looked like a ClientHello for a while say why they go on as they are.
        if (hello.reason.isEmpty()) {
            step.plain = std::exchange(m_held, {});
            return step;
        }
        return Release("Kein TLS-ClientHello (" + hello.reason.toUtf8() +
                       "): die Daten gehen unverändert weiter");
    case ClientHello::Verdict::ClientHello:
        break;
    }
    if (options.http1Only)
        hello.alpn = Http1OnlyOffer(hello.alpn);
    try {
        m_session = std::make_unique<TlsSession>(options.context(), hello, options.remoteHost,
                                                 options.verifyServer);
    } catch (const KvError &failure) {
        m_failed = true;
        m_held.clear();
        step.failure = failure;
        return step;
    }
    return Through(std::exchange(m_held, {}), true);
}

PairTls::Step PairTls::FromServer(QByteArrayView chunk)
{
    const std::lock_guard lock(m_lock);
    if (m_session || m_failed)
        return Through(chunk, false);
    Step step;
    step.plain = chunk.toByteArray();
    return step;
}

PairTls::Step PairTls::Through(QByteArrayView chunk, bool fromClient)
{
    Step step;
    if (m_failed)
        return step; // the pair is ending: nothing more goes through
    const auto senderClosed = [&] {
        return fromClient ? m_session->ClientClosed() : m_session->ServerClosed();
    };
    const bool closedBefore = senderClosed();
    try {
        step.plain = fromClient ? m_session->FromClient(chunk) : m_session->FromServer(chunk);
    } catch (const KvError &failure) {
        m_failed = true;
        step.failure = failure;
        if (!fromClient)
            step.plain = m_session->ServerPlainReply();
    }
    // Handshake replies, and after a failure the alert that tells the peer
    // why, wait in the session for the engine's next TakeFor or Seal.
    step.events = m_session->TakeEvents();
    step.ended = !step.failure && !closedBefore && senderClosed();
    Mark(step);
    return step;
}

void PairTls::Mark(Step &step)
{
    for (const bool client : {true, false}) {
        Outgoing &out = client ? m_toClient : m_toServer;
        const QByteArray made = client ? m_session->TakeForClient() : m_session->TakeForServer();
        out.bytes += made;
        out.made += made.size();
    }
    step.clientMark = m_toClient.made;
    step.serverMark = m_toServer.made;
}

QByteArray PairTls::Take(bool client, std::optional<qint64> upTo)
{
    if (!m_session)
        return {};
    Outgoing &out = client ? m_toClient : m_toServer;
    const QByteArray made = client ? m_session->TakeForClient() : m_session->TakeForServer();
    out.bytes += made;
    out.made += made.size();
    const qint64 waiting = out.bytes.size();
    const qint64 count = upTo ? std::min(waiting, *upTo - (out.made - waiting)) : waiting;
    if (count <= 0)
        return {};
    if (count == waiting)
        return std::exchange(out.bytes, {});
    QByteArray taken = out.bytes.first(count);
    out.bytes.remove(0, count);
    return taken;
}

bool PairTls::Decrypting() const
{
    const std::lock_guard lock(m_lock);
    return m_session != nullptr;
}

bool PairTls::Bulk() const
{
    const std::lock_guard lock(m_lock);
    return m_session && !m_failed && m_session->Established();
}

PairTls::Step PairTls::Pass(QByteArrayView chunk, bool fromClient)
{
    const std::lock_guard lock(m_lock);
    Step step = Through(chunk, fromClient);
    if (fromClient || step.failure)
        return step;
    try {
        m_session->ToClient(step.plain);
        step.sealed = true;
        Mark(step);
    } catch (const KvError &failure) {
        m_failed = true;
        step.failure = failure;
    }
    return step;
}

QByteArray PairTls::SealForServer(QByteArrayView plain)
{
    const std::lock_guard lock(m_lock);
    return Seal(plain, false);
}

QByteArray PairTls::SealForClient(QByteArrayView plain)
{
    const std::lock_guard lock(m_lock);
    return Seal(plain, true);
}

QByteArray PairTls::Seal(QByteArrayView plain, bool forClient)
{
    if (!m_session)
        return plain.toByteArray();
    if (forClient)
        m_session->ToClient(plain);
    else
        m_session->ToServer(plain);
    return Take(forClient, std::nullopt);
}

QByteArray PairTls::TakeFor(bool client, std::optional<qint64> upTo)
{
    const std::lock_guard lock(m_lock);
    return Take(client, upTo);
}

PairTls::Step PairTls::ClientEnded()
{
    const std::lock_guard lock(m_lock);
    if (m_held.isEmpty())
        return {};
    return Release("Kein TLS: der Client hat mitten im ClientHello aufgehört zu senden; seine " +
                   QByteArray::number(m_held.size()) + " Bytes gehen unverändert weiter");
}

PairTls::Step PairTls::Release(const QByteArray &line)
{
    Step step;
    step.plain = std::exchange(m_held, {});
    step.events << line;
    return step;
}

bool PairTls::EndedCleanly(bool client) const
{
    const std::lock_guard lock(m_lock);
    return m_session && !m_failed && m_session->EndedCleanly(client);
}

QByteArray PairTls::CloseNotify(bool toClient)
{
    const std::lock_guard lock(m_lock);
    if (!m_session || m_failed || !m_session->Established())
        return {};
    m_session->Shutdown();
    return Take(toClient, std::nullopt);
}

std::optional<std::chrono::steady_clock::time_point> PairTls::HandshakeSince() const
{
    const std::lock_guard lock(m_lock);
    const bool inHandshake =
        !m_failed && (!m_held.isEmpty() || (m_session && !m_session->Established()));
    if (!inHandshake)
        return std::nullopt;
    return m_helloSince;
}

PairTls::Step PairTls::Overdue(qint64 seconds)
{
    const std::lock_guard lock(m_lock);
    const QByteArray limit = " nicht innerhalb von " + QByteArray::number(seconds) + " s";
    if (!m_session)
        return Release("Kein TLS: das ClientHello des Clients kam" + limit +
                       " vollständig an; seine " + QByteArray::number(m_held.size()) +
                       " Bytes gehen unverändert weiter");
    m_failed = true;
    Step step;
    step.failure = KvError(
        m_session->ServerLegDone() ? TlsErrNo::ClientLeg : TlsErrNo::ServerLeg,
        QString::fromUtf8(
            m_session->ServerLegDone()
                ? "TLS mit Client abgebrochen: der Client hat den Handshake" + limit + " beendet"
                : "TLS mit Server abgebrochen: der Server hat den Handshake" + limit + " beendet"));
    return step;
}

QByteArray PairTls::EndLine(bool clientClosed) const
{
    const std::lock_guard lock(m_lock);
    if (m_failed)
        return {};
    // A client's own end mid-ClientHello is told by ClientEnded.
    if (!m_held.isEmpty() && !clientClosed)
        return "TLS mit Client abgebrochen: der Server hat die Verbindung mitten im ClientHello "
               "des Clients beendet";
    if (!m_session || m_session->Established())
        return {};
    return clientClosed ? "TLS mit Client abgebrochen: der Client hat die Verbindung mitten im "
                          "Handshake beendet"
                        : "TLS mit Server abgebrochen: der Server hat die Verbindung mitten im "
                          "Handshake beendet";
}
