#include "LogMarkup.h"

#include "RtfSpecial.h"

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
        if (RtfSpecial::Mask16(in + at) == 0) {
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

// Counts, then writes into a result allocated once: relayed chunks are large.
QByteArray Escape(const QByteArray &text)
{
    const char *const in = text.constData();
    const qsizetype n = text.size();
    const auto crLfAt = [in, n](qsizetype at) {
        return in[at] == '\r' && at + 1 < n && in[at + 1] == '\n';
    };

    qsizetype size = n;
    const auto countByte = [&](qsizetype at) {
        if (!RtfSpecial::Is(in[at]))
            return at + 1;
        if (crLfAt(at)) {
            size += 3; // "\par " for two bytes
            return at + 2;
        }
        if (in[at] == '\n')
            size += 5; // "\line "
        else if (in[at] != '\r')
            size += 1; // a backslash before it
        return at + 1;
    };
    const auto countBlock = [](qsizetype) {}; // ordinary bytes add nothing
    Walk(in, n, countBlock, countByte);

    QByteArray s(size, Qt::Uninitialized);
    char *out = s.data();
    const auto put = [&out](const char *bytes, qsizetype length) {
        std::memcpy(out, bytes, size_t(length));
        out += length;
    };
    const auto putBlock = [&](qsizetype at) { put(in + at, 16); };
    const auto putByte = [&](qsizetype at) {
        const char c = in[at];
        if (!RtfSpecial::Is(c) || c == '\r') {
            if (crLfAt(at)) {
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
    Q_ASSERT(out == s.constData() + size);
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
