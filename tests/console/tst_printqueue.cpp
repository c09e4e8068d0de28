#include "PrintQueue.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A pipe whose read end the test reads when it wants to, without waiting.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        if (::pipe(fds) != 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)
            qFatal("no pipe");
    }
    ~Pipe()
    {
        for (const int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    // Reads what is there now onto got.
    void ReadAvailable(QByteArray &got) const
    {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, n);
    }
};

QByteArray Entry(int number)
{
    return QByteArray::number(number).rightJustified(8, '0') + ' ' + QByteArray(990, 'x') + '\n';
}

// An item counted as an entry that is written as it is.
PrintQueue::Item Counted(int number)
{
    PrintQueue::Item item;
    item.bytes = Entry(number);
    return item;
}

} // namespace

class tst_PrintQueue : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }
    void slowReaderHoldsNothingUp();
    void descriptorSomebodyMadeNonBlocking();
    void entriesBeyondTheLimitAreLeftOutAndCounted();
    void failedWrites_data();
    void failedWrites();
    void fileGetsEverything();
};

void tst_PrintQueue::slowReaderHoldsNothingUp()
{
    Pipe pipe;
    const int flags = ::fcntl(pipe.fds[1], F_GETFL);
    QByteArray sent;
    PrintQueue out(pipe.fds[1]);
    // Far more than the pipe holds, while nobody reads: every push returns.
    for (int i = 0; i < 2000; ++i) {
        QVERIFY(out.Push(Counted(i)));
        sent += Entry(i);
    }
    // The open file may be shared with other programs: its flags stay.
    QCOMPARE(::fcntl(pipe.fds[1], F_GETFL), flags);
    // Once the reader reads, the rest follows in order.
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((pipe.ReadAvailable(got), got.size() == sent.size()), 30000);
    QCOMPARE(got, sent);
    const PrintQueue::Outcome outcome = out.Finish(5s);
    QCOMPARE(outcome.notWritten, 0);
    QCOMPARE(outcome.error, 0);
    QVERIFY(!outcome.timedOut);
}

void tst_PrintQueue::descriptorSomebodyMadeNonBlocking()
{
    // Another program sharing the pipe made it non-blocking: a full pipe
    // is waited for, not taken for a failure.
    Pipe pipe;
    QCOMPARE(::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK), 0);
    PrintQueue out(pipe.fds[1]);
    QByteArray sent;
    for (int i = 0; i < 300; ++i) {
        QVERIFY(out.Push(Counted(i)));
        sent += Entry(i);
    }
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((pipe.ReadAvailable(got), got.size() == sent.size()), 30000);
    QCOMPARE(got, sent);
    QCOMPARE(out.Finish(5s).notWritten, 0);
}

void tst_PrintQueue::entriesBeyondTheLimitAreLeftOutAndCounted()
{
    Pipe pipe;
    PrintQueue out(pipe.fds[1], 200 * 1000);
    constexpr int Pushed = 1000;
    int leftOut = 0;
    for (int i = 0; i < Pushed; ++i)
        leftOut += out.Push(Counted(i)) ? 0 : 1;
    QVERIFY(leftOut > 0);
    out.PushText("not counted\n");
    // Nobody reads: the end gives up waiting and counts what did not go out.
    const PrintQueue::Outcome outcome = out.Finish(200ms);
    QVERIFY(outcome.timedOut);
    QByteArray got;
    pipe.ReadAvailable(got);
    QVERIFY(outcome.notWritten > leftOut);
    QVERIFY(outcome.notWritten <= Pushed);
    // What went out are whole entries in order.
    const QList<QByteArray> lines = got.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        QCOMPARE(lines.at(i) + '\n', Entry(int(i)));
    // Pushes after the end are left out.
    QVERIFY(!out.Push(Counted(1)));
}

void tst_PrintQueue::failedWrites_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("error");
    QTest::newRow("full disk") << QStringLiteral("/dev/full") << ENOSPC;
    QTest::newRow("reader gone") << QString() << EPIPE;
}

void tst_PrintQueue::failedWrites()
{
    QFETCH(QString, target);
    QFETCH(int, error);
    Pipe pipe;
    int fd = pipe.fds[1];
    if (target.isEmpty()) {
        ::close(pipe.fds[0]);
        pipe.fds[0] = -1;
    } else {
        fd = ::open(target.toLocal8Bit().constData(), O_WRONLY);
        QVERIFY(fd >= 0);
    }
    {
        PrintQueue out(fd);
        out.PushText("a notice of the program\n");
        out.Push(Counted(1));
        out.Push(Counted(2));
        const PrintQueue::Outcome outcome = out.Finish(5s);
        QCOMPARE(outcome.error, error);
        QVERIFY(!outcome.timedOut);
        // Only the entries count; none of them went out.
        QCOMPARE(outcome.notWritten, 2);
    }
    if (fd != pipe.fds[1])
        ::close(fd);
}

void tst_PrintQueue::fileGetsEverything()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.txt"));
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    {
        PrintQueue out(fd);
        QVERIFY(out.Push(Counted(1)));
        QVERIFY(out.PushText("text\n"));
        QCOMPARE(out.Finish(5s).notWritten, 0);
    }
    QCOMPARE(ReadFile(path), Entry(1) + "text\n");
    ::close(fd);
}

QTEST_GUILESS_MAIN(tst_PrintQueue)
#include "tst_printqueue.moc"
