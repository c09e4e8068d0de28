#pragma once

#include "RtfView.h"

#include <QString>

#include <cstddef>
#include <deque>
#include <vector>

// What the entries of this run are about (connection, direction, size,
// time), kept for the newest entries (a million by default; older ones tell
// nothing) and told for a position of the plain text, as the view's tooltip
// shows it. Every entry of every connection is described, so each takes 24
// bytes: its position and time are kept relative to the block of entries it
// belongs to.
class DescribedEntries {
public:
    explicit DescribedEntries(size_t limit = size_t{1} << 20);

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
    // An entry's details, packed.
    struct Described {
        quint32 first = 0;  // its first character, after the block's
        quint32 length = 0; // characters (LengthBits), then the direction
        qint32 time = 0;    // milliseconds after the block's
        quint32 connection = 0;
        quint32 bytes = 0;
        quint16 localSlot = 0;
        quint16 remoteSlot = 0;
    };
    static_assert(sizeof(Described) == 24);
    // Entries one after the other, from the same stretch of text and time.
    struct Block {
        qint64 first = 0;
        qint64 time = 0;
        size_t dropped = 0; // entries at the start past the limit
        std::vector<Described> entries;
    };

    // Whether the entry fits the newest block.
    bool Fits(qint64 first, qint64 time) const;

    size_t m_limit;
    size_t m_count = 0; // entries kept
    std::deque<Block> m_blocks;
};
