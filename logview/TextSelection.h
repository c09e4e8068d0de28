#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <utility>

// The caret and the selection in a text of a known length, in characters of
// the plain text. The anchor is where the selection began, the caret where it
// ends; both stay within the text.
class TextSelection {
public:
    qint64 Anchor() const { return m_anchor; }
    qint64 Caret() const { return m_caret; }
    qint64 Start() const { return std::min(m_anchor, m_caret); }
    qint64 End() const { return std::max(m_anchor, m_caret); }
    bool Empty() const { return m_anchor == m_caret; }
    // Just a caret at the end of the text: it follows the text as it grows.
    bool AtEnd(qint64 length) const { return Empty() && m_caret == length; }

    // Moves the caret; without keepAnchor the selection collapses onto it.
    void MoveCaret(qint64 position, qint64 length, bool keepAnchor);
    void Select(qint64 anchor, qint64 position, qint64 length);
    // The text became length long: both ends stay within it.
    void Clamp(qint64 length);
    // The text before both ends grew by delta characters.
    void Shift(qint64 delta, qint64 length);

private:
    qint64 m_anchor = 0;
    qint64 m_caret = 0;
};

// The word around offset at in text: a run of characters without blanks
// (space or tab), as [from, to). Empty where at stands on a blank.
std::pair<qint64, qint64> WordAround(QByteArrayView text, qint64 at);
