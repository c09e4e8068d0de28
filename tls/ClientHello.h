#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>

// Detection of a TLS ClientHello at the start of a client's bytes. The bytes
// may come in pieces: the caller keeps what it has seen since the candidate
// start and asks again with all of it once more has arrived. A verdict needs
// at most MaxClientHelloBytes, so nothing is buffered without end.

// The largest ClientHello (its records' headers included) that is accepted.
// Real ones are below 2 KiB, with post-quantum key shares below 4 KiB.
inline constexpr qsizetype MaxClientHelloBytes = 64 * 1024;

struct ClientHello {
    enum class Verdict {
        NeedMore,    // a ClientHello so far; more bytes decide
        ClientHello, // a complete ClientHello: length, serverName and alpn hold
        // No ClientHello: relay the bytes as they are. Bytes that began like
        // one (a handshake record) have a reason that says what they are.
        NotTls,
    };
    Verdict verdict = Verdict::NeedMore;
    // The bytes the ClientHello takes, from the first record header to the
    // end of the record that completes it.
    qsizetype length = 0;
    QByteArray serverName; // the host_name of the server_name extension, empty without one
    QByteArrayList alpn;   // the protocols of the ALPN extension, in the client's order
    QString reason;        // German, for NotTls after a handshake record's start
};

// The verdict on bytes that a client sent from the candidate start on.
ClientHello ParseClientHello(QByteArrayView bytes);

// The ALPN list in the extension's wire form (each name after its length byte).
QByteArray AlpnWireFormat(const QByteArrayList &protocols);

// A client's ALPN offer cut to http/1.1 where it holds http/1.1, so that the
// server chooses readable HTTP/1.1; an offer without it stays as it is.
QByteArrayList Http1OnlyOffer(const QByteArrayList &offer);
