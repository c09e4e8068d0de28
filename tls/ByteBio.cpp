/*
 * Connects OpenSSL to in-memory buffers through a custom BIO whose data pointer is the ByteBio
 * itself, so the static callbacks reach its fields. Incoming bytes are lent as a view with Lend
 * and read straight from it; Keep copies what is still unread into m_kept. Everything OpenSSL
 * writes is appended to m_out. SetOn gives the BIO to an SSL object for both directions, after
 * which the SSL object owns it.
 */
#include "ByteBio.h"

#include <algorithm>
#include <cstring>

ByteBio::ByteBio()
{
    // Out of memory, OpenSSL gives no method or no BIO: SetOn then fails.
    const BIO_METHOD *method = Method();
    m_bio = method ? BIO_new(method) : nullptr;
    if (!m_bio)
        return;
    BIO_set_data(m_bio, this);
    BIO_set_init(m_bio, 1);
}

ByteBio::~ByteBio()
{
    // Once SetOn succeeds, the SSL object holds the only reference, so freeing it here as well
    // would free it twice.
    if (!m_given)
        BIO_free(m_bio);
}

bool ByteBio::SetOn(SSL *ssl)
{
    if (!m_bio || !ssl)
        return false;
    // The same BIO both ways: the SSL object takes its one reference.
    SSL_set_bio(ssl, m_bio, m_bio);
    m_given = true;
    return true;
}

const BIO_METHOD *ByteBio::Method()
{
    // Made once and never changed: like OpenSSL's own methods, it is shared.
    static BIO_METHOD *const method = [] {
        // The type gets a fresh index marked source/sink, so OpenSSL treats this BIO as the end of
        // a chain.
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bytes");
        if (made) {
            BIO_meth_set_read_ex(made, ReadFrom);
            BIO_meth_set_write_ex(made, WriteTo);
            BIO_meth_set_ctrl(made, Control);
        }
        return made;
    }();
    return method;
}

void ByteBio::Lend(QByteArrayView chunk)
{
    // Only one lent chunk at a time; Keep must run before the next Lend.
    Q_ASSERT(m_lent.isEmpty());
    m_lent = chunk;
}

void ByteBio::Keep()
{
    Hold(m_lent);
    m_lent = {};
}

void ByteBio::Hold(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    // The prefix already read is dropped before appending, e.g. 10 kept bytes with 4 read leave 6,
    // then the new bytes follow.
    if (m_keptAt > 0) {
        m_kept.remove(0, m_keptAt);
        m_keptAt = 0;
    }
    m_kept.append(bytes);
}

void ByteBio::Reserve(qsizetype size)
{
    m_out.reserve(m_out.size() + size);
}

int ByteBio::ReadFrom(BIO *bio, char *to, size_t size, size_t *read)
{
    auto *self = static_cast<ByteBio *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // Each call moves at most 2^30 bytes, and OpenSSL is told the shorter count.
    const qsizetype want = static_cast<qsizetype>(std::min<size_t>(size, 1 << 30));
    qsizetype count = 0;
    // Kept bytes arrived before the current lent chunk, so they are served first to keep the
    // stream in order.
    if (self->m_keptAt < self->m_kept.size()) {
        count = std::min(want, self->m_kept.size() - self->m_keptAt);
        std::memcpy(to, self->m_kept.constData() + self->m_keptAt, static_cast<size_t>(count));
        self->m_keptAt += count;
        if (self->m_keptAt == self->m_kept.size()) {
            self->m_kept.clear();
            self->m_keptAt = 0;
        }
    } else if (!self->m_lent.isEmpty()) {
        count = std::min(want, self->m_lent.size());
        std::memcpy(to, self->m_lent.data(), static_cast<size_t>(count));
        // Advancing the view marks those bytes as read; nothing is copied into m_kept.
        self->m_lent = self->m_lent.sliced(count);
    } else {
        // Nothing more yet: OpenSSL asks again after the next chunk.
        BIO_set_retry_read(bio);
        *read = 0;
        return 0;
    }
    *read = static_cast<size_t>(count);
    return 1;
}

int ByteBio::WriteTo(BIO *bio, const char *from, size_t size, size_t *written)
{
    auto *self = static_cast<ByteBio *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const qsizetype count = static_cast<qsizetype>(std::min<size_t>(size, 1 << 30));
    self->m_out.append(from, count);
    *written = static_cast<size_t>(count);
    return 1;
}

long ByteBio::Control(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_PENDING:
        return static_cast<long>(static_cast<const ByteBio *>(BIO_get_data(bio))->Unread());
    case BIO_CTRL_FLUSH:
        return 1; // every write is taken at once
    default:
        return 0;
    }
}
