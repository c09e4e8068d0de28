// Runs the HTTP host filter on arbitrary bytes from a local client. No input
// may crash it or make it hang; it fails only with KvError 5; a rejection names
// a host in lower case without blanks at either end, different from the remote
// host; a stream that is not HTTP passes whole; and the outcome (what went on,
// the verdict) is the same wherever the client's bytes are cut. The input's
// first byte says where to cut, its first line after that is the remote host,
// the rest the client's bytes.
#include "HostFilter.h"
#include "KvError.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

struct Result {
    QByteArray passed;
    std::optional<QByteArray> rejected;
    bool failed = false;

    // What went on before a failure depends on where the bytes were cut.
    bool operator==(const Result &other) const
    {
        return failed == other.failed && rejected == other.rejected &&
               (failed || passed == other.passed);
    }
};

Result Feed(const QByteArray &stream, qsizetype cut, const QString &remoteHost)
{
    HostFilter filter;
    Result result;
    qint32 hostPos = 0;
    const QByteArray pieces[] = {stream.left(cut), stream.mid(cut), QByteArray()};
    try {
        for (int i = 0; i < 3; ++i) {
            const HostFilter::Outcome outcome = filter.Take(pieces[i], remoteHost, i == 2, hostPos);
            result.passed += outcome.pass;
            if (outcome.rejected) {
                result.rejected = outcome.host;
                break;
            }
        }
    } catch (const KvError &failure) {
        if (failure.Number() != ErrNo::InvalidArgument)
            __builtin_trap();
        result.failed = true;
    }
    // Whatever went on is where the stream begins.
    if (!stream.startsWith(result.passed))
        __builtin_trap();
    // At the client's end nothing is held: it went on or was refused.
    if (!result.rejected && !result.failed && result.passed != stream)
        __builtin_trap();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1),
                           static_cast<qsizetype>(size - 1));
    const qsizetype split = input.indexOf('\n');
    const QString remoteHost = QString::fromLatin1(split < 0 ? input : input.left(split));
    const QByteArray stream = split < 0 ? QByteArray() : input.mid(split + 1);
    const qsizetype cut = stream.isEmpty() ? 0 : qsizetype(data[0]) % (stream.size() + 1);

    const Result whole = Feed(stream, 0, remoteHost);
    // Beyond the held bound, what fails depends on what had arrived.
    if (stream.size() <= HeldRequestLimit && Feed(stream, cut, remoteHost) != whole)
        __builtin_trap();
    if (whole.rejected) {
        const QByteArray &host = *whole.rejected;
        if (host == remoteHost.toLower().toLatin1() || host.startsWith(' ') || host.endsWith(' ') ||
            host.startsWith('\t') || host.endsWith('\t') || host != host.toLower() ||
            host.contains('\n') || !QString::fromLatin1(stream).toLower().toLatin1().contains(host))
            __builtin_trap();
    }
    // Bytes that cannot begin a request line are never judged.
    const char first = stream.isEmpty() ? 'G' : stream.at(0);
    if ((static_cast<unsigned char>(first) < 0x21 && first != '\r' && first != '\n') ||
        static_cast<unsigned char>(first) >= 0x7f) {
        if (whole.rejected || whole.failed)
            __builtin_trap();
    }
    return 0;
}
