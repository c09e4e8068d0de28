#include "EntryOutput.h"
#include "TestSupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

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

} // namespace

class tst_EntryOutput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }
    void slowReaderHoldsNothingUp();
    void entriesBeyondTheLimitAreLeftOutAndCounted();
    void readerGone();
    void fileIsWrittenAtOnce();
};

void tst_EntryOutput::slowReaderHoldsNothingUp()
{
    Pipe pipe;
    QByteArray sent;
    {
        EntryOutput out(pipe.fds[1]);
        // Far more than the pipe holds, while nobody reads: every write returns.
        for (int i = 0; i < 2000; ++i) {
            const QByteArray entry = Entry(i);
            QCOMPARE(out.write(entry), entry.size());
            sent += entry;
        }
        QVERIFY(out.bytesToWrite() > 0);
        QVERIFY(::fcntl(pipe.fds[1], F_GETFL) & O_NONBLOCK);
        // Once the reader reads, the rest follows in order as the pipe takes it.
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((pipe.ReadAvailable(got), got.size() == sent.size()), 30000);
        QCOMPARE(got, sent);
        QCOMPARE(out.bytesToWrite(), 0);
    }
    // The descriptor is as it was.
    QVERIFY(!(::fcntl(pipe.fds[1], F_GETFL) & O_NONBLOCK));
}

void tst_EntryOutput::entriesBeyondTheLimitAreLeftOutAndCounted()
{
    Pipe pipe;
    EntryOutput out(pipe.fds[1], 200 * 1000);
    constexpr int Written = 1000;
    for (int i = 0; i < Written; ++i)
        out.write(Entry(i));
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((pipe.ReadAvailable(got), got.endsWith("gelesen\n")), 30000);
    QList<QByteArray> lines = got.split('\n');
    lines.removeLast();
    const QByteArray notice = lines.takeLast();
    QVERIFY2(notice.startsWith("... "), notice.constData());
    QVERIFY2(notice.endsWith(" Einträge nicht ausgegeben: die Ausgabe wurde nicht gelesen"),
             notice.constData());
    // Whole entries, the first ones in order; with those left out, all of them.
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(lines.at(i) + '\n', Entry(static_cast<int>(i)));
    QVERIFY(lines.size() < Written);
    QCOMPARE(lines.size() + notice.mid(4, notice.indexOf(' ', 4) - 4).toInt(), Written);

    // Caught up: the next entry goes out whole again.
    out.write(Entry(7));
    got.clear();
    QTRY_COMPARE((pipe.ReadAvailable(got), got), Entry(7));
}

void tst_EntryOutput::readerGone()
{
    Pipe pipe;
    EntryOutput out(pipe.fds[1]);
    QCOMPARE(out.write(Entry(1)), Entry(1).size());
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    QCOMPARE(out.write(Entry(2)), -1);
    QCOMPARE(out.write(Entry(3)), -1);
}

void tst_EntryOutput::fileIsWrittenAtOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.txt"));
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    {
        EntryOutput out(fd);
        out.write(Entry(1));
        QCOMPARE(ReadFile(path), Entry(1));
        QVERIFY(!(::fcntl(fd, F_GETFL) & O_NONBLOCK));
    }
    ::close(fd);
}

QTEST_GUILESS_MAIN(tst_EntryOutput)
#include "tst_entryoutput.moc"
