/*
 * Tests ParseClientHello, which decides from a client's first bytes whether they hold a whole TLS
 * ClientHello, need more bytes, or are not TLS to decrypt. Number, Vector, Extension, Sni, Alpn,
 * Body, Message and Record build hellos by hand, nesting length-prefixed fields as the TLS wire
 * format does. CapturedHello takes the first flight of a real OpenSSL client, and Refragment
 * re-cuts its handshake bytes into smaller records. The tests check the length found, the server
 * name and the ALPN list, and that every cut short of the end asks for more. They also check that
 * plain non-TLS bytes get no reason, that broken hellos get one, and that a length over the limit
 * is refused as soon as it shows.
 */
#include "ClientHello.h"
#include "TlsPeers.h"

#include <QTest>

using Verdict = ClientHello::Verdict;
Q_DECLARE_METATYPE(Verdict)

namespace {

// The first flight of a real OpenSSL client.
QByteArray CapturedHello(const QByteArray &serverName, const QByteArrayList &alpn)
{
    // The client trusts nothing, but only its first flight is wanted, so no certificate is ever
    // checked.
    SslCtxPtr ctx = ClientContext({});
    TlsPeer client(ctx.get(), false, serverName, alpn);
    // One Step sends the hello and then stops, waiting for a server that never answers.
    client.Step();
    return client.Take();
}

// Writes value big-endian in that many bytes: 0x1234 in 3 bytes gives 00 12 34.
QByteArray Number(quint32 value, int bytes)
{
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

QByteArray Vector(const QByteArray &data, int lengthBytes)
{
    return Number(static_cast<quint32>(data.size()), lengthBytes) + data;
}

QByteArray Extension(quint16 type, const QByteArray &data)
{
    return Number(type, 2) + Vector(data, 2);
}

QByteArray Sni(const QByteArray &name)
{
    // A server_name extension (type 0): a two-byte-length list of entries, each a name type (0 for
    // a host name) followed by a two-byte-length name.
    return Extension(0, Vector('\0' + Vector(name, 2), 2));
}

QByteArray Alpn(const QByteArrayList &protocols)
{
    QByteArray list;
    for (const QByteArray &protocol : protocols)
        list += Vector(protocol, 1);
    // An ALPN extension (type 16): a two-byte-length list of one-byte-length names.
    return Extension(16, Vector(list, 2));
}

// A ClientHello body with the given parts; extensions null: none at all.
QByteArray Body(const QByteArray &extensions, const QByteArray &sessionId = QByteArray(32, 's'),
                const QByteArray &ciphers = QByteArray("\x13\x01\x13\x02", 4),
                const QByteArray &compression = QByteArray(1, '\0'))
{
    // Version 3.3, 32 random bytes, then the session id, cipher list and compression list, each
    // with its own length.
    QByteArray body = QByteArray("\x03\x03", 2) + QByteArray(32, 'r') + Vector(sessionId, 1) +
                      Vector(ciphers, 2) + Vector(compression, 1);
    // A null array leaves out the extension block, while an empty non-null one gives a block of
    // length zero.
    if (!extensions.isNull())
        body += Vector(extensions, 2);
    return body;
}

QByteArray Record(const QByteArray &fragment, char type = 0x16)
{
    // A five-byte record header: content type (0x16, handshake, by default), version 3.1 and a
    // two-byte length.
    return QByteArray(1, type) + QByteArray("\x03\x01", 2) + Vector(fragment, 2);
}

QByteArray Message(const QByteArray &body)
{
    // Handshake type 1 with a three-byte body length.
    return QByteArray(1, '\x01') + Vector(body, 3);
}

// The handshake messages of records re-cut into records of at most size bytes.
QByteArray Refragment(const QByteArray &records, qsizetype size)
{
    // Takes well-formed input, reading each record's length from header bytes 3 and 4 and
    // gathering the fragments.
    QByteArray handshake;
    for (qsizetype at = 0; at < records.size();) {
        const qsizetype length =
            (static_cast<quint8>(records[at + 3]) << 8) | static_cast<quint8>(records[at + 4]);
        handshake += records.mid(at + 5, length);
        at += 5 + length;
    }
    QByteArray out;
    // For example, 250 handshake bytes with size 97 give records of 97, 97 and 56 bytes.
    for (qsizetype at = 0; at < handshake.size(); at += size)
        out += Record(handshake.mid(at, size));
    return out;
}

} // namespace

class tst_ClientHello : public QObject {
    Q_OBJECT
private slots:
    void capturedHello_data();
    void capturedHello();
    void builtHello_data();
    void builtHello();
    void notTls_data();
    void notTls();
    void notAClientHello_data();
    void notAClientHello();
    void oversizedIsDecidedEarly();
};

void tst_ClientHello::capturedHello_data()
{
    QTest::addColumn<QByteArray>("serverName");
    QTest::addColumn<QByteArrayList>("alpn");
    QTest::newRow("SNI and ALPN") << QByteArray("mail.example.com")
                                  << QByteArrayList{"h2", "http/1.1"};
    QTest::newRow("SNI only") << QByteArray("imap.example.org") << QByteArrayList{};
    QTest::newRow("neither") << QByteArray() << QByteArrayList{};
    QTest::newRow("ALPN only") << QByteArray() << QByteArrayList{"smtp"};
    // 63+1+63+1+63+1+61 = 253 bytes, the longest a DNS name can be.
    const QByteArray longest = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' +
                               QByteArray(63, 'c') + '.' + QByteArray(61, 'd');
    QTest::newRow("longest name") << longest << QByteArrayList{"x"};
}

// A real ClientHello is found whole; every cut before its end asks for more,
// and bytes after it are not counted in.
void tst_ClientHello::capturedHello()
{
    QFETCH(QByteArray, serverName);
    QFETCH(QByteArrayList, alpn);
    const QByteArray hello = CapturedHello(serverName, alpn);
    QVERIFY(hello.size() > 100);

    // Size 0 stands for the capture as it is; size 1 puts every handshake byte in a record of its
    // own.
    for (const qsizetype recordSize : {qsizetype(0), qsizetype(1), qsizetype(97)}) {
        const QByteArray bytes = recordSize == 0 ? hello : Refragment(hello, recordSize);
        // Bytes after the hello show that the length found stops where the hello ends.
        const ClientHello found = ParseClientHello(bytes + "after");
        QCOMPARE(found.verdict, Verdict::ClientHello);
        QCOMPARE(found.length, bytes.size());
        QCOMPARE(found.serverName, serverName);
        QCOMPARE(found.alpn, alpn);
        // Every strict prefix, the empty one included, must ask for more.
        for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
            const ClientHello part = ParseClientHello(QByteArrayView(bytes).first(cut));
            if (part.verdict != Verdict::NeedMore)
                QFAIL(qPrintable(QStringLiteral("cut at %1 of %2 (records of %3): %4")
                                     .arg(cut)
                                     .arg(bytes.size())
                                     .arg(recordSize)
                                     .arg(part.reason)));
        }
    }
}

void tst_ClientHello::builtHello_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("serverName");
    QTest::addColumn<QByteArrayList>("alpn");
    QTest::newRow("no extensions at all")
        << Record(Message(Body(QByteArray()))) << QByteArray() << QByteArrayList{};
    QTest::newRow("empty extension block")
        << Record(Message(Body(QByteArray("")))) << QByteArray() << QByteArrayList{};
    // Extensions of unknown types are skipped around the two that are read.
    QTest::newRow("unknown extensions around")
        << Record(Message(Body(Extension(0xfe0d, "x") + Sni("a.example") + Extension(51, "ks") +
                               Alpn({"imap"}))))
        << QByteArray("a.example") << QByteArrayList{"imap"};
    // A server_name entry of another name type is passed over to reach the host name.
    QTest::newRow("other name types before the host name")
        << Record(Message(Body(
               Extension(0, Vector('\x07' + Vector("zz", 2) + '\0' + Vector("b.example", 2), 2)))))
        << QByteArray("b.example") << QByteArrayList{};
    QTest::newRow("empty session id") << Record(Message(Body(Sni("c.example"), QByteArray(""))))
                                      << QByteArray("c.example") << QByteArrayList{};
}

void tst_ClientHello::builtHello()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, serverName);
    QFETCH(QByteArrayList, alpn);
    const ClientHello found = ParseClientHello(bytes);
    QCOMPARE(found.verdict, Verdict::ClientHello);
    QCOMPARE(found.length, bytes.size());
    QCOMPARE(found.serverName, serverName);
    QCOMPARE(found.alpn, alpn);
}

void tst_ClientHello::notTls_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("SMTP") << QByteArray("EHLO client.example\r\n");
    QTest::newRow("HTTP") << QByteArray("GET / HTTP/1.1\r\n");
    // A first byte that is not a handshake record type.
    QTest::newRow("one other byte") << QByteArray("\x17", 1);
    QTest::newRow("not version 3") << QByteArray("\x16\x02", 2);
    QTest::newRow("minor version past TLS 1.3") << QByteArray("\x16\x03\x05", 3);
    QTest::newRow("SSL 2 hello") << QByteArray("\x80\x2e\x01\x00\x02", 5);
    // A handshake record whose message type is not a ClientHello is decided from its first message
    // byte.
    QTest::newRow("a ServerHello") << QByteArray("\x16\x03\x03\x00\x4a\x02", 6);
    QTest::newRow("TLS application data") << QByteArray("\x17\x03\x03\x00\x10", 5);
    // Forty zero bytes, which never begin a handshake record.
    QTest::newRow("zero bytes") << QByteArray(40, '\0');
}

void tst_ClientHello::notTls()
{
    QFETCH(QByteArray, bytes);
    const ClientHello found = ParseClientHello(bytes);
    QCOMPARE(found.verdict, Verdict::NotTls);
    // Bytes that never looked like a ClientHello need no word in the log.
    QVERIFY(found.reason.isEmpty());
}

void tst_ClientHello::notAClientHello_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // good is a sound hello message; each row breaks one thing in or around it.
    const QByteArray good = Message(Body(Sni("a.example")));
    QTest::newRow("empty record") << Record({}) + Record(good);
    // A record length of 0x4001 is 16385, one byte over the largest allowed record.
    QTest::newRow("record over 16 KiB")
        << QByteArray("\x16\x03\x01\x40\x01\x01", 6) + QByteArray(16384, 'x');
    QTest::newRow("second record not a handshake")
        << Record(good.first(10)) + Record(good.mid(10), 0x17);
    QTest::newRow("body too short") << Record(Message("\x03\x03zz"));
    QTest::newRow("version 2 in the body") << Record(Message("\x02" + Body(QByteArray()).mid(1)));
    // A session id may be at most 32 bytes.
    QTest::newRow("session id of 33 bytes") << Record(Message(Body({}, QByteArray(33, 's'))));
    // Cipher suites take two bytes each, so a list of odd length is broken.
    QTest::newRow("odd cipher list") << Record(Message(Body({}, {}, QByteArray(3, 'c'))));
    QTest::newRow("no cipher") << Record(Message(Body({}, {}, QByteArray(""))));
    QTest::newRow("no compression") << Record(Message(Body({}, {}, "\x13\x01", QByteArray(""))));
    // The extension claims 50 bytes, but only 5 follow.
    QTest::newRow("extension past the block")
        << Record(Message(Body(Number(0, 2) + Number(50, 2) + "short")));
    QTest::newRow("bytes after the extension block")
        << Record(Message(Body(Sni("a.example")) + "x"));
    QTest::newRow("server name twice")
        << Record(Message(Body(Sni("a.example") + Sni("b.example"))));
    QTest::newRow("server name with a blank") << Record(Message(Body(Sni("a b.example"))));
    QTest::newRow("server name with a control byte")
        << Record(Message(Body(Sni(QByteArray("a\0b", 3)))));
    QTest::newRow("empty server name") << Record(Message(Body(Sni(""))));
    // The list length is 9, but the entry inside it claims 40 bytes.
    QTest::newRow("server name list overrun")
        << Record(Message(Body(Extension(0, Number(9, 2) + '\0' + Number(40, 2) + "abc"))));
    QTest::newRow("empty ALPN name") << Record(Message(Body(Alpn({"h2", ""}))));
    QTest::newRow("empty ALPN list") << Record(Message(Body(Extension(16, Number(0, 2)))));
    // Handshake bytes after the hello in the same record are refused.
    QTest::newRow("handshake bytes after the hello") << Record(good + "\x01\x00\x00\x00");
}

// Bytes that begin a handshake record but are no sound ClientHello are no
// TLS to decrypt: relayed as they are at once, with the reason why.
void tst_ClientHello::notAClientHello()
{
    QFETCH(QByteArray, bytes);
    const ClientHello found = ParseClientHello(bytes);
    QCOMPARE(found.verdict, Verdict::NotTls);
    QVERIFY(!found.reason.isEmpty());
}

// A hello that announces more than the limit is no ClientHello as soon as
// its length shows, whether in one record or spread over many.
void tst_ClientHello::oversizedIsDecidedEarly()
{
    // A message header announcing a body of MaxClientHelloBytes bytes; the reason counts the
    // 4-byte header too.
    const QByteArray header = "\x01" + Number(MaxClientHelloBytes, 3);
    const ClientHello one = ParseClientHello(Record(header + "\x03\x03"));
    QCOMPARE(one.verdict, Verdict::NotTls);
    QVERIFY2(one.reason.contains(QString::number(MaxClientHelloBytes + 4)), qPrintable(one.reason));
    // Its first record still incomplete: the header alone decides.
    QCOMPARE(ParseClientHello(QByteArray("\x16\x03\x01\x40\x00", 5) + header).verdict,
             Verdict::NotTls);
    // A short binary frame that only starts like one is decided whole.
    const ClientHello frame =
        ParseClientHello(QByteArray("\x16\x03\x01\x00\x05\x01\xa0\x00\x00\x07", 10));
    QCOMPARE(frame.verdict, Verdict::NotTls);
    QVERIFY(!frame.reason.isEmpty());

    // Many full records of a hello just under 2^24 bytes: refused before the
    // gathered records pass the limit.
    QByteArray records = Record(QByteArray("\x01\xff\xff\xf0", 4) + QByteArray(16000, 'x'));
    while (records.size() < MaxClientHelloBytes)
        records += Record(QByteArray(16000, 'x'));
    QCOMPARE(ParseClientHello(records).verdict, Verdict::NotTls);
    // Even 20000 bytes short of the limit it is refused, so the verdict never waits for the
    // gathered bytes to reach the limit.
    QCOMPARE(ParseClientHello(records.first(MaxClientHelloBytes - 20000)).verdict, Verdict::NotTls);
}

QTEST_GUILESS_MAIN(tst_ClientHello)
#include "tst_clienthello.moc"
