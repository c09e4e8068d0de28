// Runs the HTTP host filter on arbitrary chunks from a local client. No input
// may crash it; a rejection names a host that differs from the configured one,
// in lower case and without blanks at either end, taken from the chunk itself.
// The input's first line is the configured remote host, the rest the chunk.
#include "HostFilter.h"
#include "KvError.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype split = input.indexOf('\n');
    const QString remoteHost = QString::fromLatin1(split < 0 ? input : input.left(split));
    const QByteArray T = split < 0 ? QByteArray() : input.mid(split + 1);

    qint32 HostPos = 0;
    std::optional<QByteArray> H;
    try {
        H = RejectedHost(T, remoteHost, HostPos);
    } catch (const KvError &failure) {
        // Only a "Host:" header that no line end closes may fail.
        if (failure.Number() != 5 || HostPos < 1 || T.mid(HostPos - 1, 5) != "Host:")
            __builtin_trap();
        return 0;
    }
    if (!T.contains("HTTP")) {
        if (H || HostPos != 0)
            __builtin_trap();
        return 0;
    }
    if (HostPos != T.indexOf("Host:") + 1 || (HostPos == 0 && H))
        __builtin_trap();
    if (H) {
        if (QString::fromLatin1(*H) == remoteHost.toLower() || H->startsWith(' ') ||
            H->endsWith(' ') || H->contains('\n'))
            __builtin_trap();
        if (!QString::fromLatin1(T).toLower().toLatin1().contains(*H))
            __builtin_trap();
    }
    return 0;
}
