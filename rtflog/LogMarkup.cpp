#include "LogMarkup.h"

#include <cstring>

namespace {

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
    const auto crLfAt = [in, n](qsizetype i) {
        return in[i] == '\r' && i + 1 < n && in[i + 1] == '\n';
    };
    qsizetype size = n;
    for (qsizetype i = 0; i < n; ++i) {
        switch (in[i]) {
        case '\\':
        case '{':
        case '}':
            size += 1;
            break;
        case '\r':
            if (crLfAt(i)) {
                size += 3; // "\par " for two bytes
                ++i;
            }
            break;
        case '\n':
            size += 5; // "\line "
            break;
        default:
            break;
        }
    }
    QByteArray s(size, Qt::Uninitialized);
    char *out = s.data();
    const auto put = [&out](const char *token, qsizetype length) {
        std::memcpy(out, token, static_cast<size_t>(length));
        out += length;
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char c = in[i];
        switch (c) {
        case '\\':
        case '{':
        case '}':
            *out++ = '\\';
            *out++ = c;
            break;
        case '\r':
            if (crLfAt(i)) {
                put("\\par ", 5);
                ++i;
            } else {
                *out++ = c;
            }
            break;
        case '\n':
            put("\\line ", 6);
            break;
        default:
            *out++ = c;
        }
    }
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
