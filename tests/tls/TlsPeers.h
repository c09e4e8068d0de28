#pragma once

#include "OpenSslPtr.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>

// Plain OpenSSL clients and servers over memory for the TLS tests: the other
// ends of a session, made the way real programs make them.

// A self-signed certificate for name with its key.
struct CertAndKey {
    X509Ptr cert;
    EvpPkeyPtr key;
};
CertAndKey SelfSigned(const QByteArray &name);

// A client context that trusts exactly the certificates given (none: it
// trusts nothing and refuses every server), checking the server's name.
SslCtxPtr ClientContext(const QList<X509 *> &trusted);
// A server context with the certificate and key; alpn is the server's own
// preference, picked from what the client offers (empty: no ALPN).
SslCtxPtr ServerContext(X509 *cert, EVP_PKEY *key, const QByteArrayList *alpn = nullptr);

// One end of a TLS connection over memory BIOs.
class TlsPeer {
public:
    // A client sends serverName as SNI and checks the certificate against it.
    TlsPeer(SSL_CTX *ctx, bool server, const QByteArray &serverName = {},
            const QByteArrayList &alpn = {});

    SSL *Ssl() const { return m_ssl.get(); }
    // Ciphertext from the other end.
    void Feed(QByteArrayView bytes);
    // Ciphertext for the other end.
    QByteArray Take();
    // Plaintext to send; it waits for the handshake.
    void Send(QByteArrayView plaintext);
    // Goes on with the handshake, sends what waits and reads what came.
    void Step();

    bool Done() const { return m_done; }
    bool Failed() const { return !m_error.isEmpty(); }
    const QByteArray &Error() const { return m_error; }
    QByteArray Alpn() const;
    QByteArray received;

private:
    SslPtr m_ssl;
    BIO *m_in = nullptr;
    BIO *m_out = nullptr;
    bool m_done = false;
    QByteArray m_waiting;
    QByteArray m_error;
};
