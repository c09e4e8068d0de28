#include "LogSearch.h"

#include <QChar>

#include <algorithm>
#include <array>

namespace {

// Text searched in one step.
constexpr qint64 StepChars = 4 << 20;

const std::array<char, 256> &LowerCase()
{
    static const std::array<char, 256> table = [] {
        std::array<char, 256> lower{};
        for (int c = 0; c < 256; ++c) {
            const char16_t folded = QChar(c).toLower().unicode();
            lower[static_cast<size_t>(c)] = static_cast<char>(folded < 256 ? folded : c);
        }
        return lower;
    }();
    return table;
}

} // namespace

LogSearch::LogSearch(const QByteArray &needle, bool forward, bool caseSensitive, qint64 from,
                     qint64 length)
    : m_needle(caseSensitive ? needle : Folded(needle)), m_matcher(m_needle), m_forward(forward),
      m_caseSensitive(caseSensitive), m_from(std::clamp<qint64>(from, 0, length)), m_length(length)
{
    // The first pass runs from the start position to the end (back to the
    // beginning), the second over the rest, up to where a match would
    // reach the start position.
    const qint64 reach = m_from + m_needle.size() - 1;
    m_lo = forward ? m_from : 0;
    m_hi = forward ? m_length : std::min(m_length, reach);
}

QByteArray LogSearch::Folded(QByteArray text)
{
    const std::array<char, 256> &lower = LowerCase();
    for (char &c : text)
        c = lower[static_cast<uchar>(c)];
    return text;
}

bool LogSearch::Step(const LogIndex &index, QFile &file)
{
    if (m_needle.isEmpty())
        return true;
    const qint64 overlap = m_needle.size() - 1;
    if (m_hi - m_lo >= m_needle.size()) {
        // One window, and the next one overlapping it by the needle's length
        // less one, so that a match across the cut is found.
        const qint64 lo = m_forward ? m_lo : std::max(m_lo, m_hi - StepChars - overlap);
        const qint64 hi = m_forward ? std::min(m_hi, m_lo + StepChars + overlap) : m_hi;
        QByteArray text = index.Text(file, lo, hi);
        if (!m_caseSensitive)
            text = Folded(std::move(text));
        const qsizetype at = m_forward ? m_matcher.indexIn(text) : text.lastIndexOf(m_needle);
        if (at >= 0) {
            m_match = lo + at;
            return true;
        }
        m_searched += hi - lo - overlap;
        if (m_forward)
            m_lo = hi - overlap;
        else
            m_hi = lo + overlap;
        if (m_hi - m_lo >= m_needle.size() && text.size() == hi - lo)
            return false;
    }
    return !Next();
}

bool LogSearch::Next()
{
    if (m_wrapped)
        return false;
    m_wrapped = true;
    if (m_forward) {
        m_lo = 0;
        m_hi = std::min(m_length, m_from + m_needle.size() - 1);
    } else {
        m_lo = m_from;
        m_hi = m_length;
    }
    return true;
}

int LogSearch::Percent() const
{
    return m_length > 0 ? static_cast<int>(std::min<qint64>(100, 100 * m_searched / m_length))
                        : 100;
}
