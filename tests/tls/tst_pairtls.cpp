#include "KvError.h"
#include "PairTls.h"
#include "TestSupport.h"
#include "TlsContext.h"
#include "TlsErrors.h"
#include "TlsPeers.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

namespace {

// Drives a PairTls as the relay engine does, between a client and a server
// over memory; keeps what the engine would log.
struct Engine {
    Engine(TlsPeer &c, TlsPeer &s) : client(c), server(s) {}

    TlsPeer &client;
    TlsPeer &server;
    PairTls pair;
    PairTls::Options options;
    QByteArray loggedFromClient;
    QByteArray loggedFromServer;
    QByteArray wireToServer; // every byte the server was sent
    QByteArrayList red;
    std::optional<KvError> failure;
    bool peersSpeakTls = true; // false: the plain start of a STARTTLS exchange

    void Apply(PairTls::Step step, bool fromClient)
    {
        red += step.events;
        if (step.failure) {
            red << step.failure->Description().toUtf8();
            failure = step.failure;
        }
        TlsPeer &sender = fromClient ? client : server;
        TlsPeer &partner = fromClient ? server : client;
        (fromClient ? loggedFromClient : loggedFromServer) += step.plain;
        // As the engine does: the sender's reply first, then the partner's bytes.
        const QByteArray reply = pair.TakeFor(fromClient);
        const QByteArrayView plain = step.sealed ? QByteArrayView() : QByteArrayView(step.plain);
        const QByteArray wire = step.failure ? pair.TakeFor(!fromClient)
                                : fromClient ? pair.SealForServer(plain)
                                             : pair.SealForClient(plain);
        if (fromClient)
            wireToServer += wire;
        if (peersSpeakTls) {
            sender.Feed(reply);
            partner.Feed(wire);
        }
    }
    void FromClient(const QByteArray &chunk) { Apply(pair.FromClient(chunk, options), true); }
    void FromServer(const QByteArray &chunk) { Apply(pair.FromServer(chunk), false); }

    void Run()
    {
        for (int round = 0; round < 1000 && !failure; ++round) {
            client.Step();
            const QByteArray up = client.Take();
            if (!up.isEmpty())
                FromClient(up);
            server.Step();
            const QByteArray down = server.Take();
            if (!down.isEmpty())
                FromServer(down);
            if (up.isEmpty() && down.isEmpty())
                return;
        }
    }
};

} // namespace

class tst_PairTls : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void optionOffPassesTlsUntouched();
    void startTlsAfterPlainExchange();
    void implicitTlsInPieces_data();
    void implicitTlsInPieces();
    void noHelloGoesOnAsData_data();
    void noHelloGoesOnAsData();
    void helloLeftUnfinishedGoesOnAsData_data();
    void helloLeftUnfinishedGoesOnAsData();
    void overdueHandshake();
    void endLineBeforeTlsIsUp_data();
    void endLineBeforeTlsIsUp();
    void damagedCaEndsThePair();
    void serverLegFailureAlertsTheClient_data();
    void serverLegFailureAlertsTheClient();
    void bulkPassesBothWaysAtOnce();
    void serverDataAfterClientEndedTlsIsLoggedOnly();
    void serverRenewsKeysWhileBothSend_data();
    void serverRenewsKeysWhileBothSend();

private:
    TlsContext &Context() { return *m_context; }
    PairTls::Options On()
    {
        return {.decrypt = true,
                .verifyServer = true,
                .remoteHost = "127.0.0.1",
                .context = [this]() -> TlsContext & { return Context(); }};
    }

    QTemporaryDir m_dir;
    std::unique_ptr<UserCa> m_public;
    std::unique_ptr<TlsContext> m_context;
    SslCtxPtr m_serverCtx;
    SslCtxPtr m_clientCtx;
};

void tst_PairTls::initTestCase()
{
    m_public = std::make_unique<UserCa>(m_dir.filePath(QStringLiteral("public")));
    qputenv("SSL_CERT_FILE", QFile::encodeName(m_public->CertificatePath()));
    qunsetenv("SSLKEYLOGFILE");
    m_context = std::make_unique<TlsContext>(m_dir.filePath(QStringLiteral("kelvark")));
    m_serverCtx = ServerContext(m_public->Leaf("mail.example.com"), m_public->LeafKey());
    m_clientCtx = ClientContext({m_context->Ca().Certificate()});
}

// With the option off a TLS client and server talk through the pair as
// through a wire: the log holds their records, no session is made.
void tst_PairTls::optionOffPassesTlsUntouched()
{
    TlsPeer server(m_serverCtx.get(), true);
    SslCtxPtr trustsServer = ClientContext({m_public->Certificate()});
    TlsPeer client(trustsServer.get(), false, "mail.example.com");
    Engine engine(client, server);
    engine.options = On();
    engine.options.decrypt = false;
    client.Send("secret");
    engine.Run();
    QVERIFY(!engine.failure);
    QCOMPARE(server.received, QByteArray("secret"));
    QVERIFY(!engine.pair.Decrypting());
    QVERIFY(engine.loggedFromClient.startsWith("\x16\x03"));
    QVERIFY(!engine.loggedFromClient.contains("secret"));
    QVERIFY(engine.red.isEmpty());
}

// SMTP-like: plain lines first, then the client's ClientHello; from then on
// the log holds plaintext and the wire to the server only TLS.
void tst_PairTls::startTlsAfterPlainExchange()
{
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    Engine engine(client, server);
    engine.options = On();
    engine.peersSpeakTls = false;
    engine.FromServer("220 mail.example.com ESMTP\r\n");
    engine.FromClient("EHLO me\r\n");
    engine.FromServer("250 STARTTLS\r\n");
    engine.FromClient("STARTTLS\r\n");
    engine.FromServer("220 go ahead\r\n");
    QCOMPARE(engine.loggedFromClient, QByteArray("EHLO me\r\nSTARTTLS\r\n"));
    QVERIFY(!engine.pair.Decrypting());
    const qsizetype plainSent = engine.wireToServer.size();
    QCOMPARE(engine.wireToServer, engine.loggedFromClient);
    engine.peersSpeakTls = true;

    server.Send("250 OK after TLS\r\n");
    client.Send("MAIL FROM:<a@example.com>\r\n");
    engine.Run();
    QVERIFY2(!engine.failure, engine.red.join('\n').constData());
    QVERIFY(engine.pair.Decrypting());
    QCOMPARE(client.received, QByteArray("250 OK after TLS\r\n"));
    QCOMPARE(server.received, QByteArray("MAIL FROM:<a@example.com>\r\n"));
    QCOMPARE(engine.loggedFromClient, "EHLO me\r\nSTARTTLS\r\n" + server.received);
    QVERIFY(engine.loggedFromServer.endsWith("250 OK after TLS\r\n"));
    QVERIFY(!engine.wireToServer.mid(plainSent).contains("MAIL FROM"));
    QCOMPARE(engine.red.size(), 2);
    QVERIFY(engine.red[0].startsWith("TLS mit Server: "));
    QVERIFY(engine.red[1].startsWith("TLS mit Client: "));
}

void tst_PairTls::implicitTlsInPieces_data()
{
    QTest::addColumn<qsizetype>("piece");
    QTest::newRow("one byte at a time") << qsizetype(1);
    QTest::newRow("five bytes: record headers cut") << qsizetype(5);
    QTest::newRow("whole") << qsizetype(0);
}

// A ClientHello that arrives in pieces is held until it is whole; nothing of
// it reaches the server or the log meanwhile.
void tst_PairTls::implicitTlsInPieces()
{
    QFETCH(qsizetype, piece);
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    Engine engine(client, server);
    engine.options = On();
    client.Step();
    const QByteArray hello = client.Take();
    const qsizetype size = piece == 0 ? hello.size() : piece;
    for (qsizetype at = 0; at + size < hello.size(); at += size) {
        engine.FromClient(hello.mid(at, size));
        QVERIFY(engine.wireToServer.isEmpty() && engine.loggedFromClient.isEmpty());
        QVERIFY(engine.pair.HandshakeSince());
    }
    engine.FromClient(hello.mid((hello.size() - 1) / size * size));
    QVERIFY(engine.pair.Decrypting());
    server.Send("* OK IMAP ready\r\n");
    engine.Run();
    QVERIFY2(!engine.failure, engine.red.join('\n').constData());
    QCOMPARE(client.received, QByteArray("* OK IMAP ready\r\n"));
    QCOMPARE(engine.loggedFromServer, QByteArray("* OK IMAP ready\r\n"));
    QCOMPARE(engine.pair.EndLine(true), QByteArray());

    // The server closes: the client gets a clean end of TLS.
    client.Feed(engine.pair.CloseNotify(true));
    client.Step();
    QVERIFY(!client.Failed());
    QVERIFY((SSL_get_shutdown(client.Ssl()) & SSL_RECEIVED_SHUTDOWN) != 0);
}

void tst_PairTls::noHelloGoesOnAsData_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("announces more than a ClientHello holds")
        << QByteArray("\x16\x03\x01\x40\x00\x01\x01\x00\x00", 9)
        << QByteArray("die Handshake-Nachricht wäre 65540 Bytes lang, ein ClientHello hat "
                      "höchstens 64 KiB");
    QTest::newRow("binary frame of ten bytes")
        << QByteArray("\x16\x03\x01\x00\x05\x01\xa0\x00\x00\x07", 10)
        << QByteArray("die Handshake-Nachricht wäre 10485764 Bytes lang, ein ClientHello hat "
                      "höchstens 64 KiB");
    QTest::newRow("too short for a ClientHello")
        << QByteArray("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x03", 10)
        << QByteArray("ein Handshake-Record, aber der Inhalt eines ClientHello ist zu kurz");
}

// Bytes that begin like a ClientHello but are none are relayed as they are,
// with a line that says what they were, and the pair goes on.
void tst_PairTls::noHelloGoesOnAsData()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QByteArray, reason);
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false);
    Engine engine(client, server);
    engine.options = On();
    engine.peersSpeakTls = false;
    engine.FromClient(chunk);
    QVERIFY(!engine.failure);
    QCOMPARE(engine.red, QByteArrayList{"Kein TLS-ClientHello (" + reason +
                                        "): die Daten gehen unverändert weiter"});
    QCOMPARE(engine.wireToServer, chunk);
    QCOMPARE(engine.loggedFromClient, chunk);
    QVERIFY(!engine.pair.Decrypting() && !engine.pair.HandshakeSince());
    engine.FromClient("more");
    QCOMPARE(engine.wireToServer, chunk + "more");
    QCOMPARE(engine.red.size(), 1);
}

void tst_PairTls::helloLeftUnfinishedGoesOnAsData_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("one byte") << QByteArray("\x16");
    QTest::newRow("a record header's start") << QByteArray("\x16\x03\x01");
    QTest::newRow("a record announcing a ClientHello")
        << QByteArray("\x16\x03\x01\x00\x05\x01\x00\x00\x10\x03", 10);
}

// A client that ends its sending, or closes, in the middle of what could
// still have become a ClientHello: its bytes go on as they are, with a line.
void tst_PairTls::helloLeftUnfinishedGoesOnAsData()
{
    QFETCH(QByteArray, start);
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false);
    Engine engine(client, server);
    engine.options = On();
    engine.FromClient(start);
    QVERIFY(engine.wireToServer.isEmpty() && engine.red.isEmpty());
    QVERIFY(engine.pair.HandshakeSince());

    const PairTls::Step ended = engine.pair.ClientEnded();
    QVERIFY(!ended.failure);
    QCOMPARE(ended.plain, start);
    QCOMPARE(ended.events,
             QByteArrayList{"Kein TLS: der Client hat mitten im ClientHello "
                            "aufgehört zu senden; seine " +
                            QByteArray::number(start.size()) + " Bytes gehen unverändert weiter"});
    QVERIFY(!engine.pair.HandshakeSince());
    QCOMPARE(engine.pair.EndLine(true), QByteArray());
    const PairTls::Step again = engine.pair.ClientEnded();
    QVERIFY(again.plain.isEmpty() && again.events.isEmpty());
}

// A handshake over its time: an unfinished ClientHello goes on as data and
// the pair stays; a handshake under way fails, naming who kept it waiting.
void tst_PairTls::overdueHandshake()
{
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    Engine stalled(client, server);
    stalled.options = On();
    stalled.FromClient("\x16\x03");
    const PairTls::Step hello = stalled.pair.Overdue(30);
    QVERIFY(!hello.failure);
    QCOMPARE(hello.plain, QByteArray("\x16\x03"));
    QCOMPARE(hello.events, QByteArrayList{"Kein TLS: das ClientHello des Clients kam nicht "
                                          "innerhalb von 30 s vollständig an; seine 2 Bytes "
                                          "gehen unverändert weiter"});
    QVERIFY(!stalled.pair.HandshakeSince());

    Engine silent(client, server);
    silent.options = On();
    client.Step();
    silent.FromClient(client.Take());
    QVERIFY(silent.pair.HandshakeSince());
    const PairTls::Step handshake = silent.pair.Overdue(30);
    QVERIFY(handshake.failure);
    QCOMPARE(handshake.failure->Number(), TlsErrNo::ServerLeg);
    QCOMPARE(handshake.failure->Description(),
             QStringLiteral("TLS mit Server abgebrochen: der Server hat den Handshake nicht "
                            "innerhalb von 30 s beendet"));
    QVERIFY(!silent.pair.HandshakeSince());
}

void tst_PairTls::endLineBeforeTlsIsUp_data()
{
    QTest::addColumn<qsizetype>("helloBytes"); // of the ClientHello, 0: all of it
    QTest::addColumn<QByteArray>("clientClosed");
    QTest::addColumn<QByteArray>("serverClosed");
    // The client's own end mid-ClientHello: ClientEnded tells it.
    QTest::newRow("mid ClientHello")
        << qsizetype(5) << QByteArray()
        << QByteArray("TLS mit Client abgebrochen: der Server hat die Verbindung mitten im "
                      "ClientHello des Clients beendet");
    QTest::newRow("mid handshake")
        << qsizetype(0)
        << QByteArray("TLS mit Client abgebrochen: der Client hat die Verbindung mitten im "
                      "Handshake beendet")
        << QByteArray("TLS mit Server abgebrochen: der Server hat die Verbindung mitten im "
                      "Handshake beendet");
}

// A side that closes while a ClientHello is held or the handshake runs: the
// line names the side that closed.
void tst_PairTls::endLineBeforeTlsIsUp()
{
    QFETCH(qsizetype, helloBytes);
    QFETCH(QByteArray, clientClosed);
    QFETCH(QByteArray, serverClosed);
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    Engine engine(client, server);
    engine.options = On();
    client.Step();
    const QByteArray hello = client.Take();
    engine.FromClient(helloBytes == 0 ? hello : hello.first(helloBytes));
    QCOMPARE(engine.pair.Decrypting(), helloBytes == 0);
    QCOMPARE(engine.pair.EndLine(true), clientClosed);
    QCOMPARE(engine.pair.EndLine(false), serverClosed);
    QCOMPARE(engine.pair.CloseNotify(true), QByteArray());
}

// A CA that cannot be read fails the pair that needed it, with its line.
void tst_PairTls::damagedCaEndsThePair()
{
    const QString folder = m_dir.filePath(QStringLiteral("damaged"));
    {
        UserCa made(folder);
    }
    WriteFile(folder + QStringLiteral("/Kelvark-CA.pem"), "damaged");
    std::unique_ptr<TlsContext> context;
    PairTls::Options options = On();
    options.context = [&]() -> TlsContext & {
        context = std::make_unique<TlsContext>(folder);
        return *context;
    };
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    client.Step();
    PairTls pair;
    const PairTls::Step step = pair.FromClient(client.Take(), options);
    QVERIFY(step.failure);
    QCOMPARE(step.failure->Number(), TlsErrNo::CaFiles);
    QVERIFY(pair.TakeFor(false).isEmpty() && step.plain.isEmpty());
    QCOMPARE(ReadFile(folder + QStringLiteral("/Kelvark-CA.pem")), QByteArray("damaged"));
}

void tst_PairTls::serverLegFailureAlertsTheClient_data()
{
    QTest::addColumn<QByteArray>("plainReply"); // empty: a TLS server
    QTest::addColumn<QByteArray>("reason");
    // The server said yes to STARTTLS and goes on in plaintext (or never
    // spoke TLS): what it said is logged as its data.
    QTest::newRow("plaintext reply") << QByteArray("500 5.5.1 command unrecognized\r\n")
                                     << QByteArray("der Server antwortet nicht mit TLS");
    QTest::newRow("untrusted certificate")
        << QByteArray() << QByteArray("dem Zertifikat des Servers wird nicht vertraut");
}

// The server's leg fails while the client's ClientHello waits: a clear line,
// the client gets a handshake_failure alert rather than a bare close, and its
// encrypted bytes never go anywhere in the clear.
void tst_PairTls::serverLegFailureAlertsTheClient()
{
    QFETCH(QByteArray, plainReply);
    QFETCH(QByteArray, reason);
    const CertAndKey selfSigned = SelfSigned("mail.example.com");
    SslCtxPtr untrusted = ServerContext(selfSigned.cert.get(), selfSigned.key.get());
    TlsPeer server(plainReply.isEmpty() ? untrusted.get() : m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    Engine engine(client, server);
    engine.options = On();
    client.Send("secret");
    client.Step();
    engine.FromClient(client.Take());
    if (plainReply.isEmpty())
        engine.Run();
    else
        engine.FromServer(plainReply);
    QVERIFY(engine.failure);
    QCOMPARE(engine.failure->Number(), TlsErrNo::ServerLeg);
    QVERIFY2(engine.red.last().startsWith("TLS mit Server fehlgeschlagen: " + reason),
             engine.red.last().constData());
    QCOMPARE(engine.loggedFromServer, plainReply);
    QVERIFY(!engine.wireToServer.contains("secret"));
    client.Step();
    QVERIFY(client.Failed());
    QVERIFY2(client.Error().contains("handshake failure"), client.Error().constData());
}

namespace {

QByteArray RandomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (char &byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    return bytes;
}

// Both handshakes done and a first line relayed: the pair is in bulk.
bool StartBulk(Engine &engine, const PairTls::Options &options)
{
    engine.options = options;
    engine.client.Send("hello");
    engine.Run();
    return engine.pair.Bulk() && engine.server.received == "hello";
}

// The records a peer sends for plaintext, cut where a socket's reads might cut them.
QByteArrayList Chunks(TlsPeer &peer, const QByteArray &plaintext)
{
    peer.Send(plaintext);
    peer.Step();
    const QByteArray wire = peer.Take();
    QByteArrayList chunks;
    for (qsizetype at = 0; at < wire.size(); at += 7001)
        chunks << wire.mid(at, 7001);
    return chunks;
}

} // namespace

// The engine hands the chunks of a pair in bulk to worker threads, one for
// each direction at the same time: every byte arrives and is logged exactly,
// in order, in both directions.
void tst_PairTls::bulkPassesBothWaysAtOnce()
{
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    Engine engine(client, server);
    QVERIFY(StartBulk(engine, On()));

    const QByteArray up = RandomBytes(3 << 20);
    const QByteArray down = RandomBytes(5 << 20);
    const QByteArrayList upChunks = Chunks(client, up);
    const QByteArrayList downChunks = Chunks(server, down);
    QByteArray loggedUp, loggedDown, toServer, toClient;
    bool upFailed = false, downFailed = false;
    std::thread upward([&] {
        for (const QByteArray &chunk : upChunks) {
            const PairTls::Step step = engine.pair.Pass(chunk, true);
            upFailed |= step.failure.has_value() || step.sealed;
            loggedUp += step.plain;
            toServer += engine.pair.SealForServer(step.plain);
        }
    });
    std::thread downward([&] {
        for (const QByteArray &chunk : downChunks) {
            const PairTls::Step step = engine.pair.Pass(chunk, false);
            downFailed |= step.failure.has_value() || !step.sealed;
            loggedDown += step.plain;
        }
    });
    upward.join();
    downward.join();
    toClient = engine.pair.TakeFor(true);
    QVERIFY(!upFailed && !downFailed);
    QVERIFY(loggedUp == up);
    QVERIFY(loggedDown == down);
    server.Feed(toServer);
    server.Step();
    client.Feed(toClient);
    client.Step();
    QVERIFY(server.received == "hello" + up);
    QVERIFY(client.received == down);
}

// The client ended its TLS, and the server still sends (a greeting sent
// before it saw the end): what it says is logged, nothing goes to the
// client, and nothing fails.
void tst_PairTls::serverDataAfterClientEndedTlsIsLoggedOnly()
{
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    Engine engine(client, server);
    QVERIFY(StartBulk(engine, On()));
    SSL_shutdown(client.Ssl());
    const PairTls::Step ended = engine.pair.Pass(client.Take(), true);
    QVERIFY(ended.ended);
    QVERIFY(!engine.pair.CloseNotify(true).isEmpty());
    QVERIFY(!engine.pair.CloseNotify(false).isEmpty());

    server.Send("* OK late greeting\r\n");
    server.Step();
    const PairTls::Step late = engine.pair.Pass(server.Take(), false);
    QVERIFY(!late.failure);
    QCOMPARE(late.plain, QByteArray("* OK late greeting\r\n"));
    QVERIFY(engine.pair.TakeFor(true).isEmpty());
}

void tst_PairTls::serverRenewsKeysWhileBothSend_data()
{
    QTest::addColumn<bool>("renegotiate"); // TLS 1.2 renegotiation, else a TLS 1.3 key update
    QTest::newRow("TLS 1.2 renegotiation") << true;
    QTest::newRow("TLS 1.3 key update") << false;
}

// The server renews its keys while both sides stream: what the client sends
// meanwhile waits for the new handshake and goes on after it, every line
// arrives once and in order both ways, and nothing fails.
void tst_PairTls::serverRenewsKeysWhileBothSend()
{
    QFETCH(bool, renegotiate);
    TlsPeer server(m_serverCtx.get(), true);
    TlsPeer client(m_clientCtx.get(), false, "mail.example.com");
    if (renegotiate)
        QVERIFY(SSL_set_max_proto_version(server.Ssl(), TLS1_2_VERSION) == 1);
    Engine engine(client, server);
    QVERIFY(StartBulk(engine, On()));
    QByteArray up = "hello";
    QByteArray down;
    for (int n = 0; n < 300; ++n) {
        const QByteArray upLine = "up " + QByteArray::number(n) + "\r\n";
        const QByteArray downLine = "down " + QByteArray::number(n) + "\r\n";
        client.Send(upLine);
        server.Send(downLine);
        up += upLine;
        down += downLine;
        if (n % 100 == 10) {
            QVERIFY(renegotiate ? SSL_renegotiate(server.Ssl()) == 1
                                : SSL_key_update(server.Ssl(), SSL_KEY_UPDATE_REQUESTED) == 1);
            SSL_do_handshake(server.Ssl());
        }
        // The server's records first: the client's lines meet a handshake under way.
        client.Step();
        const QByteArray fromClient = client.Take();
        server.Step();
        const QByteArray fromServer = server.Take();
        if (!fromServer.isEmpty())
            engine.FromServer(fromServer);
        if (!fromClient.isEmpty())
            engine.FromClient(fromClient);
        QVERIFY2(!engine.failure, engine.red.join('\n').constData());
    }
    engine.Run();
    QVERIFY2(!engine.failure, engine.red.join('\n').constData());
    QVERIFY2(!client.Failed() && !server.Failed(), (client.Error() + server.Error()).constData());
    QCOMPARE(engine.loggedFromClient, up);
    QCOMPARE(engine.loggedFromServer, down);
    QCOMPARE(server.received, up);
    QCOMPARE(client.received, down);
    if (renegotiate)
        QCOMPARE(SSL_version(server.Ssl()), TLS1_2_VERSION);
}

QTEST_GUILESS_MAIN(tst_PairTls)
#include "tst_pairtls.moc"
