#include "LogBody.h"

#include "AsciiChar.h"
#include "LogFileLayout.h"

#include <QFile>

#include <cstring>

void BodyTail::Add(const char *data, qsizetype size)
{
    using LogFileLayout::TailSize;
    if (size >= TailSize) {
        m_bytes.truncate(0);
        m_bytes.append(data + size - TailSize, TailSize);
        return;
    }
    m_bytes.append(data, size);
    // Trimmed now and then, not per call: most lines are short.
    if (m_bytes.size() > 8 * TailSize)
        m_bytes.remove(0, m_bytes.size() - TailSize);
}

QByteArray BodyTail::Last() const
{
    return m_bytes.last(qMin(m_bytes.size(), LogFileLayout::TailSize));
}

BodyNormaliser::BodyNormaliser(qint64 at, bool afterCr)
    : m_at(at), m_afterCr(afterCr), m_crInBody(!afterCr)
{
}

void BodyNormaliser::Feed(QByteArrayView raw, QByteArray *out)
{
    const char *p = raw.data();
    const char *const end = p + raw.size();
    while (p < end) {
        if (m_afterCr) {
            m_afterCr = false;
            if (*p == '\n') {
                m_inLine = false;
                ++p;
                ++m_at;
                continue;
            }
            // A CR on its own belongs to the line, as a relayed byte.
            if (m_crInBody)
                LineBytes(LogFileLayout::CrLf.constData(), 1, m_at - 1, out);
        }
        m_crInBody = true;
        const auto *cr = static_cast<const char *>(std::memchr(p, '\r', end - p));
        const char *const stop = cr ? cr : end;
        if (stop > p)
            LineBytes(p, stop - p, m_at, out);
        m_at += stop - p;
        p = stop;
        if (cr) {
            m_afterCr = true;
            ++p;
            ++m_at;
        }
    }
}

void BodyNormaliser::Finish(QByteArray *out)
{
    if (m_afterCr && m_crInBody)
        LineBytes(LogFileLayout::CrLf.constData(), 1, m_at - 1, out);
    m_afterCr = false;
    if (m_anyLine)
        Emit(LogFileLayout::CrLf.constData(), 2, out);
}

void BodyNormaliser::LineBytes(const char *data, qsizetype size, qint64 at, QByteArray *out)
{
    if (!m_inLine) {
        m_inLine = true;
        m_braceWaits = false;
        if (!m_anyLine) {
            m_anyLine = true;
            m_firstAt = at;
            m_readingStart = true;
            m_lineStart.truncate(0);
        } else if (*data == '}') {
            // The line joins the one before, without its "}"; after a lone CR
            // that waits for the next byte. A colour number being read goes on
            // into it, as it does when the joined line is read back.
            m_braceWaits = m_lastCr;
            ++data;
            --size;
            ++at;
        } else {
            // The break of the line before; the file holds it in place when this
            // line follows it directly (checked below).
            Emit(LogFileLayout::CrLf.constData(), 2, out);
            m_readingStart = true;
            m_lineStart.truncate(0);
        }
    }
    if (m_braceWaits && size > 0) {
        m_braceWaits = false;
        if (*data == '\n') {
            // Joined, the CR and this LF would end a line: the line stays whole.
            Emit(LogFileLayout::CrLf.constData(), 2, out);
            if (m_firstAt + m_length != at - 1)
                m_exact = false;
            Emit("}", 1, out);
            // A line that begins with "}" has no colour number.
            m_readingStart = false;
            m_lineStart.truncate(0);
        }
    }
    if (m_readingStart)
        ReadLineStart(data, size);
    if (size > 0) {
        if (m_firstAt + m_length != at)
            m_exact = false;
        Emit(data, size, out);
    }
}

// A line of the log begins with its colour number, "\cfN" and a blank. Most
// lines hold that whole in the piece at hand and are read there; a start cut
// by the end of a piece is gathered in m_lineStart.
void BodyNormaliser::ReadLineStart(const char *data, qsizetype size)
{
    constexpr qsizetype Longest = 10; // "\cf", six digits, the byte after them
    QByteArrayView start(data, qMin(size, Longest));
    if (!m_lineStart.isEmpty()) {
        m_lineStart.append(data, qMin(size, Longest - m_lineStart.size()));
        start = m_lineStart;
    }
    constexpr char Word[] = "\\cf";
    constexpr qsizetype WordSize = sizeof Word - 1;
    const qsizetype compared = qMin(start.size(), WordSize);
    if (std::memcmp(start.data(), Word, static_cast<size_t>(compared)) != 0) {
        m_readingStart = false;
        return;
    }
    qint64 number = 0;
    qsizetype end = WordSize;
    for (; end < start.size() && Ascii::IsDigit(start[end]); ++end)
        number = number * 10 + (start[end] - '0');
    if (end >= start.size() && start.size() < Longest) {
        // Undecided until more of the line comes.
        if (m_lineStart.isEmpty())
            m_lineStart = start.toByteArray();
        return;
    }
    m_readingStart = false;
    if (end > WordSize && end < start.size())
        m_highestColor = qMax(m_highestColor, number);
}

void BodyNormaliser::Emit(const char *data, qsizetype size, QByteArray *out)
{
    m_length += size;
    m_lastCr = data[size - 1] == '\r';
    m_tail.Add(data, size);
    if (out)
        out->append(data, size);
}

BodyCopy StreamBody(QFile &file, const BodySpan &span,
                    const std::function<bool(QByteArrayView)> &sink)
{
    BodyCopy copy;
    BodyNormaliser normaliser(span.from, span.afterCr);
    BodyTail tail;
    QByteArray block(LogReadBlock, Qt::Uninitialized);
    QByteArray body;
    qint64 at = span.from;
    if (at < span.to && file.seek(at)) {
        while (at < span.to) {
            const qint64 read = file.read(block.data(), qMin(LogReadBlock, span.to - at));
            if (read <= 0)
                break;
            at += read;
            QByteArrayView bytes(block.constData(), read);
            if (span.exact) {
                copy.length += read;
                tail.Add(bytes.data(), bytes.size());
            } else {
                body.truncate(0);
                normaliser.Feed(bytes, &body);
                bytes = body;
            }
            if (!sink(bytes)) {
                copy.delivered = false;
                return copy;
            }
        }
    }
    copy.complete = at == span.to;
    if (span.exact) {
        copy.tail = tail.Last();
        return copy;
    }
    body.truncate(0);
    normaliser.Finish(&body);
    copy.delivered = sink(body);
    copy.length = normaliser.Length();
    copy.tail = normaliser.Tail();
    return copy;
}
