#include "LogMarkup.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What a byte that RTF or the log's lines treat specially becomes, and how
// many input bytes that takes (a CR LF pair is one paragraph end).
struct Token {
    std::string_view code;
    qsizetype taken = 1;
};

Token TokenAt(const char *in, qsizetype n, qsizetype at)
{
    switch (in[at]) {
    case '\\':
        return {"\\\\"};
    case '{':
        return {"\\{"};
    case '}':
        return {"\\}"};
    case '\n':
        return {"\\line "};
    default: // CR: a paragraph end before LF, else itself
        if (at + 1 < n && in[at + 1] == '\n')
            return {"\\par ", 2};
        return {"\r"};
    }
}

bool IsSpecial(char c)
{
    return c == '\\' || c == '{' || c == '}' || c == '\r' || c == '\n';
}

// Calls visit(at) for each special byte in order; visit returns where to go
// on. Sixteen bytes at a time where the processor allows: a relayed chunk is
// mostly ordinary bytes, and this runs for every byte relayed.
template <typename Visit> void ForEachSpecial(const char *in, qsizetype n, Visit visit)
{
    qsizetype next = 0;
    qsizetype block = 0;
#if defined(__SSE2__)
    constexpr qsizetype Width = 16;
    const __m128i specials[] = {_mm_set1_epi8('\\'), _mm_set1_epi8('{'), _mm_set1_epi8('}'),
                                _mm_set1_epi8('\r'), _mm_set1_epi8('\n')};
    for (; block + Width <= n; block += Width) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + block));
        __m128i hits = _mm_setzero_si128();
        for (const __m128i &special : specials)
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, special));
        for (auto mask = unsigned(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            // A byte a CR LF pair took along is passed over.
            if (const qsizetype at = block + std::countr_zero(mask); at >= next)
                next = visit(at);
        }
    }
#endif
    for (qsizetype at = std::max(next, block); at < n;)
        at = IsSpecial(in[at]) ? visit(at) : at + 1;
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
    qsizetype size = n;
    ForEachSpecial(in, n, [&](qsizetype at) {
        const Token token = TokenAt(in, n, at);
        size += qsizetype(token.code.size()) - token.taken;
        return at + token.taken;
    });
    QByteArray s(size, Qt::Uninitialized);
    char *out = s.data();
    qsizetype copied = 0; // the input before this is in s
    const auto put = [&out](const char *bytes, qsizetype length) {
        std::memcpy(out, bytes, size_t(length));
        out += length;
    };
    ForEachSpecial(in, n, [&](qsizetype at) {
        const Token token = TokenAt(in, n, at);
        put(in + copied, at - copied);
        put(token.code.data(), qsizetype(token.code.size()));
        copied = at + token.taken;
        return copied;
    });
    put(in + copied, n - copied);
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
