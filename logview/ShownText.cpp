#include "ShownText.h"

#include <algorithm>

namespace {

bool IsContinuation(uchar b)
{
    return (b & 0xC0) == 0x80;
}

// How long a sequence the lead byte b opens (0: none), and the range of its
// second byte, which rules out overlong forms, surrogates and values past
// U+10FFFF.
struct Lead {
    int length = 0;
    uchar low = 0x80;
    uchar high = 0xBF;
};

Lead LeadOf(uchar b)
{
    if (b >= 0xC2 && b <= 0xDF)
        return {2};
    if (b == 0xE0)
        return {3, 0xA0};
    if (b == 0xED)
        return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF)
        return {3};
    if (b == 0xF0)
        return {4, 0x90};
    if (b >= 0xF1 && b <= 0xF3)
        return {4};
    if (b == 0xF4)
        return {4, 0x80, 0x8F};
    return {};
}

// How many of the first bytes of a sequence with this lead are right (at most
// the sequence's length).
qsizetype ValidPrefix(QByteArrayView bytes, const Lead &lead)
{
    const qsizetype n = std::min<qsizetype>(bytes.size(), lead.length);
    for (qsizetype i = 1; i < n; ++i) {
        const auto b = static_cast<uchar>(bytes[i]);
        if (i == 1 ? b < lead.low || b > lead.high : !IsContinuation(b))
            return i;
    }
    return n;
}

} // namespace

int Utf8SequenceLength(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return 0;
    const Lead lead = LeadOf(static_cast<uchar>(bytes[0]));
    return lead.length > 0 && ValidPrefix(bytes, lead) == lead.length ? lead.length : 0;
}

int Utf8Missing(QByteArrayView bytes)
{
    // An open sequence starts at the last byte that is no continuation byte,
    // at most three bytes before the end.
    for (qsizetype back = 1; back <= std::min<qsizetype>(3, bytes.size()); ++back) {
        const auto b = static_cast<uchar>(bytes[bytes.size() - back]);
        if (IsContinuation(b))
            continue;
        const QByteArrayView rest = bytes.last(back);
        const Lead lead = LeadOf(b);
        return lead.length > back && ValidPrefix(rest, lead) == back
                   ? static_cast<int>(lead.length - back)
                   : 0;
    }
    return 0;
}

QString ShownText(QByteArrayView bytes, std::vector<qsizetype> *starts)
{
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                   [](char c) { return static_cast<uchar>(c) < 0x80; });
    if (ascii && !starts)
        return QString::fromLatin1(bytes);
    if (starts) {
        starts->clear();
        starts->reserve(static_cast<size_t>(bytes.size() + 1));
    }
    // No byte gives more than one UTF-16 unit.
    QString text(bytes.size(), Qt::Uninitialized);
    QChar *out = text.data();
    for (qsizetype at = 0; at < bytes.size();) {
        const auto b = static_cast<uchar>(bytes[at]);
        const int length = b < 0x80 ? 0 : Utf8SequenceLength(bytes.sliced(at));
        if (length == 0) {
            if (starts)
                starts->push_back(at);
            *out++ = QChar(static_cast<char16_t>(b));
            ++at;
            continue;
        }
        char32_t code = b & (0x7Fu >> length);
        for (int i = 1; i < length; ++i)
            code = (code << 6) | (static_cast<uchar>(bytes[at + i]) & 0x3Fu);
        if (QChar::requiresSurrogates(code)) {
            *out++ = QChar(QChar::highSurrogate(code));
            *out++ = QChar(QChar::lowSurrogate(code));
            if (starts)
                starts->insert(starts->end(), 2, at);
        } else {
            *out++ = QChar(static_cast<char16_t>(code));
            if (starts)
                starts->push_back(at);
        }
        at += length;
    }
    text.truncate(out - text.constData());
    if (starts)
        starts->push_back(bytes.size());
    return text;
}
