#pragma once

#include "RtfReader.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>

class QFile;

// What the view lays out as one piece: a block of the log (a paragraph, or
// the line after a line break), or, when a block is very long, one piece of
// it. Long lines are cut into pieces so that laying one out costs the same
// whether the line holds a KiB or a GiB.
struct LogUnit {
    enum class Start { Paragraph, Line, Piece };
    struct Run {
        qsizetype start = 0;
        qsizetype length = 0;
        RtfLooks looks;
    };

    qint64 first = 0;      // position of the first character in the whole log
    QByteArray text;       // the bytes shown (ShownText), the break excluded
    std::vector<Run> runs; // cover text
    RtfLooks breakLooks;   // looks of an empty unit
    RtfPara para;          // in force at the first character
    Start start = Start::Paragraph;
    qint64 piece = 0;           // which piece of its line (0: the line's first unit)
    bool endsWithBreak = false; // a paragraph end or line break follows text

    // Characters, the break counting as one (a line feed in the plain text).
    qint64 Length() const { return text.size() + (endsWithBreak ? 1 : 0); }
};

// Longest piece of a line, in bytes: a piece goes on past it only to finish
// a UTF-8 character, and is cut only when more of its line follows, so that a
// line of exactly this length is one unit.
inline constexpr qint64 UnitChars = 4096;

// Where in the reader's output a unit begins: its number, the characters
// before it, and what it starts with.
struct UnitPlace {
    qint64 unit = 0;
    qint64 chars = 0;
    LogUnit::Start start = LogUnit::Start::Paragraph;
    qint64 piece = 0;
    RtfLooks looks; // in force where it starts (the looks of an empty unit)
    RtfPara para;
};

// Follows the reader's output and cuts it into units: the state shared by the
// index, which only counts, and by the walks that collect what is shown.
class UnitCutter : public RtfSink {
public:
    // Everything the cutter knows: a copy carries on as the original would.
    struct State {
        UnitPlace place;   // where the unit being filled began
        qint64 chars = 0;  // characters before the current point
        qint64 inUnit = 0; // characters in the unit being filled
        // The unit's last bytes, where a UTF-8 character may be open.
        std::array<char, 3> tail{};
        qsizetype tailLength = 0;
    };

    void Text(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para) override;
    void Break(RtfBreak kind, const RtfLooks &looks, const RtfPara &para) override;
    void Unshown(QByteArrayView bytes) override;
    qint64 Room() const override;

    qint64 Unit() const { return m_state.place.unit; } // the unit being filled
    qint64 Chars() const { return m_state.chars; }     // characters before the current point
    // Where the unit being filled began.
    const UnitPlace &Place() const { return m_state.place; }
    const State &Now() const { return m_state; }
    // Continues from a state that a cutter had between two tokens.
    void Restart(const State &at) { m_state = at; }

protected:
    // Called for each piece of output, with the unit it belongs to.
    virtual void OnText(QByteArrayView, const RtfLooks &, const RtfPara &) {}
    // A unit ends, with a break (a paragraph end or line break) or without
    // (the next piece of its line follows).
    virtual void OnUnitEnd(std::optional<RtfBreak>) {}
    virtual void OnUnshown(QByteArrayView) {}

private:
    // How many of the first bytes of chars finish a UTF-8 character that
    // the full unit ends in.
    qsizetype Finishing(QByteArrayView chars) const;
    void Add(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para);
    void EndUnit(std::optional<RtfBreak> kind, LogUnit::Start next, const RtfLooks &looks,
                 const RtfPara &para);

    State m_state;
};

// Where rendering can start: the reader's state between two tokens at a file
// offset where a unit begins.
struct LogCheckpoint {
    qint64 offset = 0;
    UnitCutter::State cutter;
    RtfReader reader;
};

// An index of a log file's units: how many there are, how many characters
// they hold, and checkpoints spread through the file so that any unit can be
// rendered by reading at most some 64 KiB from the nearest checkpoint on. It
// keeps nothing per unit: its memory grows with the log by a checkpoint for
// every 64 KiB of the file, whatever the file holds.
class LogIndex {
public:
    LogIndex();
    // Indexes a file from offset on, with reader in the state that the bytes
    // before offset leave it in: units and characters count from there.
    LogIndex(qint64 offset, const RtfReader &reader);
    LogIndex(const LogIndex &) = delete;
    LogIndex &operator=(const LogIndex &) = delete;

    // Reads the next bytes of the file (they follow what was fed before).
    void Feed(QByteArrayView bytes);
    // No more bytes follow: a token left open is completed.
    void Finish();
    bool Finished() const { return m_finished; }
    bool BetweenTokens() const { return m_reader.BetweenTokens(); }

    qint64 Fed() const { return m_fed; }
    qint64 UnitCount() const { return m_cutter.Unit() + 1; }
    qint64 CharCount() const { return m_cutter.Chars(); }
    // The units from first to last (inclusive, within UnitCount()), rendered
    // from file, which holds what was fed.
    std::vector<LogUnit> Units(QFile &file, qint64 first, qint64 last) const;
    // The unit that holds character position (the last unit for the end).
    qint64 UnitOf(QFile &file, qint64 position) const;
    // The plain text from position from to to: the shown bytes and a line
    // feed for each break (ShownText makes it the text seen).
    QByteArray Text(QFile &file, qint64 from, qint64 to) const;
    // The data bytes from position from to to, as the log writer was given
    // them: a paragraph end is CR LF, a line break LF, and a CR that takes
    // no place belongs to the range where it stands before a character of it
    // (or at the very end of the log).
    QByteArray Bytes(QFile &file, qint64 from, qint64 to) const;
    // The file offset just past the token that gave the character at
    // position: that token's last byte lies in the line of the character's
    // entry.
    qint64 OffsetOf(QFile &file, qint64 position) const;

private:
    // Counts, and pauses the reader where a checkpoint is due.
    class Counter : public UnitCutter {
    public:
        bool Pause() const override { return m_due; }
        void SetDue(bool due) { m_due = due; }
        bool Due() const { return m_due; }

    private:
        bool m_due = false;
    };

    void TakeCheckpoint();
    const LogCheckpoint &Before(qint64 unit) const;
    // The last checkpoint at or (strictly) before a character position.
    const LogCheckpoint &BeforeChar(qint64 position, bool strictly = false) const;
    // Feeds the file from checkpoint on to sink until the sink pauses or the
    // fed bytes end; returns the offset where it stopped.
    qint64 Walk(QFile &file, const LogCheckpoint &from, UnitCutter &sink) const;

    std::vector<LogCheckpoint> m_checkpoints;
    RtfReader m_reader;
    Counter m_cutter;
    qint64 m_fed = 0;
    bool m_finished = false;
};
