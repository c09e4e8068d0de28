// "Speichern" of a large log (1 GiB by default) while a client's requests are
// relayed: an echo server on its own thread stands for the remote side, and
// the main thread, which also runs the copy, sends 100 bytes and waits for
// them back, again and again, as the relay's round trips do. It prints the
// copy's time and the round trips' median, 99th percentile and maximum during
// the copy in steps (FileCopy), against the same copy made in one go as it
// used to be, and checks that each copy equals the log.
//
// Usage: save_bench [MiB]
#include "BenchLog.h"
#include "FileCopy.h"
#include "LogMarkup.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace BenchLog;

namespace {

// Echoes every byte back, on the thread it lives on.
class EchoServer : public QTcpServer {
public:
    EchoServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket,
                        [socket] { socket->write(socket->readAll()); });
        });
    }
};

// Sends a request, waits for all of it back, and again, noting each round
// trip, while Running.
class Pinger : public QObject {
public:
    explicit Pinger(quint16 port)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        m_socket.waitForConnected();
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] {
            m_received += m_socket.readAll().size();
            if (m_received < Request.size())
                return;
            m_trips.push_back(static_cast<double>(m_timer.nsecsElapsed()) / 1e6);
            Send();
        });
    }
    void Start()
    {
        m_trips.clear();
        Send();
    }
    // Lets the trip under way come back, and stops.
    std::vector<double> Stop()
    {
        m_stopping = true;
        while (m_received < Request.size() && m_socket.waitForReadyRead(1000)) {
        }
        m_stopping = false;
        return std::move(m_trips);
    }

private:
    void Send()
    {
        if (m_stopping)
            return;
        m_received = 0;
        m_timer.start();
        m_socket.write(Request);
    }

    const QByteArray Request = QByteArray(100, 'r');
    QTcpSocket m_socket;
    QElapsedTimer m_timer;
    qint64 m_received = 0;
    bool m_stopping = false;
    std::vector<double> m_trips;
};

void Report(const char *name, double seconds, std::vector<double> trips, bool same)
{
    std::sort(trips.begin(), trips.end());
    const auto at = [&trips](double share) {
        return trips.empty() ? 0.0
                             : trips.at(std::min(
                                   trips.size() - 1,
                                   static_cast<size_t>(share * static_cast<double>(trips.size()))));
    };
    std::printf("  %-20s %6.2f s; round trips meanwhile %6zu: median %7.2f ms, p99 %8.2f ms, max "
                "%8.2f ms; copy equals the log: %s\n",
                name, seconds, trips.size(), at(0.5), at(0.99), trips.empty() ? 0 : trips.back(),
                same ? "yes" : "NO");
}

QByteArray Digest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result() : QByteArray();
}

// The copy as it used to be made: in one go, inside the command.
bool CopyAtOnce(const QString &source, const QString &target)
{
    QFile in(source);
    QSaveFile out(target);
    bool ok = in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly);
    while (ok && !in.atEnd()) {
        const QByteArray block = in.read(1 << 20);
        ok = out.write(block) == block.size();
    }
    return ok && out.commit();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    if (mib < 1) {
        std::fprintf(stderr, "usage: save_bench [MiB]\n");
        return 2;
    }
    QTemporaryDir dir;
    QRandomGenerator random(42);
    const QByteArray line = LogMarkup::Escape(Printable(random, 60) + "\r\n");
    const QString log = dir.filePath(QStringLiteral("Log.rtf"));
    if (!Generate(log, mib << 20, [&line] { return line; })) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(log));
        return 1;
    }
    const QByteArray digest = Digest(log);

    QThread serverThread;
    EchoServer server;
    server.listen(QHostAddress::LocalHost, 0);
    server.moveToThread(&serverThread);
    serverThread.start();
    Pinger pinger(server.serverPort());

    std::printf("Speichern of a %lld MiB log with 100-byte round trips meanwhile:\n", mib);
    pinger.Start();
    QElapsedTimer timer;
    timer.start();
    const QString stepped = dir.filePath(QStringLiteral("stepped.rtf"));
    FileCopy copy;
    std::optional<bool> saved;
    QObject::connect(&copy, &FileCopy::Finished, [&saved](bool done) { saved = done; });
    copy.Start(log, stepped);
    while (!saved)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double steppedSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    std::vector<double> trips = pinger.Stop();
    Report("in steps (FileCopy)", steppedSeconds, std::move(trips),
           *saved && Digest(stepped) == digest);
    QFile::remove(stepped);

    const QString atOnce = dir.filePath(QStringLiteral("at-once.rtf"));
    pinger.Start();
    QCoreApplication::processEvents();
    timer.start();
    const bool copied = CopyAtOnce(log, atOnce);
    const double atOnceSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    QCoreApplication::processEvents();
    Report("in one go (before)", atOnceSeconds, pinger.Stop(), copied && Digest(atOnce) == digest);

    serverThread.quit();
    serverThread.wait();
    return 0;
}
