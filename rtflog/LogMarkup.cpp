#include "LogMarkup.h"

#include "MarkupBytes.h"

#include <cstring>

namespace {

// Goes through text: plain(at) for 16 ordinary bytes at a time where the
// processor allows, byte(at) for each other byte, which returns where to go on
// (past a CR LF pair, say). Relayed chunks are mostly ordinary bytes, and this
// runs for every byte relayed; dense special bytes still take the simple loop.
template <typename Plain, typename Byte>
void Walk(const char *in, qsizetype n, [[maybe_unused]] Plain plain, Byte byte)
{
    qsizetype at = 0;
#if defined(__SSE2__)
    constexpr qsizetype Block = 16;
    while (at + Block <= n) {
        if (MarkupBytes::Mask16(in + at) == 0) {
            plain(at);
            at += Block;
            continue;
        }
        for (const qsizetype end = at + Block; at < end;)
            at = byte(at);
    }
#endif
    while (at < n)
        at = byte(at);
}

// "*a*" becomes font 1 at 12.5 pt around a; a last "*" without partner stays.
void MarkFontPairs(QByteArray &s)
{
    qsizetype open = s.indexOf('*');
    while (open >= 0) {
        if (s.indexOf('*', open + 1) < 0)
            return;
        s.replace(open, 1, QByteArrayLiteral("\\f1\\fs25 "));
        const qsizetype close = s.indexOf('*', open + 1);
        s.replace(close, 1, QByteArrayLiteral("\\f0\\fs20 "));
        open = s.indexOf('*', close + 1);
    }
}

// "_a_" becomes italic a when no blank stands between the two "_". The first
// "_" that does not qualify ends the markup for the rest of the text.
void MarkItalicPairs(QByteArray &s)
{
    qsizetype open = s.indexOf('_');
    while (open >= 0) {
        qsizetype blank = s.indexOf(' ', open + 1);
        if (blank < 0)
            blank = s.size();
        qsizetype close = s.indexOf('_', open + 1);
        if (close < 0)
            close = s.size();
        if (close >= blank)
            return;
        s.replace(open, 1, QByteArrayLiteral("\\i "));
        close += 2;
        s.replace(close, 1, QByteArrayLiteral("\\i0"));
        // "\i0" needs a terminating blank; doubling a following blank keeps one visible.
        const qsizetype after = close + 3;
        if (after < s.size() && s.at(after) == ' ')
            s.insert(after, ' ');
        open = s.indexOf('_', close + 1);
    }
}

} // namespace

namespace LogMarkup {

// One pass into a result with room for a little markup, made larger for text
// dense with special bytes: relayed chunks are large, and escaping runs for
// every byte relayed.
QByteArray Escape(const QByteArray &text)
{
    const char *const in = text.constData();
    const qsizetype n = text.size();
    // The most one step writes: a block of ordinary bytes.
    constexpr qsizetype MaxStep = 16;
    QByteArray s(n + n / 8 + MaxStep, Qt::Uninitialized);
    char *out = s.data();
    bool grown = false;
    const auto room = [&] {
        if (s.constData() + s.size() - out >= MaxStep)
            return;
        const qsizetype used = out - s.constData();
        s.resize(s.size() * 2);
        out = s.data() + used;
        grown = true;
    };
    const auto put = [&out](const char *bytes, qsizetype length) {
        std::memcpy(out, bytes, size_t(length));
        out += length;
    };
    const auto putBlock = [&](qsizetype at) {
        room();
        put(in + at, 16);
    };
    const auto putByte = [&](qsizetype at) {
        room();
        const char c = in[at];
        if (!MarkupBytes::Is(c) || c == '\r') {
            if (c == '\r' && at + 1 < n && in[at + 1] == '\n') {
                put("\\par ", 5);
                return at + 2;
            }
            *out++ = c; // a lone CR stays
        } else if (c == '\n') {
            put("\\line ", 6);
        } else {
            *out++ = '\\';
            *out++ = c;
        }
        return at + 1;
    };
    Walk(in, n, putBlock, putByte);
    s.resize(out - s.constData());
    // Line feeds alone take six times their size: the doubling's spare room goes.
    if (grown)
        s.squeeze();
    return s;
}

QByteArray Paragraph(const QByteArray &text)
{
    QByteArray s = Escape(text);
    MarkFontPairs(s);
    MarkItalicPairs(s);
    return s + "\\par";
}

} // namespace LogMarkup
