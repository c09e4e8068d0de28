// Runs the ClientHello detection on arbitrary client bytes. No input may crash
// it; a verdict needs a bounded number of bytes; a found ClientHello is found
// again, alone, and every cut before its end asks for more; what it reports
// is taken from the hello and usable as a name.
#include "ClientHello.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using V = ClientHello::Verdict;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const ClientHello found = ParseClientHello(bytes);

    if (bytes.size() > MaxClientHelloBytes && found.verdict == V::NeedMore)
        __builtin_trap();
    // A reason comes only with bytes that began like a handshake record.
    if (!found.reason.isEmpty() && (found.verdict != V::NotTls || bytes[0] != 0x16))
        __builtin_trap();
    if (found.verdict != V::ClientHello) {
        if (!found.serverName.isEmpty() || !found.alpn.isEmpty() || found.length != 0)
            __builtin_trap();
        return 0;
    }
    if (found.length <= 0 || found.length > bytes.size() || found.length > MaxClientHelloBytes)
        __builtin_trap();
    const ClientHello alone = ParseClientHello(bytes.first(found.length));
    if (alone.verdict != V::ClientHello || alone.length != found.length ||
        alone.serverName != found.serverName || alone.alpn != found.alpn)
        __builtin_trap();
    const qsizetype cut = size > 0 ? data[0] % found.length : 0;
    if (ParseClientHello(bytes.first(cut)).verdict != V::NeedMore)
        __builtin_trap();
    for (const char c : found.serverName) {
        if (c <= ' ' || c > '~')
            __builtin_trap();
    }
    for (const QByteArray &protocol : found.alpn) {
        if (protocol.isEmpty() || protocol.size() > 255 || !bytes.contains(protocol))
            __builtin_trap();
    }
    return 0;
}
