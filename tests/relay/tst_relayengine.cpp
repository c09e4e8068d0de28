/*
 * Drives RelayEngine end to end on loopback. A Harness wires the engine to a FakeWindow, which
 * returns plain values and counts looks, and to a SlotDouble slot array that can fail or hold
 * calls, with a QTcpServer as the remote host. Slot 0 listens, and each client gets a pair of
 * slots: the local one at an odd index, the remote one next to it. Tests check slot states, window
 * counters, and the RTF log read back as "colour|text" lines. TLS tests add TlsWorld's CAs and
 * TlsOverSocket peers, ThreadPeer gives blocking peers that half-close or reset, and two tests run
 * curl and openssl if they are installed.
 */
#include "EntryDetails.h"
#include "HostFilter.h"
#include "KvError.h"
#include "LogMarkup.h"
#include "NumberAtStart.h"
#include "OleColor.h"
#include "RelayEngine.h"
#include "RelayWindow.h"
#include "SilentListener.h"
#include "SocketSlots.h"
#include "TestSupport.h"
#include "TlsPeers.h"
#include "UserCa.h"
#include "clsRTF.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using OleColor::Blue;
using OleColor::Red;
// The data colours FakeWindow returns: RemoteColor for the remote side's bytes and LocalColor for
// the client's. Lines() names them remote and local.
constexpr qint32 RemoteColor = 0x008000; // bttnColor(0)
constexpr qint32 LocalColor = 0x800080;  // bttnColor(1)

// A view that keeps what it is told about each entry.
class EntryView : public RtfView {
public:
    // Every entry the engine describes, in the order it was told.
    QList<LogEntry> entries;
    qsizetype SelStart() const override { return 0; }
    void SetSelStart(qsizetype) override {}
    qsizetype TextLength() const override { return 0; }
    void LoadFile(const QString &) override {}
    void DescribeLastEntry(const LogEntry &entry) override { entries.append(entry); }
};

// The main window as the engine sees it: plain values, looks counted.
class FakeWindow : public RelayWindow {
public:
    // Port texts are read by their leading number; "0" lets the system choose the listening port.
    QString localPort = QStringLiteral("0");
    QString remotePort;
    QString remoteHost = QStringLiteral("127.0.0.1");
    // Index 0 is the remote side and index 1 the local side, as DataColor maps them; tests change
    // these mid-run.
    qint32 colors[2] = {RemoteColor, LocalColor};
    // Checkbox values as the rows use them: 0 clear, 1 set, 2 greyed.
    int autoReConnect = 0;
    int decryptTls = 0;
    int verifyServerCert = 1;
    int hostFilter = 1;
    int http1Only = 0;
    // The connect button's pressed state, as the engine last set it.
    int pressed = 0;
    // Starts with the idle caption; each look and each direct caption call appends one more.
    QStringList captions{QStringLiteral("Verbinden")}; // every caption set, in order
    int connectedLooks = 0;
    int idleLooks = 0;
    clsRTF doc;
    // Null unless a test supplies an EntryView.
    RtfView *view = nullptr;

    QString LocalPortText() const override { return localPort; }
    QString RemotePortText() const override { return remotePort; }
    QString RemoteHostText() const override { return remoteHost; }
    qint32 DataColor(Side side) const override { return colors[side == Side::Remote ? 0 : 1]; }
    int AutoReConnectValue() const override { return autoReConnect; }
    int ConnectButtonPressed() const override { return pressed; }
    int DecryptTlsValue() const override { return decryptTls; }
    int VerifyServerCertValue() const override { return verifyServerCert; }
    int HostFilterValue() const override { return hostFilter; }
    int Http1OnlyValue() const override { return http1Only; }
    void SetConnectButtonPressed(int value) override { pressed = value; }
    void SetConnectButtonCaption(const QString &caption) override { captions.append(caption); }
    void ApplyConnectedLook() override
    {
        SetConnectButtonCaption(QStringLiteral("Trennen"));
        ++connectedLooks;
    }
    void ApplyIdleLook() override
    {
        SetConnectButtonCaption(QStringLiteral("Verbinden"));
        ++idleLooks;
    }
    clsRTF &LogDoc() override { return doc; }
    RtfView *LogView() override { return view; }
};

// The slot array with sends and reads that fail with "wrong state" on demand,
// sends to one slot that are swallowed (never reported complete), and sends
// to one slot that are held until released, as for a peer that reads nothing.
class SlotDouble : public SocketSlots {
public:
    // Calls still due to fail, one used per failing call, so n failures mean the call after them
    // goes through.
    int sendFailures = 0;
    int getFailures = 0;
    // These count every call, failed ones included.
    int sendCalls = 0;
    int getCalls = 0;
    // -1 matches no slot, so nothing is swallowed or held by default.
    qint16 swallowSendsTo = -1;
    qint16 holdSendsTo = -1;
    QByteArrayList held;

    // Clears holdSendsTo first, so later sends go straight through. The held data is sent in its
    // original order through the base class, so it is neither counted nor failed on demand.
    void ReleaseHeld()
    {
        const qint16 index = std::exchange(holdSendsTo, qint16(-1));
        for (const QByteArray &data : std::exchange(held, {}))
            SocketSlots::SendData(index, data);
    }

    void SendData(qint16 index, const QByteArray &data) override
    {
        // Counted before any failure, so a failing call counts too.
        ++sendCalls;
        if (sendFailures > 0) {
            --sendFailures;
            throw KvError(ErrNo::WrongState, QStringLiteral("busy"));
        }
        // A swallowed send never reaches the base class, so no completion ever comes for it.
        if (index == swallowSendsTo)
            return;
        if (index == holdSendsTo) {
            held.append(data);
            return;
        }
        SocketSlots::SendData(index, data);
    }
    QByteArray GetData(qint16 index) override
    {
        ++getCalls;
        if (getFailures > 0) {
            --getFailures;
            throw KvError(ErrNo::WrongState, QStringLiteral("busy"));
        }
        return SocketSlots::GetData(index);
    }
};

// Undoes the log's escaping and its "*...*" font markup; a paragraph's closing
// "\par" is dropped.
QByteArray Unescape(const QByteArray &code)
{
    // Each escape the log writes, paired with its plain bytes; a CR LF is written as \par followed
    // by a blank, and a lone LF as \line followed by a blank.
    static const std::pair<QByteArray, QByteArray> Tokens[] = {
        {QByteArrayLiteral("\\\\"), QByteArrayLiteral("\\")},
        {QByteArrayLiteral("\\{"), QByteArrayLiteral("{")},
        {QByteArrayLiteral("\\}"), QByteArrayLiteral("}")},
        {QByteArrayLiteral("\\par "), QByteArrayLiteral("\r\n")},
        {QByteArrayLiteral("\\line "), QByteArrayLiteral("\n")},
        {QByteArrayLiteral("\\f1\\fs25 "), QByteArrayLiteral("*")},
        {QByteArrayLiteral("\\f0\\fs20 "), QByteArrayLiteral("*")},
    };
    QByteArray out;
    qsizetype i = 0;
    while (i < code.size()) {
        if (code.at(i) != '\\') {
            out += code.at(i++);
            continue;
        }
        // Only a \par that ends the entry, with no blank after it, closes the paragraph. One
        // followed by a blank is an escaped CR LF and goes through the table. Example: "ab\par"
        // gives "ab".
        if (QByteArrayView(code).sliced(i) == "\\par")
            break;
        bool matched = false;
        for (const auto &[escaped, plain] : Tokens) {
            if (code.mid(i, escaped.size()) == escaped) {
                out += plain;
                i += escaped.size();
                matched = true;
                break;
            }
        }
        // A backslash that starts no known escape is copied as it is.
        if (!matched)
            out += code.at(i++);
    }
    return out;
}

// One engine with its window, its slot array, a log in a temporary folder, and a loopback
// QTcpServer as the remote host. Members are destroyed in reverse order: the clients first, the
// engine before the window it was built with, and the folder last.
struct Harness {
    QTemporaryDir dir;
    FakeWindow window;
    // Kept as a plain pointer; the engine owns the slot array once it is constructed.
    SlotDouble *ws = nullptr;
    std::unique_ptr<RelayEngine> engine;
    QTcpServer remote;
    // The sockets are children of remote and are not freed here.
    QList<QTcpSocket *> served; // the remote server's side of each connection
    // Every byte each served socket has read, keyed by socket.
    QHash<QTcpSocket *, QByteArray> received;
    // When set, the remote server writes back whatever it reads.
    bool echo = false;
    std::vector<std::unique_ptr<QTcpSocket>> clients;

    // early runs before the engine exists, so that what it connects to the
    // slots' signals runs ahead of the engine's handlers.
    explicit Harness(const std::function<void(Harness &)> &early = {})
    {
        // The log goes into the temporary folder, so each Harness starts with a fresh file.
        window.doc.Filename = dir.filePath(QStringLiteral("Log.rtf"));
        window.doc.InitFile();
        auto slotArray = std::make_unique<SlotDouble>();
        ws = slotArray.get();
        if (early)
            early(*this);
        engine = std::make_unique<RelayEngine>(window, std::move(slotArray));
        // Called once before listening; tests then read a SendBusyUpperBound of 2.
        engine->InitSendBusy();
        // Port 0 lets the system pick the remote server's port; the text the engine reads carries
        // a suffix after the number.
        remote.listen(QHostAddress::LocalHost, 0);
        window.remotePort = QString::number(remote.serverPort()) + QStringLiteral(" - Test");
        QObject::connect(&remote, &QTcpServer::newConnection, &remote, [this] {
            // Loops because a single newConnection signal may stand for several pending
            // connections.
            while (QTcpSocket *s = remote.nextPendingConnection()) {
                served.append(s);
                QObject::connect(s, &QIODevice::readyRead, s, [this, s] {
                    const QByteArray bytes = s->readAll();
                    received[s] += bytes;
                    if (echo)
                        s->write(bytes);
                });
            }
        });
    }

    // Toggles listening through the engine and reports whether slot 0 now listens.
    bool Listen()
    {
        engine->ToggleListening();
        return ws->State(0) == SocketState::Listening;
    }

    // Connects a new client to slot 0's port. The socket lives as long as the Harness, and callers
    // wait for it to connect.
    QTcpSocket *Client()
    {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, quint16(ws->LocalPort(0)));
        return clients.back().get();
    }

    // The log file's entries in order, as "colour|text" with the colour named.
    QByteArrayList Lines() const
    {
        QFile file(window.doc.Filename);
        if (!file.open(QIODevice::ReadOnly))
            return {QByteArrayLiteral("<no log file>")};
        QByteArrayList lines;
        // Each entry is a line starting with \cf, the colour's table position, and then a blank.
        // For "\cf2 text" the blank is at 4, so mid(3, 1) gives position 2. Other lines of the
        // file are skipped.
        for (QByteArray line : file.readAll().split('\n')) {
            // Lines are split on LF, so a CR left before it is dropped.
            if (line.endsWith('\r'))
                line.chop(1);
            if (!line.startsWith("\\cf"))
                continue;
            const qsizetype blank = line.indexOf(' ');
            lines.append(ColorName(line.mid(3, blank - 3).toLongLong()) + '|' +
                         Unescape(EntryDetails::Code(line).toByteArray()));
        }
        return lines;
    }

    // Every byte of the data entries logged in colour, in order.
    QByteArray LoggedData(qint32 color) const
    {
        QByteArray data;
        // Maps the colour to its table position, then to the name Lines() uses for that position.
        const QByteArray name = ColorName(Position(color)) + '|';
        for (const QByteArray &line : Lines()) {
            if (line.startsWith(name))
                data += line.mid(name.size());
        }
        return data;
    }

    // The table is keyed by the colour's decimal value; the result is -1 while the log has not
    // used the colour.
    qsizetype Position(qint32 color) const
    {
        const QByteArray key = QByteArray::number(color);
        const ColorList &table = *window.doc.ColorTable;
        return table.HasKey(key) ? table.PositionOf(table.ItemByKey(key)) : -1;
    }

    // Names the four known colours by their position in this log's table; any other position is
    // printed as a number.
    QByteArray ColorName(qsizetype position) const
    {
        const std::pair<qint32, QByteArray> names[] = {{Red, QByteArrayLiteral("red")},
                                                       {Blue, QByteArrayLiteral("blue")},
                                                       {RemoteColor, QByteArrayLiteral("remote")},
                                                       {LocalColor, QByteArrayLiteral("local")}};
        for (const auto &[color, name] : names) {
            if (Position(color) == position)
                return name;
        }
        return QByteArray::number(position);
    }
};

QByteArray RandomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Every byte value, then random bytes up to size.
QByteArray AllByteValues(qsizetype size)
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    return bytes + RandomBytes(size - bytes.size());
}

// An HTTP request whose "Host:" header starts at the 1-based position.
QByteArray HttpWithHostAt(int position)
{
    QByteArray head = QByteArrayLiteral("GET / HTTP/1.1\r\nX: ");
    // Pads the X header with a's so Host lands at the requested position. The head so far is 19
    // bytes and the padding's CR LF adds 2, so for 199 the pad is 177 a's and "Host:" starts at
    // index 198.
    head += QByteArray(position - 1 - head.size() - 2, 'a') + "\r\n";
    return head + "Host: server1\r\n\r\n";
}

// Ends the connection with a reset instead of an orderly close.
void ResetConnection(QAbstractSocket &socket)
{
    // Linger on with a zero timeout makes the close discard unsent data and send a reset.
    const linger abortive{1, 0};
    QVERIFY(::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                         sizeof abortive) == 0);
    socket.abort();
}

void WriteInRandomPieces(QTcpSocket &socket, const QByteArray &data)
{
    for (qsizetype at = 0; at < data.size();) {
        // Pieces of 1 to 19999 bytes, so chunk boundaries fall anywhere.
        const qsizetype piece = QRandomGenerator::global()->bounded(1, 20000);
        socket.write(data.mid(at, piece));
        at += piece;
    }
}

// What a server end answers to the plaintext it received so far; it takes
// from received what it answers.
using Answer = std::function<QByteArray(QByteArray &received)>;

QByteArray Echo(QByteArray &received)
{
    // Hands back everything received and leaves received empty.
    return std::exchange(received, {});
}

// Answers each whole HTTP/1.1 request with its body, or a line for a GET.
QByteArray HttpAnswer(QByteArray &received)
{
    const qsizetype end = received.indexOf("\r\n\r\n");
    // Nothing is taken until the head is complete.
    if (end < 0)
        return {};
    const QByteArray head = received.left(end).toLower();
    qsizetype length = 0;
    // Looks in the lower-cased head; 15 is the length of "content-length:". A head without that
    // header has a body of 0.
    if (const qsizetype at = head.indexOf("content-length:"); at >= 0) {
        // head stops before the empty line, so the last header has no CR and its value runs to
        // head's end.
        const qsizetype lineEnd = head.indexOf('\r', at) < 0 ? head.size() : head.indexOf('\r', at);
        length = head.mid(at + 15, lineEnd - at - 15).trimmed().toLongLong();
    }
    // Waits for the whole body as well. Example: with the blank line at offset 40 and
    // Content-Length 5, 49 bytes are needed.
    if (received.size() < end + 4 + length)
        return {};
    QByteArray body = received.mid(end + 4, length);
    // Only this request is taken; a pipelined next one stays for a later call.
    received.remove(0, end + 4 + length);
    // A request without a body gets a fixed line, the one tlsCurlThroughTheRelay expects for its
    // GET.
    if (body.isEmpty())
        body = "hello over TLS\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
           body;
}

// A TLS end on a loopback socket: what the socket reads goes into the peer,
// what the peer has goes out on the socket; a server end answers what it
// receives.
class TlsOverSocket {
public:
    TlsOverSocket(SSL_CTX *ctx, bool server, QTcpSocket *socket, const QByteArray &serverName = {},
                  Answer answer = {}, const QByteArrayList &alpn = {})
        : m_peer(ctx, server, serverName, alpn), m_socket(socket), m_answer(std::move(answer))
    {
        // Every arrival on the socket drives the TLS peer one round.
        QObject::connect(socket, &QIODevice::readyRead, socket, [this] { Pump(); });
    }

    // Pumps right away, so the records go out without waiting for bytes to arrive.
    void Send(const QByteArray &plaintext)
    {
        m_peer.Send(plaintext);
        Pump();
    }
    // One round: feed what the socket holds, let the peer step, answer what it decrypted, then
    // write out every record it produced. An answer that returns empty leaves received as it found
    // it, so a partial request waits for more.
    void Pump()
    {
        m_peer.Feed(m_socket->readAll());
        m_peer.Step();
        if (m_answer && !m_peer.received.isEmpty()) {
            if (const QByteArray reply = m_answer(m_peer.received); !reply.isEmpty()) {
                m_peer.Send(reply);
                // Steps again so the reply is encrypted within this same round.
                m_peer.Step();
            }
        }
        if (const QByteArray out = m_peer.Take(); !out.isEmpty())
            m_socket->write(out);
    }
    const TlsPeer &Peer() const { return m_peer; }
    QTcpSocket *Socket() const { return m_socket; }

private:
    TlsPeer m_peer;
    QTcpSocket *m_socket;
    Answer m_answer;
};

// A TLS server on loopback with a certificate for localhost from a CA that
// the process trusts through SSL_CERT_FILE, as a system's CA would be.
struct TlsServer {
    // The leaf is issued for localhost by the given CA. Each accepted connection gets a
    // server-side TlsOverSocket that replies through answer.
    TlsServer(UserCa &ca, const Answer &answer)
        : ctx(ServerContext(ca.Leaf("localhost"), ca.LeafKey()))
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, answer] {
            while (QTcpSocket *s = server.nextPendingConnection())
                ends.push_back(std::make_unique<TlsOverSocket>(ctx.get(), true, s, "", answer));
        });
    }
    // Declared before server and ends, so it exists when connections come and is destroyed after
    // them.
    SslCtxPtr ctx;
    QTcpServer server;
    // One end per accepted connection, in order; tests reach the first through ends.front().
    std::vector<std::unique_ptr<TlsOverSocket>> ends;
};

// Blocking socket calls for peers that run in threads of their own, so that a
// peer can half-close, which Qt's sockets cannot.
void SendAll(int fd, const QByteArray &data)
{
    for (qsizetype at = 0; at < data.size();) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE; the loop then gives up quietly.
        const ssize_t sent =
            ::send(fd, data.constData() + at, std::size_t(data.size() - at), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        at += sent;
    }
}

// Everything up to the peer's end (or a failure, or size bytes).
QByteArray ReceiveAll(int fd, qsizetype size = std::numeric_limits<qsizetype>::max())
{
    QByteArray got;
    char buffer[65536];
    // Each recv asks for no more than is still wanted, so the size limit is never overshot.
    while (got.size() < size) {
        const ssize_t n = ::recv(
            fd, buffer, std::size_t(std::min<qsizetype>(sizeof buffer, size - got.size())), 0);
        // 0 means the peer ended its sending; -1 means an error or the 60 s timeout from
        // SetTimeouts.
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    return got;
}

void SetTimeouts(int fd)
{
    // A blocking call that gets nothing for 60 s fails, so a relay that stalls ends the peer's
    // script instead of hanging the test.
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int ConnectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    SetTimeouts(fd);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A peer in a thread of its own: a server on loopback that serves one
// connection by script, or a client of the given port.
class ThreadPeer {
public:
    // Binds a port the system picks on loopback and listens before the thread starts, so port is
    // usable and a client may connect as soon as this returns. The thread accepts one connection
    // and runs script on it.
    static std::unique_ptr<ThreadPeer> Server(std::function<void(int)> script)
    {
        auto peer = std::unique_ptr<ThreadPeer>(new ThreadPeer);
        peer->m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(peer->m_listener, reinterpret_cast<sockaddr *>(&address), length);
        ::listen(peer->m_listener, 4);
        ::getsockname(peer->m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        peer->port = ntohs(address.sin_port);
        // The thread holds a raw pointer; the destructor joins it before the object goes.
        ThreadPeer *self = peer.get();
        peer->m_thread = std::thread([self, script] {
            const int fd = ::accept(self->m_listener, nullptr, nullptr);
            if (fd >= 0) {
                SetTimeouts(fd);
                script(fd);
                ::close(fd);
            }
            // Set whether or not a client came, so tests can wait on it.
            self->done = true;
        });
        return peer;
    }

    // If the connect fails, the script does not run, and done is still set.
    static std::unique_ptr<ThreadPeer> Client(quint16 port, std::function<void(int)> script)
    {
        auto peer = std::unique_ptr<ThreadPeer>(new ThreadPeer);
        ThreadPeer *self = peer.get();
        peer->m_thread = std::thread([self, port, script] {
            const int fd = ConnectTo(port);
            if (fd >= 0) {
                script(fd);
                ::close(fd);
            }
            self->done = true;
        });
        return peer;
    }

    ~ThreadPeer()
    {
        // Shuts the listener down first, so a thread still blocked in accept returns and the join
        // can finish.
        if (m_listener >= 0)
            ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    quint16 port = 0;
    // Atomic because the peer's thread writes it while the test thread polls it.
    std::atomic<bool> done = false;

private:
    ThreadPeer() = default;
    int m_listener = -1;
    std::thread m_thread;
};

// Event lines as Lines() renders them. In the tests, a server reset names control 2 and a client
// reset names control 1, the remote and local slot of the first pair.
const QByteArray Connected = QByteArrayLiteral("red|Remote-Verbindung aufgebaut");
const QByteArray RemoteClosed = QByteArrayLiteral("red|Remote-Verbindung getrennt");
const QByteArray LocalClosed = QByteArrayLiteral("red|Lokale Verbindung getrennt");
const QByteArray ServerReset =
    QByteArrayLiteral("red|*Fehler 10054* in Control 2: Connection reset by peer (Reset des "
                      "Servers an den Client weitergegeben)");
const QByteArray ClientReset =
    QByteArrayLiteral("red|*Fehler 10054* in Control 1: Connection reset by peer (Reset des "
                      "Clients an den Server weitergegeben)");

} // namespace

bool IsConnected(SlotDouble &ws, qint16 index)
{
    // Checks Exists first, so State is read only for a loaded slot.
    return ws.Exists(index) && ws.State(index) == SocketState::Connected;
}

// Opens one pair for a new client and waits until both sides are connected.
#define OPEN_PAIR(h, client, low)                                                                  \
    QTcpSocket *client = (h).Client();                                                             \
    QTRY_VERIFY(IsConnected(*(h).ws, low) && IsConnected(*(h).ws, low + 1));                       \
    QTRY_VERIFY(client->state() == QAbstractSocket::ConnectedState)

class tst_RelayEngine : public QObject {
    Q_OBJECT

private slots:
    void tlsDecryptedOnBothLegs();
    void tlsAlpnOfferToServer_data();
    void tlsAlpnOfferToServer();
    void tlsFailureEndsThatPairOnly();
    void tlsStateGoesWithThePair_data();
    void tlsStateGoesWithThePair();
    void tlsUnfinishedHelloGoesOnAsData_data();
    void tlsUnfinishedHelloGoesOnAsData();
    void tlsServerRenewsKeysWhileBothStream_data();
    void tlsServerRenewsKeysWhileBothStream();
    void tlsResetAfterCloseNotify_data();
    void tlsResetAfterCloseNotify();
    void tlsUntouchedWithTheOptionOff();
    void tlsGreetingBeforeClientHandshakeIsLogged();
    void tlsBurstArrivesWholeAndInOrder_data();
    void tlsBurstArrivesWholeAndInOrder();
    void tlsHandshakeThatStallsEndsItsPair_data();
    void tlsHandshakeThatStallsEndsItsPair();
    void waitingChunksKeepTheLogsOrder();
    void tlsCurlThroughTheRelay_data();
    void tlsStartTlsWithOpenSslClient();
    void tlsCurlThroughTheRelay();
    void numberAtStart_data();
    void numberAtStart();
    void roundToInt32_data();
    void roundToInt32();

    void slotsPairedAndHolesReusedLate();
    void sendBusyGrowsKeepingValues();
    void remoteSlotUsesAnotherLocalPort();
    void listenFailsSilently_data();
    void listenFailsSilently();
    void toggleWhileListening_data();
    void toggleWhileListening();
    void keepConnectedClick_data();
    void keepConnectedClick();

    void remoteFailureReported_data();
    void remoteFailureReported();
    void oneSideCloses_data();
    void oneSideCloses();
    void twoPairsOneCloses();
    void closeAllWithHolesLogsNothing();
    void serverDataBeforeCloseArrivesInFull();

    void hostFilter_data();
    void hostFilter();
    void unparsableRequestEndsItsPair();
    void lonePrefixHeldWithinLimit();
    void requestCutAnywhere_data();
    void requestCutAnywhere();
    void requestHeadHeldWithinBound();
    void waitsForRemoteToConnect();
    void remoteGoneClosesPairUnread();
    void wrongStateRetried_data();
    void wrongStateRetried();
    void pairDestroyedWhileRunWaits();
    void newPairAtIndexOfEndingRunCloses();
    void colourReadWhenLogging();
    void entriesNameTheirConnection();

    void relaysOneMebibyteBothWays();
    void twentyClientsAtOnce();
    void logHoldsTheRelayedBytes();
    void halfCloseIsRelayed_data();
    void halfCloseIsRelayed();
    void serverClosingDuringUploadIsNamed();
    void resetIsPassedOn_data();
    void resetIsPassedOn();
    void silentRemote_data();
    void silentRemote();
    void errorEndsOnlyItsPair_data();
    void errorEndsOnlyItsPair();
    void slotIndicesWrapAround();
    void closesNeverNest();
};

void tst_RelayEngine::numberAtStart_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    // The rows trace the parse. Blanks anywhere are skipped, &H starts hex, e or D starts an
    // exponent, and reading stops at the first byte that cannot continue the number; no number at
    // all gives 0.
    QTest::newRow("service") << QStringLiteral("25 - SMTP") << 25.0;
    QTest::newRow("pop3") << QStringLiteral("110 - POP3") << 110.0;
    QTest::newRow("blank first, letter after") << QStringLiteral(" 4051x") << 4051.0;
    // Blanks, tabs and line feeds between digits are skipped, so "1 2\t3\n4" reads as 1234.
    QTest::newRow("blanks inside") << QStringLiteral("1 2\t3\n4") << 1234.0;
    QTest::newRow("hex") << QStringLiteral("&H19") << 25.0;
    QTest::newRow("hex lower case") << QStringLiteral("&hff - x") << 255.0;
    QTest::newRow("hex without digits") << QStringLiteral("&H") << 0.0;
    // An ampersand without H starts no number.
    QTest::newRow("ampersand alone") << QStringLiteral("&25") << 0.0;
    QTest::newRow("exponent") << QStringLiteral("1e2") << 100.0;
    // D marks an exponent like e: 25 times 10 to the power -1 is 2.5.
    QTest::newRow("exponent D with sign") << QStringLiteral("25D-1") << 2.5;
    // An exponent mark without digits is ignored, leaving 7.
    QTest::newRow("exponent mark without digits") << QStringLiteral("7e") << 7.0;
    QTest::newRow("decimal point") << QStringLiteral("2.5.1") << 2.5;
    QTest::newRow("point first") << QStringLiteral(".5") << 0.5;
    // A sign may stand apart from the digits, with a blank between.
    QTest::newRow("negative") << QStringLiteral(" - 12") << -12.0;
    QTest::newRow("plus") << QStringLiteral("+8") << 8.0;
    // A second sign stops the number before any digit, so the result is 0.
    QTest::newRow("sign twice") << QStringLiteral("--8") << 0.0;
    QTest::newRow("empty") << QString() << 0.0;
    QTest::newRow("letters") << QStringLiteral("abc") << 0.0;
    QTest::newRow("point alone") << QStringLiteral(".") << 0.0;
    // Too large for a double gives infinity, not an error.
    QTest::newRow("beyond double")
        << QStringLiteral("1e400") << std::numeric_limits<double>::infinity();
}

void tst_RelayEngine::numberAtStart()
{
    QFETCH(QString, text);
    QFETCH(double, value);
    QCOMPARE(NumberAtStart(text), value);
}

void tst_RelayEngine::roundToInt32_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<int>("rounded");
    // Halves go to the even neighbour: 2.5 to 2, 3.5 to 4, and -2.5 to -2.
    QTest::newRow("half down to even") << 2.5 << true << 2;
    QTest::newRow("half up to even") << 3.5 << true << 4;
    QTest::newRow("negative half") << -2.5 << true << -2;
    QTest::newRow("below half") << 24.4 << true << 24;
    QTest::newRow("largest") << 2147483647.0 << true << std::numeric_limits<int>::max();
    QTest::newRow("smallest") << -2147483648.0 << true << std::numeric_limits<int>::min();
    // Rows that do not fit expect an Overflow error instead of a value.
    QTest::newRow("one too large") << 2147483648.0 << false << 0;
    // 2147483647.5 is a half whose even neighbour is 2147483648, one past the range.
    QTest::newRow("rounds past the end") << 2147483647.5 << false << 0;
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << false << 0;
    QTest::newRow("not a number") << std::nan("") << false << 0;
}

void tst_RelayEngine::roundToInt32()
{
    QFETCH(double, value);
    QFETCH(bool, fits);
    QFETCH(int, rounded);
    if (fits) {
        QCOMPARE(RoundToInt32(value), rounded);
        return;
    }
    QCOMPARE(ErrorOf([&] { RoundToInt32(value); }).Number(), ErrNo::Overflow);
}

// New pairs take the slots above the highest in use. After 3 and 4 free up, the next pair still
// gets 7 and 8; only once the top pairs are gone does HighSlot drop to 2, letting a new pair take
// 3 and 4.
void tst_RelayEngine::slotsPairedAndHolesReusedLate()
{
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, a, 1);
    OPEN_PAIR(h, b, 3);
    OPEN_PAIR(h, c, 5);
    // Each slot's tag holds its partner's index, so 1 and 2 point at each other.
    QCOMPARE(h.ws->Tag(1), QStringLiteral("2"));
    QCOMPARE(h.ws->Tag(2), QStringLiteral("1"));
    QCOMPARE(h.ws->Tag(5), QStringLiteral("6"));
    QCOMPARE(h.ws->Tag(6), QStringLiteral("5"));
    QCOMPARE(h.ws->State(0), SocketState::Listening);

    b->disconnectFromHost();
    QTRY_VERIFY(!h.ws->Exists(3));
    QVERIFY(!h.ws->Exists(4));
    OPEN_PAIR(h, d, 7);
    // The busy flags grew to cover slot 8 and do not shrink when pairs end, as the later check
    // shows.
    QCOMPARE(h.engine->SendBusyUpperBound(), 8);

    c->disconnectFromHost();
    d->disconnectFromHost();
    QTRY_COMPARE(h.ws->HighSlot(), 2);
    OPEN_PAIR(h, e, 3);
    QCOMPARE(h.engine->SendBusyUpperBound(), 8);
    QCOMPARE(h.ws->State(0), SocketState::Listening);
    // One connected look per pair opened, five in all; the window never went idle because pair a
    // stayed open.
    QTRY_COMPARE(h.window.connectedLooks, 5);
    QCOMPARE(h.window.idleLooks, 0);
}

void tst_RelayEngine::sendBusyGrowsKeepingValues()
{
    Harness h;
    // Before any pair, the flags have an upper bound of 2, one pair's worth.
    QCOMPARE(h.engine->SendBusyUpperBound(), 2);
    QVERIFY(h.Listen());
    OPEN_PAIR(h, a, 1);
    // A send to the remote side that is never reported complete keeps flag 2 set.
    h.ws->swallowSendsTo = 2;
    a->write("hello");
    QTRY_VERIFY(h.engine->SendBusy(2));
    QCOMPARE(h.window.pressed, 0);

    OPEN_PAIR(h, b, 3);
    // A second pair raises the bound to 4. Flag 2 keeps its value, and the new flags start clear.
    QCOMPARE(h.engine->SendBusyUpperBound(), 4);
    QVERIFY(h.engine->SendBusy(2));
    QVERIFY(!h.engine->SendBusy(1));
    QVERIFY(!h.engine->SendBusy(3));
    QVERIFY(!h.engine->SendBusy(4));
}

void tst_RelayEngine::remoteSlotUsesAnotherLocalPort()
{
    Harness h;
    QVERIFY(h.Listen());
    const qint32 listening = h.ws->LocalPort(0);
    OPEN_PAIR(h, a, 1);
    QTRY_COMPARE(h.served.size(), 1);
    // The remote leg connects from a port of its own, not from the listening port.
    QVERIFY(h.served.first()->peerPort() != listening);
    QVERIFY(h.ws->LocalPort(2) != listening);
}

void tst_RelayEngine::listenFailsSilently_data()
{
    QTest::addColumn<QString>("portText");
    QTest::addColumn<bool>("occupied");
    // %1 becomes the port of another server already listening, so the bind fails.
    QTest::newRow("port in use") << QStringLiteral("%1 - busy") << true;
    // 4294967296 is 2 to the 32nd, one past 32 bits; 70000 and -1 lie outside 0 to 65535.
    QTest::newRow("beyond 32 bits") << QStringLiteral("4294967296") << false;
    QTest::newRow("beyond the port range") << QStringLiteral("70000") << false;
    QTest::newRow("negative") << QStringLiteral("-1") << false;
}

void tst_RelayEngine::listenFailsSilently()
{
    QFETCH(QString, portText);
    QFETCH(bool, occupied);
    Harness h;
    QTcpServer other;
    if (occupied) {
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        portText = portText.arg(other.serverPort());
    }
    h.window.localPort = portText;
    h.window.pressed = 0;
    h.engine->ToggleListening();
    QCOMPARE(h.ws->State(0), SocketState::Closed);
    QCOMPARE(h.window.pressed, 0);
    // No line is logged and the button stays unpressed.
    QCOMPARE(h.Lines(), QByteArrayList());
}

void tst_RelayEngine::toggleWhileListening_data()
{
    QTest::addColumn<QString>("portText");
    QTest::addColumn<int>("box");
    QTest::addColumn<bool>("listensAgain");
    // box is the autoReConnect value: when clear, listening stops; when set or greyed, the
    // listener starts again at once.
    QTest::newRow("box clear") << QStringLiteral("abc") << 0 << false;
    QTest::newRow("box set") << QStringLiteral("0 - any") << 1 << true;
    QTest::newRow("box greyed") << QString() << 2 << true;
}

void tst_RelayEngine::toggleWhileListening()
{
    QFETCH(QString, portText);
    QFETCH(int, box);
    QFETCH(bool, listensAgain);
    Harness h;
    // A text without a leading number is port 0: the system picks one.
    h.window.localPort = portText;
    QVERIFY(h.Listen());
    QVERIFY(h.ws->LocalPort(0) != 0);
    QCOMPARE(h.window.pressed, 1);

    h.window.autoReConnect = box;
    h.engine->ToggleListening();
    QCOMPARE(h.ws->State(0), listensAgain ? SocketState::Listening : SocketState::Closed);
    // Nothing resets the pressed state when no request came.
    QCOMPARE(h.window.pressed, 1);
    // The toggle still switched the window to its idle look once.
    QCOMPARE(h.window.idleLooks, 1);
    QCOMPARE(h.Lines(), QByteArrayList());
}

void tst_RelayEngine::keepConnectedClick_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("box");
    QTest::addColumn<int>("stateAfter");
    // stateAfter is the listener's state once the click has been handled.
    QTest::newRow("box clear, listening")
        << QStringLiteral("listening") << 0 << SocketState::Listening;
    QTest::newRow("box clear, stopped") << QStringLiteral("stopped") << 0 << SocketState::Closed;
    QTest::newRow("listening, button pressed")
        << QStringLiteral("listening") << 1 << SocketState::Listening;
    QTest::newRow("stopped, button still pressed")
        << QStringLiteral("stopped") << 1 << SocketState::Closed;
    QTest::newRow("pair open") << QStringLiteral("pair") << 1 << SocketState::Listening;
    QTest::newRow("pair open, greyed") << QStringLiteral("pair") << 2 << SocketState::Listening;
}

void tst_RelayEngine::keepConnectedClick()
{
    QFETCH(QString, situation);
    QFETCH(int, box);
    QFETCH(int, stateAfter);
    Harness h;
    QVERIFY(h.Listen());
    QTcpSocket *client = nullptr;
    if (situation == QStringLiteral("stopped")) {
        h.engine->ToggleListening();
        QCOMPARE(h.ws->State(0), SocketState::Closed);
    } else if (situation == QStringLiteral("pair")) {
        OPEN_PAIR(h, opened, 1);
        client = opened;
    }

    h.window.autoReConnect = box;
    // Handles the click with the box's new value already in the window.
    h.engine->chkAutoReConnect_Click();
    QCOMPARE(h.ws->State(0), stateAfter);
    if (client) {
        // Every pair ended without a line, and the listener started afresh.
        QCOMPARE(h.ws->HighSlot(), 0);
        QCOMPARE(h.window.pressed, 1);
        QCOMPARE(h.window.captions.last(), QStringLiteral("Verbinden"));
        QCOMPARE(h.Lines(), QByteArrayList{Connected});
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    }
}

void tst_RelayEngine::remoteFailureReported_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("closedPort");
    QTest::addColumn<QByteArray>("lineStart");
    QTest::addColumn<QByteArray>("lineEnd");
    // lineStart and lineEnd bracket the error line; the text between them comes from the system
    // and is only checked to be there.
    QTest::newRow("refused") << QStringLiteral("127.0.0.1") << true
                             << QByteArray("red|*Fehler 10061* in Control 2: ") << QByteArray();
    // .invalid is a reserved top-level name, so the lookup fails.
    QTest::newRow("name not found") << QStringLiteral("no-such-host.invalid") << false
                                    << QByteArray("red|*Fehler 11004* in Control 2: ")
                                    << QByteArray("\r\nExistiert eine Verbindung zum Internet?");
    // Failing at once, not through the error event, is told the same way.
    QTest::newRow("empty host") << QString() << false << QByteArray("red|*Fehler 5* in Control 2: ")
                                << QByteArray();
}

void tst_RelayEngine::remoteFailureReported()
{
    QFETCH(QString, host);
    QFETCH(bool, closedPort);
    QFETCH(QByteArray, lineStart);
    QFETCH(QByteArray, lineEnd);
    Harness h;
    // The server is destroyed at the end of this block, leaving a port that nothing listens on.
    if (closedPort) {
        QTcpServer gone;
        QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
        h.window.remotePort = QString::number(gone.serverPort());
    }
    h.window.remoteHost = host;
    // With the box set, the listener is back to listening after the failure.
    h.window.autoReConnect = 1;
    QVERIFY(h.Listen());
    QTcpSocket *client = h.Client();

    // Allows up to 15 s for a name lookup to fail.
    QTRY_COMPARE_WITH_TIMEOUT(h.Lines().size(), 1, 15000);
    const QByteArray line = h.Lines().first();
    QVERIFY2(line.startsWith(lineStart) && line.endsWith(lineEnd), line.constData());
    QVERIFY(line.size() > lineStart.size() + lineEnd.size());
    // The failed pair is gone, and the window went idle once.
    QCOMPARE(h.ws->HighSlot(), 0);
    QCOMPARE(h.window.idleLooks, 1);
    QCOMPARE(h.ws->State(0), SocketState::Listening);
    QCOMPARE(h.window.pressed, 1);
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
}

void tst_RelayEngine::oneSideCloses_data()
{
    QTest::addColumn<bool>("remoteCloses");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<int>("box");
    QTest::addColumn<QByteArray>("line");
    // line is the single event after Connected; box decides whether listening goes on once the
    // pair ends.
    QTest::newRow("remote closes, box set") << true << false << 1 << RemoteClosed;
    QTest::newRow("remote closes, box clear") << true << false << 0 << RemoteClosed;
    QTest::newRow("local closes, box set") << false << false << 1 << LocalClosed;
    // A reset is a socket error, not a disconnection.
    QTest::newRow("remote resets, box set") << true << true << 1 << ServerReset;
    QTest::newRow("local resets, box clear") << false << true << 0 << ClientReset;
}

void tst_RelayEngine::oneSideCloses()
{
    QFETCH(bool, remoteCloses);
    QFETCH(bool, reset);
    QFETCH(int, box);
    QFETCH(QByteArray, line);
    Harness h;
    h.window.autoReConnect = box;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    QTcpSocket *server = h.served.first();

    QTcpSocket *closing = remoteCloses ? server : client;
    if (reset)
        ResetConnection(*closing);
    else
        closing->disconnectFromHost();
    QTRY_COMPARE(h.ws->HighSlot(), 0);
    QCOMPARE(h.Lines(), (QByteArrayList{Connected, line}));
    QCOMPARE(h.window.idleLooks, 1);
    QCOMPARE(h.window.captions.last(), QStringLiteral("Verbinden"));
    // With the box clear the listener stops and the button is released.
    QCOMPARE(h.ws->State(0), box ? SocketState::Listening : SocketState::Closed);
    QCOMPARE(h.window.pressed, box ? 1 : 0);
    if (remoteCloses)
        QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    else
        QTRY_COMPARE(server->state(), QAbstractSocket::UnconnectedState);
}

void tst_RelayEngine::twoPairsOneCloses()
{
    Harness h;
    h.window.autoReConnect = 1;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, a, 1);
    OPEN_PAIR(h, b, 3);
    a->disconnectFromHost();
    QTRY_VERIFY(!h.ws->Exists(1));
    QVERIFY(!h.ws->Exists(2));
    // Only the ending pair's line appears; the window keeps its connected look because pair b is
    // still open.
    QCOMPARE(h.Lines(), (QByteArrayList{Connected, Connected, LocalClosed}));
    QCOMPARE(h.window.idleLooks, 0);
    QCOMPARE(h.window.captions.last(), QStringLiteral("Trennen"));
    QCOMPARE(h.ws->State(0), SocketState::Listening);
    QCOMPARE(h.ws->State(3), SocketState::Connected);
    QCOMPARE(b->state(), QAbstractSocket::ConnectedState);
}

// Each entry tells the view which pair it belongs to, which way its bytes
// went and how many: two clients' chunks interleave and stay told apart.
void tst_RelayEngine::entriesNameTheirConnection()
{
    Harness h;
    EntryView view;
    h.window.view = &view;
    // The remote echoes, so each client chunk yields one entry in each direction.
    h.echo = true;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, a, 1);
    OPEN_PAIR(h, b, 3);
    a->write("from a");
    b->write("from client b");
    // Waiting for each echo keeps a's and b's chunks in separate entries.
    QTRY_COMPARE(a->bytesAvailable(), 6);
    QTRY_COMPARE(b->bytesAvailable(), 13);
    a->write("again");
    QTRY_COMPARE(a->bytesAvailable(), 11);
    b->disconnectFromHost();
    QTRY_VERIFY(!h.ws->Exists(3));

    // Per connection, in order: "connection, slots, direction, bytes".
    QMap<quint32, QStringList> told;
    for (const LogEntry &entry : view.entries) {
        QVERIFY(entry.time > 0);
        // connection numbers the pairs in the order they opened, from 1.
        told[entry.connection] << QStringLiteral("%1/%2 %3 %4")
                                      .arg(entry.localSlot)
                                      .arg(entry.remoteSlot)
                                      .arg(static_cast<int>(entry.direction))
                                      .arg(entry.bytes);
    }
    using D = LogEntry::Direction;
    const auto entry = [](const char *pair, D direction, int bytes) {
        return QStringLiteral("%1 %2 %3")
            .arg(QLatin1String(pair))
            .arg(static_cast<int>(direction))
            .arg(bytes);
    };
    QCOMPARE(told.keys(), (QList<quint32>{1, 2}));
    QCOMPARE(told[1],
             (QStringList{entry("1/2", D::Event, 0), entry("1/2", D::ClientToServer, 6),
                          entry("1/2", D::ServerToClient, 6), entry("1/2", D::ClientToServer, 5),
                          entry("1/2", D::ServerToClient, 5)}));
    // b's pair ends with an event entry; a is still open, so its list has no closing event.
    QCOMPARE(told[2],
             (QStringList{entry("3/4", D::Event, 0), entry("3/4", D::ClientToServer, 13),
                          entry("3/4", D::ServerToClient, 13), entry("3/4", D::Event, 0)}));
}

void tst_RelayEngine::closeAllWithHolesLogsNothing()
{
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, a, 1);
    OPEN_PAIR(h, b, 3);
    OPEN_PAIR(h, c, 5);
    b->disconnectFromHost();
    QTRY_VERIFY(!h.ws->Exists(3));
    const QByteArrayList before = h.Lines();

    // -1 closes every pair and the listener, skipping slots 3 and 4, which are already gone.
    h.engine->ClosePair(-1);
    QCOMPARE(h.ws->HighSlot(), 0);
    // Closing everything writes no line.
    QCOMPARE(h.Lines(), before);
    QCOMPARE(h.ws->State(0), SocketState::Closed);
    QTRY_COMPARE(a->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(c->state(), QAbstractSocket::UnconnectedState);
}

void tst_RelayEngine::serverDataBeforeCloseArrivesInFull()
{
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    QByteArray got;
    connect(client, &QIODevice::readyRead, client, [&] { got += client->readAll(); });

    const QByteArray data = RandomBytes(256 * 1024);
    // The server writes 256 KiB and closes at once; every byte must reach the client before its
    // side is closed.
    h.served.first()->write(data);
    h.served.first()->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 30000);
    // Bytes that arrived with the close may not have raised readyRead yet.
    got += client->readAll();
    QCOMPARE(got.size(), data.size());
    QVERIFY(got == data);
    QCOMPARE(h.Lines().last(), RemoteClosed);
}

void tst_RelayEngine::hostFilter_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("fromRemote");
    QTest::addColumn<bool>("rejected");
    QTest::addColumn<QByteArray>("rejectedHost");

    const QString server1 = QStringLiteral("server1");
    // XYZ/1.0 is no HTTP version, so the line is no request line and nothing is judged.
    QTest::newRow("no HTTP") << QByteArray("GET / XYZ/1.0\r\nHost: other\r\n\r\n") << server1
                             << false << false << QByteArray();
    // An HTTP/1.1 request without Host passes unjudged.
    QTest::newRow("HTTP without Host") << QByteArray("GET / HTTP/1.1\r\nAccept: */*\r\n\r\n")
                                       << server1 << false << false << QByteArray();
    QTest::newRow("header in another case") << QByteArray("GET / HTTP/1.1\r\nhost: other\r\n\r\n")
                                            << server1 << false << true << QByteArray("other");
    // Blanks around the value and its case do not count.
    QTest::newRow("blanks and case around the name")
        << QByteArray("GET / HTTP/1.1\r\nHost:  Server1 \r\n\r\n") << server1 << false << false
        << QByteArray();
    QTest::newRow("box in upper case")
        << QByteArray("GET / HTTP/1.1\r\nHost: server1\r\n\r\n") << QStringLiteral("SERVER1")
        << false << false << QByteArray();
    QTest::newRow("another host") << QByteArray("GET / HTTP/1.1\r\nHost: Evil.example\r\n\r\n")
                                  << server1 << false << true << QByteArray("evil.example");
    // Only the host part of "name:port" and "[v6]:port" counts.
    QTest::newRow("port in the header") << QByteArray("GET / HTTP/1.1\r\nHost: server1:110\r\n\r\n")
                                        << server1 << false << false << QByteArray();
    QTest::newRow("port after an address")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n")
        << QStringLiteral("127.0.0.1") << false << false << QByteArray();
    QTest::newRow("port after an IPv6 address")
        << QByteArray("GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n") << QStringLiteral("::1")
        << false << false << QByteArray();
    QTest::newRow("another host with a port")
        << QByteArray("GET / HTTP/1.1\r\nHost: evil.example:110\r\n\r\n") << server1 << false
        << true << QByteArray("evil.example:110");
    // The box's leading blank is kept, so server1 no longer matches and is rejected.
    QTest::newRow("box not trimmed")
        << QByteArray("GET / HTTP/1.1\r\nHost: server1\r\n\r\n") << QStringLiteral(" server1")
        << false << true << QByteArray("server1");
    QTest::newRow("bare line feed keeps every character")
        << QByteArray("GET / HTTP/1.1\nHost: abc\n\n") << QStringLiteral("abc") << false << false
        << QByteArray();
    // With bare line feeds the whole value abc counts, so a shortened box ab differs from it.
    QTest::newRow("bare line feed, box shortened")
        << QByteArray("GET / HTTP/1.1\nHost: abc\n\n") << QStringLiteral("ab") << false << true
        << QByteArray("abc");
    QTest::newRow("pipelined request for another host")
        << QByteArray("GET / HTTP/1.1\r\nHost: server1\r\n\r\nGET / HTTP/1.1\r\nHost: "
                      "evil\r\n\r\n")
        << server1 << false << true << QByteArray("evil");
    QTest::newRow("absolute-form target") << QByteArray("GET http://evil/ HTTP/1.0\r\n\r\n")
                                          << server1 << false << true << QByteArray("evil");
    // An empty value is rejected and named as empty.
    QTest::newRow("empty header value") << QByteArray("GET / HTTP/1.1\r\nHost:\r\n\r\n") << server1
                                        << false << true << QByteArray("");
    // A stream that does not begin with a request line goes on at once,
    // whatever follows.
    QTest::newRow("a line that is no request line")
        << QByteArray("EHLO x\r\nGET / HTTP/1.1\r\nHost: other\r\n\r\n") << server1 << false
        << false << QByteArray();
    QTest::newRow("a letter that starts no method")
        << QByteArray("Z") << server1 << false << false << QByteArray();
    QTest::newRow("binary bytes") << QByteArray("\x16\x03\x01 GET") << server1 << false << false
                                  << QByteArray();
    // Bytes from the remote side are relayed and logged whatever they hold.
    QTest::newRow("remote data never filtered")
        << QByteArray("HTTP/1.1 200 OK\r\nHost: other\r\n\r\n") << server1 << true << false
        << QByteArray();
}

void tst_RelayEngine::hostFilter()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QString, box);
    QFETCH(bool, fromRemote);
    QFETCH(bool, rejected);
    QFETCH(QByteArray, rejectedHost);
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    QTcpSocket *server = h.served.first();
    // The box is read when the chunk arrives, not when the pair was opened.
    h.window.remoteHost = box;

    if (fromRemote) {
        server->write(chunk);
        QTRY_COMPARE(client->bytesAvailable(), chunk.size());
        QCOMPARE(client->readAll(), chunk);
        // Logged in the remote colour, as one whole chunk.
        QCOMPARE(h.Lines(), (QByteArrayList{Connected, "remote|" + chunk}));
        return;
    }

    client->write(chunk);
    if (!rejected) {
        QTRY_COMPARE(h.received.value(server), chunk);
        QCOMPARE(h.Lines(), (QByteArrayList{Connected, "local|" + chunk}));
        return;
    }
    // A rejection ends the pair, and the request never reaches the server.
    QTRY_COMPARE(h.ws->HighSlot(), 0);
    QCOMPARE(h.Lines(),
             (QByteArrayList{Connected, "blue|Rejected data for " + rejectedHost, LocalClosed}));
    QTRY_COMPARE(server->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(h.received.value(server), QByteArray());
}

// A request that cannot be parsed (here a folded Host line) cannot be judged:
// that pair ends with the error, the other goes on.
void tst_RelayEngine::unparsableRequestEndsItsPair()
{
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, a, 1);
    OPEN_PAIR(h, b, 3);
    QTRY_COMPARE(h.served.size(), 2);

    a->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n evil\r\n\r\n");
    QTRY_VERIFY(!h.ws->Exists(1));
    const QByteArrayList lines = h.Lines();
    // Connected twice, then the error line.
    QCOMPARE(lines.size(), 3);
    // The error names control 1, the client's slot.
    QVERIFY2(lines.last().startsWith("red|*Fehler 5* in Control 1: "), lines.last().constData());
    QTRY_COMPARE(a->state(), QAbstractSocket::UnconnectedState);
    // Nothing of the refused request reached the server.
    QCOMPARE(h.received.value(h.served.first()), QByteArray());
    b->write("still here");
    QTRY_COMPARE(h.received.value(h.served.at(1)), QByteArray("still here"));
    QCOMPARE(b->state(), QAbstractSocket::ConnectedState);
}

// The first bytes of a client that may still begin a request line are held,
// at most for the limit; then the pair ends with its own line.
void tst_RelayEngine::lonePrefixHeldWithinLimit()
{
    Harness h;
    // A short limit keeps the test quick; the line the test expects still reads 1 s.
    h.engine->SetUndecidedLimit(std::chrono::milliseconds(300));
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    // DELE could begin DELETE, so it is held as a possible request line.
    client->write("DELE");
    QTRY_VERIFY(!h.ws->Exists(1));
    QCOMPARE(h.Lines(),
             (QByteArrayList{Connected, "red|Anfrage unvollständig: keine ganze erste Zeile in 1 s",
                             LocalClosed}));
    QCOMPARE(h.received.value(h.served.first()), QByteArray());
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
}

void tst_RelayEngine::requestCutAnywhere_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("rejectedHost");
    QTest::newRow("the right host")
        << QByteArray("GET / HTTP/1.1\r\nAccept: */*\r\nHost: server1\r\n\r\n") << QByteArray();
    QTest::newRow("another host")
        << QByteArray("GET / HTTP/1.1\r\nAccept: */*\r\nHost: evil.example\r\n\r\n")
        << QByteArray("evil.example");
    QTest::newRow("the right host with a port")
        << QByteArray("POST /x HTTP/1.0\r\nHost: server1:8080\r\nContent-Length: 2\r\n\r\nok")
        << QByteArray();
}

// The verdict on a request and the bytes that reach the server do not depend
// on where the client's bytes are cut.
void tst_RelayEngine::requestCutAnywhere()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, rejectedHost);
    Harness h;
    // With the box set, listening goes on after each pair ends, so the loop can open the next one.
    h.window.autoReConnect = 1;
    QVERIFY(h.Listen());
    for (qsizetype cut = 1; cut < request.size(); ++cut) {
        const qsizetype linesBefore = h.Lines().size();
        h.window.remoteHost = QStringLiteral("127.0.0.1");
        OPEN_PAIR(h, client, 1);
        // One served socket per round, the first for cut 1.
        QTRY_COMPARE(h.served.size(), int(cut));
        h.window.remoteHost = QStringLiteral("server1");
        QTcpSocket *server = h.served.last();
        // getCalls grows once the engine reads the first piece; waiting for that keeps the two
        // pieces in separate reads.
        const int reads = h.ws->getCalls;
        client->write(request.left(cut));
        // The engine has taken the first piece before the rest comes.
        QTRY_VERIFY(h.ws->getCalls > reads);
        client->write(request.mid(cut));
        if (rejectedHost.isEmpty()) {
            QTRY_COMPARE(h.received.value(server), request);
            QByteArray logged;
            // Skips Connected; the text after "local|" in each logged chunk adds up to the
            // request.
            for (const QByteArray &line : h.Lines().mid(linesBefore + 1))
                logged += line.mid(qsizetype(strlen("local|")));
            QCOMPARE(logged, request);
            client->disconnectFromHost();
        } else {
            QTRY_VERIFY2(!h.ws->Exists(1), QByteArray::number(cut).constData());
            QCOMPARE(
                h.Lines().mid(linesBefore),
                (QByteArrayList{Connected, "blue|Rejected data for " + rejectedHost, LocalClosed}));
            QCOMPARE(h.received.value(server), QByteArray());
        }
        // Waits for the pair to go, so the next round gets slots 1 and 2 again.
        QTRY_COMPARE(h.ws->HighSlot(), 0);
    }
}

// A request head is held while its Host line may still come, up to a bound.
void tst_RelayEngine::requestHeadHeldWithinBound()
{
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    h.window.remoteHost = QStringLiteral("server1");
    QByteArray head("GET / HTTP/1.1\r\n");
    // Each filler line is 112 bytes. The head grows past HeldRequestLimit without a Host line or
    // an empty line.
    while (head.size() <= HeldRequestLimit)
        head += "X-Filler: " + QByteArray(100, 'a') + "\r\n";
    client->write(head);
    QTRY_VERIFY(!h.ws->Exists(1));
    // Too long a head is an error on control 1, and none of it reaches the server.
    QVERIFY2(h.Lines().last().startsWith("red|*Fehler 5* in Control 1: "),
             h.Lines().last().constData());
    QCOMPARE(h.received.value(h.served.first()), QByteArray());
}

void tst_RelayEngine::waitsForRemoteToConnect()
{
    Harness h;
    // A name needs a lookup, so the remote slot is still resolving when the
    // request handler has returned.
    h.window.remoteHost = QStringLiteral("localhost");
    QVERIFY(h.Listen());
    int stateSeen = -1;
    // Connected after the engine's own handler, so it runs after that handler has started the
    // remote slot. It records that slot's state, then reports data on slot 1 before the remote
    // side has connected.
    connect(h.ws, &SocketSlots::ConnectionRequest, this, [&h, &stateSeen] {
        stateSeen = h.ws->State(2);
        emit h.ws->DataArrival(1, 0);
    });
    QTcpSocket *client = h.Client();
    client->write("early request");

    // The early request still reaches the server once the remote side connects.
    QTRY_COMPARE(h.received.value(h.served.value(0)), QByteArray("early request"));
    QCOMPARE(stateSeen, SocketState::ResolvingHost);
    // The waiting caption was set after the first caption, and the list ends with the connected
    // one.
    const qsizetype waiting = h.window.captions.indexOf(QStringLiteral("warte..."));
    QVERIFY(waiting > 0);
    QCOMPARE(h.window.captions.last(), QStringLiteral("Trennen"));
    QCOMPARE(h.Lines(), (QByteArrayList{Connected, "local|early request"}));
}

void tst_RelayEngine::remoteGoneClosesPairUnread()
{
    Harness h;
    QVERIFY(h.Listen());
    // Closes the remote slot right after the engine opened it, then reports data on slot 1.
    connect(h.ws, &SocketSlots::ConnectionRequest, this, [&h] {
        h.ws->Close(2);
        emit h.ws->DataArrival(1, 0);
    });
    QTcpSocket *client = h.Client();
    client->write("never read");
    // The line names the side that is gone.
    QTRY_COMPARE(h.Lines(), QByteArrayList{RemoteClosed});
    QCOMPARE(h.ws->HighSlot(), 0);
    // The pair closed without reading the client's data at all.
    QCOMPARE(h.ws->getCalls, 0);
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
}

void tst_RelayEngine::wrongStateRetried_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<int>("sendFailures");
    QTest::addColumn<int>("getFailures");
    QTest::addColumn<bool>("forwarded");
    QTest::addColumn<int>("sendCalls");
    QTest::addColumn<int>("getCalls");
    const QByteArray plain("plain data");
    // Each failure throws the wrong-state error and is retried, so the expected call counts are
    // the failures plus one.
    QTest::newRow("send fails twice") << plain << 2 << 0 << true << 3 << 1;
    QTest::newRow("read fails twice") << plain << 0 << 2 << true << 1 << 3;
    // 200 failures still forward, after 201 sends; with 1000 failures, the 201st ends the pair.
    QTest::newRow("send fails 200 times") << plain << 200 << 0 << true << 201 << 1;
    QTest::newRow("send keeps failing") << plain << 1000 << 0 << false << 201 << 1;
    // A read that keeps failing never gets as far as a send.
    QTest::newRow("read keeps failing") << plain << 0 << 1000 << false << 0 << 201;
    // With a Host header the count starts at its position. 199 plus one failure is 200 and is
    // retried; 200 plus one is 201, so the pair ends after one send. The same holds for 150 with
    // 50 or 51 failures.
    QTest::newRow("Host: at 199, one failure") << HttpWithHostAt(199) << 1 << 0 << true << 2 << 1;
    QTest::newRow("Host: at 200, one failure") << HttpWithHostAt(200) << 1 << 0 << false << 1 << 1;
    QTest::newRow("Host: at 150, 50 failures") << HttpWithHostAt(150) << 50 << 0 << true << 51 << 1;
    QTest::newRow("Host: at 150, 51 failures")
        << HttpWithHostAt(150) << 51 << 0 << false << 51 << 1;
}

void tst_RelayEngine::wrongStateRetried()
{
    QFETCH(QByteArray, chunk);
    QFETCH(int, sendFailures);
    QFETCH(int, getFailures);
    QFETCH(bool, forwarded);
    QFETCH(int, sendCalls);
    QFETCH(int, getCalls);
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    // HttpWithHostAt asks for server1, so these rows pass the filter.
    h.window.remoteHost = QStringLiteral("server1");
    h.ws->sendFailures = sendFailures;
    h.ws->getFailures = getFailures;

    client->write(chunk);
    if (forwarded) {
        QTRY_COMPARE(h.received.value(h.served.first()), chunk);
        QCOMPARE(h.Lines(), (QByteArrayList{Connected, "local|" + chunk}));
    } else {
        QTRY_COMPARE(h.ws->HighSlot(), 0);
        const QByteArrayList lines = h.Lines();
        QCOMPARE(lines.size(), 2);
        // SlotDouble's wrong-state error, reported on control 1.
        QCOMPARE(lines.last(), QByteArray("red|*Fehler 40006* in Control 1: busy"));
    }
    QCOMPARE(h.ws->sendCalls, sendCalls);
    QCOMPARE(h.ws->getCalls, getCalls);
}

void tst_RelayEngine::pairDestroyedWhileRunWaits()
{
    // When a local chunk arrives while the remote side's send is still open,
    // the server resets; its error is handled while the engine's run waits.
    Harness h([](Harness &self) {
        // Acts only on data for slot 1 while slot 2's send is still busy, which is the case for
        // the second chunk.
        connect(self.ws, &SocketSlots::DataArrival, self.ws, [&self](qint16 index) {
            if (index != 1 || !self.engine->SendBusy(2))
                return;
            QTcpSocket *server = self.served.first();
            // Queued, so the reset takes place on a later turn of the event loop, while the engine
            // waits for the busy send.
            QMetaObject::invokeMethod(
                server, [server] { ResetConnection(*server); }, Qt::QueuedConnection);
        });
    });
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    // Sends to slot 2 are swallowed: the first chunk's send never completes and keeps slot 2 busy.
    h.ws->swallowSendsTo = 2;
    client->write("first");
    QTRY_COMPARE(h.Lines().size(), 2);
    QVERIFY(h.engine->SendBusy(2));

    client->write("second");
    QTRY_VERIFY(!h.ws->Exists(1));
    QCOMPARE(h.Lines(), (QByteArrayList{Connected, "local|first", ServerReset}));
    // Only the first chunk was sent; the second was read but never sent.
    QCOMPARE(h.ws->sendCalls, 1);
    QCOMPARE(h.ws->getCalls, 1);
}

void tst_RelayEngine::newPairAtIndexOfEndingRunCloses()
{
    // A run ends its own pair; right after, a new client gets the same slots
    // and leaves again: its pair is closed like any other.
    Harness h;
    h.window.autoReConnect = 1;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, first, 1);
    QTRY_COMPARE(h.served.size(), 1);
    first->write("GET / HTTP/1.1\r\nHost: other\r\n\r\n");
    QTRY_VERIFY(!h.ws->Exists(1));

    // The new pair lands on slots 1 and 2 again, freed by the pair that ended.
    OPEN_PAIR(h, second, 1);
    second->disconnectFromHost();
    QTRY_COMPARE(h.ws->HighSlot(), 0);
    QCOMPARE(h.Lines(), (QByteArrayList{Connected, "blue|Rejected data for other", LocalClosed,
                                        Connected, LocalClosed}));
    QCOMPARE(h.window.captions.last(), QStringLiteral("Verbinden"));
    QCOMPARE(h.served.size(), 2);
    QTRY_COMPARE(h.served.at(1)->state(), QAbstractSocket::UnconnectedState);
}

void tst_RelayEngine::colourReadWhenLogging()
{
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    client->write("one");
    QTRY_COMPARE(h.Lines().size(), 2);
    // DataColor is read again for each entry, so the change shows on the next chunk.
    h.window.colors[1] = Blue;
    client->write("two");
    QTRY_COMPARE(h.Lines().size(), 3);
    QCOMPARE(h.Lines(), (QByteArrayList{Connected, "local|one", "blue|two"}));

    // A colour the log cannot take fails the step that logs, which is reported.
    h.window.colors[0] = -16777216;
    h.served.first()->write("three");
    QTRY_COMPARE(h.ws->HighSlot(), 0);
    QVERIFY2(h.Lines().last().startsWith("red|*Fehler 6* in Control 2: "),
             h.Lines().last().constData());
    // The server still received only the client's two chunks.
    QCOMPARE(h.received.value(h.served.first()), QByteArray("onetwo"));
}

void tst_RelayEngine::relaysOneMebibyteBothWays()
{
    Harness h;
    h.echo = true;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QByteArray got;
    connect(client, &QIODevice::readyRead, client, [&] { got += client->readAll(); });

    // Every byte value, then random bytes, written in random-size pieces; up to 120 s for the
    // round trip.
    const QByteArray data = AllByteValues(1024 * 1024);
    WriteInRandomPieces(*client, data);
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), data.size(), 120000);
    QVERIFY(got == data);
    QCOMPARE(h.received.value(h.served.first()), data);
}

void tst_RelayEngine::twentyClientsAtOnce()
{
    constexpr int Clients = 20;
    constexpr qsizetype Size = 64 * 1024;
    Harness h;
    h.echo = true;
    QVERIFY(h.Listen());
    std::vector<QByteArray> sent(Clients);
    std::vector<QByteArray> got(Clients);
    for (int i = 0; i < Clients; ++i) {
        QTcpSocket *client = h.Client();
        sent[i] = AllByteValues(Size);
        // Each client writes only once it has connected, so all twenty stream at the same time.
        connect(client, &QIODevice::readyRead, client,
                [client, &got, i] { got[i] += client->readAll(); });
        connect(client, &QAbstractSocket::connected, client,
                [client, &sent, i] { WriteInRandomPieces(*client, sent[i]); });
    }
    for (int i = 0; i < Clients; ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(got[i].size(), Size, 120000);
        QVERIFY(got[i] == sent[i]);
    }
    // No pair has ended: forty slots are in use, and the busy flags cover them all.
    QCOMPARE(h.ws->HighSlot(), 2 * Clients);
    QCOMPARE(h.engine->SendBusyUpperBound(), 2 * Clients);
}

void tst_RelayEngine::logHoldsTheRelayedBytes()
{
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, client, 1);
    QTRY_COMPARE(h.served.size(), 1);
    // Every byte value, and the sequences the log escapes, also split across chunks.
    QByteArray data = AllByteValues(128 * 1024);
    data += QByteArrayLiteral("\r\n{}\\par \\line *a* _b_ \r\r\n\n\r");
    WriteInRandomPieces(*client, data);
    QTRY_COMPARE_WITH_TIMEOUT(h.received.value(h.served.first()).size(), data.size(), 60000);
    QVERIFY(h.received.value(h.served.first()) == data);
    // The log, unescaped, gives back every relayed byte in order.
    QVERIFY(h.LoggedData(LocalColor) == data);
}

namespace {

// A server's ALPN choice that notes the offer it got: the first of its own
// preference (h2, then http/1.1) that the offer holds.
int NoteAlpnOffer(SSL *, const unsigned char **out, unsigned char *outLength,
                  const unsigned char *offer, unsigned int offerLength, void *arg)
{
    auto *seen = static_cast<QByteArrayList *>(arg);
    seen->clear();
    // The offer is a list of length-prefixed names: one length byte, then that many bytes.
    for (unsigned int at = 0; at < offerLength; at += 1u + offer[at])
        seen->append(QByteArray(reinterpret_cast<const char *>(offer + at + 1), offer[at]));
    for (const QByteArray &wanted : {QByteArray("h2"), QByteArray("http/1.1")}) {
        const qsizetype index = seen->indexOf(wanted);
        if (index < 0)
            continue;
        unsigned int at = 0;
        // Walks the offer again so that out points at the chosen name inside the offer itself.
        for (qsizetype i = 0; i < index; ++i)
            at += 1u + offer[at];
        *out = offer + at + 1;
        *outLength = offer[at];
        return SSL_TLSEXT_ERR_OK;
    }
    // No agreed protocol: the handshake goes on without ALPN.
    return SSL_TLSEXT_ERR_NOACK;
}

// Kelvark's CA and the trusted "public" one in a data folder of the test's own.
struct TlsWorld {
    TlsWorld()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
        kelvark = std::make_unique<UserCa>(UserCa::DefaultFolder());
        publicCa = std::make_unique<UserCa>(dir.filePath(QStringLiteral("public")));
        // Processes that trust the system's CA file now trust publicCa, which signs the test
        // servers.
        qputenv("SSL_CERT_FILE", QFile::encodeName(publicCa->CertificatePath()));
        qunsetenv("SSLKEYLOGFILE");
        // A client context that trusts only the relay's CA, the one the relay presents to clients
        // when decrypting.
        trustsKelvark = ClientContext({kelvark->Certificate()});
    }
    ~TlsWorld()
    {
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("SSL_CERT_FILE");
    }
    // Makes h relay to a TLS server that answers as given, with the option
    // set as given, and listen.
    bool RelayTo(Harness &h, bool decrypt, const Answer &answer = Echo)
    {
        // Each call replaces the TLS server; the remote port text is a bare number.
        echo = std::make_unique<TlsServer>(*publicCa, answer);
        h.window.decryptTls = decrypt ? 1 : 0;
        h.window.remotePort = QString::number(echo->server.serverPort());
        return h.Listen();
    }
    QTemporaryDir dir;
    std::unique_ptr<UserCa> kelvark;
    std::unique_ptr<UserCa> publicCa;
    SslCtxPtr trustsKelvark;
    std::unique_ptr<TlsServer> echo;
};

} // namespace

// With the option on, a TLS client's bytes are decrypted, logged as
// plaintext in the data colours and sent on in the pair's own TLS session to
// the server; the echo comes back exact.
void tst_RelayEngine::tlsDecryptedOnBothLegs()
{
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, true));
    OPEN_PAIR(h, socket, 1);
    // The client asks for localhost and trusts only the relay's CA, so it completes its handshake
    // with the relay, not the server.
    TlsOverSocket client(world.trustsKelvark.get(), false, socket, "localhost");
    const QByteArray payload = AllByteValues(300 * 1024);
    client.Send(payload);
    QTRY_COMPARE_WITH_TIMEOUT(client.Peer().received.size(), payload.size(), 60000);
    QVERIFY(client.Peer().received == payload);
    QVERIFY(!client.Peer().Failed());
    // Both data colours log the plaintext: the upload and its echo.
    QVERIFY(h.LoggedData(LocalColor) == payload);
    QVERIFY(h.LoggedData(RemoteColor) == payload);
    const QByteArrayList lines = h.Lines();
    QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QByteArray &line) {
        // One line for the server leg, with the version and a checked certificate, and one for the
        // client leg.
        return line.startsWith("red|TLS mit Server: TLSv1.3, ") &&
               line.endsWith(QStringLiteral("Zertifikat geprüft").toUtf8());
    }));
    QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QByteArray &line) {
        return line.startsWith("red|TLS mit Client: TLSv1.3, ");
    }));

    // The server closes its connection: the client's TLS ends cleanly, then the pair.
    QCOMPARE(world.echo->ends.size(), std::size_t(1));
    world.echo->ends.front()->Socket()->disconnectFromHost();
    // The client received the relay's close_notify, so its session ended cleanly.
    QTRY_VERIFY((SSL_get_shutdown(client.Peer().Ssl()) & SSL_RECEIVED_SHUTDOWN) != 0);
    QVERIFY(!client.Peer().Failed());
    QTRY_VERIFY(!h.ws->Exists(1) && !h.ws->Exists(2));
}

void tst_RelayEngine::tlsAlpnOfferToServer_data()
{
    QTest::addColumn<int>("http1Only");
    QTest::addColumn<int>("hostFilter");
    QTest::addColumn<QByteArrayList>("clientOffers");
    QTest::addColumn<QByteArrayList>("serverSees");
    QTest::addColumn<QByteArray>("agreed");
    const QByteArrayList both{"h2", "http/1.1"};
    const QByteArrayList http1{"http/1.1"};
    // serverSees is what NoteAlpnOffer recorded; agreed is what both ends settle on, empty when
    // nothing is chosen.
    QTest::newRow("both off") << 0 << 0 << both << both << QByteArray("h2");
    QTest::newRow("option on") << 1 << 0 << both << http1 << QByteArray("http/1.1");
    QTest::newRow("filter on") << 0 << 1 << both << http1 << QByteArray("http/1.1");
    // Greyed counts as on for both boxes.
    QTest::newRow("option on, greyed filter") << 2 << 2 << both << http1 << QByteArray("http/1.1");
    // An offer without http/1.1 passes unchanged even with the option on.
    QTest::newRow("option on, h2 only")
        << 1 << 0 << QByteArrayList{"h2"} << QByteArrayList{"h2"} << QByteArray("h2");
    // With neither h2 nor http/1.1 offered, the offer passes unchanged and the server chooses
    // nothing.
    QTest::newRow("filter on, other protocols kept")
        << 0 << 1 << QByteArrayList{"spdy/3", "http/1.0"} << QByteArrayList{"spdy/3", "http/1.0"}
        << QByteArray();
    // The offer is cut to http/1.1 alone, and the other names are dropped.
    QTest::newRow("filter on, http/1.1 after others")
        << 0 << 1 << QByteArrayList{"h3", "h2", "http/1.1", "http/1.0"} << http1
        << QByteArray("http/1.1");
}

// The client's ALPN offer reaches the server cut to http/1.1 while "Nur
// HTTP/1.1" or the host filter is on, and the server's choice reaches the client.
void tst_RelayEngine::tlsAlpnOfferToServer()
{
    QFETCH(int, http1Only);
    QFETCH(int, hostFilter);
    QFETCH(QByteArrayList, clientOffers);
    QFETCH(QByteArrayList, serverSees);
    QFETCH(QByteArray, agreed);
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, true));
    // "(none)" remains if the callback never ran.
    QByteArrayList seen{"(none)"};
    // Installed on the server's context after RelayTo and before the pair opens.
    SSL_CTX_set_alpn_select_cb(world.echo->ctx.get(), NoteAlpnOffer, &seen);
    h.window.http1Only = http1Only;
    h.window.hostFilter = hostFilter;
    OPEN_PAIR(h, socket, 1);
    TlsOverSocket client(world.trustsKelvark.get(), false, socket, "localhost", {}, clientOffers);
    // Starts the handshake: the client speaks first, and no arrival would trigger a pump.
    client.Pump();
    QTRY_VERIFY(client.Peer().Done() || client.Peer().Failed());
    QVERIFY2(!client.Peer().Failed(), client.Peer().Error().constData());
    QCOMPARE(seen, serverSees);
    QCOMPARE(client.Peer().Alpn(), agreed);
    QTRY_COMPARE(world.echo->ends.size(), std::size_t(1));
    // The server end agreed on the same protocol as the client.
    QCOMPARE(world.echo->ends.front()->Peer().Alpn(), agreed);
}

// A client that does not trust Kelvark's CA: its line, its pair ended; a
// pair that runs TLS beside it goes on.
void tst_RelayEngine::tlsFailureEndsThatPairOnly()
{
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, true));
    OPEN_PAIR(h, good, 1);
    TlsOverSocket goodEnd(world.trustsKelvark.get(), false, good, "localhost");
    goodEnd.Send("first");
    QTRY_COMPARE(goodEnd.Peer().received, QByteArray("first"));

    OPEN_PAIR(h, bad, 3);
    // A context with no trusted CA refuses every certificate.
    SslCtxPtr trustsNothing = ClientContext({});
    TlsOverSocket badEnd(trustsNothing.get(), false, bad, "localhost");
    badEnd.Pump();
    QTRY_VERIFY(badEnd.Peer().Failed());
    QTRY_VERIFY(!h.ws->Exists(3) && !h.ws->Exists(4));
    const QByteArrayList lines = h.Lines();
    QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QByteArray &line) {
        return line.startsWith("red|TLS mit Client fehlgeschlagen: der Client lehnt das "
                               "Zertifikat von Kelvark ab");
    }));

    goodEnd.Send("second");
    QTRY_COMPARE(goodEnd.Peer().received, QByteArray("firstsecond"));
    // The first pair went on through the other pair's failure.
    QVERIFY(h.ws->Exists(1) && h.ws->Exists(2));
}

void tst_RelayEngine::tlsStateGoesWithThePair_data()
{
    QTest::addColumn<bool>("clientEnds");
    QTest::addColumn<bool>("reset");
    QTest::newRow("client resets") << true << true;
    QTest::newRow("server resets") << false << true;
    QTest::newRow("client closes") << true << false;
    QTest::newRow("server closes") << false << false;
}

// Every way a pair in TLS ends lets go of its TLS state, a reset too.
void tst_RelayEngine::tlsStateGoesWithThePair()
{
    QFETCH(bool, clientEnds);
    QFETCH(bool, reset);
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, true));
    OPEN_PAIR(h, socket, 1);
    TlsOverSocket client(world.trustsKelvark.get(), false, socket, "localhost");
    client.Send("ping\r\n");
    QTRY_COMPARE(client.Peer().received, QByteArray("ping\r\n"));
    // One TLS state is kept while the pair lives.
    QCOMPARE(h.engine->TlsStatesKept(), std::size_t(1));

    // In the server rows, the socket of the TLS server's end is the one that ends.
    QAbstractSocket &ending = clientEnds ? *socket : *world.echo->ends.front()->Socket();
    if (reset)
        ResetConnection(ending);
    else
        ending.disconnectFromHost();
    QTRY_VERIFY(!h.ws->Exists(1) && !h.ws->Exists(2));
    // None is kept after the pair ends, whichever side ended it and however.
    QCOMPARE(h.engine->TlsStatesKept(), std::size_t(0));
}

void tst_RelayEngine::tlsUnfinishedHelloGoesOnAsData_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("line");
    const QByteArray ended = "red|Kein TLS: der Client hat mitten im ClientHello aufgehört zu "
                             "senden; seine 3 Bytes gehen unverändert weiter";
    // Three bytes that could begin a ClientHello but never complete one.
    QTest::newRow("client ends its sending") << "half-close" << QByteArray("\x16\x03\x01") << ended;
    QTest::newRow("client closes") << "close" << QByteArray("\x16\x03\x01") << ended;
    QTest::newRow("one byte past the limit")
        << "limit" << QByteArray("\x16")
        << QByteArray("red|Kein TLS: das ClientHello des Clients kam nicht innerhalb von 1 s "
                      "vollständig an; seine 1 Bytes gehen unverändert weiter");
}

// Bytes that could have begun a ClientHello but did not become one go to the
// server as they are, logged as the client's data, with a line saying why.
void tst_RelayEngine::tlsUnfinishedHelloGoesOnAsData()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, line);
    Harness h;
    // A 300 ms handshake limit keeps the test quick; the expected line still names 1 s.
    h.engine->SetHandshakeLimit(std::chrono::milliseconds(300));
    h.window.decryptTls = 1;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, socket, 1);
    socket->write(bytes);
    // Waits until the bytes have left the client before ending its sending.
    QTRY_COMPARE(socket->bytesToWrite(), qint64(0));
    // A raw shutdown, since Qt's socket cannot end its sending and keep reading.
    if (how == QLatin1String("half-close"))
        QVERIFY(::shutdown(int(socket->socketDescriptor()), SHUT_WR) == 0);
    else if (how == QLatin1String("close"))
        socket->disconnectFromHost();
    QTRY_COMPARE(h.received.value(h.served.value(0)), bytes);
    QVERIFY2(h.Lines().contains(line), h.Lines().join('\n').constData());
    QVERIFY(h.LoggedData(LocalColor) == bytes);
    if (how == QLatin1String("limit")) {
        // The pair goes on, plain.
        socket->write("more\r\n");
        QTRY_COMPARE(h.received.value(h.served.value(0)), bytes + "more\r\n");
        QVERIFY(h.ws->Exists(1) && h.ws->Exists(2));
    }
}

void tst_RelayEngine::tlsServerRenewsKeysWhileBothStream_data()
{
    QTest::addColumn<bool>("renegotiate"); // TLS 1.2 renegotiation, else a TLS 1.3 key update
    QTest::newRow("TLS 1.2 renegotiation") << true;
    QTest::newRow("TLS 1.3 key update") << false;
}

// The server renews its keys again and again while both sides stream: every
// record reaches each side in the order it was made, so every line arrives,
// in order, and the pair stays.
void tst_RelayEngine::tlsServerRenewsKeysWhileBothStream()
{
    QFETCH(bool, renegotiate);
    TlsWorld world;
    Harness h;
    // The server answers nothing, so each direction carries only the streamed lines.
    QVERIFY(world.RelayTo(h, true, [](QByteArray &) { return QByteArray(); }));
    if (renegotiate)
        QVERIFY(SSL_CTX_set_max_proto_version(world.echo->ctx.get(), TLS1_2_VERSION) == 1);
    OPEN_PAIR(h, socket, 1);
    TlsOverSocket client(world.trustsKelvark.get(), false, socket, "localhost");
    client.Send("hello\r\n");
    QTRY_COMPARE(world.echo->ends.size(), std::size_t(1));
    TlsOverSocket &server = *world.echo->ends.front();
    QTRY_COMPARE(server.Peer().received, QByteArray("hello\r\n"));

    QByteArray up = "hello\r\n";
    QByteArray down;
    // 40 rounds of 50 lines each way, with a renewal started in rounds 3, 11, 19, 27 and 35.
    for (int round = 0; round < 40; ++round) {
        QByteArray upLines;
        QByteArray downLines;
        for (int n = 0; n < 50; ++n) {
            upLines += "up " + QByteArray::number(round * 50 + n) + "\r\n";
            downLines += "down " + QByteArray::number(round * 50 + n) + "\r\n";
        }
        up += upLines;
        down += downLines;
        client.Send(upLines);
        server.Send(downLines);
        if (round % 8 == 3) {
            // A new renewal once the last one is over, as a server does it.
            SSL *ssl = server.Peer().Ssl();
            QTRY_VERIFY(renegotiate ? !SSL_renegotiate_pending(ssl)
                                    : SSL_get_key_update_type(ssl) == SSL_KEY_UPDATE_NONE);
            QVERIFY(renegotiate ? SSL_renegotiate(ssl) == 1
                                : SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1);
            // Starts the renewal; Pump then writes out its records.
            SSL_do_handshake(ssl);
            server.Pump();
        }
        // Lets the relay move data between rounds.
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.Peer().received.size(), up.size(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(client.Peer().received.size(), down.size(), 30000);
    QVERIFY(server.Peer().received == up);
    QVERIFY(client.Peer().received == down);
    QVERIFY2(!client.Peer().Failed() && !server.Peer().Failed(),
             (client.Peer().Error() + server.Peer().Error()).constData());
    QVERIFY(h.ws->Exists(1) && h.ws->Exists(2));
    if (renegotiate)
        QVERIFY(SSL_num_renegotiations(server.Peer().Ssl()) > 0);
}

void tst_RelayEngine::tlsResetAfterCloseNotify_data()
{
    QTest::addColumn<bool>("closeNotifyFirst");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("after close_notify both ways") << true << LocalClosed;
    QTest::newRow("in the middle of the session") << false << ClientReset;
}

// A client that resets after close_notify went both ways ended a normal TLS
// session: the normal close line. A reset before that stays an error.
void tst_RelayEngine::tlsResetAfterCloseNotify()
{
    QFETCH(bool, closeNotifyFirst);
    QFETCH(QByteArray, line);
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, true));
    OPEN_PAIR(h, socket, 1);
    TlsOverSocket client(world.trustsKelvark.get(), false, socket, "localhost");
    client.Send("ping\r\n");
    QTRY_COMPARE(client.Peer().received, QByteArray("ping\r\n"));
    if (closeNotifyFirst) {
        // The client sends close_notify and waits for the relay's in return.
        SSL_shutdown(client.Peer().Ssl());
        client.Pump();
        QTRY_VERIFY((SSL_get_shutdown(client.Peer().Ssl()) & SSL_RECEIVED_SHUTDOWN) != 0);
    }
    ResetConnection(*socket);
    QTRY_VERIFY(!h.ws->Exists(1) && !h.ws->Exists(2));
    const QByteArrayList lines = h.Lines();
    QVERIFY2(lines.contains(line), lines.join('\n').constData());
    if (closeNotifyFirst) {
        // After a clean TLS close, no error line at all.
        for (const QByteArray &logged : lines)
            QVERIFY2(!logged.contains("Fehler"), logged.constData());
    }
}

// With the option off TLS goes through as bytes: the client talks to the
// server itself and the log holds records, never the plaintext.
void tst_RelayEngine::tlsUntouchedWithTheOptionOff()
{
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, false));
    OPEN_PAIR(h, socket, 1);
    // This client trusts the server's own CA, since it talks to the server end to end.
    SslCtxPtr trustsServer = ClientContext({world.publicCa->Certificate()});
    TlsOverSocket client(trustsServer.get(), false, socket, "localhost");
    client.Send("hello through");
    QTRY_COMPARE(client.Peer().received, QByteArray("hello through"));
    QVERIFY(h.LoggedData(LocalColor).startsWith("\x16\x03"));
    // The plaintext never shows in the log.
    QVERIFY(!h.LoggedData(LocalColor).contains("hello through"));
    for (const QByteArray &line : h.Lines())
        QVERIFY2(!line.contains("TLS mit"), line.constData());
}

// A server that speaks first (IMAPS, POP3S, SMTPS) may send its greeting
// before the client has finished its handshake with Kelvark: the greeting
// waits for the client's leg, and is logged as it came.
void tst_RelayEngine::tlsGreetingBeforeClientHandshakeIsLogged()
{
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, true, [](QByteArray &) { return QByteArray(); }));
    OPEN_PAIR(h, socket, 1);
    // The client's end is driven by hand, so that its Finished waits.
    TlsPeer client(world.trustsKelvark.get(), false, "localhost");
    // Pumps only when called, so the client's Finished waits until the test pumps again.
    const auto pump = [&] {
        client.Feed(socket->readAll());
        client.Step();
        socket->write(client.Take());
    };
    // This first pump sends the ClientHello; the client is then left waiting.
    pump();
    // The relay completes the server leg while the client leg is still open.
    QTRY_VERIFY(!world.echo->ends.empty() && world.echo->ends.front()->Peer().Done());
    const QByteArray greeting = "* OK IMAP ready\r\n";
    world.echo->ends.front()->Send(greeting);
    QTRY_COMPARE(h.LoggedData(RemoteColor), greeting);
    // The greeting was logged before the client finished its handshake.
    QVERIFY(!client.Done());

    // Pumps until the client completes and has decrypted the greeting.
    QTRY_VERIFY((pump(), client.received == greeting));
    QVERIFY(!client.Failed());
    // Logged once, not again when it finally went to the client.
    QCOMPARE(h.LoggedData(RemoteColor), greeting);
    QTRY_VERIFY(h.Lines().last().startsWith("red|TLS mit Client: TLSv1.3, "));
}

void tst_RelayEngine::tlsBurstArrivesWholeAndInOrder_data()
{
    QTest::addColumn<bool>("clientWaits");
    QTest::addColumn<bool>("serverCloses");
    QTest::newRow("server closes right after its burst") << false << true;
    QTest::newRow("client takes nothing for a while") << true << false;
}

// A server's burst in TLS: its chunks go through workers beside the event
// loop, the next one decrypted while the one before waits for the client (here
// too while the client takes nothing for a while). Every byte reaches the client
// once and in order and is logged so, before the line of a close that follows.
void tst_RelayEngine::tlsBurstArrivesWholeAndInOrder()
{
    QFETCH(bool, clientWaits);
    QFETCH(bool, serverCloses);
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, true, [](QByteArray &) { return QByteArray(); }));
    OPEN_PAIR(h, socket, 1);
    TlsOverSocket client(world.trustsKelvark.get(), false, socket, "localhost");
    client.Send("go");
    QTRY_VERIFY(!world.echo->ends.empty() && world.echo->ends.front()->Peer().received == "go");
    if (clientWaits)
        h.ws->holdSendsTo = 1;
    // 2 shifted left by 20 is 2 MiB.
    const QByteArray burst = AllByteValues(2 << 20);
    TlsOverSocket &server = *world.echo->ends.front();
    server.Send(burst);
    if (serverCloses)
        server.Socket()->disconnectFromHost();
    if (clientWaits) {
        // Stalled: one send held, more of the burst waiting unread behind it.
        QTRY_VERIFY(h.ws->held.size() == 1 && server.Socket()->bytesToWrite() == 0 &&
                    h.ws->BytesReceived(2) > 0);
        // Releases the held send in order; the rest of the burst follows it.
        h.ws->ReleaseHeld();
    }
    QTRY_COMPARE_WITH_TIMEOUT(client.Peer().received.size(), burst.size(), 60000);
    QVERIFY(client.Peer().received == burst);
    QVERIFY(!client.Peer().Failed());
    if (serverCloses)
        QTRY_VERIFY(!h.ws->Exists(1) && !h.ws->Exists(2));
    QVERIFY(h.LoggedData(RemoteColor) == burst);
    const QByteArrayList lines = h.Lines();
    // The first red line ending in the close text; every remote chunk must come before it.
    const auto close = std::find_if(lines.begin(), lines.end(), [](const QByteArray &line) {
        return line.startsWith("red|") && line.endsWith("Verbindung getrennt");
    });
    QCOMPARE(close != lines.end(), serverCloses);
    QVERIFY(std::none_of(close, lines.end(),
                         [](const QByteArray &line) { return line.startsWith("remote|"); }));
}

void tst_RelayEngine::tlsHandshakeThatStallsEndsItsPair_data()
{
    QTest::addColumn<QString>("stall");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("server silent") << "silent server"
                                   << QByteArray("TLS mit Server abgebrochen: der Server hat den "
                                                 "Handshake nicht innerhalb von 1 s beendet");
    QTest::newRow("server answers four bytes and waits")
        << "short reply"
        << QByteArray("TLS mit Server abgebrochen: der Server hat den Handshake nicht innerhalb "
                      "von 1 s beendet");
    QTest::newRow("client stops before its Finished")
        << "client stops"
        << QByteArray("TLS mit Client abgebrochen: der Client hat den Handshake nicht innerhalb "
                      "von 1 s beendet");
}

// A handshake that stalls, whoever keeps it waiting, ends its pair after the
// limit with a line naming that side; a pair that speaks no TLS beside it stays.
void tst_RelayEngine::tlsHandshakeThatStallsEndsItsPair()
{
    QFETCH(QString, stall);
    QFETCH(QByteArray, line);
    TlsWorld world;
    Harness h;
    h.engine->SetHandshakeLimit(std::chrono::milliseconds(300));
    // Only the client-stops row needs a real TLS server; the others relay to Harness's plain
    // server, which never speaks TLS.
    const bool tlsServer = stall == QLatin1String("client stops");
    if (tlsServer) {
        QVERIFY(world.RelayTo(h, true, [](QByteArray &) { return QByteArray(); }));
    } else {
        h.window.decryptTls = 1;
        QVERIFY(h.Listen());
    }
    // A plain pair opened first, on slots 1 and 2, so the stalled pair gets 3 and 4.
    QTcpSocket *bystander = nullptr;
    if (!tlsServer) {
        OPEN_PAIR(h, plain, 1);
        plain->write("EHLO bystander\r\n");
        QTRY_COMPARE(h.received.value(h.served.value(0)), QByteArray("EHLO bystander\r\n"));
        bystander = plain;
    }
    const qint16 low = tlsServer ? 1 : 3;
    OPEN_PAIR(h, socket, low);
    TlsPeer client(world.trustsKelvark.get(), false, "localhost");
    // One step produces the ClientHello; the client is never stepped again, so in the client-stops
    // row it never sends its Finished.
    client.Step();
    const QByteArray hello = client.Take();
    socket->write(hello);
    // The plain server writes four bytes once the relayed hello reaches it, then nothing more.
    if (stall == QLatin1String("short reply")) {
        QTRY_COMPARE(h.served.size(), 2);
        QTRY_VERIFY(!h.received.value(h.served.at(1)).isEmpty());
        h.served.at(1)->write("OK\r\n");
    }
    // Up to 10 s, far more than the 300 ms limit.
    QTRY_VERIFY_WITH_TIMEOUT(!h.ws->Exists(low) && !h.ws->Exists(low + 1), 10000);
    QVERIFY2(h.Lines().contains("red|" + line), h.Lines().join('\n').constData());
    QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    if (bystander)
        QVERIFY(h.ws->Exists(1) && h.ws->Exists(2));
}

// Chunks whose entries wait (decrypted beside the event loop) are written in
// turn before any later entry; one that cannot be written is reported with
// its slot and key, and the others are written all the same.
void tst_RelayEngine::waitingChunksKeepTheLogsOrder()
{
    Harness h;
    // A TrafficLog on the Harness's window, used directly without the engine.
    TrafficLog log(h.window);
    std::vector<std::pair<qint16, quint64>> failed;
    log.OnChunkFailed([&](qint16 index, quint64 key, const KvError &failure) {
        QCOMPARE(failure.Number(), ErrNo::Overflow);
        failed.emplace_back(index, key);
    });
    const auto soon = [&](qint16 index, quint64 key, qint32 colour, const QByteArray &data) {
        return log.ChunkSoon(index, key, colour, LogMarkup::Escape(data), data.size());
    };
    // Slots 1 and 2 form a pair.
    log.PairStarted(1, 2);
    QVERIFY(soon(2, 7, RemoteColor, "first {\\}"));
    // Slot 1, key 8, with a colour value the log cannot take; this is the chunk reported as failed
    // with Overflow.
    QVERIFY(!soon(1, 8, 0x7fffffff, "no such colour"));
    QVERIFY(!soon(1, 8, LocalColor, "second"));
    // An event queued between chunks keeps its place between them.
    log.Event(2, "closed");
    QVERIFY(soon(2, 7, RemoteColor, "third"));
    // Flushed twice; the second flush writes nothing more.
    log.Flush();
    log.Flush();
    const QByteArrayList expected{"remote|first {\\}", "local|second", "red|closed",
                                  "remote|third"};
    QCOMPARE(h.Lines(), expected);
    // The failure is reported once, with slot 1 and key 8.
    QCOMPARE(failed, (std::vector<std::pair<qint16, quint64>>{{1, 8}}));
}

void tst_RelayEngine::tlsCurlThroughTheRelay_data()
{
    QTest::addColumn<QByteArray>("body"); // empty: a GET
    QTest::newRow("GET") << QByteArray();
    QTest::newRow("POST of 4 MiB") << AllByteValues(4 * 1024 * 1024);
}

// curl over HTTPS through the relay, trusting Kelvark's CA: the answer
// arrives byte for byte and the log holds the plaintext request and answer.
void tst_RelayEngine::tlsCurlThroughTheRelay()
{
    QFETCH(QByteArray, body);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        QSKIP("curl is not installed (scripts/install-deps.sh test)");
    TlsWorld world;
    Harness h;
    QVERIFY(world.RelayTo(h, true, HttpAnswer));
    const QString port = QString::number(h.ws->LocalPort(0));
    const QString bodyFile = world.dir.filePath(QStringLiteral("body"));
    const QString answerFile = world.dir.filePath(QStringLiteral("answer"));
    QStringList arguments{
        QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--noproxy"),
        QStringLiteral("*"), QStringLiteral("--cacert"), world.kelvark->CertificatePath(),
        QStringLiteral("--resolve"),
        QStringLiteral("localhost:") + port + QStringLiteral(":127.0.0.1"),
        // The host filter compares the Host header with the remote host.
        QStringLiteral("-H"), QStringLiteral("Host: 127.0.0.1"), QStringLiteral("-H"),
        QStringLiteral("Expect:"), QStringLiteral("-o"), answerFile,
        QStringLiteral("https://localhost:") + port + QStringLiteral("/")};
    if (!body.isEmpty()) {
        WriteFile(bodyFile, body);
        arguments << QStringLiteral("--data-binary") << QLatin1Char('@') + bodyFile;
    }
    QProcess process;
    process.start(curl, arguments);
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 120000);
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    // A GET gets HttpAnswer's fixed line; a POST gets its body back.
    QVERIFY(ReadFile(answerFile) == (body.isEmpty() ? QByteArray("hello over TLS\n") : body));
    const QByteArray log = ReadFile(h.window.doc.Filename);
    QVERIFY(log.contains(body.isEmpty() ? "GET / HTTP/1.1" : "POST / HTTP/1.1"));
    QVERIFY(log.contains("HTTP/1.1 200 OK"));
    QVERIFY(log.contains("TLS mit Client: TLSv1.3"));
}

// An SMTP server that says yes to STARTTLS and then speaks TLS on the same
// connection, answering QUIT inside it.
struct StartTlsServer {
    // Greets in plain text and offers STARTTLS in reply to EHLO. On STARTTLS it hands the socket
    // to a TLS end, and from then on the plain handler returns at once.
    explicit StartTlsServer(UserCa &ca) : ctx(ServerContext(ca.Leaf("localhost"), ca.LeafKey()))
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            QTcpSocket *s = server.nextPendingConnection();
            s->write("220 localhost ESMTP\r\n");
            QObject::connect(s, &QIODevice::readyRead, s, [this, s] {
                if (tls)
                    return;
                // Only whole lines are handled; a partial one waits in the socket.
                while (s->canReadLine()) {
                    const QByteArray line = s->readLine().trimmed().toUpper();
                    if (line.startsWith("EHLO")) {
                        s->write("250-localhost\r\n250 STARTTLS\r\n");
                    } else if (line == "STARTTLS") {
                        s->write("220 go ahead\r\n");
                        tls = std::make_unique<TlsOverSocket>(
                            ctx.get(), true, s, "", [](QByteArray &received) -> QByteArray {
                                // Replies once a whole line is in, taking all of received.
                                if (!received.contains('\n'))
                                    return {};
                                const QByteArray command = std::exchange(received, {});
                                return command.toUpper().startsWith("QUIT") ? "221 bye\r\n"
                                                                            : "250 OK\r\n";
                            });
                        // Returns so that bytes after STARTTLS are left for the TLS end.
                        return;
                    }
                }
            });
        });
    }
    SslCtxPtr ctx;
    QTcpServer server;
    std::unique_ptr<TlsOverSocket> tls;
};

// openssl s_client -starttls smtp through the relay: the plain start is
// relayed as it is, the ClientHello after STARTTLS is found, and the
// commands inside TLS reach the log in plaintext.
void tst_RelayEngine::tlsStartTlsWithOpenSslClient()
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("openssl is not installed (scripts/install-deps.sh test)");
    TlsWorld world;
    Harness h;
    StartTlsServer smtp(*world.publicCa);
    h.window.decryptTls = 1;
    h.window.remotePort = QString::number(smtp.server.serverPort());
    QVERIFY(h.Listen());
    QProcess client;
    // -verify_return_error makes s_client stop on a certificate that does not verify, and -CAfile
    // trusts only the relay's CA.
    client.start(openssl,
                 {QStringLiteral("s_client"), QStringLiteral("-quiet"), QStringLiteral("-starttls"),
                  QStringLiteral("smtp"), QStringLiteral("-connect"),
                  QStringLiteral("127.0.0.1:") + QString::number(h.ws->LocalPort(0)),
                  QStringLiteral("-servername"), QStringLiteral("localhost"),
                  QStringLiteral("-verify_return_error"), QStringLiteral("-verify_hostname"),
                  QStringLiteral("localhost"), QStringLiteral("-CAfile"),
                  world.kelvark->CertificatePath()});
    // This line appears only if the relay found the ClientHello after STARTTLS.
    QTRY_VERIFY_WITH_TIMEOUT(ReadFile(h.window.doc.Filename).contains("TLS mit Client: TLSv1.3"),
                             30000);
    client.write("QUIT\r\n");
    QByteArray answer;
    QTRY_VERIFY2_WITH_TIMEOUT((answer += client.readAllStandardOutput()).contains("221 bye"),
                              ReadFile(h.window.doc.Filename).right(600).constData(), 30000);
    const QByteArray log = ReadFile(h.window.doc.Filename);
    QVERIFY(log.contains("STARTTLS"));
    QVERIFY(log.contains("TLS mit Server: TLSv1.3"));
    QVERIFY(log.contains("QUIT"));
    QVERIFY(log.contains("221 bye"));
    // Killed rather than left to end on its own.
    client.kill();
    client.waitForFinished();
}

// A half-close is passed on after every byte before it; the other way goes on
// until it ends too, and then the pair ends with the line of the side that
// ended first.
void tst_RelayEngine::halfCloseIsRelayed_data()
{
    QTest::addColumn<bool>("clientEndsFirst");
    QTest::addColumn<qsizetype>("uploadSize");
    QTest::addColumn<qsizetype>("replySize");
    QTest::newRow("client ends its request, 1 KB reply")
        << true << qsizetype(100) << qsizetype(1000);
    QTest::newRow("client ends its request, 300 KB reply")
        << true << qsizetype(100) << qsizetype(300 * 1000);
    QTest::newRow("server ends its reply, 1 MB upload")
        << false << qsizetype(1000 * 1000) << qsizetype(2000);
}

void tst_RelayEngine::halfCloseIsRelayed()
{
    QFETCH(bool, clientEndsFirst);
    QFETCH(qsizetype, uploadSize);
    QFETCH(qsizetype, replySize);
    const QByteArray upload = AllByteValues(uploadSize);
    const QByteArray reply = AllByteValues(replySize);
    QByteArray serverGot;
    QByteArray clientGot;
    auto server = ThreadPeer::Server([&](int fd) {
        // Client ends first: the server reads the upload to the relayed end, then replies and
        // closes.
        if (clientEndsFirst) {
            serverGot = ReceiveAll(fd);
            SendAll(fd, reply);
            return;
        }
        // Server ends first: it sends its reply and half-closes, then reads the upload to its end.
        SendAll(fd, reply);
        ::shutdown(fd, SHUT_WR);
        serverGot = ReceiveAll(fd);
    });
    Harness h;
    h.window.remotePort = QString::number(server->port);
    QVERIFY(h.Listen());
    // Connects to the relay's listening port from a thread of its own.
    auto client = ThreadPeer::Client(quint16(h.ws->LocalPort(0)), [&](int fd) {
        if (clientEndsFirst) {
            SendAll(fd, upload);
            ::shutdown(fd, SHUT_WR);
            clientGot = ReceiveAll(fd);
            return;
        }
        clientGot = ReceiveAll(fd);
        SendAll(fd, upload);
        ::shutdown(fd, SHUT_WR);
        // Reads until the relay closes its side.
        ReceiveAll(fd);
    });

    QTRY_VERIFY_WITH_TIMEOUT(client->done && server->done, 60000);
    QCOMPARE(clientGot.size(), reply.size());
    QVERIFY(clientGot == reply);
    QCOMPARE(serverGot.size(), upload.size());
    QVERIFY(serverGot == upload);
    QTRY_COMPARE(h.ws->HighSlot(), 0);
    QCOMPARE(h.Lines().last(), clientEndsFirst ? LocalClosed : RemoteClosed);
    // The pair logs exactly one close line.
    QCOMPARE(h.Lines().count(LocalClosed) + h.Lines().count(RemoteClosed), 1);
}

// The server closes after a large reply while the client still uploads: the
// line names the server's side.
void tst_RelayEngine::serverClosingDuringUploadIsNamed()
{
    auto server = ThreadPeer::Server([](int fd) {
        // Reads 64 KiB, sends 2 MiB, then closes while the client is still uploading; the test
        // accepts either the close line or an error on control 2.
        ReceiveAll(fd, 64 * 1024);
        SendAll(fd, AllByteValues(2 * 1024 * 1024));
    });
    Harness h;
    h.window.remotePort = QString::number(server->port);
    QVERIFY(h.Listen());
    QTcpSocket *client = h.Client();
    const QByteArray piece = AllByteValues(64 * 1024);
    connect(client, &QAbstractSocket::connected, client,
            [client, &piece] { client->write(piece); });
    // Writes another 64 KiB each time the last piece has gone, so the upload never stops.
    connect(client, &QIODevice::bytesWritten, client, [client, &piece] {
        if (client->bytesToWrite() == 0)
            client->write(piece);
    });
    // Discards the download so the client keeps reading.
    connect(client, &QIODevice::readyRead, client, [client] { client->readAll(); });

    QTRY_VERIFY(h.Lines().contains(Connected));
    QTRY_VERIFY_WITH_TIMEOUT(!h.ws->Exists(1), 60000);
    const QByteArrayList lines = h.Lines();
    QVERIFY2(!lines.contains(LocalClosed), lines.join('\n').constData());
    const QByteArray last = lines.last();
    QVERIFY2(last == RemoteClosed || last.contains("in Control 2: "), last.constData());
}

// A peer that resets makes the other side see a reset too, after the bytes
// the relay had from the resetting peer, never an orderly end that would make
// a cut transfer look complete.
void tst_RelayEngine::resetIsPassedOn_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("server resets mid-download") << QStringLiteral("server") << ServerReset;
    QTest::newRow("client resets mid-upload") << QStringLiteral("client") << ClientReset;
    QTest::newRow("client resets during a download")
        << QStringLiteral("client reads a little") << ClientReset;
}

void tst_RelayEngine::resetIsPassedOn()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, line);
    const QByteArray data = AllByteValues(1024 * 1024);
    // The larger download of a client that leaves early: the relay must not
    // take it all from the server and drop it.
    constexpr qsizetype LongDownload = 64 * 1024 * 1024;
    const linger abortive{1, 0};
    QByteArray got;
    int readError = 0;
    qsizetype serverSent = 0;
    int sendError = 0;
    // Reads to the end; readError: 0 for an orderly end, else errno.
    const auto readToEnd = [&](int fd) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // errno is read right after recv, before any other call can change it.
                readError = n < 0 ? errno : 0;
                return;
            }
            got.append(buffer, n);
        }
    };
    auto server = ThreadPeer::Server([&](int fd) {
        // server: sends everything, then sets linger so that the close after the script resets.
        if (fault == QStringLiteral("server")) {
            SendAll(fd, data);
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        } else if (fault == QStringLiteral("client")) {
            readToEnd(fd);
        } else {
            // client reads a little: the server sends 1 MiB at a time until a send fails or 64 MiB
            // have gone.
            while (serverSent < LongDownload) {
                const ssize_t sent =
                    ::send(fd, data.constData(), std::size_t(data.size()), MSG_NOSIGNAL);
                if (sent <= 0) {
                    sendError = sent < 0 ? errno : 0;
                    return;
                }
                serverSent += sent;
            }
        }
    });
    Harness h;
    h.window.remotePort = QString::number(server->port);
    QVERIFY(h.Listen());
    auto client = ThreadPeer::Client(quint16(h.ws->LocalPort(0)), [&](int fd) {
        if (fault == QStringLiteral("server")) {
            readToEnd(fd);
            return;
        }
        if (fault == QStringLiteral("client"))
            SendAll(fd, data);
        else
            ReceiveAll(fd, 64 * 1024);
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    });

    QTRY_VERIFY_WITH_TIMEOUT(client->done && server->done, 60000);
    QTRY_VERIFY(h.Lines().contains(line));
    if (fault == QStringLiteral("client reads a little")) {
        // The server saw the client's reset passed on.
        QCOMPARE(sendError == ECONNRESET || sendError == EPIPE, true);
        // The server did not get to send all 64 MiB.
        QVERIFY2(serverSent < LongDownload, QByteArray::number(serverSent).constData());
        return;
    }
    QCOMPARE(readError, ECONNRESET);
    // Whatever arrived before the reset is a prefix of what was sent.
    QVERIFY(data.startsWith(got));
}

// A remote that never answers ends its pair after the connect timeout with
// the error line; a client that leaves during the connect frees its pair at
// once; one that sent bytes and ended its sending waits for them to go.
void tst_RelayEngine::silentRemote_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QByteArrayList>("lines");
    const QByteArray timedOut("red|*Fehler 10060* in Control 2: Connection timed out");
    // timeout is the remote connect timeout in seconds: 1 for the rows that wait for it, 60 for
    // the client that leaves, which must free its pair well before that.
    QTest::newRow("client waits") << QStringLiteral("waits") << 1 << QByteArrayList{timedOut};
    QTest::newRow("client leaves") << QStringLiteral("leaves") << 60 << QByteArrayList{LocalClosed};
    QTest::newRow("client sends, then ends")
        << QStringLiteral("sends") << 1 << QByteArrayList{timedOut};
}

void tst_RelayEngine::silentRemote()
{
    QFETCH(QString, client);
    QFETCH(int, timeout);
    QFETCH(QByteArrayList, lines);
    SilentListener filtered(QHostAddress::LocalHost);
    // Port 0 means the listener could not be set up.
    QVERIFY(filtered.port != 0);
    Harness h;
    h.window.remotePort = QString::number(filtered.port);
    h.engine->SetConnectTimeout(std::chrono::seconds(timeout));
    QVERIFY(h.Listen());
    QTcpSocket *socket = h.Client();
    QTRY_VERIFY(h.ws->Exists(1) && h.ws->State(1) == SocketState::Connected);
    // The local side is connected while the remote side is still connecting.
    QCOMPARE(h.ws->State(2), SocketState::Connecting);
    if (client == QStringLiteral("leaves")) {
        socket->disconnectFromHost();
    } else if (client == QStringLiteral("sends")) {
        socket->write("HELO x\r\n");
        QTRY_VERIFY(socket->bytesToWrite() == 0);
        ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
        // The bytes wait for the connect, which the timeout ends.
        QVERIFY(!QTest::qWaitFor([&] { return !h.ws->Exists(1); }, 300));
    }
    // Up to 10 s, far below the 60 s timeout of the leaves row.
    QTRY_COMPARE_WITH_TIMEOUT(h.ws->HighSlot(), 0, 10000);
    // No Connected line, since the remote side never connected.
    QCOMPARE(h.Lines(), lines);
    QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
}

// An error on one pair's slot ends that pair with its line; the others go on,
// a download through one of them included.
void tst_RelayEngine::errorEndsOnlyItsPair_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("client resets") << QStringLiteral("client resets") << ClientReset;
    QTest::newRow("server resets") << QStringLiteral("server resets") << ServerReset;
    QTest::newRow("client leaves with unread bytes")
        << QStringLiteral("client leaves") << ClientReset;
}

void tst_RelayEngine::errorEndsOnlyItsPair()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, line);
    Harness h;
    QVERIFY(h.Listen());
    OPEN_PAIR(h, a, 1);
    OPEN_PAIR(h, bystander, 3);
    QTRY_COMPARE(h.served.size(), 2);
    QByteArray downloaded;
    connect(bystander, &QIODevice::readyRead, bystander,
            [&] { downloaded += bystander->readAll(); });
    const QByteArray download = AllByteValues(1024 * 1024);
    // A 1 MiB download runs through the bystander's pair while the fault hits the first pair.
    h.served.at(1)->write(download);

    if (fault == QStringLiteral("client resets")) {
        ResetConnection(*a);
    } else if (fault == QStringLiteral("server resets")) {
        ResetConnection(*h.served.first());
    } else {
        // Most of the bytes stay with the system, unread, when the client goes.
        a->setReadBufferSize(1);
        h.served.first()->write(AllByteValues(1024 * 1024));
        QTRY_VERIFY(a->bytesAvailable() > 0);
        // abort with unread data in the socket turns the close into a reset.
        a->abort();
    }
    QTRY_VERIFY(!h.ws->Exists(1));
    QVERIFY(!h.ws->Exists(2));
    QTRY_COMPARE_WITH_TIMEOUT(downloaded.size(), download.size(), 60000);
    QVERIFY(downloaded == download);
    QByteArrayList events;
    for (const QByteArray &logged : h.Lines()) {
        // Every red line except Connected.
        if (logged.startsWith("red|") && logged != Connected)
            events.append(logged);
    }
    QCOMPARE(events, QByteArrayList{line});
    QCOMPARE(h.ws->State(3), SocketState::Connected);
    QCOMPARE(bystander->state(), QAbstractSocket::ConnectedState);
    // The window keeps its connected look while a pair is open.
    QCOMPARE(h.window.idleLooks, 0);
}

// Pairs take the indices above the highest; at the top of the 16-bit range,
// the lowest free pair.
void tst_RelayEngine::slotIndicesWrapAround()
{
    Harness h;
    QVERIFY(h.Listen());
    // Loads 32765 and 32766, leaving no pair of slots free above them within the 16-bit range, so
    // new pairs take the lowest free slots.
    h.ws->Load(32765);
    h.ws->Load(32766);
    OPEN_PAIR(h, a, 1);
    OPEN_PAIR(h, b, 3);
    a->disconnectFromHost();
    QTRY_VERIFY(!h.ws->Exists(1));
    OPEN_PAIR(h, c, 1);
    // Each slot's tag still names its partner.
    QCOMPARE(h.ws->Tag(1), QStringLiteral("2"));
    QCOMPARE(h.ws->Tag(3), QStringLiteral("4"));
    c->write("through");
    QTRY_COMPARE(h.received.value(h.served.last()), QByteArray("through"));
    // No error line on the way.
    QVERIFY(!h.Lines().join('\n').contains("Fehler"));
}

// Many pairs ending together are ended one after the other: no close is
// handled inside the handling of another.
void tst_RelayEngine::closesNeverNest()
{
    constexpr int Pairs = 40;
    int depth = 0;
    int deepest = 0;
    // Connected before the engine's handler, so depth counts up as each handling begins.
    Harness h([&](Harness &self) {
        connect(self.ws, &SocketSlots::PeerEndedSending, self.ws,
                [&] { deepest = std::max(deepest, ++depth); });
    });
    // Connected after the engine's handler, so depth counts down as each handling ends; a nested
    // close would push deepest above 1.
    connect(h.ws, &SocketSlots::PeerEndedSending, h.ws, [&] { --depth; });
    h.window.autoReConnect = 1;
    QVERIFY(h.Listen());
    std::vector<QTcpSocket *> clients;
    for (int i = 0; i < Pairs; ++i)
        clients.push_back(h.Client());
    QTRY_COMPARE_WITH_TIMEOUT(h.Lines().count(Connected), Pairs, 60000);
    for (QTcpSocket *client : clients)
        client->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(h.ws->HighSlot(), 0, 60000);
    QCOMPARE(h.Lines().count(LocalClosed), Pairs);
    QCOMPARE(deepest, 1);
    // The window went idle once, after the last pair ended.
    QCOMPARE(h.window.idleLooks, 1);
    QCOMPARE(h.ws->State(0), SocketState::Listening);
}

QTEST_GUILESS_MAIN(tst_RelayEngine)
#include "tst_relayengine.moc"
