#include "HostFilter.h"

#include "KvError.h"

#include <algorithm>
#include <iterator>

namespace {

QByteArray Latin1Lower(const QByteArray &text)
{
    return QString::fromLatin1(text).toLower().toLatin1();
}

QByteArray TrimBlanks(const QByteArray &text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first) == ' ')
        ++first;
    while (last > first && text.at(last - 1) == ' ')
        --last;
    return text.mid(first, last - first);
}

// The host of "name:port" or "[v6]:port"; a bare IPv6 address stays whole.
QByteArray HostPart(const QByteArray &host)
{
    if (host.startsWith('[')) {
        const qsizetype close = host.indexOf(']');
        if (close > 0 && (close + 1 == host.size() || host.at(close + 1) == ':'))
            return host.mid(1, close - 1);
        return host;
    }
    const qsizetype colon = host.indexOf(':');
    if (colon >= 0 && host.indexOf(':', colon + 1) < 0)
        return host.left(colon);
    return host;
}

bool IsUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

// Whether the line from start to at is a request line's "METHOD target".
bool IsRequestLineStart(const QByteArray &B, qsizetype start, qsizetype at)
{
    qsizetype i = start;
    while (i < at && IsUpper(B.at(i)))
        ++i;
    if (i == start || i >= at || B.at(i) != ' ')
        return false;
    const qsizetype target = ++i;
    while (i<at &&static_cast<unsigned char>(B.at(i))> ' ')
        ++i;
    return i > target && i == at;
}

// The position of the " HTTP/" of a request line in B, or -1.
qsizetype RequestLine(const QByteArray &B)
{
    for (qsizetype at = B.indexOf(" HTTP/"); at >= 0; at = B.indexOf(" HTTP/", at + 1)) {
        const qsizetype start = B.lastIndexOf('\n', at) + 1;
        if (IsRequestLineStart(B, start, at))
            return at;
    }
    return -1;
}

// Whether B, the first bytes of a request, is a request line "METHOD target
// HTTP/..." without its line end, or may still grow into one. Only the
// methods of HTTP count, so that other protocols' first bytes are not held.
bool MayStartRequestLine(const QByteArray &B)
{
    static const QByteArray Methods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                         "OPTIONS", "CONNECT", "TRACE", "PATCH", "PRI"};
    if (B.contains('\n'))
        return false;
    qsizetype i = 0;
    while (i < B.size() && IsUpper(B.at(i)))
        ++i;
    const QByteArray method = B.left(i);
    const bool known =
        std::any_of(std::begin(Methods), std::end(Methods), [&](const QByteArray &m) {
            return i == B.size() ? m.startsWith(method) : m == method;
        });
    if (i == 0 || !known)
        return false;
    if (i == B.size())
        return true;
    if (B.at(i) != ' ')
        return false;
    ++i;
    while (i < B.size() && static_cast<unsigned char>(B.at(i)) > ' ')
        ++i;
    if (i == B.size())
        return true;
    if (B.at(i) != ' ')
        return false;
    const QByteArray version = B.mid(i + 1);
    return QByteArrayLiteral("HTTP/").startsWith(version) || version.startsWith("HTTP/");
}

bool HeadEnds(const QByteArray &B, qsizetype from)
{
    return B.indexOf("\n\r\n", from) >= 0 || B.indexOf("\n\n", from) >= 0;
}

[[noreturn]] void Refuse(const QString &why)
{
    throw KvError(ErrNo::InvalidArgument, why);
}

RequestVerdict Held(const QByteArray &B)
{
    if (B.size() > HeldRequestLimit)
        Refuse(QStringLiteral("The request's head has no complete \"Host:\" line in its "
                              "first 64 KiB."));
    return {RequestVerdict::Hold, {}};
}

} // namespace

RequestVerdict JudgeRequest(const QByteArray &B, const QString &remoteHost, bool atRequestStart,
                            bool complete, qint32 &HostPos)
{
    if (!B.contains("HTTP")) {
        if (atRequestStart && !complete && MayStartRequestLine(B))
            return Held(B);
        return {};
    }
    // 1-based, 0 when there is none; the retry counter goes on from here.
    HostPos = static_cast<qint32>(B.indexOf("Host:") + 1);
    if (HostPos == 0) {
        if (complete)
            return {};
        const qsizetype line = RequestLine(B);
        if ((line >= 0 && !HeadEnds(B, line)) || (atRequestStart && MayStartRequestLine(B)))
            return Held(B);
        return {};
    }
    const qsizetype E = B.indexOf('\n', HostPos - 1) + 1;
    if (E == 0) {
        if (!complete)
            return Held(B);
        Refuse(QStringLiteral("The \"Host:\" header of the request has no line end."));
    }
    // The header's value ends one character before the line feed, at the CR of CR LF.
    const qsizetype length = E - HostPos - 6;
    if (length < 0)
        Refuse(QStringLiteral("The \"Host:\" header of the request has no line end."));
    const QByteArray H = TrimBlanks(Latin1Lower(B.mid(HostPos + 4, length)));
    if (HostPart(H) == HostPart(remoteHost.toLower().toLatin1()))
        return {};
    return {RequestVerdict::Reject, H};
}

bool EndsRequestHead(const QByteArray &B)
{
    if (!B.endsWith("\n\r\n") && !B.endsWith("\n\n"))
        return false;
    const QByteArray head = B.right(HeldRequestLimit).toLower();
    return head.contains("http") && !head.contains("content-length:") &&
           !head.contains("transfer-encoding:");
}
