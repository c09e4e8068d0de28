#pragma once

#include "LogIndex.h"

#include <QByteArray>
#include <QByteArrayMatcher>

#include <optional>

class QFile;

// A search of a log's plain text for a text, from a position on (or back
// from it), wrapping around at the end; run in steps, so that a search of a
// large log never holds the window for long. Characters are Latin-1, as the
// view shows them; without case, letters are compared as their lower case.
class LogSearch {
public:
    // needle: Latin-1. length: the text's length when the search starts.
    LogSearch(const QByteArray &needle, bool forward, bool caseSensitive, qint64 from,
              qint64 length);

    // Searches the next stretch; true once the search is over.
    bool Step(const LogIndex &index, QFile &file);
    // Where the match starts, once the search is over.
    std::optional<qint64> Match() const { return m_match; }
    qint64 NeedleLength() const { return m_needle.size(); }
    bool Forward() const { return m_forward; }
    // The match lies on the other side of the start: the search wrapped.
    bool Wrapped() const { return m_wrapped; }
    // How much of the text was searched, 0 to 100.
    int Percent() const;

    // The Latin-1 lower case of each byte.
    static QByteArray Folded(QByteArray text);

private:
    bool Next();

    QByteArray m_needle;
    QByteArrayMatcher m_matcher;
    bool m_forward;
    bool m_caseSensitive;
    qint64 m_from;
    qint64 m_length;
    // The stretch still to search in this pass: [m_lo, m_hi).
    qint64 m_lo = 0;
    qint64 m_hi = 0;
    qint64 m_searched = 0;
    bool m_wrapped = false;
    std::optional<qint64> m_match;
};
