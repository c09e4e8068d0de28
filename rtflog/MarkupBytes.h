#pragma once

#include <QtGlobal>

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The bytes that give RTF code its structure (the backslash and the braces)
// and the line ends: the log's writer escapes them, its readers stop at them.
// Every other byte is text, and relayed text is mostly that: both sides pass
// over it 16 bytes at a time where the processor allows.
namespace MarkupBytes {

inline constexpr std::array<char, 5> Bytes = {'\\', '{', '}', '\r', '\n'};

inline constexpr auto Table = [] {
    std::array<bool, 256> table{};
    for (const char special : Bytes)
        table[static_cast<unsigned char>(special)] = true;
    return table;
}();

inline bool Is(char c)
{
    return Table[static_cast<unsigned char>(c)];
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes at in that is special, the first byte's lowest.
inline unsigned Mask16(const char *in)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i hits = _mm_setzero_si128();
    for (const char special : Bytes)
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(special)));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// How many of the n bytes at in come before the first special one.
inline qsizetype PlainRun(const char *in, qsizetype n)
{
    qsizetype at = 0;
#if defined(__SSE2__)
    for (; at + 16 <= n; at += 16) {
        if (const unsigned mask = Mask16(in + at))
            return at + std::countr_zero(mask);
    }
#endif
    while (at < n && !Is(in[at]))
        ++at;
    return at;
}

} // namespace MarkupBytes
