#include "TlsSession.h"

#include "KvError.h"
#include "TlsContext.h"
#include "TlsErrors.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace {

// The client may send this much after its ClientHello while the server's
// handshake runs; more is no TLS client.
constexpr qsizetype MaxHeldBytes = 1024 * 1024;
// How much of a server's answer to the ClientHello is kept for the log.
constexpr qsizetype MaxServerReply = 64 * 1024;
// A fatal handshake_failure alert in a plaintext record, as a TLS server
// sends it before its ServerHello.
constexpr char HandshakeFailureAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
constexpr int ReadPiece = 16 * 1024;
// The most a TLS record adds to 16 KiB of plaintext (header, explicit nonce,
// tag or MAC and padding), to size the ciphertext of a write at once.
constexpr qsizetype RecordOverhead = 128;

bool IsIpAddress(const QByteArray &name)
{
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(name.constData());
    ERR_clear_error();
    ASN1_OCTET_STRING_free(ip);
    return ip != nullptr;
}

bool AnyOf(int reason, std::initializer_list<int> reasons)
{
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

bool VersionReason(int reason)
{
    return AnyOf(reason, {SSL_R_UNSUPPORTED_PROTOCOL, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION,
                          SSL_R_NO_PROTOCOLS_AVAILABLE, SSL_R_VERSION_TOO_LOW,
                          SSL_R_VERSION_TOO_HIGH, SSL_R_WRONG_SSL_VERSION});
}

bool CertificateRejectedReason(int reason)
{
    return AnyOf(reason,
                 {SSL_R_TLSV1_ALERT_UNKNOWN_CA, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE,
                  SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN, SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE,
                  SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED,
                  SSL_R_TLSV1_ALERT_ACCESS_DENIED, SSL_R_TLSV1_ALERT_DECRYPT_ERROR});
}

QByteArray OpenSslReason(unsigned long error)
{
    const char *text = ERR_reason_error_string(error);
    return text ? QByteArray(text) : QByteArray("Verbindung abgebrochen");
}

} // namespace

TlsSession::TlsSession(TlsContext &context, const ClientHello &hello, const QByteArray &remoteHost,
                       bool verifyServer)
    : m_checkedName(hello.serverName.isEmpty() ? remoteHost : hello.serverName),
      m_verify(verifyServer)
{
    m_leafName = m_checkedName;
    Attach(m_serverLeg, context.ClientRole());
    Attach(m_clientLeg, context.ServerRole());
    SSL *server = m_serverLeg.ssl.get();
    SSL *client = m_clientLeg.ssl.get();
    SSL_set_app_data(server, &m_clientCertRequested);
    SSL_set_app_data(client, &m_alpnChoice);
    SSL_set_connect_state(server);
    SSL_set_accept_state(client);

    bool ok = true;
    if (!hello.serverName.isEmpty())
        // SSL_set_tlsext_host_name without its C cast.
        ok = ok && SSL_ctrl(server, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char *>(hello.serverName.constData())) == 1;
    if (!hello.alpn.isEmpty()) {
        const QByteArray wire = AlpnWireFormat(hello.alpn);
        ok = ok && SSL_set_alpn_protos(server, reinterpret_cast<const unsigned char *>(wire.data()),
                                       static_cast<unsigned int>(wire.size())) == 0;
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(server);
    if (IsIpAddress(m_checkedName)) {
        ok = ok && X509_VERIFY_PARAM_set1_ip_asc(param, m_checkedName.constData()) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = ok && X509_VERIFY_PARAM_set1_host(param, m_checkedName.constData(),
                                               static_cast<size_t>(m_checkedName.size())) == 1;
    }
    SSL_set_verify(server, verifyServer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

    UserCa &ca = context.Ca();
    ok = ok && SSL_use_certificate(client, ca.Leaf(m_leafName)) == 1 &&
         SSL_use_PrivateKey(client, ca.LeafKey()) == 1;
    if (!ok) {
        ERR_clear_error();
        throw KvError(TlsErrNo::OpenSsl,
                      QStringLiteral("OpenSSL: TLS-Sitzung für %1 kann nicht eingerichtet werden")
                          .arg(QString::fromLatin1(m_checkedName)));
    }
    DriveServerLeg();
}

void TlsSession::Attach(Leg &leg, SSL_CTX *ctx)
{
    leg.ssl.reset(SSL_new(ctx));
    if (!leg.wire.SetOn(leg.ssl.get())) {
        ERR_clear_error();
        throw KvError(TlsErrNo::OpenSsl, QStringLiteral("OpenSSL: kein Speicher"));
    }
}

QByteArray TlsSession::FromClient(QByteArrayView bytes)
{
    if (!m_serverLeg.done) {
        if (m_heldFromClient.size() + bytes.size() > MaxHeldBytes)
            throw KvError(TlsErrNo::ClientLeg,
                          QStringLiteral("TLS mit Client fehlgeschlagen: der Client sendet vor dem "
                                         "Ende des Handshakes zu viele Daten"));
        m_heldFromClient += bytes;
        return {};
    }
    const ByteBio::Lent lent(m_clientLeg.wire, bytes);
    if (!m_clientLeg.done)
        DriveClientLeg();
    if (!m_clientLeg.done)
        return {};
    QByteArray plain = ReadPlain(m_clientLeg, false);
    SendWaiting(m_clientLeg, false);
    return plain;
}

QByteArray TlsSession::FromServer(QByteArrayView bytes)
{
    if (!m_serverLeg.done && m_serverHandshake.size() < MaxServerReply)
        m_serverHandshake +=
            bytes.first(std::min(bytes.size(), MaxServerReply - m_serverHandshake.size()));
    const ByteBio::Lent lent(m_serverLeg.wire, bytes);
    if (!m_serverLeg.done)
        DriveServerLeg();
    if (!m_serverLeg.done)
        return {};
    QByteArray plain = ReadPlain(m_serverLeg, true);
    SendWaiting(m_serverLeg, true);
    return plain;
}

void TlsSession::ToServer(QByteArrayView plaintext)
{
    WritePlain(m_serverLeg, plaintext, true);
}

void TlsSession::ToClient(QByteArrayView plaintext)
{
    WritePlain(m_clientLeg, plaintext, false);
}

QByteArray TlsSession::TakeForClient()
{
    return m_clientLeg.wire.Take();
}

QByteArray TlsSession::TakeForServer()
{
    return m_serverLeg.wire.Take();
}

QByteArrayList TlsSession::TakeEvents()
{
    return std::exchange(m_events, {});
}

void TlsSession::Shutdown()
{
    // A leg whose peer ended its TLS gets our close_notify as the answer.
    for (Leg *leg : {&m_clientLeg, &m_serverLeg}) {
        if (leg->done)
            SSL_shutdown(leg->ssl.get());
        ERR_clear_error();
    }
}

bool TlsSession::EndedCleanly(bool clientLeg) const
{
    const Leg &leg = clientLeg ? m_clientLeg : m_serverLeg;
    constexpr int Both = SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN;
    return leg.done && (SSL_get_shutdown(leg.ssl.get()) & Both) == Both;
}

void TlsSession::DriveServerLeg()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_serverLeg.ssl.get());
    if (result != 1) {
        if (SSL_get_error(m_serverLeg.ssl.get(), result) == SSL_ERROR_WANT_READ)
            return;
        Fail(true);
    }
    m_serverLeg.done = true;
    m_serverHandshake = QByteArray(); // kept only for a server that answers without TLS
    const unsigned char *alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(m_serverLeg.ssl.get(), &alpn, &alpnLength);
    m_alpnChoice = QByteArray(reinterpret_cast<const char *>(alpn), alpnLength);

    QByteArray line = "TLS mit Server: " + Describe(m_serverLeg);
    const long verified = SSL_get_verify_result(m_serverLeg.ssl.get());
    if (m_verify)
        line += ", Zertifikat geprüft";
    else if (verified == X509_V_OK)
        line += ", Zertifikat NICHT geprüft (Prüfung ausgeschaltet; es wäre gültig)";
    else
        line +=
            QByteArray(", Zertifikat NICHT geprüft (Prüfung ausgeschaltet; es wäre abgelehnt: ") +
            X509_verify_cert_error_string(verified) + ')';
    m_events << line;

    // The client's bytes waited for this: now its handshake goes on.
    m_clientLeg.wire.Hold(std::exchange(m_heldFromClient, {}));
    DriveClientLeg();
}

void TlsSession::DriveClientLeg()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_clientLeg.ssl.get());
    if (result != 1) {
        if (SSL_get_error(m_clientLeg.ssl.get(), result) == SSL_ERROR_WANT_READ)
            return;
        Fail(false);
    }
    m_clientLeg.done = true;
    m_events << "TLS mit Client: " + Describe(m_clientLeg) + ", Zertifikat für " + m_leafName +
                    " von der Kelvark-CA";
    SendWaiting(m_serverLeg, true);
    SendWaiting(m_clientLeg, false);
}

QByteArray TlsSession::Describe(const Leg &leg) const
{
    SSL *ssl = leg.ssl.get();
    QByteArray text = QByteArray(SSL_get_version(ssl)) + ", " + SSL_get_cipher_name(ssl);
    const unsigned char *alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    if (alpnLength > 0)
        text += ", ALPN " + QByteArray(reinterpret_cast<const char *>(alpn), alpnLength);
    return text;
}

QByteArray TlsSession::ReadPlain(Leg &leg, bool serverLeg)
{
    // The plaintext is never longer than the records waiting: one buffer
    // holds it without growing piece by piece.
    QByteArray plain;
    plain.reserve(leg.wire.Unread() + ReadPiece);
    for (;;) {
        const qsizetype at = plain.size();
        plain.resize(at + ReadPiece);
        ERR_clear_error();
        const int result = SSL_read(leg.ssl.get(), plain.data() + at, ReadPiece);
        plain.resize(at + std::max(result, 0));
        if (result > 0)
            continue;
        switch (SSL_get_error(leg.ssl.get(), result)) {
        case SSL_ERROR_WANT_READ:
            return plain;
        case SSL_ERROR_ZERO_RETURN:
            leg.closed = true;
            return plain;
        default:
            Fail(serverLeg);
        }
    }
}

void TlsSession::WritePlain(Leg &leg, QByteArrayView plaintext, bool serverLeg)
{
    if (plaintext.isEmpty())
        return;
    // The leg's TLS is over (its close_notify went out): what the other side
    // still says has no way to this peer, and is logged only.
    if (SSL_get_shutdown(leg.ssl.get()) & SSL_SENT_SHUTDOWN)
        return;
    if (!leg.done || !leg.waiting.isEmpty()) {
        leg.waiting += plaintext;
        SendWaiting(leg, serverLeg);
        return;
    }
    const qsizetype written = Write(leg, plaintext, serverLeg);
    leg.waiting = plaintext.sliced(written).toByteArray();
}

void TlsSession::SendWaiting(Leg &leg, bool serverLeg)
{
    if (!leg.done || leg.waiting.isEmpty())
        return;
    leg.waiting.remove(0, Write(leg, leg.waiting, serverLeg));
}

qsizetype TlsSession::Write(Leg &leg, QByteArrayView plaintext, bool serverLeg)
{
    leg.wire.Reserve(plaintext.size() + (plaintext.size() / ReadPiece + 1) * RecordOverhead);
    qsizetype at = 0;
    while (at < plaintext.size()) {
        const int piece = static_cast<int>(std::min<qsizetype>(plaintext.size() - at, 1 << 30));
        ERR_clear_error();
        const int written = SSL_write(leg.ssl.get(), plaintext.data() + at, piece);
        if (written <= 0) {
            // The peer renegotiates: the rest waits until its handshake is done.
            if (SSL_get_error(leg.ssl.get(), written) == SSL_ERROR_WANT_READ)
                break;
            Fail(serverLeg);
        }
        at += written;
    }
    return at;
}

void TlsSession::Fail(bool serverLeg)
{
    const Leg &leg = serverLeg ? m_serverLeg : m_clientLeg;
    const unsigned long error = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(error);
    ERR_clear_error();

    QByteArray why;
    const long verified = SSL_get_verify_result(leg.ssl.get());
    if (VersionReason(reason)) {
        why = "keine Protokollversion, die beide Seiten annehmen (" + OpenSslReason(error) + ')';
    } else if (serverLeg && m_clientCertRequested) {
        why = "der Server verlangt ein Client-Zertifikat";
    } else if (serverLeg && reason == SSL_R_CERTIFICATE_VERIFY_FAILED &&
               (verified == X509_V_ERR_HOSTNAME_MISMATCH ||
                verified == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
        why = "das Zertifikat des Servers gilt nicht für " + m_checkedName;
    } else if (serverLeg && reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        why = QByteArray("dem Zertifikat des Servers wird nicht vertraut (") +
              X509_verify_cert_error_string(verified) + ')';
    } else if (serverLeg && AnyOf(reason, {SSL_R_WRONG_VERSION_NUMBER, SSL_R_PACKET_LENGTH_TOO_LONG,
                                           SSL_R_RECORD_LENGTH_MISMATCH})) {
        why = "der Server antwortet nicht mit TLS (" + OpenSslReason(error) + ')';
        m_serverNotTls = true;
    } else if (!serverLeg && CertificateRejectedReason(reason)) {
        why = "der Client lehnt das Zertifikat von Kelvark ab (" + OpenSslReason(error) +
              "); er muss dem CA-Zertifikat von Kelvark vertrauen";
    } else if (error == 0) {
        why = "Verbindung abgebrochen";
    } else {
        why = OpenSslReason(error);
    }
    // The client, whose ClientHello still waits, learns that the handshake
    // failed from an alert rather than from a bare end of its connection.
    if (serverLeg && !m_serverLeg.done)
        m_clientLeg.wire.Write(QByteArrayView(HandshakeFailureAlert, sizeof HandshakeFailureAlert));
    const QByteArray text = (serverLeg ? "TLS mit Server" : "TLS mit Client") +
                            QByteArray(leg.done ? " abgebrochen: " : " fehlgeschlagen: ") + why;
    throw KvError(serverLeg ? TlsErrNo::ServerLeg : TlsErrNo::ClientLeg, QString::fromUtf8(text));
}
