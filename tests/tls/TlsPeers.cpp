/*
 * OpenSSL peers for the TLS tests: a self-signed P-256 certificate, client and server contexts,
 * and TlsPeer, which drives one SSL object over two memory BIOs. Ciphertext from the other end
 * goes in with Feed, and Step moves the handshake on. Once the handshake is done, Step also writes
 * queued plaintext and drains decrypted bytes into received. Take hands out what OpenSSL wrote for
 * the other end, so a test carries one peer's Take into the other's Feed and steps both. Any error
 * other than wanting more input is kept, and every later Step does nothing.
 */
#include "TlsPeers.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace {

// qFatal ends the program, so this never returns.
[[noreturn]] void Broken(const char *what)
{
    qFatal("OpenSSL in the test: %s", what);
}

// Server ALPN callback. offer is the client's list of names, each after a one-byte length. The
// server's preferences are tried in order, and the offer is scanned for each one, so the server's
// order wins. For example, preference h2 against the offer of http/1.1 and then h2 skips 1 + 8
// bytes and matches at offset 9. out points into offer.
int PickAlpn(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *offer,
             unsigned int offerLength, void *arg)
{
    const auto *preference = static_cast<const QByteArrayList *>(arg);
    for (const QByteArray &wanted : *preference) {
        for (unsigned int at = 0; at < offerLength; at += 1u + offer[at]) {
            if (offer[at] == wanted.size() &&
                std::memcmp(offer + at + 1, wanted.data(), offer[at]) == 0) {
                *out = offer + at + 1;
                *outLength = offer[at];
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    // Without a match the handshake goes on with no ALPN selected.
    return SSL_TLSEXT_ERR_NOACK;
}

} // namespace

CertAndKey SelfSigned(const QByteArray &name)
{
    // Either call can fail and give null, which is checked just below.
    CertAndKey made{X509Ptr(X509_new()), EvpPkeyPtr(EVP_EC_gen("P-256"))};
    X509 *cert = made.cert.get();
    if (!cert || !made.key)
        Broken("self-signed");
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour before now to an hour after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME *subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(name.constData()), -1, -1,
                               0);
    // The issuer is the subject itself, which makes the certificate self-signed.
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const QByteArray san = "DNS:" + name;
    // A DNS entry in the subject alternative name is what host-name checking against name
    // compares.
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.constData());
    X509_add_ext(cert, ext, -1);
    // X509_add_ext adds a copy, so this one is freed here.
    X509_EXTENSION_free(ext);
    if (X509_sign(cert, made.key.get(), EVP_sha256()) <= 0)
        Broken("sign");
    return made;
}

SslCtxPtr ClientContext(const QList<X509 *> &trusted)
{
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE *store = SSL_CTX_get_cert_store(ctx.get());
    for (X509 *cert : trusted)
        X509_STORE_add_cert(store, cert);
    // With SSL_VERIFY_PEER and no callback, a chain the store cannot verify fails the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

SslCtxPtr ServerContext(X509 *cert, EVP_PKEY *key, const QByteArrayList *alpn)
{
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key) != 1)
        Broken("server certificate");
    if (alpn)
        SSL_CTX_set_alpn_select_cb(ctx.get(), PickAlpn, const_cast<QByteArrayList *>(alpn));
    return ctx;
}

TlsPeer::TlsPeer(SSL_CTX *ctx, bool server, const QByteArray &serverName,
                 const QByteArrayList &alpn)
    : m_ssl(SSL_new(ctx)), m_in(BIO_new(BIO_s_mem())), m_out(BIO_new(BIO_s_mem()))
{
    // An empty input BIO then reports retry instead of end of file, so the handshake asks to read
    // again.
    BIO_set_mem_eof_return(m_in, -1);
    // The SSL object takes ownership of both BIOs, which is why the raw pointers are never freed
    // here.
    SSL_set_bio(m_ssl.get(), m_in, m_out);
    if (server) {
        SSL_set_accept_state(m_ssl.get());
        return;
    }
    SSL_set_connect_state(m_ssl.get());
    if (!serverName.isEmpty()) {
        // Sends the name as SNI.
        SSL_ctrl(m_ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char *>(serverName.constData()));
        // Makes certificate verification check the host name against serverName.
        SSL_set1_host(m_ssl.get(), serverName.constData());
    }
    if (!alpn.isEmpty()) {
        QByteArray wire;
        // Each name follows a one-byte length: h2 and http/1.1 give 1+2+1+8 = 12 bytes.
        for (const QByteArray &protocol : alpn)
            wire += static_cast<char>(protocol.size()) + protocol;
        SSL_set_alpn_protos(m_ssl.get(), reinterpret_cast<const unsigned char *>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
    }
}

void TlsPeer::Feed(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        BIO_write(m_in, bytes.data(), static_cast<int>(bytes.size()));
}

QByteArray TlsPeer::Take()
{
    // Sized to exactly what is pending, so one read drains the output BIO.
    QByteArray bytes(static_cast<qsizetype>(BIO_ctrl_pending(m_out)), Qt::Uninitialized);
    if (!bytes.isEmpty())
        BIO_read(m_out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

void TlsPeer::Send(QByteArrayView plaintext)
{
    m_waiting += plaintext;
}

void TlsPeer::Step()
{
    if (Failed())
        return;
    // Clears the error queue so that a reason found below belongs to this step.
    ERR_clear_error();
    if (!m_done) {
        const int result = SSL_do_handshake(m_ssl.get());
        if (result != 1) {
            // WANT_READ only means the peer's next bytes are needed; the step ends without
            // failing.
            if (SSL_get_error(m_ssl.get(), result) != SSL_ERROR_WANT_READ) {
                const char *reason = ERR_reason_error_string(ERR_peek_last_error());
                m_error = reason ? QByteArray(reason) : QByteArray("failed");
            }
            return;
        }
        m_done = true;
    }
    // A write during a handshake the peer or this end started waits for its end.
    if (!m_waiting.isEmpty()) {
        const int written =
            SSL_write(m_ssl.get(), m_waiting.constData(), static_cast<int>(m_waiting.size()));
        // A partial write leaves the rest in m_waiting for the next Step.
        if (written > 0)
            m_waiting.remove(0, written);
    }
    char buffer[16384];
    // Reads until no decrypted bytes are left; WANT_READ and a close by the peer end the loop
    // quietly.
    for (;;) {
        const int n = SSL_read(m_ssl.get(), buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, n);
            continue;
        }
        const int error = SSL_get_error(m_ssl.get(), n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
            const char *reason = ERR_reason_error_string(ERR_peek_last_error());
            m_error = reason ? QByteArray(reason) : QByteArray("failed");
        }
        return;
    }
}

QByteArray TlsPeer::Alpn() const
{
    const unsigned char *alpn = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(m_ssl.get(), &alpn, &length);
    // With no protocol selected, alpn is null and length 0, which gives an empty array.
    return QByteArray(reinterpret_cast<const char *>(alpn), length);
}
