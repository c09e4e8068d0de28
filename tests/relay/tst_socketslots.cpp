/*
 * Exercises SocketSlots, an indexed set of TCP slots run by the Qt event loop, against real
 * loopback sockets: listening, accepting by request id, outgoing connects, exact byte relay,
 * half-close, reset, unload and connect timeouts. Most tests open slot 0 as a listener with
 * listen(), put a Peer client onto a numbered slot with acceptClient(), then record the signals
 * DataArrival, SendComplete, PeerEndedSending, PeerClosed, SocketError and Connected with
 * QSignalSpy or lambdas that append event names, so order can be compared. Failing calls throw,
 * and ErrorOf catches them so their Number() can be checked. QTRY macros spin the event loop until
 * an asynchronous outcome shows. The last test drives Connection directly with two addresses.
 */
#include "Connection.h"
#include "KvError.h"
#include "SilentListener.h"
#include "SocketError.h"
#include "SocketSlots.h"
#include "TestSupport.h"

#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>

#include <sys/socket.h>

namespace {

// A handler that waits as a pumping handler does: runs the pending events,
// blocking until one arrives when none is pending.
void WaitForEvents()
{
    // WaitForMoreEvents blocks until at least one event is posted, so the loops that call this
    // sleep instead of spinning, and they recheck their exit condition after each batch of events.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Bytes that differ from their neighbours, so that a lost, doubled or moved
// chunk shows in a comparison.
QByteArray pattern(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

// Holds the 256 byte values 0 to 255 in order, so a relay that drops or alters any value, zero and
// values above 127 included, fails the comparison.
QByteArray allByteValues()
{
    QByteArray data;
    for (int value = 0; value < 256; ++value)
        data.append(char(value));
    return data;
}

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port. The probe server closes when it goes out of scope
    // on return, leaving a port that was free a moment ago with nothing listening on it.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A loopback client that keeps everything it receives.
class Peer : public QTcpSocket {
public:
    Peer()
    {
        // Appends on every readyRead, so received holds the whole stream in arrival order however
        // many chunks it comes in. Tests poll it with QTRY for that reason.
        connect(this, &QIODevice::readyRead, this, [this] { received.append(readAll()); });
    }
    QByteArray received;
};

void listen(SocketSlots &ws)
{
    // Port 0 asks the system for a port, and LocalPort(0) then reports the one chosen. Slot 0
    // exists without Load: Load(0) fails, and Exists(0) holds on a fresh object.
    ws.SetLocalPort(0, 0);
    ws.Listen(0);
}

// Ends the connection with a reset instead of an orderly close.
void ResetConnection(QAbstractSocket &socket)
{
    // SO_LINGER on with a zero timeout makes closing the descriptor send a reset instead of an
    // orderly end. It must be set before abort(), which gives up the descriptor.
    const linger abortive{1, 0};
    QVERIFY(::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                         sizeof abortive) == 0);
    socket.abort();
}

// Connects client to the listening slot 0 and accepts it on slot index.
void acceptClient(SocketSlots &ws, QTcpSocket &client, qint16 index)
{
    // The handler lives only for this call and is disconnected once the slot exists, so it cannot
    // accept a later request meant for a test's own handler. Load comes before Accept because
    // Accept on a slot that does not exist fails with NoSlot.
    const auto handler = QObject::connect(&ws, &SocketSlots::ConnectionRequest, &ws,
                                          [&ws, index](qint16, qint32 requestId) {
                                              ws.Load(index);
                                              ws.Accept(index, requestId);
                                          });
    client.connectToHost(QHostAddress::LocalHost, quint16(ws.LocalPort(0)));
    // QTRY_VERIFY processes events while it waits, which is what delivers ConnectionRequest to the
    // handler above.
    QTRY_VERIFY(ws.Exists(index));
    QObject::disconnect(handler);
    QCOMPARE(ws.State(index), SocketState::Connected);
    // The client notices its connection through its own events, which may arrive after the server
    // side accepted, so it is waited for separately.
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
}

} // namespace

// QtTest runs each private slot as one test in declaration order. A slot with a matching _data
// slot runs once per row added there.
class tst_SocketSlots : public QObject {
    Q_OBJECT
private slots:
    void listenAcceptsSeveralClients();
    void requestNotAcceptedIsTurnedAway();
    void listenAgainKeepsWaitingClients();
    void newSlotTakesListenerPort();
    void connectOutcome_data();
    void connectOutcome();
    void badArgumentsFailAtOnce();
    void missingSlotFailsEverywhere();
    void wrongStateFails();
    void listenOnPortInUseFails();
    void localPortBindsOutgoingConnection();
    void relaysBytesExactly_data();
    void relaysBytesExactly();
    void dataBeforePeerEndArrivesFirst();
    void peerEndIsCloseOrReset_data();
    void peerEndIsCloseOrReset();
    void sendMeetsAReset();
    void pumpInAHandlerRunsWhatWaits();
    void endDuringHandlerWaitsForData();
    void sendCompleteAfterBytesAreOut_data();
    void sendCompleteAfterBytesAreOut();
    void unloadAfterLargeSendDeliversEverything();
    void slowPeerSendingAfterUnloadLosesNothing();
    void noEventAfterUnload();
    void slotDestroyedInsideItsHandler();
    void readAheadIsBounded();
    void dataArrivalDoesNotNest();
    void resetSeenWhileReadAheadIsFull();
    void halfCloseBothWays();
    void endSendingWhileConnecting();
    void peerGoneAfterItsEndIsClose();
    void connectGivesUpAfterItsTimeout_data();
    void connectGivesUpAfterItsTimeout();
    void nextAddressTriedBesideOneThatIsSilent_data();
    void nextAddressTriedBesideOneThatIsSilent();
};

void tst_SocketSlots::listenAcceptsSeveralClients()
{
    SocketSlots ws;
    listen(ws);
    QCOMPARE(ws.State(0), SocketState::Listening);
    QVERIFY(ws.LocalPort(0) > 0);

    QList<qint32> requestIds;
    connect(&ws, &SocketSlots::ConnectionRequest, &ws, [&](qint16 index, qint32 requestId) {
        QCOMPARE(index, qint16(0));
        requestIds.append(requestId);
        // Each request takes the index one past the highest loaded slot. With only slot 0 loaded,
        // HighSlot is 0, so three requests land on 1, 2 and 3.
        const qint16 slot = ws.HighSlot() + 1;
        ws.Load(slot);
        ws.Accept(slot, requestId);
        QCOMPARE(ws.State(slot), SocketState::Connected);
    });

    Peer clients[3];
    for (QTcpSocket &client : clients) {
        client.connectToHost(QHostAddress::LocalHost, quint16(ws.LocalPort(0)));
        // Each client is waited for before the next one connects, so at most one request is in
        // flight at a time.
        QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    }
    QTRY_COMPARE(ws.HighSlot(), qint16(3));
    // The set drops duplicates, so a size of 3 shows that the three requests had three different
    // ids.
    QCOMPARE(QSet<qint32>(requestIds.begin(), requestIds.end()).size(), 3);
    QCOMPARE(ws.State(0), SocketState::Listening);
    for (qint16 slot = 1; slot <= 3; ++slot)
        QCOMPARE(ws.State(slot), SocketState::Connected);

    // Each accepted slot talks to its own client.
    ws.SendData(2, QByteArrayLiteral("two"));
    // Expects the second client on slot 2, and the first client, on slot 1, must receive nothing
    // from a send to slot 2.
    QTRY_COMPARE(clients[1].received, QByteArrayLiteral("two"));
    QCOMPARE(clients[0].received, QByteArray());
}

void tst_SocketSlots::requestNotAcceptedIsTurnedAway()
{
    SocketSlots ws;
    listen(ws);
    // No handler accepts here, so the only request is left unanswered. The client is then
    // disconnected, and no Connection child of ws remains.
    QSignalSpy requests(&ws, &SocketSlots::ConnectionRequest);
    Peer client;
    client.connectToHost(QHostAddress::LocalHost, quint16(ws.LocalPort(0)));
    QTRY_COMPARE(requests.count(), 1);
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QTRY_VERIFY(ws.findChildren<Connection *>().isEmpty());

    // The id of a request that is gone cannot be accepted later.
    ws.Load(1);
    // Argument 1 of the recorded ConnectionRequest is its request id. Once the request is gone,
    // Accept rejects the id with InvalidArgument and the listener keeps listening.
    QCOMPARE(ErrorOf([&] { ws.Accept(1, requests.at(0).at(1).toInt()); }).Number(),
             ErrNo::InvalidArgument);
    QCOMPARE(ws.State(0), SocketState::Listening);
}

void tst_SocketSlots::listenAgainKeepsWaitingClients()
{
    SocketSlots ws;
    listen(ws);
    const qint32 port = ws.LocalPort(0);
    // Accepts every request onto the next free index, so the client below lands on slot 1.
    connect(&ws, &SocketSlots::ConnectionRequest, &ws, [&ws](qint16, qint32 requestId) {
        const qint16 slot = ws.HighSlot() + 1;
        ws.Load(slot);
        ws.Accept(slot, requestId);
    });

    // A client that connects while the listener is closed and opened again on
    // its port (as when the last pair has ended) is served, not reset.
    Peer client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    // waitForConnected blocks without running the event loop, so the slot has not yet handled this
    // client when Close(0) runs.
    QVERIFY(client.waitForConnected(10000));
    ws.Close(0);
    QCOMPARE(ws.State(0), SocketState::Closed);
    // Reusing the same port is allowed only because the slot is closed: SetLocalPort on a
    // listening slot fails with WrongState.
    ws.SetLocalPort(0, port);
    ws.Listen(0);
    QTRY_VERIFY(ws.Exists(1));
    ws.SendData(1, QByteArrayLiteral("served"));
    QTRY_COMPARE(client.received, QByteArrayLiteral("served"));
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);

    // A listener closed for good stops taking clients once control returns.
    ws.Close(0);
    // Lets the close take effect before the late client tries, as the comment above requires.
    QCoreApplication::processEvents();
    Peer late;
    late.connectToHost(QHostAddress::LocalHost, quint16(port));
    QTRY_COMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
}

void tst_SocketSlots::newSlotTakesListenerPort()
{
    SocketSlots ws;
    listen(ws);
    ws.SetTag(0, QStringLiteral("listener"));
    // A newly loaded slot copies slot 0's local port and tag and starts closed. Its port can still
    // be changed, since the slot is not listening.
    ws.Load(1);
    QCOMPARE(ws.LocalPort(1), ws.LocalPort(0));
    QCOMPARE(ws.Tag(1), QStringLiteral("listener"));
    QCOMPARE(ws.State(1), SocketState::Closed);
    ws.SetLocalPort(1, 0);
    QCOMPARE(ws.LocalPort(1), 0);
    QCOMPARE(ws.HighSlot(), qint16(1));
    ws.Load(5);
    QCOMPARE(ws.HighSlot(), qint16(5));
    // HighSlot falls back from 5 to 1, not to 4, so it follows the slots that exist rather than
    // counting down.
    ws.Unload(5);
    QCOMPARE(ws.HighSlot(), qint16(1));
    QVERIFY(!ws.Exists(5));
}

void tst_SocketSlots::connectOutcome_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("serverListens");
    // An error of 0 means the row expects a connection; any other value is the SocketErrNo number
    // expected in SocketError.
    QTest::addColumn<qint32>("error");

    QTest::newRow("listening server") << QStringLiteral("127.0.0.1") << true << 0;
    QTest::newRow("listening server by name") << QStringLiteral("localhost") << true << 0;
    // closedPort() supplies the port, so the connect meets a port with nothing behind it.
    QTest::newRow("nothing listens")
        << QStringLiteral("127.0.0.1") << false << SocketErrNo::ConnectionRefused;
    // Not a valid host name: rejected before any lookup, nothing leaves the machine.
    QTest::newRow("malformed name")
        << QStringLiteral("kelvark..invalid") << false << SocketErrNo::HostNotFound;
    QTest::newRow("unknown name") << QStringLiteral("kelvark-no-such-host.invalid") << false
                                  << SocketErrNo::HostNotFound;
}

void tst_SocketSlots::connectOutcome()
{
    QFETCH(QString, host);
    QFETCH(bool, serverListens);
    QFETCH(qint32, error);

    // Only the unknown-name row performs a real lookup, so only it needs the resolver
    // configuration checked.
    if (QByteArray(QTest::currentDataTag()) == "unknown name") {
        // A real lookup; only safe where host names come from the hosts file alone.
        QFile nsswitch(QStringLiteral("/etc/nsswitch.conf"));
        QVERIFY(nsswitch.open(QIODevice::ReadOnly));
        const QByteArray config = nsswitch.readAll();
        const qsizetype start = config.indexOf("\nhosts:");
        // Cuts out the "hosts:" line, which starts after the newline found at start. When that
        // line is the last one with no newline after it, the negative length makes mid take the
        // rest of the file. simplified() trims and collapses whitespace, so "\nhosts:   files"
        // compares equal to "hosts: files".
        const QByteArray hosts = config.mid(start, config.indexOf('\n', start + 1) - start);
        if (start < 0 || hosts.simplified() != "hosts: files")
            QSKIP("Host names may be looked up over the network here");
    }

    QTcpServer server;
    // Stays a port with nothing listening unless the row needs a server, whose port then replaces
    // it.
    quint16 port = closedPort();
    if (serverListens) {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        port = server.serverPort();
    }

    SocketSlots ws;
    ws.Load(2);
    // Port 0 makes the outgoing connect bind a local port chosen by the system, whatever the new
    // slot copied from slot 0.
    ws.SetLocalPort(2, 0);
    QSignalSpy connected(&ws, &SocketSlots::Connected);
    QSignalSpy errors(&ws, &SocketSlots::SocketError);
    ws.Connect(2, host, port);
    // Connect returns before any outcome: a name still being looked up shows ResolvingHost, and an
    // address shows Connecting.
    QVERIFY(ws.State(2) == SocketState::ResolvingHost || ws.State(2) == SocketState::Connecting);

    if (error == 0) {
        QTRY_COMPARE(connected.count(), 1);
        // Argument 0 of Connected is the slot index.
        QCOMPARE(connected.at(0).at(0).value<qint16>(), qint16(2));
        QCOMPARE(ws.State(2), SocketState::Connected);
        QTRY_VERIFY(server.hasPendingConnections());
    } else {
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).value<qint16>(), qint16(2));
        QCOMPARE(errors.at(0).at(1).toInt(), error);
        // SocketError carries the index, the number and a description, and the description must be
        // the one SocketErrorDescription gives for that number.
        QCOMPARE(errors.at(0).at(2).toString(), SocketErrorDescription(error));
        QCOMPARE(ws.State(2), SocketState::Error);
        QCOMPARE(connected.count(), 0);
    }
    // Close returns a slot to Closed from either Connected or Error.
    ws.Close(2);
    QCOMPARE(ws.State(2), SocketState::Closed);
}

void tst_SocketSlots::badArgumentsFailAtOnce()
{
    SocketSlots ws;
    ws.Load(1);
    QSignalSpy errors(&ws, &SocketSlots::SocketError);
    // Each call must throw InvalidArgument at once and leave no trace. The spy, checked after
    // PumpEvents, shows that none of them also reports an error later as an event.
    const QList<std::pair<const char *, std::function<void()>>> calls = {
        {"Connect with no host", [&] { ws.Connect(1, QString(), 80); }},
        {"Connect with a blank host", [&] { ws.Connect(1, QStringLiteral("  "), 80); }},
        {"Connect to port -1", [&] { ws.Connect(1, QStringLiteral("127.0.0.1"), -1); }},
        {"Connect to port 65536", [&] { ws.Connect(1, QStringLiteral("127.0.0.1"), 65536); }},
        {"LocalPort 65536", [&] { ws.SetLocalPort(0, 65536); }},
        {"LocalPort -1", [&] { ws.SetLocalPort(1, -1); }},
        {"Load an existing slot", [&] { ws.Load(1); }},
        {"Load slot 0", [&] { ws.Load(0); }},
        {"Load a negative index", [&] { ws.Load(-2); }},
        {"Unload slot 0", [&] { ws.Unload(0); }},
    };
    for (const auto &[name, call] : calls)
        QVERIFY2(ErrorOf(call).Number() == ErrNo::InvalidArgument, name);
    // The failed calls changed nothing: slot 1 is still closed, slot 0 still exists and HighSlot
    // is still 1.
    QCOMPARE(ws.State(1), SocketState::Closed);
    QVERIFY(ws.Exists(0));
    QCOMPARE(ws.HighSlot(), qint16(1));
    PumpEvents();
    QCOMPARE(errors.count(), 0);
}

void tst_SocketSlots::missingSlotFailsEverywhere()
{
    SocketSlots ws;
    ws.Load(1);
    ws.Load(2);
    ws.Unload(2);
    // Index 2 was loaded and then unloaded, 3 was never loaded, and -1 is negative. All three
    // count as missing and give NoSlot from every call, whereas Load(-2) gives InvalidArgument.
    for (const qint16 index : {qint16(2), qint16(3), qint16(-1)}) {
        const QList<std::pair<const char *, std::function<void()>>> calls = {
            {"Unload", [&] { ws.Unload(index); }},
            {"Tag", [&] { ws.Tag(index); }},
            {"SetTag", [&] { ws.SetTag(index, QStringLiteral("1")); }},
            {"State", [&] { ws.State(index); }},
            {"LocalPort", [&] { ws.LocalPort(index); }},
            {"SetLocalPort", [&] { ws.SetLocalPort(index, 0); }},
            {"Listen", [&] { ws.Listen(index); }},
            {"Accept", [&] { ws.Accept(index, 1); }},
            {"Connect", [&] { ws.Connect(index, QStringLiteral("127.0.0.1"), 1); }},
            {"SendData", [&] { ws.SendData(index, QByteArrayLiteral("x")); }},
            {"GetData", [&] { ws.GetData(index); }},
            {"Close", [&] { ws.Close(index); }},
        };
        for (const auto &[name, call] : calls)
            QVERIFY2(ErrorOf(call).Number() == ErrNo::NoSlot, name);
        QVERIFY(!ws.Exists(index));
    }
}

void tst_SocketSlots::wrongStateFails()
{
    SocketSlots ws;
    ws.Load(1);
    // A closed slot can neither send nor hand out data.
    QCOMPARE(ErrorOf([&] { ws.SendData(1, QByteArrayLiteral("x")); }).Number(), ErrNo::WrongState);
    QCOMPARE(ErrorOf([&] { ws.GetData(1); }).Number(), ErrNo::WrongState);

    listen(ws);
    // A listening slot refuses a second Listen, a port change and a send.
    QCOMPARE(ErrorOf([&] { ws.Listen(0); }).Number(), ErrNo::WrongState);
    QCOMPARE(ErrorOf([&] { ws.SetLocalPort(0, 0); }).Number(), ErrNo::WrongState);
    QCOMPARE(ErrorOf([&] { ws.SendData(0, QByteArrayLiteral("x")); }).Number(), ErrNo::WrongState);

    Peer client;
    acceptClient(ws, client, 3);
    // A connected slot refuses Connect.
    QCOMPARE(ErrorOf([&] { ws.Connect(3, QStringLiteral("127.0.0.1"), 1); }).Number(),
             ErrNo::WrongState);
    ws.Close(3);
    QCOMPARE(ws.State(3), SocketState::Closed);
    QCOMPARE(ErrorOf([&] { ws.SendData(3, QByteArrayLiteral("x")); }).Number(), ErrNo::WrongState);
    // Closing a closed slot is harmless.
    ws.Close(3);
    ws.Close(0);
    QCOMPARE(ws.State(0), SocketState::Closed);
}

void tst_SocketSlots::listenOnPortInUseFails()
{
    QTcpServer other;
    // Another server holds the port on every address, so Listen on the same port throws
    // AddressInUse synchronously and the slot stays Closed.
    QVERIFY(other.listen(QHostAddress::Any, 0));
    SocketSlots ws;
    ws.SetLocalPort(0, other.serverPort());
    QCOMPARE(ErrorOf([&] { ws.Listen(0); }).Number(), SocketErrNo::AddressInUse);
    QCOMPARE(ws.State(0), SocketState::Closed);

    // The slot is usable again once the port is free.
    other.close();
    ws.Listen(0);
    QCOMPARE(ws.State(0), SocketState::Listening);
}

void tst_SocketSlots::localPortBindsOutgoingConnection()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // A port that is free now, used as the outgoing connection's local port so the server can
    // check it as the peer port.
    const quint16 localPort = closedPort();

    SocketSlots ws;
    ws.Load(2);
    ws.SetLocalPort(2, localPort);
    QSignalSpy connected(&ws, &SocketSlots::Connected);
    ws.Connect(2, QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_COMPARE(connected.count(), 1);
    QTRY_VERIFY(server.hasPendingConnections());
    // The server sees the connection coming from the chosen local port, and LocalPort reports that
    // port for the connected slot.
    QCOMPARE(server.nextPendingConnection()->peerPort(), localPort);
    QCOMPARE(ws.LocalPort(2), qint32(localPort));
}

void tst_SocketSlots::relaysBytesExactly_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("every byte value") << allByteValues();
    QTest::newRow("3 MiB") << pattern(3 * 1024 * 1024);
}

void tst_SocketSlots::relaysBytesExactly()
{
    QFETCH(QByteArray, data);
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    QByteArray fromClient;
    // bytesTotal in each DataArrival equals the size that the GetData in the same handler returns,
    // so GetData takes everything the slot holds at that moment.
    connect(&ws, &SocketSlots::DataArrival, &ws, [&](qint16 index, qint32 bytesTotal) {
        QCOMPARE(index, qint16(1));
        const QByteArray chunk = ws.GetData(1);
        QCOMPARE(chunk.size(), bytesTotal);
        fromClient.append(chunk);
    });
    client.write(data);
    QTRY_COMPARE(fromClient.size(), data.size());
    QCOMPARE(fromClient, data);

    // The same bytes are sent the other way, to the client.
    ws.SendData(1, data);
    QTRY_COMPARE(client.received.size(), data.size());
    QCOMPARE(client.received, data);
}

void tst_SocketSlots::dataBeforePeerEndArrivesFirst()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    const QByteArray data = pattern(512 * 1024);
    QByteArray received;
    QStringList events;
    // The handler ignores the signal's arguments; slot 1 is the only connection.
    connect(&ws, &SocketSlots::DataArrival, &ws, [&] {
        received.append(ws.GetData(1));
        events.append(QStringLiteral("data"));
    });
    connect(&ws, &SocketSlots::PeerEndedSending, &ws, [&](qint16 index) {
        QCOMPARE(index, qint16(1));
        // The peer may still read: this side can go on sending.
        QCOMPARE(ws.State(1), SocketState::Connected);
        events.append(QStringLiteral("end"));
    });
    QSignalSpy closes(&ws, &SocketSlots::PeerClosed);
    QSignalSpy errors(&ws, &SocketSlots::SocketError);

    client.write(data);
    // The client's orderly end follows its data, so every DataArrival must come before the single
    // PeerEndedSending.
    client.disconnectFromHost();
    QTRY_VERIFY(events.contains(QStringLiteral("end")));
    QCOMPARE(received, data);
    // The end comes last and only once, and an orderly end raises neither PeerClosed nor an error.
    QCOMPARE(events.last(), QStringLiteral("end"));
    QCOMPARE(events.count(QStringLiteral("end")), 1);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(closes.count(), 0);

    ws.Close(1);
    QCOMPARE(ws.State(1), SocketState::Closed);
}

void tst_SocketSlots::peerEndIsCloseOrReset_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly end") << QByteArray() << false;
    QTest::newRow("reset") << QByteArray() << true;
    QTest::newRow("data, then orderly end") << allByteValues().repeated(4) << false;
    QTest::newRow("data, then reset") << allByteValues().repeated(4) << true;
}

void tst_SocketSlots::peerEndIsCloseOrReset()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, reset);
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    QByteArray received;
    QStringList ends;
    connect(&ws, &SocketSlots::DataArrival, &ws, [&] {
        QVERIFY2(ends.isEmpty(), "data after the end");
        received.append(ws.GetData(1));
    });
    connect(&ws, &SocketSlots::PeerEndedSending, &ws, [&] { ends.append(QStringLiteral("end")); });
    connect(&ws, &SocketSlots::PeerClosed, &ws, [&] { ends.append(QStringLiteral("close")); });
    connect(&ws, &SocketSlots::SocketError, &ws,
            [&](qint16 index, qint32 number, const QString &description) {
                ends.append(
                    QStringLiteral("error %1 on %2: %3").arg(number).arg(index).arg(description));
            });

    // The data is with the system before the connection ends.
    client.write(data);
    QTRY_COMPARE(client.bytesToWrite(), 0);
    if (reset)
        ResetConnection(client);
    else
        client.disconnectFromHost();

    QTRY_COMPARE(ends.size(), 1);
    QCOMPARE(received, data);
    // A reset is reported as SocketError with 10054 and "Connection reset by peer", leaving the
    // slot in Error. An orderly end is PeerEndedSending, with the slot still Connected and able to
    // send.
    QCOMPARE(ends.first(), reset ? QStringLiteral("error 10054 on 1: Connection reset by peer")
                                 : QStringLiteral("end"));
    QCOMPARE(ws.State(1), reset ? SocketState::Error : SocketState::Connected);
    // Running events further must not add a second end of any kind.
    PumpEvents();
    QCOMPARE(ends.size(), 1);
}

// A send that meets a reset before the event loop has seen it ends the slot
// with the reset too, not as an orderly close.
void tst_SocketSlots::sendMeetsAReset()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);
    QStringList ends;
    connect(&ws, &SocketSlots::PeerClosed, &ws, [&] { ends.append(QStringLiteral("close")); });
    connect(&ws, &SocketSlots::SocketError, &ws, [&](qint16, qint32 number, const QString &) {
        ends.append(QStringLiteral("error %1").arg(number));
    });
    QSignalSpy completes(&ws, &SocketSlots::SendComplete);

    ResetConnection(client);
    // The reset is already on its way when SendData runs, and no SendComplete may follow for this
    // send.
    ws.SendData(1, "into the reset");

    // The ends list records both PeerClosed and SocketError, so comparing the whole list proves
    // the reset was reported and PeerClosed was not.
    QTRY_COMPARE(ends, QStringList{QStringLiteral("error 10054")});
    QCOMPARE(ws.State(1), SocketState::Error);
    QCOMPARE(completes.size(), 0);
}

// A handler that pumps events runs every event that was waiting, those of
// other slots too: the engine pumps when a pair ends, to serve the clients
// that came meanwhile before it decides to close the listener.
void tst_SocketSlots::pumpInAHandlerRunsWhatWaits()
{
    SocketSlots ws;
    listen(ws);
    Peer first;
    Peer second;
    acceptClient(ws, first, 1);
    acceptClient(ws, second, 2);
    QStringList steps;
    connect(&ws, &SocketSlots::DataArrival, &ws, [&](qint16 index, qint32) {
        ws.GetData(index);
        steps << QStringLiteral("begin");
        // Only the first call pumps. The second slot's DataArrival runs inside that pump, which
        // gives begin, begin, end, end; handlers run one after the other would give begin, end,
        // begin, end.
        if (steps.size() == 1)
            PumpEvents();
        steps << QStringLiteral("end");
    });

    // Both slots' data is with the system before the event loop looks.
    first.write("first");
    second.write("second");
    // Both writes are handed to the system before QTRY first runs the event loop.
    QVERIFY(first.waitForBytesWritten());
    QVERIFY(second.waitForBytesWritten());

    QTRY_COMPARE(steps.size(), 4);
    QCOMPARE(steps, (QStringList{QStringLiteral("begin"), QStringLiteral("begin"),
                                 QStringLiteral("end"), QStringLiteral("end")}));
}

void tst_SocketSlots::endDuringHandlerWaitsForData()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    QByteArrayList events;
    // While the first handler pumps, the peer sends more and closes.
    connect(&ws, &SocketSlots::DataArrival, &ws, [&] {
        events.append(ws.GetData(1));
        // Only the first call acts; later calls just record what they take.
        if (events.size() > 1)
            return;
        client.write(QByteArrayLiteral("second"));
        client.disconnectFromHost();
        // Pumps here, inside the handler, until the client has closed. The peer's end is seen
        // meanwhile, and the expected order "first", "second", "end" shows that the end is held
        // until "second" has been delivered.
        while (client.state() != QAbstractSocket::UnconnectedState)
            WaitForEvents();
    });
    connect(&ws, &SocketSlots::PeerEndedSending, &ws,
            [&] { events.append(QByteArrayLiteral("end")); });
    client.write(QByteArrayLiteral("first"));
    QTRY_VERIFY(events.contains(QByteArrayLiteral("end")));
    QCOMPARE(events, QByteArrayList({"first", "second", "end"}));
}

void tst_SocketSlots::sendCompleteAfterBytesAreOut_data()
{
    QTest::addColumn<QByteArray>("data");
    // Even an empty send yields exactly one SendComplete.
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("one byte") << QByteArrayLiteral("x");
    QTest::newRow("4 MiB") << pattern(4 * 1024 * 1024);
}

void tst_SocketSlots::sendCompleteAfterBytesAreOut()
{
    QFETCH(QByteArray, data);
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    QSignalSpy complete(&ws, &SocketSlots::SendComplete);
    ws.SendData(1, data);
    // SendComplete never fires inside SendData itself; it comes later from the event loop.
    QCOMPARE(complete.count(), 0);
    QTRY_COMPARE(complete.count(), 1);
    QCOMPARE(complete.at(0).at(0).value<qint16>(), qint16(1));
    QTRY_COMPARE(client.received.size(), data.size());
    QCOMPARE(client.received, data);
    // One completion only, even for 4 MiB that goes out in many pieces.
    QCOMPARE(complete.count(), 1);
}

void tst_SocketSlots::unloadAfterLargeSendDeliversEverything()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    const QByteArray data = pattern(8 * 1024 * 1024);
    ws.SendData(1, data);
    // Unload removes the slot at once (Exists is false and HighSlot is back to 0), yet the 8 MiB
    // still reaches the client in full. The Connection then closes the client and goes away as a
    // child of ws.
    ws.Unload(1);
    QVERIFY(!ws.Exists(1));
    QCOMPARE(ws.HighSlot(), qint16(0));

    // The 60-second limit allows for the client reading 8 MiB through the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), data.size(), 60000);
    QCOMPARE(client.received, data);
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QTRY_VERIFY(ws.findChildren<Connection *>().isEmpty());
}

void tst_SocketSlots::slowPeerSendingAfterUnloadLosesNothing()
{
    SocketSlots ws;
    listen(ws);
    // A peer with a small receive buffer that takes a little at a time, so that
    // the system still holds sent bytes when the slot has handed over the last.
    QTcpSocket client;
    connect(
        &client, &QAbstractSocket::stateChanged, &client, [&](QAbstractSocket::SocketState state) {
            // Set from the state change, so the option reaches the socket once it exists, before
            // the connection is established.
            if (state == QAbstractSocket::ConnectingState)
                client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 * 1024);
        });
    // The small read buffer and the 512-byte reads below keep the client draining slowly, so data
    // stays queued in the system.
    client.setReadBufferSize(1024);
    bool slow = true;
    QByteArray received;
    connect(&client, &QIODevice::readyRead, &client,
            [&] { received.append(client.read(slow ? 512 : client.bytesAvailable())); });
    acceptClient(ws, client, 1);

    // The slot goes once everything is sent, and then the peer sends something.
    const QByteArray data = pattern(400000);
    // On completion, the slot is unloaded and the peer then sends, while earlier bytes may still
    // be on their way. The comparison below shows that this late incoming data does not cost the
    // peer any of the 400000 bytes.
    connect(&ws, &SocketSlots::SendComplete, &ws, [&] {
        ws.Unload(1);
        client.write(QByteArrayLiteral("QUIT after 400000"));
        slow = false;
        received.append(client.readAll());
    });
    QSignalSpy complete(&ws, &SocketSlots::SendComplete);
    ws.SendData(1, data);
    QTRY_COMPARE(complete.count(), 1);

    // Waits until the client has been disconnected, which happens only after the slot's side has
    // closed.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 30000);
    // Takes the bytes still buffered when the client became unconnected.
    received.append(client.readAll());
    QCOMPARE(received.size(), data.size());
    QCOMPARE(received, data);
    // The connection ends once the peer has closed too.
    QTRY_VERIFY(ws.findChildren<Connection *>().isEmpty());
}

void tst_SocketSlots::noEventAfterUnload()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    QSignalSpy arrivals(&ws, &SocketSlots::DataArrival);
    QSignalSpy complete(&ws, &SocketSlots::SendComplete);
    QSignalSpy closes(&ws, &SocketSlots::PeerClosed);
    QSignalSpy ends(&ws, &SocketSlots::PeerEndedSending);
    QSignalSpy errors(&ws, &SocketSlots::SocketError);

    // Events already under way when the slot goes: sends and incoming data.
    ws.SendData(1, QByteArray());
    ws.SendData(1, QByteArrayLiteral("bye"));
    client.write(pattern(64 * 1024));
    QVERIFY(client.waitForBytesWritten(5000));
    // After Unload, none of the pending events may reach ws. The new slot 1 loaded next must not
    // receive them either and stays Closed.
    ws.Unload(1);
    // A new slot at the same index is a different connection.
    ws.Load(1);

    // Data sent after the unload does not stop the connection from ending, and "bye" still
    // arrives.
    client.write(pattern(64 * 1024));
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(client.received, QByteArrayLiteral("bye"));
    QTRY_VERIFY(ws.findChildren<Connection *>().isEmpty());
    QCOMPARE(arrivals.count(), 0);
    QCOMPARE(complete.count(), 0);
    QCOMPARE(closes.count(), 0);
    QCOMPARE(ends.count(), 0);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(ws.State(1), SocketState::Closed);
}

void tst_SocketSlots::slotDestroyedInsideItsHandler()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    QSignalSpy closes(&ws, &SocketSlots::PeerClosed);
    QSignalSpy ends(&ws, &SocketSlots::PeerEndedSending);
    int arrivals = 0;
    // The handler ends its own slot, then keeps pumping while more data and the
    // peer's close come in, as the relay's close handling does.
    connect(&ws, &SocketSlots::DataArrival, &ws, [&] {
        ++arrivals;
        ws.GetData(1);
        // Unloading the slot from inside its own handler, then pumping, must neither fail nor call
        // the handler again. It must also report no close or end for the gone slot.
        ws.Unload(1);
        while (client.state() != QAbstractSocket::UnconnectedState)
            WaitForEvents();
    });
    client.write(pattern(256 * 1024));
    client.disconnectFromHost();
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(arrivals, 1);
    QTRY_VERIFY(ws.findChildren<Connection *>().isEmpty());
    QCOMPARE(arrivals, 1);
    QCOMPARE(closes.count(), 0);
    QCOMPARE(ends.count(), 0);
    QVERIFY(!ws.Exists(1));
}

void tst_SocketSlots::readAheadIsBounded()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    const QByteArray data = pattern(8 * 1024 * 1024);
    bool reading = false;
    qint32 largest = 0;
    QByteArray received;
    connect(&ws, &SocketSlots::DataArrival, &ws, [&](qint16, qint32 bytesTotal) {
        largest = std::max(largest, bytesTotal);
        // Nothing is taken until reading is set, so the slot's held data grows up to its limit.
        if (reading)
            received.append(ws.GetData(1));
    });
    QSignalSpy ends(&ws, &SocketSlots::PeerEndedSending);

    // The peer sends everything and closes; nothing reads until the slot is full.
    client.write(data);
    client.disconnectFromHost();
    // The largest bytesTotal reaches ReadAheadLimit exactly and never goes beyond it. The peer's
    // end is held back while the held data is unread.
    QTRY_COMPARE(largest, qint32(SocketSlots::ReadAheadLimit));
    QCOMPARE(ends.count(), 0);

    reading = true;
    // Takes what is held now, since the arrivals that came while reading was false left it unread.
    received.append(ws.GetData(1));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), data.size(), 60000);
    QCOMPARE(received, data);
    QCOMPARE(largest, qint32(SocketSlots::ReadAheadLimit));
    // The end is reported once, after all 8 MiB.
    QTRY_COMPARE(ends.count(), 1);
}

void tst_SocketSlots::dataArrivalDoesNotNest()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);

    const QByteArray data = pattern(512 * 1024);
    QByteArray received;
    int depth = 0;
    int deepest = 0;
    // Like the relay's handlers, this one pumps events while it waits, here
    // until the peer has sent everything.
    connect(&ws, &SocketSlots::DataArrival, &ws, [&] {
        // depth counts handler frames in progress, and deepest keeps the most seen. A second
        // DataArrival for the slot during the pump would raise deepest to 2.
        deepest = std::max(deepest, ++depth);
        // Only the outermost frame waits, so a nested call would fall through instead of blocking.
        while (client.bytesToWrite() > 0 && depth == 1)
            WaitForEvents();
        received.append(ws.GetData(1));
        --depth;
    });
    // Written in 8 KiB pieces, 64 of them for 512 KiB, so many arrivals happen while the handler
    // pumps.
    for (qsizetype at = 0; at < data.size(); at += 8 * 1024)
        client.write(data.mid(at, 8 * 1024));
    QTRY_COMPARE(received.size(), data.size());
    QCOMPARE(received, data);
    QCOMPARE(deepest, 1);
}

// A peer that resets while the slot's read-ahead is full (nobody takes its
// bytes) still ends the slot, its unread data announced first.
void tst_SocketSlots::resetSeenWhileReadAheadIsFull()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);
    QStringList events;
    connect(&ws, &SocketSlots::DataArrival, &ws, [&] { events.append(QStringLiteral("data")); });
    connect(&ws, &SocketSlots::SocketError, &ws, [&](qint16, qint32 number, const QString &) {
        events.append(QStringLiteral("error %1").arg(number));
    });
    client.write(pattern(4 * 1024 * 1024));
    QTRY_VERIFY(!events.isEmpty());
    // Waits until part of the 4 MiB has left the client, so the reset comes after data has reached
    // the slot.
    QTRY_VERIFY(client.bytesToWrite() < 4 * 1024 * 1024);
    ResetConnection(client);
    QTRY_VERIFY(events.last().startsWith(QStringLiteral("error")));
    QCOMPARE(events.last(), QStringLiteral("error 10054"));
    // Every event before the final error is a data arrival, so the error comes last and nothing
    // follows it.
    QCOMPARE(events.count(QStringLiteral("data")), events.size() - 1);
    QCOMPARE(ws.State(1), SocketState::Error);
}

// The peer ends its sending and goes on reading; this side sends and then
// ends its own sending after the last byte.
void tst_SocketSlots::halfCloseBothWays()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);
    QSignalSpy ends(&ws, &SocketSlots::PeerEndedSending);
    QSignalSpy closes(&ws, &SocketSlots::PeerClosed);
    connect(&ws, &SocketSlots::DataArrival, &ws, [&] { ws.GetData(1); });
    client.write("request");
    QVERIFY(client.waitForBytesWritten(5000));
    ::shutdown(int(client.socketDescriptor()), SHUT_WR);
    QTRY_COMPARE(ends.count(), 1);
    // The peer's end leaves the slot Connected, so it can still send.
    QCOMPARE(ws.State(1), SocketState::Connected);

    const QByteArray reply = pattern(3 * 1024 * 1024);
    ws.SendData(1, reply);
    // EndSending puts the slot in Closing. A send after it throws KvError, but the 3 MiB queued
    // before it still reaches the client in full, and the client then sees the end.
    ws.EndSending(1);
    QCOMPARE(ws.State(1), SocketState::Closing);
    QVERIFY_THROWS_EXCEPTION(KvError, ws.SendData(1, "late"));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 30000);
    QCOMPARE(client.received.size(), reply.size());
    QCOMPARE(client.received, reply);
    QCOMPARE(closes.count(), 0);
}

void tst_SocketSlots::endSendingWhileConnecting()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SocketSlots ws;
    ws.Load(2);
    ws.Connect(2, QStringLiteral("127.0.0.1"), server.serverPort());
    // EndSending before the connection completes: the server's socket receives no data and is
    // closed from this side.
    ws.EndSending(2);
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *accepted = server.nextPendingConnection();
    // Qt's socket closes at its peer's end: that is the end that arrives.
    QTRY_COMPARE(accepted->state(), QAbstractSocket::UnconnectedState);
    // readAll on the accepted socket must be empty: this slot sent nothing before its end.
    QCOMPARE(accepted->readAll(), QByteArray());
}

// A peer that had ended its sending and then goes altogether (a send of ours
// meets its close) has closed in order: PeerClosed, not an error.
void tst_SocketSlots::peerGoneAfterItsEndIsClose()
{
    SocketSlots ws;
    listen(ws);
    Peer client;
    acceptClient(ws, client, 1);
    QStringList events;
    connect(&ws, &SocketSlots::PeerEndedSending, &ws,
            [&] { events.append(QStringLiteral("end")); });
    connect(&ws, &SocketSlots::PeerClosed, &ws, [&] { events.append(QStringLiteral("close")); });
    connect(&ws, &SocketSlots::SocketError, &ws, [&] { events.append(QStringLiteral("error")); });
    // The client closes altogether, which this side first sees only as the end of the peer's
    // sending.
    client.disconnectFromHost();
    QTRY_COMPARE(events, QStringList{QStringLiteral("end")});
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    // The first send draws the peer's reset, a later one meets it.
    connect(&ws, &SocketSlots::SendComplete, &ws, [&] {
        // Sends again after each completion while the slot is still Connected. The outcome must be
        // PeerClosed with the slot left Closing, not a SocketError.
        if (ws.State(1) == SocketState::Connected)
            ws.SendData(1, "anyone there?");
    });
    ws.SendData(1, "anyone there?");
    QTRY_COMPARE(events, (QStringList{QStringLiteral("end"), QStringLiteral("close")}));
    QCOMPARE(ws.State(1), SocketState::Closing);
}

// A remote that never answers: the connect gives up after its timeout with
// 10060, not after the system's minutes; one that answers in time connects.
void tst_SocketSlots::connectGivesUpAfterItsTimeout_data()
{
    QTest::addColumn<bool>("silent");
    QTest::newRow("silent remote") << true;
    QTest::newRow("remote that answers") << false;
}

void tst_SocketSlots::connectGivesUpAfterItsTimeout()
{
    QFETCH(bool, silent);
    SilentListener filtered(QHostAddress::LocalHost);
    // A port of 0 means the listener could not be set up.
    QVERIFY(filtered.port != 0);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    SocketSlots ws;
    // 300 ms, so the 10-second wait below is reached only if the slot's own timeout fails to act.
    ws.SetConnectTimeout(std::chrono::milliseconds(300));
    ws.Load(2);
    QSignalSpy errors(&ws, &SocketSlots::SocketError);
    QSignalSpy connected(&ws, &SocketSlots::Connected);
    ws.Connect(2, QStringLiteral("127.0.0.1"), silent ? filtered.port : server.serverPort());
    if (!silent) {
        QVERIFY(connected.wait());
        // The timeout has no say over a connection that stands.
        QVERIFY(!errors.wait(600));
        QCOMPARE(ws.State(2), SocketState::Connected);
        return;
    }
    QVERIFY(errors.wait(10000));
    // 10060 with "Connection timed out" is the number and text the slot reports for its own
    // timeout.
    QCOMPARE(errors.first().at(1).toInt(), 10060);
    QCOMPARE(errors.first().at(2).toString(), QStringLiteral("Connection timed out"));
    QCOMPARE(ws.State(2), SocketState::Error);
    QCOMPARE(connected.size(), 0);
}

// The addresses of a name are tried as RFC 8305 has it: an address that does
// not answer gets company after a short delay, one that fails at once makes
// way at once; the first to connect is the connection.
void tst_SocketSlots::nextAddressTriedBesideOneThatIsSilent_data()
{
    QTest::addColumn<bool>("firstRefuses");
    QTest::newRow("first address silent") << false;
    QTest::newRow("first address refuses") << true;
}

void tst_SocketSlots::nextAddressTriedBesideOneThatIsSilent()
{
    QFETCH(bool, firstRefuses);
    // The same port on two loopback addresses: silent (or closed) on
    // 127.0.0.2, answering on 127.0.0.1.
    const QHostAddress first(QStringLiteral("127.0.0.2"));
    std::unique_ptr<SilentListener> silent;
    QTcpServer server;
    for (int tries = 0; tries < 20 && !server.isListening(); ++tries) {
        silent = std::make_unique<SilentListener>(first);
        if (silent->port == 0)
            QSKIP("127.0.0.2 cannot be bound here");
        server.listen(QHostAddress::LocalHost, silent->port);
    }
    QVERIFY(server.isListening());
    const quint16 port = silent->port;
    if (firstRefuses)
        silent.reset();
    std::vector<char> scratch(64 * 1024);
    // The silent or refusing address comes first in the list and the answering loopback address
    // second.
    Connection connection({first, QHostAddress(QHostAddress::LocalHost)}, port, 0, scratch,
                          64 * 1024, nullptr);
    QSignalSpy connected(&connection, &Connection::Connected);
    QSignalSpy ended(&connection, &Connection::Ended);
    QVERIFY(connected.wait(5000));
    QTRY_VERIFY(server.hasPendingConnections());
    QCOMPARE(ended.size(), 0);
    // The connection stands on the second address and is no longer connecting, and Send reports
    // success.
    QVERIFY(!connection.IsConnecting());
    QVERIFY(connection.Send("over the second address"));
    QTcpSocket *accepted = server.nextPendingConnection();
    QByteArray got;
    // += collects across readAll calls inside QTRY, since the text may arrive in pieces.
    QTRY_COMPARE((got += accepted->readAll()), QByteArray("over the second address"));
}

// Creates a QCoreApplication without a GUI and runs every test slot. The moc include supplies the
// code for Q_OBJECT in this .cpp file.
QTEST_GUILESS_MAIN(tst_SocketSlots)
#include "tst_socketslots.moc"
