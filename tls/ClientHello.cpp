#include "ClientHello.h"

#include <optional>

namespace {

constexpr char HandshakeRecord = 0x16;
constexpr char ClientHelloMessage = 0x01;
constexpr qsizetype RecordHeaderBytes = 5;
constexpr qsizetype HandshakeHeaderBytes = 4;
// A record's plaintext may hold at most 2^14 bytes.
constexpr qsizetype MaxRecordBytes = 16384;
constexpr quint16 ServerNameExtension = 0;
constexpr quint16 AlpnExtension = 16;
constexpr quint8 HostNameType = 0;

// Reads big-endian numbers and byte runs off a view; a read past its end
// leaves the reader failed and reads zeros from then on.
class Reader {
public:
    explicit Reader(QByteArrayView bytes) : m_bytes(bytes) {}

    bool Failed() const { return m_failed; }
    qsizetype Left() const { return m_failed ? 0 : m_bytes.size() - m_pos; }

    quint32 Number(qsizetype bytes)
    {
        if (Left() < bytes) {
            m_failed = true;
            return 0;
        }
        quint32 value = 0;
        for (qsizetype i = 0; i < bytes; ++i)
            value = (value << 8) | static_cast<quint8>(m_bytes[m_pos++]);
        return value;
    }

    QByteArrayView Bytes(qsizetype count)
    {
        if (Left() < count) {
            m_failed = true;
            return {};
        }
        const QByteArrayView run = m_bytes.sliced(m_pos, count);
        m_pos += count;
        return run;
    }

    // The run after a length of lengthBytes bytes.
    QByteArrayView Vector(qsizetype lengthBytes) { return Bytes(Number(lengthBytes)); }

private:
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
    bool m_failed = false;
};

ClientHello Verdict(ClientHello::Verdict verdict, QString reason = {})
{
    ClientHello hello;
    hello.verdict = verdict;
    hello.reason = std::move(reason);
    return hello;
}

ClientHello Malformed(const char *what)
{
    return Verdict(ClientHello::Verdict::NotTls,
                   QStringLiteral("ein Handshake-Record, aber %1").arg(QString::fromUtf8(what)));
}

ClientHello TooLarge(qsizetype bytes)
{
    return Verdict(ClientHello::Verdict::NotTls,
                   QStringLiteral("die Handshake-Nachricht wäre %1 Bytes lang, ein ClientHello "
                                  "hat höchstens %2 KiB")
                       .arg(bytes)
                       .arg(MaxClientHelloBytes / 1024));
}

// The length of the message with its header, where the header is there.
std::optional<qsizetype> AnnouncedLength(QByteArrayView message)
{
    Reader header(message);
    header.Number(1);
    const quint32 length = header.Number(3);
    if (header.Failed())
        return std::nullopt;
    return HandshakeHeaderBytes + length;
}

// True when the message's header, if present, announces more than the limit.
bool AnnouncedTooLarge(QByteArrayView message)
{
    return AnnouncedLength(message).value_or(0) > MaxClientHelloBytes;
}

// A host name as a certificate can name it: printable ASCII without blanks.
bool SoundHostName(QByteArrayView name)
{
    if (name.isEmpty() || name.size() > 255)
        return false;
    for (const char c : name) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

// The host_name of a server_name extension's data; nullopt when it is malformed.
std::optional<QByteArray> ServerName(QByteArrayView data)
{
    Reader ext(data);
    Reader list(ext.Vector(2));
    if (ext.Failed() || ext.Left() != 0 || list.Left() == 0)
        return std::nullopt;
    QByteArray hostName;
    while (list.Left() > 0) {
        const quint32 type = list.Number(1);
        const QByteArrayView name = list.Vector(2);
        if (list.Failed())
            return std::nullopt;
        if (type == HostNameType && hostName.isEmpty()) {
            if (!SoundHostName(name))
                return std::nullopt;
            hostName = name.toByteArray();
        }
    }
    return hostName;
}

// The protocols of an ALPN extension's data; nullopt when it is malformed.
std::optional<QByteArrayList> AlpnList(QByteArrayView data)
{
    Reader ext(data);
    Reader list(ext.Vector(2));
    if (ext.Failed() || ext.Left() != 0 || list.Left() == 0)
        return std::nullopt;
    QByteArrayList protocols;
    while (list.Left() > 0) {
        const QByteArrayView name = list.Vector(1);
        if (list.Failed() || name.isEmpty())
            return std::nullopt;
        protocols << name.toByteArray();
    }
    return protocols;
}

// Reads the body of a complete ClientHello message into hello.
ClientHello ParseBody(QByteArrayView body)
{
    Reader r(body);
    const quint32 version = r.Number(2);
    r.Bytes(32); // random
    const QByteArrayView sessionId = r.Vector(1);
    const QByteArrayView cipherSuites = r.Vector(2);
    const QByteArrayView compression = r.Vector(1);
    if (r.Failed())
        return Malformed("der Inhalt eines ClientHello ist zu kurz");
    if ((version >> 8) != 3)
        return Malformed("die Version im ClientHello ist keine von TLS");
    if (sessionId.size() > 32)
        return Malformed("die Session-ID ist länger als 32 Bytes");
    if (cipherSuites.isEmpty() || cipherSuites.size() % 2 != 0)
        return Malformed("die Liste der Cipher-Suites ist leer oder ungerade lang");
    if (compression.isEmpty())
        return Malformed("die Liste der Kompressionen ist leer");

    ClientHello hello;
    hello.verdict = ClientHello::Verdict::ClientHello;
    if (r.Left() == 0)
        return hello; // a ClientHello without extensions
    Reader extensions(r.Vector(2));
    if (r.Failed() || r.Left() != 0)
        return Malformed("die Erweiterungen passen nicht in ihre Länge");
    QList<quint32> seen;
    while (extensions.Left() > 0) {
        const quint32 type = extensions.Number(2);
        const QByteArrayView data = extensions.Vector(2);
        if (extensions.Failed())
            return Malformed("die Erweiterungen passen nicht in ihre Länge");
        if (seen.contains(type))
            return Malformed("eine Erweiterung kommt zweimal");
        seen << type;
        if (type == ServerNameExtension) {
            const auto name = ServerName(data);
            if (!name)
                return Malformed("der Servername ist fehlerhaft");
            hello.serverName = *name;
        } else if (type == AlpnExtension) {
            const auto protocols = AlpnList(data);
            if (!protocols)
                return Malformed("die ALPN-Liste ist fehlerhaft");
            hello.alpn = *protocols;
        }
    }
    return hello;
}

} // namespace

ClientHello ParseClientHello(QByteArrayView bytes)
{
    using V = ClientHello::Verdict;
    // The first record's header and the message type tell TLS from other bytes.
    if (!bytes.isEmpty() && bytes[0] != HandshakeRecord)
        return Verdict(V::NotTls);
    if (bytes.size() >= 2 && bytes[1] != 3)
        return Verdict(V::NotTls);
    if (bytes.size() >= 3 && static_cast<quint8>(bytes[2]) > 4)
        return Verdict(V::NotTls);
    const bool emptyRecord = bytes.size() >= RecordHeaderBytes && bytes[3] == 0 && bytes[4] == 0;
    if (bytes.size() > RecordHeaderBytes && !emptyRecord &&
        bytes[RecordHeaderBytes] != ClientHelloMessage)
        return Verdict(V::NotTls);

    // The message may span several records: gather their fragments.
    QByteArray message;
    qsizetype pos = 0;
    for (;;) {
        Reader header(bytes.sliced(pos));
        const quint32 type = header.Number(1);
        const quint32 version = header.Number(2);
        const quint32 length = header.Number(2);
        if (header.Failed())
            return Verdict(V::NeedMore);
        if (type != HandshakeRecord || (version >> 8) != 3)
            return Malformed("der nächste Record ist kein Handshake-Record");
        if (length == 0 || length > MaxRecordBytes)
            return Malformed("eine Record-Länge von 0 oder über 16 KiB");
        if (pos + RecordHeaderBytes + length > MaxClientHelloBytes)
            return TooLarge(AnnouncedLength(message).value_or(pos + RecordHeaderBytes + length));
        const QByteArrayView fragment = bytes.sliced(pos + RecordHeaderBytes);
        if (fragment.size() < length) {
            // The message's header may tell already that it is too large.
            const qsizetype headerPart = std::min(fragment.size(), HandshakeHeaderBytes);
            const QByteArray start = message + fragment.first(headerPart).toByteArray();
            if (AnnouncedTooLarge(start))
                return TooLarge(*AnnouncedLength(start));
            return Verdict(V::NeedMore);
        }
        message += fragment.first(length);
        pos += RecordHeaderBytes + length;
        if (AnnouncedTooLarge(message))
            return TooLarge(*AnnouncedLength(message));

        Reader handshake(message);
        handshake.Number(1);
        const quint32 messageLength = handshake.Number(3);
        if (handshake.Failed())
            continue;
        if (handshake.Left() < messageLength)
            continue;
        ClientHello hello = ParseBody(handshake.Bytes(messageLength));
        if (hello.verdict == V::ClientHello) {
            if (handshake.Left() != 0)
                return Malformed("nach dem ClientHello folgt eine weitere Handshake-Nachricht");
            hello.length = pos;
        }
        return hello;
    }
}

QByteArrayList Http1OnlyOffer(const QByteArrayList &offer)
{
    const QByteArray http1("http/1.1");
    return offer.contains(http1) ? QByteArrayList{http1} : offer;
}

QByteArray AlpnWireFormat(const QByteArrayList &protocols)
{
    QByteArray wire;
    for (const QByteArray &protocol : protocols) {
        wire += static_cast<char>(protocol.size());
        wire += protocol;
    }
    return wire;
}
