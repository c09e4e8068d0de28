#include "LogSearch.h"

#include "ShownText.h"

#include <algorithm>
#include <vector>

namespace {

// Starts of matches looked for in one step, in positions.
constexpr qint64 StepChars = 4 << 20;
// Bytes before a place from which decoding agrees with a decoding of the
// whole text, and the most bytes one UTF-16 unit of the needle can cover.
constexpr qint64 Lead = 3;
constexpr qint64 BytesPerUnit = 3;

} // namespace

LogSearch::LogSearch(const QString &needle, bool forward, bool caseSensitive, qint64 from,
                     qint64 length)
    : m_needle(needle), m_forward(forward),
      m_case(caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive),
      m_from(std::clamp<qint64>(from, 0, length)), m_length(length)
{
    // Forward, the first pass takes the matches that start from the start
    // position to the end, the second those before it; backward the other
    // way round.
    m_lo = forward ? m_from : 0;
    m_hi = forward ? m_length : m_from;
}

bool LogSearch::Step(const LogIndex &index, QFile &file)
{
    if (m_needle.isEmpty())
        return true;
    if (m_lo < m_hi) {
        const qint64 lo = m_forward ? m_lo : std::max(m_lo, m_hi - StepChars);
        const qint64 hi = m_forward ? std::min(m_hi, m_lo + StepChars) : m_hi;
        // The text read reaches a little before the stretch, so that a
        // character that starts before it is decoded whole, and past it, so
        // that a match starting in it is read to its end.
        const qint64 readFrom = std::max<qint64>(0, lo - Lead);
        const qint64 readTo = std::min(m_length, hi + BytesPerUnit * m_needle.size() + Lead);
        const QByteArray bytes = index.Text(file, readFrom, readTo);
        std::vector<qsizetype> starts;
        const QString text = ShownText(bytes, &starts);
        const auto shownAt = [&starts, readFrom](qint64 position) {
            return static_cast<qsizetype>(
                std::lower_bound(starts.begin(), starts.end(), position - readFrom) -
                starts.begin());
        };
        const qsizetype first = shownAt(lo);
        const qsizetype last = shownAt(hi); // matches start before it
        qsizetype at = -1;
        if (first < last) {
            at = m_forward ? text.indexOf(m_needle, first, m_case)
                           : text.lastIndexOf(m_needle, last - 1, m_case);
            if (at < first || at >= last)
                at = -1;
        }
        if (at >= 0) {
            m_match = readFrom + starts[static_cast<size_t>(at)];
            m_matchLength = readFrom + starts[static_cast<size_t>(at + m_needle.size())] - *m_match;
            return true;
        }
        m_searched += hi - lo;
        if (m_forward)
            m_lo = hi;
        else
            m_hi = lo;
        // A file shorter than its index ends the pass.
        if (m_lo < m_hi && bytes.size() == readTo - readFrom)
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
        m_hi = m_from;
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
