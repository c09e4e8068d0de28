/*
 * Keeps the anchor and the caret within [0, length] after every change, and finds the
 * blank-delimited word around an offset.
 */
#include "TextSelection.h"

#include <algorithm>

void TextSelection::MoveCaret(qint64 position, qint64 length, bool keepAnchor)
{
    // For example, a position of 12 in a 10-long text becomes 10, and -3 becomes 0.
    m_caret = std::clamp<qint64>(position, 0, length);
    if (!keepAnchor)
        m_anchor = m_caret;
}

void TextSelection::Select(qint64 anchor, qint64 position, qint64 length)
{
    m_anchor = std::clamp<qint64>(anchor, 0, length);
    // The anchor is clamped first, so MoveCaret keeps it in place.
    MoveCaret(position, length, true);
}

void TextSelection::Clamp(qint64 length)
{
    m_anchor = std::clamp<qint64>(m_anchor, 0, length);
    m_caret = std::clamp<qint64>(m_caret, 0, length);
}

void TextSelection::Shift(qint64 delta, qint64 length)
{
    m_anchor += delta;
    m_caret += delta;
    Clamp(length);
}

std::pair<qint64, qint64> WordAround(QByteArrayView text, qint64 at)
{
    const auto isWord = [text](qint64 i) {
        return i >= 0 && i < text.size() && text.at(i) != ' ' && text.at(i) != '\t';
    };
    // From scans back before at and to scans on from at: "ab cd" at 4 gives {3, 5}.
    qint64 from = std::clamp<qint64>(at, 0, text.size());
    qint64 to = from;
    while (isWord(from - 1))
        --from;
    while (isWord(to))
        ++to;
    return {from, to};
}
