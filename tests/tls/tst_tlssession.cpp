#include "KvError.h"
#include "TestSupport.h"
#include "TlsContext.h"
#include "TlsErrors.h"
#include "TlsPeers.h"
#include "TlsSession.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sys/stat.h>

namespace {

// A session between a client and a server, driven as the engine drives it:
// each side's bytes go into the session, the plaintext it returns is handed
// on, and what it has for either side is delivered, until nothing moves.
struct Relay {
    Relay(TlsPeer &c, TlsPeer &s) : client(c), server(s) {}

    TlsPeer &client;
    TlsPeer &server;
    std::unique_ptr<TlsSession> session;
    QByteArray fromClient; // plaintext the session got from the client
    QByteArray fromServer;
    QByteArray sentToServer; // every byte the session gave for the server
    QByteArrayList events;
    std::optional<KvError> failure;
    qsizetype piece = 0; // the ciphertext goes in pieces of this size (0: whole)

    // Hands bytes to the session in pieces, as chunks of any size come from a socket.
    static QByteArray InPieces(const QByteArray &bytes, qsizetype piece,
                               const std::function<QByteArray(QByteArrayView)> &take)
    {
        QByteArray plain;
        const qsizetype size = piece > 0 ? piece : bytes.size();
        for (qsizetype at = 0; at < bytes.size(); at += size)
            plain += take(QByteArrayView(bytes).sliced(at, std::min(size, bytes.size() - at)));
        return plain;
    }

    void Guard(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const KvError &error) {
            failure = error;
        }
    }

    // Makes the session from the client's first flight; false without a ClientHello.
    bool Start(TlsContext &context, const QByteArray &remoteHost, bool verify)
    {
        client.Step();
        const QByteArray hello = client.Take();
        const ClientHello found = ParseClientHello(hello);
        if (found.verdict != ClientHello::Verdict::ClientHello)
            return false;
        Guard([&] {
            session = std::make_unique<TlsSession>(context, found, remoteHost, verify);
            fromClient += session->FromClient(hello);
        });
        return session != nullptr;
    }

    void Run()
    {
        for (int round = 0; round < 1000; ++round) {
            bool moved = false;
            const QByteArray toServer = session->TakeForServer();
            const QByteArray toClient = session->TakeForClient();
            sentToServer += toServer;
            server.Feed(toServer);
            client.Feed(toClient);
            moved = !toServer.isEmpty() || !toClient.isEmpty();
            events += session->TakeEvents();
            if (failure) {
                server.Step();
                client.Step();
                return;
            }
            server.Step();
            if (const QByteArray bytes = server.Take(); !bytes.isEmpty()) {
                moved = true;
                Guard([&] {
                    const QByteArray plain = InPieces(bytes, piece, [&](QByteArrayView part) {
                        return session->FromServer(part);
                    });
                    fromServer += plain;
                    session->ToClient(plain);
                });
            }
            client.Step();
            if (const QByteArray bytes = client.Take(); !bytes.isEmpty()) {
                moved = true;
                Guard([&] {
                    const QByteArray plain = InPieces(bytes, piece, [&](QByteArrayView part) {
                        return session->FromClient(part);
                    });
                    fromClient += plain;
                    session->ToServer(plain);
                });
            }
            if (!moved && !failure)
                return;
        }
        QFAIL("the relay does not settle");
    }

    QByteArray Text() const
    {
        return failure ? failure->Description().toUtf8() : events.join('\n');
    }
};

QByteArray RandomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QByteArray ServerName(const TlsPeer &server)
{
    const char *name = SSL_get_servername(server.Ssl(), TLSEXT_NAMETYPE_host_name);
    return name ? QByteArray(name) : QByteArray();
}

} // namespace

class tst_TlsSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void namesAndAlpnPassThrough_data();
    void namesAndAlpnPassThrough();
    void clientWaitsForTheServer();
    void dataBothWaysExact();
    void ciphertextInPieces_data();
    void ciphertextInPieces();
    void serverCertificateChecked_data();
    void serverCertificateChecked();
    void handshakeFailures_data();
    void handshakeFailures();
    void serverAnswersInPlaintext();
    void clientSendsGarbage_data();
    void clientSendsGarbage();
    void closeNotifyBothWays();
    void keyLog();

private:
    // A server with a certificate for name from a CA in the trust store.
    SslCtxPtr TrustedServer(const QByteArray &name, const QByteArrayList *alpn = nullptr)
    {
        return ServerContext(m_public->Leaf(name), m_public->LeafKey(), alpn);
    }
    SslCtxPtr TrustingClient() { return ClientContext({m_context->Ca().Certificate()}); }

    QTemporaryDir m_dir;
    std::unique_ptr<UserCa> m_public; // stands for the CAs of the system's trust store
    std::unique_ptr<TlsContext> m_context;
};

void tst_TlsSession::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_public = std::make_unique<UserCa>(m_dir.filePath(QStringLiteral("public")));
    // The system's trust store, as OpenSSL's default paths find it.
    qputenv("SSL_CERT_FILE", QFile::encodeName(m_public->CertificatePath()));
    qputenv("SSL_CERT_DIR", QFile::encodeName(m_dir.filePath(QStringLiteral("public"))));
    qunsetenv("SSLKEYLOGFILE");
    m_context = std::make_unique<TlsContext>(m_dir.filePath(QStringLiteral("kelvark")));
    QVERIFY(m_context->KeyLogNotice().isEmpty());
}

void tst_TlsSession::cleanupTestCase()
{
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
}

void tst_TlsSession::namesAndAlpnPassThrough_data()
{
    QTest::addColumn<QByteArrayList>("clientOffer");
    QTest::addColumn<QByteArrayList>("serverPrefers"); // empty: the server does no ALPN
    QTest::addColumn<QByteArray>("agreed");
    QTest::newRow("h2 server") << QByteArrayList{"h2", "http/1.1"} << QByteArrayList{"h2"}
                               << QByteArray("h2");
    QTest::newRow("http/1.1 server")
        << QByteArrayList{"h2", "http/1.1"} << QByteArrayList{"http/1.1"} << QByteArray("http/1.1");
    QTest::newRow("server picks the client's second")
        << QByteArrayList{"imap", "h2"} << QByteArrayList{"h2", "imap"} << QByteArray("h2");
    QTest::newRow("server without ALPN")
        << QByteArrayList{"h2"} << QByteArrayList{} << QByteArray();
    QTest::newRow("client without ALPN")
        << QByteArrayList{} << QByteArrayList{"h2"} << QByteArray();
}

// The server gets the client's server name and ALPN offer; the client gets
// the server's choice; both legs say what they agreed on.
void tst_TlsSession::namesAndAlpnPassThrough()
{
    QFETCH(QByteArrayList, clientOffer);
    QFETCH(QByteArrayList, serverPrefers);
    QFETCH(QByteArray, agreed);
    SslCtxPtr serverCtx =
        TrustedServer("localhost", serverPrefers.isEmpty() ? nullptr : &serverPrefers);
    SslCtxPtr clientCtx = TrustingClient();
    TlsPeer server(serverCtx.get(), true);
    TlsPeer client(clientCtx.get(), false, "localhost", clientOffer);
    Relay relay(client, server);
    QVERIFY(relay.Start(*m_context, "127.0.0.1", true));
    relay.Run();
    QVERIFY2(!relay.failure, relay.Text().constData());
    QVERIFY2(client.Done() && !client.Failed(), client.Error().constData());
    QVERIFY(relay.session->Established());
    QCOMPARE(ServerName(server), QByteArray("localhost"));
    QCOMPARE(server.Alpn(), agreed);
    QCOMPARE(client.Alpn(), agreed);

    QCOMPARE(relay.events.size(), 2);
    const QByteArray alpnText = agreed.isEmpty() ? QByteArray() : ", ALPN " + agreed;
    QVERIFY2(relay.events[0].startsWith("TLS mit Server: TLSv1.3, TLS_"), relay.Text().constData());
    QVERIFY2(relay.events[0].endsWith(alpnText + ", Zertifikat geprüft"), relay.Text().constData());
    QVERIFY2(relay.events[1].startsWith("TLS mit Client: TLSv1.3, TLS_"), relay.Text().constData());
    QVERIFY2(relay.events[1].contains(alpnText + ", Zertifikat für localhost"),
             relay.Text().constData());
}

// Nothing goes to the client before the server's handshake is done, so the
// server's choices reach it and nothing of it reaches the server unchecked.
void tst_TlsSession::clientWaitsForTheServer()
{
    SslCtxPtr clientCtx = TrustingClient();
    TlsPeer client(clientCtx.get(), false, "localhost", {"h2"});
    client.Step();
    const QByteArray hello = client.Take();
    TlsSession session(*m_context, ParseClientHello(hello), "127.0.0.1", true);
    QCOMPARE(session.FromClient(hello), QByteArray());
    QCOMPARE(session.TakeForClient(), QByteArray());
    const QByteArray toServer = session.TakeForServer();
    const ClientHello ours = ParseClientHello(toServer);
    QCOMPARE(ours.verdict, ClientHello::Verdict::ClientHello);
    QCOMPARE(ours.serverName, QByteArray("localhost"));
    QCOMPARE(ours.alpn, QByteArrayList{"h2"});
    QVERIFY(!session.Established());
}

// Random bytes both ways, the server speaking first as a mail server does:
// every byte arrives, in order, and the session hands over each side's
// plaintext as it was sent.
void tst_TlsSession::dataBothWaysExact()
{
    SslCtxPtr serverCtx = TrustedServer("localhost");
    SslCtxPtr clientCtx = TrustingClient();
    TlsPeer server(serverCtx.get(), true);
    TlsPeer client(clientCtx.get(), false, "localhost");
    const QByteArray banner = "220 mail.example.com ESMTP\r\n";
    const QByteArray up = RandomBytes(1024 * 1024 + 7);
    const QByteArray down = RandomBytes(3 * 1024 * 1024 + 1);
    server.Send(banner);
    Relay relay(client, server);
    QVERIFY(relay.Start(*m_context, "127.0.0.1", true));
    relay.Run();
    QCOMPARE(client.received, banner);
    client.Send(up);
    server.Send(down);
    relay.Run();
    QVERIFY2(!relay.failure, relay.Text().constData());
    QVERIFY(server.received == up);
    QVERIFY(client.received == banner + down);
    QVERIFY(relay.fromClient == up);
    QVERIFY(relay.fromServer == banner + down);
    QVERIFY(relay.sentToServer.startsWith("\x16\x03"));
    QVERIFY(!relay.sentToServer.contains(up.left(64)));
}

void tst_TlsSession::ciphertextInPieces_data()
{
    QTest::addColumn<qsizetype>("piece");
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("one byte at a time") << qsizetype(1) << qsizetype(40 * 1024);
    QTest::newRow("record headers cut") << qsizetype(3) << qsizetype(100 * 1024);
    QTest::newRow("records straddle chunks") << qsizetype(16 * 1024 + 27) << qsizetype(1 << 20);
    QTest::newRow("many records a chunk") << qsizetype(100000) << qsizetype(3 << 20);
}

// Ciphertext comes in chunks of any size, the handshakes' included: the
// plaintext is exact both ways, whatever a chunk ends in.
void tst_TlsSession::ciphertextInPieces()
{
    QFETCH(qsizetype, piece);
    QFETCH(qsizetype, size);
    SslCtxPtr serverCtx = TrustedServer("localhost");
    SslCtxPtr clientCtx = TrustingClient();
    TlsPeer server(serverCtx.get(), true);
    TlsPeer client(clientCtx.get(), false, "localhost");
    const QByteArray up = RandomBytes(size + 1);
    const QByteArray down = RandomBytes(size + 3);
    Relay relay(client, server);
    relay.piece = piece;
    QVERIFY(relay.Start(*m_context, "127.0.0.1", true));
    relay.Run();
    QVERIFY2(!relay.failure, relay.Text().constData());
    QVERIFY(relay.session->Established());
    client.Send(up);
    server.Send(down);
    relay.Run();
    QVERIFY2(!relay.failure, relay.Text().constData());
    QVERIFY(server.received == up);
    QVERIFY(client.received == down);
}

void tst_TlsSession::serverCertificateChecked_data()
{
    QTest::addColumn<QByteArray>("certificateFor");
    QTest::addColumn<bool>("selfSigned");
    QTest::addColumn<QByteArray>("sni");
    QTest::addColumn<QByteArray>("remoteHost");
    QTest::addColumn<QByteArray>("refusal"); // empty: accepted with the check on
    QTest::newRow("trusted, name matches")
        << QByteArray("localhost") << false << QByteArray("localhost") << QByteArray("127.0.0.1")
        << QByteArray();
    QTest::newRow("no SNI: the remote host's IP address is checked")
        << QByteArray("127.0.0.1") << false << QByteArray() << QByteArray("127.0.0.1")
        << QByteArray();
    QTest::newRow("no SNI: the remote host's name is checked")
        << QByteArray("relay.example") << false << QByteArray() << QByteArray("relay.example")
        << QByteArray();
    QTest::newRow("self-signed")
        << QByteArray("localhost") << true << QByteArray("localhost") << QByteArray("127.0.0.1")
        << QByteArray("dem Zertifikat des Servers wird nicht vertraut (self-signed certificate)");
    QTest::newRow("another name") << QByteArray("other.example") << false << QByteArray("localhost")
                                  << QByteArray("127.0.0.1")
                                  << QByteArray(
                                         "das Zertifikat des Servers gilt nicht für localhost");
    QTest::newRow("no SNI, certificate for a name, remote host by address")
        << QByteArray("localhost") << false << QByteArray() << QByteArray("127.0.0.1")
        << QByteArray("das Zertifikat des Servers gilt nicht für 127.0.0.1");
}

// With the check on, an untrusted server or one for another name ends the
// pair before the client hears anything; with it off, any certificate is
// accepted and the line says so and what the check would have said.
void tst_TlsSession::serverCertificateChecked()
{
    QFETCH(QByteArray, certificateFor);
    QFETCH(bool, selfSigned);
    QFETCH(QByteArray, sni);
    QFETCH(QByteArray, remoteHost);
    QFETCH(QByteArray, refusal);
    const CertAndKey own = SelfSigned(certificateFor);
    SslCtxPtr serverCtx =
        selfSigned ? ServerContext(own.cert.get(), own.key.get()) : TrustedServer(certificateFor);
    SslCtxPtr clientCtx = TrustingClient();

    for (const bool verify : {true, false}) {
        TlsPeer server(serverCtx.get(), true);
        TlsPeer client(clientCtx.get(), false, sni);
        Relay relay(client, server);
        QVERIFY(relay.Start(*m_context, remoteHost, verify));
        relay.Run();
        if (verify && !refusal.isEmpty()) {
            QVERIFY(relay.failure);
            QCOMPARE(relay.failure->Number(), TlsErrNo::ServerLeg);
            QCOMPARE(relay.Text(), "TLS mit Server fehlgeschlagen: " + refusal);
            QVERIFY(!client.Done());
            QVERIFY(client.received.isEmpty());
            continue;
        }
        QVERIFY2(!relay.failure, relay.Text().constData());
        QVERIFY2(client.Done() && !client.Failed(), client.Error().constData());
        const QByteArray said = relay.events.value(0);
        if (verify)
            QVERIFY2(said.endsWith(", Zertifikat geprüft"), said.constData());
        else if (refusal.isEmpty())
            QVERIFY2(
                said.endsWith("Zertifikat NICHT geprüft (Prüfung ausgeschaltet; es wäre gültig)"),
                said.constData());
        else
            QVERIFY2(said.contains("Zertifikat NICHT geprüft (Prüfung ausgeschaltet; es wäre "
                                   "abgelehnt: "),
                     said.constData());
        // The client gets a certificate for the name it asked for, or for the remote host.
        QVERIFY2(
            relay.events.value(1).contains("Zertifikat für " + (sni.isEmpty() ? remoteHost : sni)),
            relay.Text().constData());
    }
}

void tst_TlsSession::handshakeFailures_data()
{
    QTest::addColumn<QString>("peerSetting");
    QTest::addColumn<qint32>("number");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("client does not trust Kelvark's CA")
        << QStringLiteral("untrusting client") << TlsErrNo::ClientLeg
        << QByteArray("TLS mit Client fehlgeschlagen: der Client lehnt das Zertifikat von Kelvark "
                      "ab (tlsv1 alert unknown ca); er muss dem CA-Zertifikat von Kelvark "
                      "vertrauen");
    QTest::newRow("server asks for a client certificate")
        << QStringLiteral("client certificate") << TlsErrNo::ServerLeg
        << QByteArray("der Server verlangt ein Client-Zertifikat");
    QTest::newRow("server speaks TLS 1.1 only")
        << QStringLiteral("old server") << TlsErrNo::ServerLeg
        << QByteArray("TLS mit Server fehlgeschlagen: keine Protokollversion, die beide Seiten "
                      "annehmen");
    QTest::newRow("client speaks TLS 1.1 only")
        << QStringLiteral("old client") << TlsErrNo::ClientLeg
        << QByteArray("TLS mit Client fehlgeschlagen: keine Protokollversion, die beide Seiten "
                      "annehmen");
}

// Each failure names its leg and why, as one line.
void tst_TlsSession::handshakeFailures()
{
    QFETCH(QString, peerSetting);
    QFETCH(qint32, number);
    QFETCH(QByteArray, text);
    SslCtxPtr serverCtx = TrustedServer("localhost");
    SslCtxPtr clientCtx = TrustingClient();
    if (peerSetting == QLatin1String("untrusting client"))
        clientCtx = ClientContext({});
    if (peerSetting == QLatin1String("client certificate"))
        SSL_CTX_set_verify(serverCtx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           nullptr);
    SSL_CTX *old = peerSetting == QLatin1String("old server")   ? serverCtx.get()
                   : peerSetting == QLatin1String("old client") ? clientCtx.get()
                                                                : nullptr;
    if (old) {
        SSL_CTX_set_security_level(old, 0);
        SSL_CTX_set_min_proto_version(old, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(old, TLS1_1_VERSION);
        SSL_CTX_set_cipher_list(old, "DEFAULT:@SECLEVEL=0");
    }
    TlsPeer server(serverCtx.get(), true);
    TlsPeer client(clientCtx.get(), false, "localhost");
    Relay relay(client, server);
    QVERIFY(relay.Start(*m_context, "127.0.0.1", true));
    relay.Run();
    QVERIFY2(relay.failure, relay.Text().constData());
    QCOMPARE(relay.failure->Number(), number);
    QVERIFY2(relay.Text().contains(text), relay.Text().constData());
    QVERIFY(client.received.isEmpty() && server.received.isEmpty());
}

// A server that accepts STARTTLS and then goes on in plaintext: its leg
// fails with a line that says so, what it said is kept for the log, and the
// client gets an alert, nothing of the server's text.
void tst_TlsSession::serverAnswersInPlaintext()
{
    SslCtxPtr clientCtx = TrustingClient();
    TlsPeer client(clientCtx.get(), false, "mail.example.com");
    client.Step();
    const QByteArray hello = client.Take();
    TlsSession session(*m_context, ParseClientHello(hello), "mail.example.com", true);
    session.FromClient(hello);
    const KvError failure =
        ErrorOf([&] { session.FromServer("250-mail.example.com\r\n250 STARTTLS\r\n"); });
    QCOMPARE(failure.Number(), TlsErrNo::ServerLeg);
    QVERIFY2(failure.Description().startsWith(QStringLiteral(
                 "TLS mit Server fehlgeschlagen: der Server antwortet nicht mit TLS")),
             qPrintable(failure.Description()));
    QCOMPARE(session.ServerPlainReply(), QByteArray("250-mail.example.com\r\n250 STARTTLS\r\n"));
    const QByteArray toClient = session.TakeForClient();
    QVERIFY(!toClient.contains("250"));
    client.Feed(toClient);
    client.Step();
    QVERIFY2(client.Error().contains("handshake failure"), client.Error().constData());
}

void tst_TlsSession::clientSendsGarbage_data()
{
    QTest::addColumn<QByteArray>("after"); // what the client sends after its hello
    QTest::newRow("application data before the handshake")
        << QByteArray("\x17\x03\x03\x00\x05hello", 10);
    QTest::newRow("a fatal alert") << QByteArray("\x15\x03\x03\x00\x02\x02\x28", 7);
    QTest::newRow("plain text") << QByteArray("QUIT\r\n");
    QTest::newRow("a second ClientHello cut short") << QByteArray("\x16\x03\x01\x00\x10\x01", 6);
}

// Garbage from the client after its hello: its leg fails with a clear line
// once the server's leg is done, and the client's bytes never reach the
// server in the clear.
void tst_TlsSession::clientSendsGarbage()
{
    QFETCH(QByteArray, after);
    SslCtxPtr serverCtx = TrustedServer("localhost");
    SslCtxPtr clientCtx = TrustingClient();
    TlsPeer server(serverCtx.get(), true);
    TlsPeer client(clientCtx.get(), false, "localhost");
    client.Step();
    const QByteArray hello = client.Take();
    Relay relay(client, server);
    relay.session =
        std::make_unique<TlsSession>(*m_context, ParseClientHello(hello), "localhost", true);
    relay.Guard([&] { relay.session->FromClient(hello + after); });
    QVERIFY(!relay.failure);
    // The client says no more: only the server leg moves.
    for (int round = 0; round < 10 && !relay.failure; ++round) {
        server.Feed(relay.session->TakeForServer());
        server.Step();
        relay.Guard([&] { relay.session->FromServer(server.Take()); });
    }
    QVERIFY(relay.failure);
    QCOMPARE(relay.failure->Number(), TlsErrNo::ClientLeg);
    QVERIFY2(relay.Text().startsWith("TLS mit Client fehlgeschlagen: "), relay.Text().constData());
    QVERIFY(server.received.isEmpty());
    QVERIFY(!relay.session->Established());
}

void tst_TlsSession::closeNotifyBothWays()
{
    SslCtxPtr serverCtx = TrustedServer("localhost");
    SslCtxPtr clientCtx = TrustingClient();
    TlsPeer server(serverCtx.get(), true);
    TlsPeer client(clientCtx.get(), false, "localhost");
    Relay relay(client, server);
    QVERIFY(relay.Start(*m_context, "127.0.0.1", true));
    relay.Run();
    QVERIFY(relay.session->Established());

    SSL_shutdown(client.Ssl());
    relay.Run();
    QVERIFY(relay.session->ClientClosed());
    QVERIFY(!relay.session->ServerClosed());

    relay.session->Shutdown();
    relay.Run();
    QVERIFY((SSL_get_shutdown(server.Ssl()) & SSL_RECEIVED_SHUTDOWN) != 0);
    QVERIFY(!relay.failure);
}

// With SSLKEYLOGFILE set, the secrets of both legs are appended to it in the
// key log format, in a file only the user can read.
void tst_TlsSession::keyLog()
{
    const QString path = m_dir.filePath(QStringLiteral("keys.log"));
    WriteFile(path, "# earlier line\n");
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    qputenv("SSLKEYLOGFILE", QFile::encodeName(path));
    TlsContext context(m_dir.filePath(QStringLiteral("kelvark")));
    qunsetenv("SSLKEYLOGFILE");
    QVERIFY(context.KeyLogNotice().contains(QFile::encodeName(path)));

    SslCtxPtr serverCtx = TrustedServer("localhost");
    SslCtxPtr clientCtx = ClientContext({context.Ca().Certificate()});
    TlsPeer server(serverCtx.get(), true);
    TlsPeer client(clientCtx.get(), false, "localhost");
    Relay relay(client, server);
    QVERIFY(relay.Start(context, "127.0.0.1", true));
    relay.Run();
    QVERIFY(relay.session && relay.session->Established());

    const QByteArray log = ReadFile(path);
    QVERIFY(log.startsWith("# earlier line\n"));
    QSet<QByteArray> randoms;
    for (const QByteArray &line : log.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields[0] == "CLIENT_TRAFFIC_SECRET_0")
            randoms << fields[1];
    }
    QCOMPARE(randoms.size(), 2); // one connection per leg

    const QString fresh = m_dir.filePath(QStringLiteral("fresh.log"));
    qputenv("SSLKEYLOGFILE", QFile::encodeName(fresh));
    TlsContext another(m_dir.filePath(QStringLiteral("kelvark")));
    qunsetenv("SSLKEYLOGFILE");
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(fresh).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

QTEST_GUILESS_MAIN(tst_TlsSession)
#include "tst_tlssession.moc"
