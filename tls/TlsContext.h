#pragma once

#include "OpenSslPtr.h"
#include "UserCa.h"

#include <QByteArray>
#include <QString>

// What every TLS session shares: the user's CA, the OpenSSL context of each
// role and the key log. The engine makes one on the first ClientHello with
// the option on and keeps it while it runs.
//
// Each session's SSL objects carry a pointer as their app data, which the
// callbacks here read:
// - toward the client (server role): the QByteArray with the protocol the
//   server chose by ALPN (empty: none), handed on to the client;
// - toward the server (client role): a bool set when the server asks for a
//   client certificate (Kelvark has none to give).
class TlsContext {
public:
    // Throws KvError when the CA cannot be created or read, or OpenSSL fails.
    explicit TlsContext(const QString &caFolder = UserCa::DefaultFolder());
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    UserCa &Ca() { return m_ca; }
    // Toward clients: Kelvark's leaf certificates, the server's ALPN choice.
    SSL_CTX *ServerRole() const { return m_serverRole.get(); }
    // Toward servers: the system's trust store from OpenSSL's default paths
    // (SSL_CERT_FILE and SSL_CERT_DIR count), read when the context is made.
    SSL_CTX *ClientRole() const { return m_clientRole.get(); }
    // A line for the log about the key log: where the keys go, or why they
    // cannot; empty where SSLKEYLOGFILE is not set.
    const QByteArray &KeyLogNotice() const { return m_keyLogNotice; }

private:
    static void KeyLogLine(const SSL *ssl, const char *line);

    UserCa m_ca;
    SslCtxPtr m_serverRole;
    SslCtxPtr m_clientRole;
    int m_keyLogFd = -1;
    QByteArray m_keyLogNotice;
};
