#pragma once

#include "RtfView.h"

#include <QString>

#include <deque>

// What the entries of this run are about (connection, direction, size,
// time), kept for the newest million entries and told for a position of the
// plain text, as the view's tooltip shows it.
class DescribedEntries {
public:
    // The entry that holds the characters [first, first + length). An entry
    // that does not follow the last one described is not kept: the log was
    // shown afresh and the entry is not where it was expected.
    void Describe(qint64 first, qint64 length, const LogEntry &entry);
    void Clear();
    // The text before every entry grew by delta characters.
    void Shift(qint64 delta);
    // The details of the entry at a position, a line each; empty where none
    // is known.
    QString Details(qint64 position) const;

private:
    // An entry's details, packed: tens of bytes each.
    struct Described {
        qint64 first = 0; // its first character
        qint64 time = 0;
        quint32 length = 0; // characters
        quint32 connection = 0;
        quint32 bytes = 0;
        quint16 localSlot = 0;
        quint16 remoteSlot = 0;
        LogEntry::Direction direction = LogEntry::Direction::Event;
    };

    std::deque<Described> m_described;
};
