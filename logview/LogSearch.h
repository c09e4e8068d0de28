#pragma once

#include "LogIndex.h"

#include <QString>

#include <optional>

class QFile;

// A search of a log's text as the view shows it (ShownText) for a text, from
// a position on (or back from it), wrapping around at the end; run in steps,
// so that a search of a large log never holds the window for long. Without
// case, letters are compared as Qt folds their case.
class LogSearch {
public:
    // from and length are positions of the log (bytes of its plain text);
    // length: the text's length when the search starts.
    LogSearch(const QString &needle, bool forward, bool caseSensitive, qint64 from, qint64 length);

    // Searches the next stretch; true once the search is over.
    bool Step(const LogIndex &index, QFile &file);
    // Where the match starts, once the search is over.
    std::optional<qint64> Match() const { return m_match; }
    // How many positions the match covers (a character shown from several
    // bytes covers each of them).
    qint64 MatchLength() const { return m_matchLength; }
    bool Forward() const { return m_forward; }
    // The match lies on the other side of the start: the search wrapped.
    bool Wrapped() const { return m_wrapped; }
    // How much of the text was searched, 0 to 100.
    int Percent() const;

private:
    bool Next();

    QString m_needle;
    bool m_forward;
    Qt::CaseSensitivity m_case;
    qint64 m_from;
    qint64 m_length;
    // Where matches may still start in this pass: [m_lo, m_hi).
    qint64 m_lo = 0;
    qint64 m_hi = 0;
    qint64 m_searched = 0;
    bool m_wrapped = false;
    std::optional<qint64> m_match;
    qint64 m_matchLength = 0;
};
