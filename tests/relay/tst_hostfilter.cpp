/*
 * Tests HostFilter, which judges the HTTP requests in a client's byte stream against the remote
 * host's name and decides which bytes may go on. Feed drives one filter through Take over a list
 * of pieces. It collects the passed bytes, the rejected host or the KvError thrown, and whether
 * bytes are still held. Every row of judgesRequestsWhereverCut is fed whole and then cut at each
 * position. The other tests call Take, Skip, Holding and Undecided directly; one reads the Host
 * header position that Take writes back through its last argument.
 */
#include "HostFilter.h"
#include "KvError.h"

#include <QTest>

#include <optional>

namespace {

// What became of a client's stream: the bytes that went on, and how it ended.
struct Result {
    // Every byte Take let go on, across all calls, in order.
    QByteArray passed;
    std::optional<QByteArray> rejected; // the host named
    // The KvError number when a call threw; the other fields then keep what happened before the
    // throw.
    std::optional<qint32> error;
    // Whether the filter still held bytes after the last call; this stays false when the feed
    // ended in a rejection or an error, because those paths return early.
    bool holding = false;

    QByteArray Describe() const
    {
        // Percent-encoding keeps control and binary bytes readable in a failure message.
        QByteArray text = "passed " + passed.toPercentEncoding();
        if (rejected)
            text += ", rejected " + *rejected;
        if (error)
            text += ", error " + QByteArray::number(*error);
        if (holding)
            text += ", holding";
        return text;
    }
};

// Feeds the pieces in turn, then (complete) tells that no more will come.
Result Feed(const QList<QByteArray> &pieces, const QString &remoteHost, bool complete)
{
    HostFilter filter;
    Result result;
    // One hostPos lives across all calls, as it would for one stream.
    qint32 hostPos = 0;
    try {
        // The loop runs one round more than there are pieces. That extra round hands Take an empty
        // chunk with the end flag, and it is skipped when complete is false.
        for (qsizetype i = 0; i <= pieces.size(); ++i) {
            const bool last = i == pieces.size();
            if (last && !complete)
                break;
            const HostFilter::Outcome outcome =
                filter.Take(last ? QByteArray() : pieces.at(i), remoteHost, last, hostPos);
            result.passed += outcome.pass;
            // A rejection ends the feed at once; the bytes passed before it stay in the result.
            if (outcome.rejected) {
                result.rejected = outcome.host;
                return result;
            }
        }
    } catch (const KvError &failure) {
        // Only KvError is caught; the rows expect InvalidArgument for streams that cannot be
        // judged.
        result.error = failure.Number();
        return result;
    }
    // Reached only when every call passed or held its bytes without a verdict against them.
    result.holding = filter.Holding();
    return result;
}

// A request for localhost that passes; rows put it before other requests.
const QByteArray Right = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

} // namespace

class tst_HostFilter : public QObject {
    Q_OBJECT

private slots:
    void judgesRequestsWhereverCut_data();
    void judgesRequestsWhereverCut();
    void holdsOnlyWhatMayStillBeARequest_data();
    void holdsOnlyWhatMayStillBeARequest();
    void skipPassesHeldBytesAndStopsJudging();
    void hostPositionOfTheJudgedRequest();
};

// Each stream is fed whole and cut in two at every position: the verdict and
// the bytes that go on before it never depend on the cut.
void tst_HostFilter::judgesRequestsWhereverCut_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("remoteHost");
    QTest::addColumn<QByteArray>("passedFirst"); // what goes on before the verdict
    QTest::addColumn<QByteArray>("rejected");    // the host named; null: passes
    // Set for a row that cannot be judged: Take must throw, and whatever passed must be a prefix
    // of passedFirst.
    QTest::addColumn<bool>("unparsable");
    const QString local = QStringLiteral("localhost");
    const QByteArray none;
    // A complete request for another host, appended after requests that pass.
    const QByteArray evilHead = "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n";

    // Requests for another host, in every form.
    QTest::newRow("host header in lower case")
        << QByteArray("GET / HTTP/1.1\r\nhost: evil.example\r\n\r\n") << local << none
        << QByteArray("evil.example") << false;
    // Upper case in both the field name and its value; the rejected host comes back in lower case.
    QTest::newRow("host header in upper case")
        << QByteArray("GET / HTTP/1.1\r\nHOST: Evil.Example\r\n\r\n") << local << none
        << QByteArray("evil.example") << false;
    // A host in an absolute-form target counts even when the Host header names the right one.
    QTest::newRow("absolute-form target")
        << QByteArray("GET http://evil.example/ HTTP/1.1\r\nHost: localhost\r\n\r\n") << local
        << none << QByteArray("evil.example") << false;
    // For CONNECT, the authority with its port is the host named.
    QTest::newRow("CONNECT to another host")
        << QByteArray("CONNECT evil.example:443 HTTP/1.1\r\nHost: localhost\r\n\r\n") << local
        << none << QByteArray("evil.example:443") << false;
    // An HTTP/1.0 request without Host is judged by its target alone, port included.
    QTest::newRow("HTTP/1.0 absolute-form without Host")
        << QByteArray("GET http://evil.example:8080/x HTTP/1.0\r\n\r\n") << local << none
        << QByteArray("evil.example:8080") << false;
    // The first request passes whole before the second is rejected.
    QTest::newRow("pipelined second request")
        << Right + evilHead << local << Right << QByteArray("evil.example") << false;
    // Only a field named exactly Host counts. "Host: localhost" inside another field's name or
    // value does not.
    QTest::newRow("Host: in another header first")
        << QByteArray("GET / HTTP/1.1\r\nX-Forwarded-Host: localhost\r\nCookie: a=Host: "
                      "localhost\r\nHost: evil.example\r\n\r\n")
        << local << none << QByteArray("evil.example") << false;
    // Content-Length 5 covers "HTTP!", so those bytes are body and not the start of a request
    // line.
    const QByteArray post = "POST /f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nHTTP!";
    QTest::newRow("keep-alive request after a body")
        << post + evilHead << local << post << QByteArray("evil.example") << false;
    // The empty line between the two requests passes along with the request before it.
    QTest::newRow("request after a leading empty line")
        << post + "\r\n" + evilHead << local << post + "\r\n"
        << QByteArray("evil.example") << false;
    // The chunk has an extension and 5 bytes of data, followed by a last chunk of size 0 and a
    // trailer line. Transfer-Encoding lists two codings, with chunked last and in mixed case.
    const QByteArray chunked = "POST /u HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
                               "gzip, Chunked\r\n\r\n5;name=v\r\nHTTP/\r\n0\r\nX-T: 1\r\n\r\n";
    QTest::newRow("request after a chunked body")
        << chunked + evilHead << local << chunked << QByteArray("evil.example") << false;
    // A port that is not digits leaves the whole authority as the host named.
    QTest::newRow("port that is no number")
        << QByteArray("GET / HTTP/1.1\r\nHost: localhost:@evil.example\r\n\r\n") << local << none
        << QByteArray("localhost:@evil.example") << false;
    // Methods other than GET and POST start requests too.
    QTest::newRow("another method")
        << QByteArray("PROPFIND / HTTP/1.1\r\nHost: evil.example\r\n\r\n") << local << none
        << QByteArray("evil.example") << false;
    // Once the stream has shown itself as HTTP, an unknown method still begins a request that is
    // judged.
    QTest::newRow("unregistered method on an HTTP stream")
        << Right + "FOO / HTTP/1.1\r\nHost: evil.example\r\n\r\n"
        << local << Right << QByteArray("evil.example") << false;
    // With bare line feeds the value runs to the line's end, so its last character z stays and the
    // name no longer matches.
    QTest::newRow("bare line feed keeps the last character")
        << QByteArray("GET / HTTP/1.1\nHost: localhostz\n\n") << local << none
        << QByteArray("localhostz") << false;
    // An empty Host value is rejected and named as the empty string.
    QTest::newRow("empty host") << QByteArray("GET / HTTP/1.1\r\nHost:\r\n\r\n") << local << none
                                << QByteArray("") << false;

    // Requests that cannot be judged are refused.
    QTest::newRow("duplicate Host, right one first")
        << QByteArray("GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n") << local
        << none << none << true;
    // A line starting with a blank continues the Host line; the row expects a refusal rather than
    // a verdict.
    QTest::newRow("folded Host line")
        << QByteArray("GET / HTTP/1.1\r\nHost: localhost\r\n evil.example\r\n\r\n") << local << none
        << none << true;
    // User information before the host in the target is refused.
    QTest::newRow("user before the host")
        << QByteArray("GET http://localhost@evil.example/ HTTP/1.1\r\n\r\n") << local << none
        << none << true;
    // Both Content-Length and Transfer-Encoding at once are refused.
    QTest::newRow("Content-Length and Transfer-Encoding")
        << QByteArray("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        << local << none << none << true;
    // The body passes first; the bytes after it form no request line and are refused.
    QTest::newRow("garbage after a body") << post + "BLAH\x01\r\n" << local << post << none << true;
    // A blank between the field name and its colon is refused.
    QTest::newRow("space before the colon")
        << QByteArray("GET / HTTP/1.1\r\nHost : evil.example\r\n\r\n") << local << none << none
        << true;
    // A stream that starts with the HTTP/2 preface is refused, not passed unjudged.
    QTest::newRow("HTTP/2 preface")
        << QByteArray("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") << local << none << none << true;
    const QByteArray chunkedHead =
        "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    // passedFirst holds the head, which may pass before the bad chunk size is seen.
    QTest::newRow("chunk size that is no number") << chunkedHead + "zz\r\n"
                                                  << local << chunkedHead << none << true;

    // Streams that pass whole.
    QTest::newRow("SMTP quoting a request")
        << QByteArray("EHLO client\r\nDATA\r\n") + evilHead + ".\r\n"
        << local << none << none << false;
    // The stream begins with *, which starts no method, so the request quoted inside it is never
    // judged.
    QTest::newRow("Redis value quoting a request")
        << QByteArray("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$39\r\n") + evilHead + "\r\n"
        << local << none << none << false;
    // The length 10 is given because the literal holds a zero byte.
    QTest::newRow("TLS") << QByteArray("\x16\x03\x01\x00\x05GET /", 10) << local << none << none
                         << false;
    // A tab after the colon, a different case, a port, and trailing blanks and tabs all still
    // match localhost.
    QTest::newRow("host after a tab, case and port")
        << QByteArray("GET / HTTP/1.1\r\nHost:\tLocalHost:8080 \t\r\n\r\n") << local << none << none
        << false;
    QTest::newRow("bare line feeds")
        << QByteArray("GET / HTTP/1.1\nHost: localhost\n\n") << local << none << none << false;
    // The bracketed IPv6 address with a port matches the bare address ::1.
    QTest::newRow("IPv6 host with a port")
        << QByteArray("GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n") << QStringLiteral("::1") << none
        << none << false;
    // A chunked request, then one with a Content-Length body, then a plain GET, all for localhost,
    // pass whole.
    QTest::newRow("keep-alive, chunked and pipelined")
        << chunked + post + Right << local << none << none << false;
    // The scheme and host in upper case with port 80 pass, and so does CONNECT to the host; the
    // bytes after the CONNECT head pass unjudged.
    QTest::newRow("absolute-form and CONNECT for the host")
        << QByteArray("GET HTTP://LOCALHOST:80/x?y HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      "CONNECT localhost:443 HTTP/1.1\r\n\r\n\x16\x03\x01")
        << local << none << none << false;
    // Right without its closing empty line gets an Upgrade header; the bytes after the head then
    // pass unjudged.
    QTest::newRow("upgraded to another protocol")
        << Right.left(Right.size() - 2) + "Upgrade: websocket\r\n\r\n\x81\x85GET /" << local << none
        << none << false;
    // Method names are case-sensitive: a stream that begins with none is not HTTP.
    QTest::newRow("method in lower case")
        << QByteArray("get / HTTP/1.1\r\nHost: evil.example\r\n\r\n") << local << none << none
        << false;
    // An HTTP/1.0 request with neither Host nor an absolute target names no host and passes.
    QTest::newRow("HTTP/1.0 without Host")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << local << none << none << false;
    // DELE could still begin DELETE, but the stream ends there, so the held bytes go on.
    QTest::newRow("a request line's prefix at the end")
        << QByteArray("DELE") << local << none << none << false;
}

void tst_HostFilter::judgesRequestsWhereverCut()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, remoteHost);
    QFETCH(QByteArray, passedFirst);
    QFETCH(QByteArray, rejected);
    QFETCH(bool, unparsable);
    // A row passes whole when it names no host and is parsable.
    const bool passes = rejected.isNull() && !unparsable;
    // Cut 0 feeds the stream as one piece; every other cut feeds two pieces, so each split point
    // is tried once.
    for (qsizetype cut = 0; cut < stream.size(); ++cut) {
        const QList<QByteArray> pieces =
            cut == 0 ? QList<QByteArray>{stream} : QList{stream.left(cut), stream.mid(cut)};
        const Result result = Feed(pieces, remoteHost, true);
        const QByteArray why = "cut at " + QByteArray::number(cut) + ": " + result.Describe();
        // A failure takes what its bytes would have let go on with it.
        if (unparsable)
            QVERIFY2(passedFirst.startsWith(result.passed), why.constData());
        else
            QVERIFY2(result.passed == (passes ? stream : passedFirst), why.constData());
        // optional(rejected) keeps an empty host apart from none: the empty-host row expects "",
        // while the passing rows expect nullopt.
        QVERIFY2(result.rejected == (rejected.isNull() ? std::nullopt : std::optional(rejected)),
                 why.constData());
        QVERIFY2(result.error ==
                     (unparsable ? std::optional(ErrNo::InvalidArgument) : std::nullopt),
                 why.constData());
    }
}

// Bytes are held only while they may still be (part of) a request's head; a
// stream that is plainly not HTTP goes on at once.
void tst_HostFilter::holdsOnlyWhatMayStillBeARequest_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("passed");
    QTest::addColumn<bool>("undecided");
    // A single letter that could begin a method is held, and the stream stays undecided.
    QTest::newRow("a method's prefix") << QByteArray("G") << QByteArray() << true;
    QTest::newRow("a lone carriage return") << QByteArray("\r") << QByteArray() << true;
    QTest::newRow("a request line without its end")
        << QByteArray("GET /index.html HTTP/1.") << QByteArray() << true;
    // The request line is complete, so the stream is no longer undecided; the head is held until
    // its end, for the Host line.
    QTest::newRow("a head without its end")
        << QByteArray("GET / HTTP/1.1\r\nHost: localhost\r\n") << QByteArray() << false;
    // Lower case starts no method, so the byte passes at once.
    QTest::newRow("a lower-case letter") << QByteArray("d") << QByteArray("d") << false;
    QTest::newRow("words that begin no method")
        << QByteArray("plain data") << QByteArray("plain data") << false;
    QTest::newRow("a greeting line")
        << QByteArray("EHLO x\r\n") << QByteArray("EHLO x\r\n") << false;
    // The length is explicit because of the zero byte; a G after binary bytes starts nothing.
    QTest::newRow("a binary start")
        << QByteArray("\x00\x01G", 3) << QByteArray("\x00\x01G", 3) << false;
    // Right passes and "POS" is held, yet the stream no longer counts as undecided.
    QTest::newRow("a request and the next one's start") << Right + "POS" << Right << false;
    // Once the head is judged, body bytes pass as they come, with 6 of the 9 still due.
    QTest::newRow("a body in part")
        << QByteArray("PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nabc")
        << QByteArray("PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nabc") << false;
}

void tst_HostFilter::holdsOnlyWhatMayStillBeARequest()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, passed);
    QFETCH(bool, undecided);
    HostFilter filter;
    qint32 hostPos = 0;
    const HostFilter::Outcome outcome =
        filter.Take(bytes, QStringLiteral("localhost"), false, hostPos);
    QCOMPARE(outcome.rejected, false);
    QCOMPARE(outcome.pass, passed);
    // Holding is true exactly when fewer bytes passed than were given.
    QCOMPARE(filter.Holding(), passed.size() < bytes.size());
    QCOMPARE(filter.Undecided(), undecided);
}

void tst_HostFilter::skipPassesHeldBytesAndStopsJudging()
{
    HostFilter filter;
    qint32 hostPos = 0;
    // The request line is complete but the head is not, so everything is held.
    QCOMPARE(filter.Take("GET / HTTP/1.1\r\nHo", QStringLiteral("localhost"), false, hostPos).pass,
             QByteArray());
    // Skip returns the held bytes followed by the new ones, unjudged.
    QCOMPARE(filter.Skip("st: evil\r\n\r\n"), QByteArray("GET / HTTP/1.1\r\nHost: evil\r\n\r\n"));
    QVERIFY(!filter.Holding());
    // After Skip the filter judges nothing: a request for another host passes whole.
    const HostFilter::Outcome later = filter.Take("GET / HTTP/1.1\r\nHost: evil\r\n\r\n",
                                                  QStringLiteral("localhost"), false, hostPos);
    QCOMPARE(later.rejected, false);
    QCOMPARE(later.pass, QByteArray("GET / HTTP/1.1\r\nHost: evil\r\n\r\n"));
}

// The engine counts its retries on from where the judged request's Host
// header stands.
void tst_HostFilter::hostPositionOfTheJudgedRequest()
{
    HostFilter filter;
    qint32 hostPos = 0;
    filter.Take("GET / HTTP/1.1\r\nAccept: */*\r\nhost: localhost\r\n\r\n",
                QStringLiteral("localhost"), false, hostPos);
    QCOMPARE(hostPos, 30);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, so the test needs no window system.
QTEST_GUILESS_MAIN(tst_HostFilter)
#include "tst_hostfilter.moc"
