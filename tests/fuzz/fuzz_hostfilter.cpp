// Runs the HTTP host filter on arbitrary bytes from a local client. No input
// may crash it; a rejection names a host that differs from the configured one,
// in lower case and without blanks at either end, taken from the bytes
// themselves; bytes without "HTTP" are never rejected, and complete bytes are
// never held. The input's first byte chooses the flags, its first line after
// that is the configured remote host, the rest the client's bytes.
#include "HostFilter.h"
#include "KvError.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool atRequestStart = (data[0] & 1) != 0;
    const bool complete = (data[0] & 2) != 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1),
                           static_cast<qsizetype>(size - 1));
    const qsizetype split = input.indexOf('\n');
    const QString remoteHost = QString::fromLatin1(split < 0 ? input : input.left(split));
    const QByteArray B = split < 0 ? QByteArray() : input.mid(split + 1);

    qint32 HostPos = 0;
    RequestVerdict verdict;
    try {
        verdict = JudgeRequest(B, remoteHost, atRequestStart, complete, HostPos);
    } catch (const KvError &failure) {
        // Only a "Host:" header without a usable line end, or a head held too long, may fail.
        if (failure.Number() != 5)
            __builtin_trap();
        return 0;
    }
    if (complete && verdict.decision == RequestVerdict::Hold)
        __builtin_trap();
    if (!B.contains("HTTP")) {
        if (verdict.decision == RequestVerdict::Reject || HostPos != 0)
            __builtin_trap();
        return 0;
    }
    if (HostPos != B.indexOf("Host:") + 1)
        __builtin_trap();
    if (verdict.decision == RequestVerdict::Reject) {
        const QByteArray &H = verdict.host;
        if (HostPos == 0 || QString::fromLatin1(H) == remoteHost.toLower() || H.startsWith(' ') ||
            H.endsWith(' ') || H.contains('\n'))
            __builtin_trap();
        if (!QString::fromLatin1(B).toLower().toLatin1().contains(H))
            __builtin_trap();
    }
    return 0;
}
