/*
 * Checks the HTTP/1.x requests in a client's byte stream against the host it is relayed to, and
 * passes the stream on in pieces. Take adds new bytes to m_held and calls Step until it stalls;
 * Step works by m_state, moving from request head to a Content-Length body or to chunked framing
 * (size line, data, line end, trailer) and back to Request. A stream that does not open with a
 * registered method, or that stops looking like requests after an upgrade or CONNECT, becomes
 * Opaque and is then passed unchecked; Skip forces this at once. Broken framing throws a KvError,
 * and a host that does not match sets outcome.rejected and drops everything held.
 */
#include "HostFilter.h"

#include "KvError.h"

#include <QByteArrayList>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace {

// No: the bytes cannot become a request line; Maybe: the bytes so far could still grow into one;
// Yes: a whole request line with its line end.
enum class Prefix { No, Maybe, Yes };

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsTchar(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A control character that no header line may hold (a tab may).
bool IsControl(char c)
{
    // Unsigned, so that Latin-1 bytes above 0x7f are not counted as control characters.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

[[noreturn]] void Unparsable(const char *why)
{
    throw KvError(ErrNo::InvalidArgument,
                  QStringLiteral("The request cannot be parsed: %1.").arg(QLatin1String(why)));
}

[[noreturn]] void TooLong()
{
    throw KvError(ErrNo::InvalidArgument,
                  QStringLiteral("The request's head has no complete \"Host:\" line in its "
                                 "first 64 KiB."));
}

// Whether method (complete: followed by a space) is, or may grow into, one of
// HTTP's registered methods (names are case-sensitive: "get" is none).
bool IsKnownMethod(QByteArrayView method, bool complete)
{
    static const QByteArrayView Methods[] = {"GET",
                                             "HEAD",
                                             "POST",
                                             "PUT",
                                             "DELETE",
                                             "CONNECT",
                                             "OPTIONS",
                                             "TRACE",
                                             "PATCH",
                                             "PROPFIND",
                                             "PROPPATCH",
                                             "MKCOL",
                                             "COPY",
                                             "MOVE",
                                             "LOCK",
                                             "UNLOCK",
                                             "SEARCH",
                                             "REPORT",
                                             "ACL",
                                             "BIND",
                                             "REBIND",
                                             "UNBIND",
                                             "LINK",
                                             "UNLINK",
                                             "MERGE",
                                             "CHECKOUT",
                                             "CHECKIN",
                                             "UNCHECKOUT",
                                             "MKACTIVITY",
                                             "MKCALENDAR",
                                             "MKWORKSPACE",
                                             "UPDATE",
                                             "LABEL",
                                             "ORDERPATCH",
                                             "VERSION-CONTROL",
                                             "BASELINE-CONTROL",
                                             "MKREDIRECTREF",
                                             "UPDATEREDIRECTREF",
                                             "QUERY",
                                             "PURGE",
                                             "PRI"};
    // A complete method must match exactly; an incomplete one only has to start a known name, so
    // "PRO" still counts because of "PROPFIND". An empty method starts every name, so it is never
    // refused here.
    return std::any_of(std::begin(Methods), std::end(Methods), [&](QByteArrayView known) {
        return complete ? known == method : known.startsWith(method);
    });
}

// Whether the bytes from at are a request line "METHOD target HTTP/d.d" with
// its line end (CR LF or LF), or may still grow into one. At a stream's start
// (!anyMethod) only HTTP's registered methods count, so that other protocols'
// first words are not held; on a stream that is HTTP, any method does, so that
// a request after an upgrade that did not happen is judged too.
Prefix RequestLinePrefix(const QByteArray &b, qsizetype at, bool anyMethod)
{
    const qsizetype n = b.size();
    qsizetype i = at;
    while (i < n && IsTchar(b.at(i)))
        ++i;
    // i < n means a byte follows the name, so the name is complete: "GE" at the end of the buffer
    // may still become "GET", but "get " is refused.
    if (!anyMethod && !IsKnownMethod(QByteArrayView(b).sliced(at, i - at), i < n))
        return Prefix::No;
    if (i == n)
        return Prefix::Maybe;
    // i == at means the line begins with no method character at all, for example with a space.
    if (i == at || b.at(i) != ' ')
        return Prefix::No;
    const qsizetype target = ++i;
    // The target is any run of bytes above a space except DEL, which excludes a second space, so
    // the line holds exactly two spaces.
    while (i<n &&static_cast<unsigned char>(b.at(i))> ' ' && b.at(i) != 0x7f)
        ++i;
    if (i == n)
        return Prefix::Maybe;
    if (i == target || b.at(i) != ' ')
        return Prefix::No;
    ++i;
    // 'd' stands for any digit, so "HTTP/2.0" passes here as well; ParseHead then refuses every
    // version other than 1.0 and 1.1.
    for (const char want : QByteArrayView("HTTP/d.d")) {
        if (i == n)
            return Prefix::Maybe;
        if (want == 'd' ? !IsDigit(b.at(i)) : b.at(i) != want)
            return Prefix::No;
        ++i;
    }
    // An optional CR; if a byte other than LF follows it, as in "HTTP/1.1\rX", the result is No.
    if (i < n && b.at(i) == '\r')
        ++i;
    if (i == n)
        return Prefix::Maybe;
    return b.at(i) == '\n' ? Prefix::Yes : Prefix::No;
}

QByteArray TrimBlanks(QByteArrayView text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && IsBlank(text.at(first)))
        ++first;
    while (last > first && IsBlank(text.at(last - 1)))
        --last;
    return text.sliced(first, last - first).toByteArray();
}

QByteArray Latin1Lower(const QByteArray &text)
{
    return QString::fromLatin1(text).toLower().toLatin1();
}

// The host of "name[:port]" or "[v6][:port]" (a bare IPv6 address stays
// whole); nothing when what follows the host is no port.
std::optional<QByteArray> HostPart(const QByteArray &authority)
{
    // Examples: "example.com:80" gives "example.com", "[::1]:443" gives "::1", a bare "::1" (two
    // colons) stays whole, "host:8a" and "[::1]x" give nothing. An empty port, as in "host:", is
    // accepted.
    QByteArray host = authority;
    QByteArray rest;
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        if (close < 0)
            return std::nullopt;
        host = authority.mid(1, close - 1);
        rest = authority.mid(close + 1);
    } else if (authority.count(':') == 1) {
        const qsizetype colon = authority.indexOf(':');
        host = authority.left(colon);
        rest = authority.mid(colon);
    }
    if (!rest.isEmpty()) {
        if (rest.at(0) != ':')
            return std::nullopt;
        for (const char c : rest.mid(1)) {
            if (!IsDigit(c))
                return std::nullopt;
        }
    }
    return host;
}

bool SameHost(const QByteArray &named, const QByteArray &remoteHost)
{
    // Identical strings match even when HostPart would refuse them.
    if (named == remoteHost)
        return true;
    const std::optional<QByteArray> host = HostPart(named);
    if (!host)
        return false;
    // The port is ignored. If the remote host has no parsable port part it is compared whole: a
    // named "[::1]:443" gives "::1", and a remote "::1" stays "::1", so the two match.
    return *host == HostPart(remoteHost).value_or(remoteHost);
}

// What the filter needs of a request's head.
struct Head {
    QByteArray method;
    QByteArray target;
    std::optional<QByteArray> host; // the Host header's value, lower case, trimmed
    qsizetype hostAt = -1;          // where the Host header's line starts
    // -1 while the request has no Content-Length header.
    qint64 contentLength = -1;
    bool chunked = false;
    bool upgrade = false;
};

// A header line "name: value"; its name in lower case and its trimmed value.
std::pair<QByteArray, QByteArray> ParseField(QByteArrayView line)
{
    // A line that begins with a blank would continue the line above it (folding); it is refused,
    // not joined.
    if (IsBlank(line.front()))
        Unparsable("a folded header line");
    const qsizetype colon = line.indexOf(':');
    // colon is -1 when the line has no colon, and 0 when the name is empty.
    if (colon <= 0)
        Unparsable("a header line without a name");
    for (const char c : line.first(colon)) {
        if (!IsTchar(c))
            Unparsable("a header name with a character that no name may hold");
    }
    for (const char c : line.sliced(colon + 1)) {
        if (IsControl(c))
            Unparsable("a control character in a header");
    }
    return {line.first(colon).toByteArray().toLower(), TrimBlanks(line.sliced(colon + 1))};
}

// Parses the head from from up to end, the end of its empty line.
Head ParseHead(const QByteArray &b, qsizetype from, qsizetype end)
{
    Head head;
    bool first = true;
    bool transferEncoding = false;
    // Every line has its LF before end, because end lies past the LF of the empty line, so indexOf
    // always finds one.
    for (qsizetype at = from; at < end;) {
        const qsizetype lf = b.indexOf('\n', at);
        QByteArrayView line(b.constData() + at, lf - at);
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype lineAt = at;
        at = lf + 1;
        if (line.isEmpty())
            break;
        if (first) {
            first = false;
            // RequestLinePrefix has already checked this line, so the first and last spaces are
            // its only two.
            const qsizetype space = line.indexOf(' ');
            const qsizetype last = line.lastIndexOf(' ');
            head.method = line.first(space).toByteArray();
            head.target = line.sliced(space + 1, last - space - 1).toByteArray();
            const QByteArrayView version = line.sliced(last + 1);
            if (version != "HTTP/1.1" && version != "HTTP/1.0")
                Unparsable("a version other than HTTP/1.0 and HTTP/1.1");
            continue;
        }
        const auto [name, value] = ParseField(line);
        if (name == "host") {
            if (head.host)
                Unparsable("two Host headers");
            head.host = Latin1Lower(value);
            head.hostAt = lineAt;
        } else if (name == "content-length") {
            if (head.contentLength >= 0)
                Unparsable("two Content-Length headers");
            // At most 18 digits keeps toLongLong in range: 999,999,999,999,999,999 is below 2^63,
            // which is about 9.22e18.
            if (value.isEmpty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(), IsDigit))
                Unparsable("a Content-Length that is no number");
            head.contentLength = value.toLongLong();
        } else if (name == "transfer-encoding") {
            if (transferEncoding)
                Unparsable("two Transfer-Encoding headers");
            transferEncoding = true;
            // Only the last coding has to be chunked: "gzip, chunked" is accepted and "chunked,
            // gzip" is refused. An empty value splits into one empty item and is refused too.
            const QByteArrayList codings = value.split(',');
            if (TrimBlanks(codings.last()).toLower() != "chunked")
                Unparsable("a body not framed by chunked encoding");
            head.chunked = true;
        } else if (name == "upgrade") {
            // Any Upgrade header counts, whatever its value.
            head.upgrade = true;
        }
    }
    // When a request has both framings, its body length is ambiguous, so it is refused.
    if (transferEncoding && head.contentLength >= 0)
        Unparsable("both Content-Length and Transfer-Encoding");
    return head;
}

// The authority that the request's target names, if any.
std::optional<QByteArray> TargetAuthority(const Head &head)
{
    const QByteArray &target = head.target;
    // A CONNECT target is a bare authority; a path or a user in it is refused.
    if (head.method == "CONNECT") {
        if (target.contains('/') || target.contains('@'))
            Unparsable("a CONNECT target that is no host and port");
        return Latin1Lower(target);
    }
    // An origin-form target ("/path") names no host, so only the Host header is checked.
    if (target.startsWith('/'))
        return std::nullopt;
    if (target == "*") {
        if (head.method != "OPTIONS")
            Unparsable("the target * outside OPTIONS");
        return std::nullopt;
    }
    const qsizetype scheme = target.indexOf("://");
    if (scheme <= 0)
        Unparsable("a target in no known form");
    for (const char c : target.left(scheme)) {
        if (!IsTchar(c))
            Unparsable("a target in no known form");
    }
    qsizetype end = scheme + 3;
    while (end < target.size() && !QByteArrayView("/?#").contains(target.at(end)))
        ++end;
    const QByteArray authority = target.mid(scheme + 3, end - scheme - 3);
    // A request names no user (RFC 9110); one would hide the host behind it.
    if (authority.contains('@'))
        Unparsable("a target that names a user");
    return Latin1Lower(authority);
}

} // namespace

HostFilter::Outcome HostFilter::Take(const QByteArray &bytes, const QString &remoteHost,
                                     bool complete, qint32 &HostPos)
{
    // Bytes that were held back in earlier calls are judged together with the new ones.
    m_held += bytes;
    const QByteArray remote = Latin1Lower(remoteHost.toLatin1());
    Outcome outcome;
    qsizetype at = 0;
    // Step returns false when it needs more bytes, when the rest passes unchecked, or when a
    // request is refused.
    while (at < m_held.size() && Step(at, outcome, remote, complete, HostPos)) {
    }
    // What was stepped over goes on: judged heads, bodies and what is not
    // HTTP; with a rejection, what came before the refused request.
    outcome.pass = m_held.left(at);
    // On a rejection, the refused request and everything after it are dropped; otherwise what is
    // held from at on waits for the next call.
    if (outcome.rejected)
        m_held.clear();
    else
        m_held.remove(0, at);
    return outcome;
}

QByteArray HostFilter::Skip(const QByteArray &bytes)
{
    // From now on every byte passes unchecked, starting with whatever was held.
    m_state = State::Opaque;
    return std::exchange(m_held, QByteArray()) + bytes;
}

bool HostFilter::Step(qsizetype &at, Outcome &outcome, const QByteArray &remoteHost, bool complete,
                      qint32 &HostPos)
{
    switch (m_state) {
    case State::Start:
    case State::Request:
        return StepRequest(at, outcome, remoteHost, complete, HostPos);
    case State::Body:
    case State::ChunkData:
        PassBody(at);
        // The held bytes ended inside the body; the rest of it passes with later calls.
        if (m_left > 0)
            return false;
        // A finished body leads to the next request; a finished chunk's data must be followed by
        // its line end.
        m_state = m_state == State::Body ? State::Request : State::ChunkEnd;
        return true;
    case State::ChunkSize:
        return StepChunkSize(at, complete);
    case State::ChunkEnd: {
        const qsizetype n = m_held.size();
        if (m_held.at(at) == '\n') {
            ++at;
        } else if (at + 1 < n && m_held.at(at) == '\r' && m_held.at(at + 1) == '\n') {
            at += 2;
        } else if (at + 1 == n && m_held.at(at) == '\r') {
            // A lone CR at the end may be half of a CRLF. When the client has ended it passes;
            // otherwise it waits.
            if (complete)
                at = n;
            return false;
        } else {
            Unparsable("a chunk without its line end");
        }
        m_state = State::ChunkSize;
        return true;
    }
    case State::Trailer:
        return StepTrailer(at, complete);
    case State::Opaque:
        at = m_held.size();
        return false;
    }
    return false;
}

bool HostFilter::StepRequest(qsizetype &at, Outcome &outcome, const QByteArray &remoteHost,
                             bool complete, qint32 &HostPos)
{
    const QByteArray &b = m_held;
    const qsizetype n = b.size();
    // Empty lines before a request are allowed (RFC 9112) and go on as they are.
    for (;;) {
        if (at < n && b.at(at) == '\n')
            ++at;
        else if (at + 1 < n && b.at(at) == '\r' && b.at(at + 1) == '\n')
            at += 2;
        else
            break;
    }
    // Only empty lines were held; they pass and the next request waits.
    if (at == n)
        return false;
    // A lone CR at the end may begin an empty line's CRLF, so it cannot be judged yet.
    const Prefix prefix = b.at(at) == '\r' && at + 1 == n
                              ? Prefix::Maybe
                              : RequestLinePrefix(b, at, m_state != State::Start);
    if (prefix == Prefix::No) {
        // A stream that does not begin with a request is not HTTP, and the
        // protocol an upgrade switched to is not either.
        if (m_state == State::Start || m_mayLeave) {
            m_state = State::Opaque;
            return true;
        }
        // On a stream already known to be HTTP, bytes that cannot be a request line where one is
        // due are an error.
        Unparsable("no request line");
    }
    if (prefix == Prefix::Maybe) {
        // The client's last bytes are no whole request line, so no request.
        if (complete)
            at = n;
        else if (n - at > HeldRequestLimit)
            TooLong();
        return false;
    }
    m_state = State::Request;
    // A request line arrived, so an earlier upgrade or CONNECT did not switch protocols.
    m_mayLeave = false;
    const qsizetype lf = b.indexOf("\n\n", at);
    const qsizetype crlf = b.indexOf("\n\r\n", at);
    if (lf < 0 && crlf < 0) {
        if (n - at > HeldRequestLimit)
            TooLong();
        if (complete)
            Unparsable("the client ended before the end of the request's head");
        return false;
    }
    // end points just past the LF of the first empty line: "\r\n\r\n" is found by crlf at its
    // first LF (crlf + 3), and "\n\n" by lf (lf + 2).
    const qsizetype end = (crlf < 0 || (lf >= 0 && lf < crlf)) ? lf + 2 : crlf + 3;
    if (end - at > HeldRequestLimit)
        TooLong();
    const Head head = ParseHead(b, at, end);
    // One-based offset of the Host line in the held bytes; left unchanged when there is no Host
    // header.
    if (head.hostAt >= 0)
        HostPos = static_cast<qint32>(head.hostAt + 1);
    // Every host the request names must be the remote host: a server may go
    // by either.
    for (const std::optional<QByteArray> &named : {TargetAuthority(head), head.host}) {
        if (named && !SameHost(*named, remoteHost)) {
            outcome.rejected = true;
            // at stays at the refused request, so only the bytes before it pass.
            outcome.host = *named;
            return false;
        }
    }
    at = end;
    m_mayLeave = head.upgrade || head.method == "CONNECT";
    // Chunked framing wins; with no Content-Length, or one of zero, there is no body and the state
    // stays Request.
    if (head.chunked) {
        m_state = State::ChunkSize;
    } else if (head.contentLength > 0) {
        m_state = State::Body;
        m_left = head.contentLength;
    }
    return true;
}

void HostFilter::PassBody(qsizetype &at)
{
    // Takes whichever is smaller, the body still owed or the bytes held from at.
    const qint64 take = std::min<qint64>(m_left, m_held.size() - at);
    at += take;
    m_left -= take;
}

bool HostFilter::StepChunkSize(qsizetype &at, bool complete)
{
    constexpr qsizetype LineLimit = 4096;
    const qsizetype lf = m_held.indexOf('\n', at);
    // The length is checked before the LF is required, so an endless size line fails as soon as it
    // grows past the limit.
    if ((lf < 0 ? m_held.size() : lf) - at > LineLimit)
        Unparsable("a chunk size line longer than 4 KiB");
    if (lf < 0) {
        if (complete)
            at = m_held.size();
        return false;
    }
    QByteArrayView line(m_held.constData() + at, lf - at);
    if (line.endsWith('\r'))
        line.chop(1);
    qsizetype digits = 0;
    while (digits < line.size() && IsHexDigit(line.at(digits)))
        ++digits;
    // At most 15 hex digits, so the size stays below 16^15 = 2^60 and fits in m_left.
    if (digits == 0 || digits > 15)
        Unparsable("a chunk size that is no number");
    const QByteArrayView rest = line.sliced(digits);
    // After the digits only blanks may come, then optionally an extension starting with ';'.
    if (const QByteArray extension = TrimBlanks(rest);
        !extension.isEmpty() && extension.front() != ';')
        Unparsable("a chunk size that is no number");
    if (std::any_of(rest.begin(), rest.end(), IsControl))
        Unparsable("a control character in a chunk extension");
    m_left = line.first(digits).toByteArray().toLongLong(nullptr, 16);
    at = lf + 1;
    // A zero-sized chunk ends the data, and trailer fields follow.
    m_state = m_left == 0 ? State::Trailer : State::ChunkData;
    return true;
}

bool HostFilter::StepTrailer(qsizetype &at, bool complete)
{
    const qsizetype lf = m_held.indexOf('\n', at);
    if ((lf < 0 ? m_held.size() : lf) - at > HeldRequestLimit)
        TooLong();
    if (lf < 0) {
        if (complete)
            at = m_held.size();
        return false;
    }
    QByteArrayView line(m_held.constData() + at, lf - at);
    if (line.endsWith('\r'))
        line.chop(1);
    // An empty line ends the chunked message; any other line is parsed only so that a malformed
    // field throws, and its result is not kept.
    if (line.isEmpty())
        m_state = State::Request;
    else
        ParseField(line);
    at = lf + 1;
    return true;
}
