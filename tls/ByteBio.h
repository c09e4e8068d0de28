#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <utility>

// The ciphertext between one leg's SSL object and the engine, without the
// copies of a memory BIO (which clears and copies every byte written to it,
// and again when it is read): OpenSSL reads a chunk where it lies while the
// chunk is lent, and appends what it writes to one buffer taken whole.
//
// The BIO serves both directions. Once set on an SSL object, that object
// owns it: this one must outlive the SSL object and never move.
class ByteBio {
public:
    ByteBio();
    ~ByteBio();
    ByteBio(const ByteBio &) = delete;
    ByteBio &operator=(const ByteBio &) = delete;

    // Makes the BIO the SSL object's, both ways; false when OpenSSL is out of memory.
    bool SetOn(SSL *ssl);

    // OpenSSL reads the chunk itself until Keep(), after any bytes kept
    // before; the chunk must stay valid until then.
    void Lend(QByteArrayView chunk);
    // Copies what OpenSSL left unread of the lent chunk, for the next read.
    void Keep();
    // Lends a chunk for the length of one call, whatever way the call ends.
    struct Lent {
        Lent(ByteBio &bio, QByteArrayView chunk) : wire(bio) { wire.Lend(chunk); }
        ~Lent() { wire.Keep(); }
        Lent(const Lent &) = delete;
        Lent &operator=(const Lent &) = delete;
        ByteBio &wire;
    };
    // Copies bytes for OpenSSL to read after those kept.
    void Hold(QByteArrayView bytes);
    qsizetype Unread() const { return m_kept.size() - m_keptAt + m_lent.size(); }

    // Makes room for size more bytes of output at once.
    void Reserve(qsizetype size);
    // Adds bytes to the output, as OpenSSL does.
    void Write(QByteArrayView bytes) { m_out.append(bytes); }
    // Everything written so far.
    QByteArray Take() { return std::exchange(m_out, {}); }

private:
    static const BIO_METHOD *Method();
    static int ReadFrom(BIO *bio, char *to, size_t size, size_t *read);
    static int WriteTo(BIO *bio, const char *from, size_t size, size_t *written);
    static long Control(BIO *bio, int command, long, void *);

    BIO *m_bio = nullptr;
    bool m_given = false; // the SSL object owns m_bio
    QByteArrayView m_lent;
    QByteArray m_kept;
    qsizetype m_keptAt = 0;
    QByteArray m_out;
};
