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
    const ClientHello hello = ParseClientHello(m_held);
    switch (hello.verdict) {
    case ClientHello::Verdict::NeedMore:
        return step;
    case ClientHello::Verdict::NotTls:
        step.plain = std::exchange(m_held, {});
        return step;
    case ClientHello::Verdict::Refused:
        m_failed = true;
        m_held.clear();
        step.failure = KvError(TlsErrNo::BadClientHello,
                               QStringLiteral("TLS mit Client fehlgeschlagen: ") + hello.reason);
        return step;
    case ClientHello::Verdict::ClientHello:
        break;
    }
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
    // Handshake replies, and after a failure the alert that tells the peer why.
    const QByteArray forClient = m_session->TakeForClient();
    const QByteArray forServer = m_session->TakeForServer();
    step.toSender = fromClient ? forClient : forServer;
    step.toPartner = fromClient ? forServer : forClient;
    step.events = m_session->TakeEvents();
    step.ended = !step.failure && !closedBefore && senderClosed();
    return step;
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
        step.toPartner += Seal(step.plain, true);
        step.sealed = true;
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
    if (forClient) {
        m_session->ToClient(plain);
        return m_session->TakeForClient();
    }
    m_session->ToServer(plain);
    return m_session->TakeForServer();
}

QByteArray PairTls::CloseNotify(bool toClient)
{
    const std::lock_guard lock(m_lock);
    if (!m_session || m_failed || !m_session->Established())
        return {};
    m_session->Shutdown();
    return toClient ? m_session->TakeForClient() : m_session->TakeForServer();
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

QByteArray PairTls::OverdueLine(qint64 seconds) const
{
    const std::lock_guard lock(m_lock);
    const QByteArray limit = " nicht innerhalb von " + QByteArray::number(seconds) + " s";
    if (!m_session)
        return "TLS mit Client abgebrochen: das ClientHello des Clients kam" + limit +
               " vollständig an";
    if (!m_session->ServerLegDone())
        return "TLS mit Server abgebrochen: der Server hat den Handshake" + limit + " beendet";
    return "TLS mit Client abgebrochen: der Client hat den Handshake" + limit + " beendet";
}

QByteArray PairTls::EndLine(bool clientClosed) const
{
    const std::lock_guard lock(m_lock);
    if (m_failed)
        return {};
    if (!m_held.isEmpty())
        return clientClosed ? "TLS mit Client abgebrochen: der Client hat die Verbindung mitten "
                              "im ClientHello beendet"
                            : "TLS mit Client abgebrochen: der Server hat die Verbindung mitten "
                              "im ClientHello des Clients beendet";
    if (!m_session || m_session->Established())
        return {};
    return clientClosed ? "TLS mit Client abgebrochen: der Client hat die Verbindung mitten im "
                          "Handshake beendet"
                        : "TLS mit Server abgebrochen: der Server hat die Verbindung mitten im "
                          "Handshake beendet";
}
