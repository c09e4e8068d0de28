#include "LogMarkup.h"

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

// One pass over the text: relayed chunks are large.
QByteArray Escape(const QByteArray &text)
{
    QByteArray s;
    s.reserve(text.size() + text.size() / 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        switch (c) {
        case '\\':
        case '{':
        case '}':
            s.append('\\').append(c);
            break;
        case '\r':
            if (i + 1 < text.size() && text.at(i + 1) == '\n') {
                s.append("\\par ");
                ++i;
            } else {
                s.append(c);
            }
            break;
        case '\n':
            s.append("\\line ");
            break;
        default:
            s.append(c);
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
