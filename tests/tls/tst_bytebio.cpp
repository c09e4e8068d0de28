#include "ByteBio.h"
#include "OpenSslPtr.h"

#include <QTest>

// ByteBio through OpenSSL's BIO calls, as an SSL object uses it.
class tst_ByteBio : public QObject {
    Q_OBJECT
private slots:
    void unreadBytesAreKeptInOrder_data();
    void unreadBytesAreKeptInOrder();
    void emptyAsksForMore();
    void writesAreTakenWhole();
};

namespace {

// A ByteBio set on an SSL object, which owns its BIO as in a session.
struct Wired {
    Wired() : ctx(SSL_CTX_new(TLS_method())), ssl(SSL_new(ctx.get())), set(wire.SetOn(ssl.get())) {}
    ByteBio wire; // outlives the SSL object, as in a session
    SslCtxPtr ctx;
    SslPtr ssl;
    bool set; // the SSL object owns the BIO
};

QByteArray ReadUpTo(BIO *bio, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    const int got = BIO_read(bio, bytes.data(), size);
    bytes.resize(std::max(got, 0));
    return bytes;
}

} // namespace

void tst_ByteBio::unreadBytesAreKeptInOrder_data()
{
    QTest::addColumn<int>("firstRead"); // of the first chunk, before it is given back
    QTest::addColumn<int>("laterReads");
    QTest::newRow("nothing read") << 0 << 7;
    QTest::newRow("part read") << 5 << 3;
    QTest::newRow("all but one") << 25 << 100;
    QTest::newRow("all") << 26 << 1;
}

// What OpenSSL leaves of a lent chunk is copied when the chunk is given
// back, and read before the next chunk: no byte lost, none out of order.
void tst_ByteBio::unreadBytesAreKeptInOrder()
{
    QFETCH(int, firstRead);
    QFETCH(int, laterReads);
    Wired wired;
    ByteBio &wire = wired.wire;
    QVERIFY(wired.set);
    BIO *bio = SSL_get_rbio(wired.ssl.get());
    QByteArray first = "abcdefghijklmnopqrstuvwxyz";
    const QByteArray second = "0123456789";
    const QByteArray held = "HELD";

    wire.Lend(first);
    QByteArray read = ReadUpTo(bio, firstRead);
    wire.Keep();
    first.fill('#'); // the lent chunk is the caller's again
    wire.Hold(held);
    wire.Lend(second);
    QCOMPARE(wire.Unread(), 26 - firstRead + held.size() + second.size());
    while (wire.Unread() > 0)
        read += ReadUpTo(bio, laterReads);
    wire.Keep();
    QCOMPARE(read, QByteArray("abcdefghijklmnopqrstuvwxyz") + held + second);
}

void tst_ByteBio::emptyAsksForMore()
{
    Wired wired;
    QVERIFY(wired.set);
    BIO *bio = SSL_get_rbio(wired.ssl.get());
    char byte = 0;
    QVERIFY(BIO_read(bio, &byte, 1) <= 0);
    QVERIFY(BIO_should_retry(bio) && BIO_should_read(bio));
    QCOMPARE(BIO_ctrl_pending(bio), size_t(0));
}

void tst_ByteBio::writesAreTakenWhole()
{
    Wired wired;
    ByteBio &wire = wired.wire;
    QVERIFY(wired.set);
    BIO *bio = SSL_get_wbio(wired.ssl.get());
    wire.Reserve(4);
    QCOMPARE(BIO_write(bio, "abc", 3), 3);
    wire.Write("de");
    QCOMPARE(BIO_write(bio, "fgh", 3), 3);
    QCOMPARE(wire.Take(), QByteArray("abcdefgh"));
    QCOMPARE(wire.Take(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_ByteBio)
#include "tst_bytebio.moc"
