#pragma once

#include "RtfReader.h"

#include <QByteArray>
#include <QString>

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
    QByteArray text;       // Latin-1, one character per byte, the break excluded
    std::vector<Run> runs; // cover text
    RtfLooks breakLooks;   // looks of an empty unit
    RtfPara para;          // in force at the first character
    Start start = Start::Paragraph;
    bool endsWithBreak = false; // a paragraph end or line break follows text

    // Characters, the break counting as one (a line feed in the plain text).
    qint64 Length() const { return text.size() + (endsWithBreak ? 1 : 0); }
};

// Longest piece of a line, in characters.
inline constexpr qint64 UnitChars = 4096;

// Where in the reader's output a unit begins: its number, the characters
// before it, and what it starts with.
struct UnitPlace {
    qint64 unit = 0;
    qint64 chars = 0;
    LogUnit::Start start = LogUnit::Start::Paragraph;
    RtfLooks looks; // in force where it starts (the looks of an empty unit)
    RtfPara para;
};

// Follows the reader's output and cuts it into units: the state shared by the
// index, which only counts, and by the walks that collect what is shown.
class UnitCutter : public RtfSink {
public:
    void Text(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para) override;
    void Break(bool paragraph, const RtfLooks &looks, const RtfPara &para) override;
    qint64 Room() const override { return UnitChars - m_inUnit; }

    qint64 Unit() const { return m_place.unit; }   // the unit being filled
    qint64 Chars() const { return m_place.chars; } // characters before the current point
    qint64 InUnit() const { return m_inUnit; }
    // Where the unit being filled began (its chars: where the current point is).
    const UnitPlace &Place() const { return m_place; }
    // Continues counting from a place where a unit begins.
    void Restart(const UnitPlace &at);

protected:
    // Called for each piece of output, with the unit it belongs to.
    virtual void OnText(QByteArrayView, const RtfLooks &, const RtfPara &) {}
    virtual void OnUnitEnd(bool /*withBreak*/, const RtfLooks & /*looks*/, const RtfPara &) {}

private:
    void EndUnit(bool withBreak, LogUnit::Start next, const RtfLooks &looks, const RtfPara &para);

    UnitPlace m_place;
    qint64 m_inUnit = 0;
};

// Where rendering can start: the reader's state between two tokens at a file
// offset where a unit begins.
struct LogCheckpoint {
    qint64 offset = 0;
    UnitPlace place;
    RtfReader reader;
};

// An index of a log file's units: how many there are, how many characters
// they hold, and checkpoints spread through the file so that any unit can be
// rendered by reading a few KiB from the nearest checkpoint on. Its memory
// grows with the log by about a checkpoint for every 16 KiB of text.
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
    // The plain text from position from to to: a line feed for each break.
    QByteArray Text(QFile &file, qint64 from, qint64 to) const;

private:
    // Counts, and pauses the reader where a checkpoint is due.
    class Counter : public UnitCutter {
    public:
        explicit Counter(const RtfReader &reader) : m_reader(&reader) {}
        bool Pause() const override { return m_due && InUnit() == 0; }
        void Taken()
        {
            m_due = false;
            m_chars = 0;
            m_units = 0;
        }

    protected:
        void OnText(QByteArrayView chars, const RtfLooks &, const RtfPara &) override;
        void OnUnitEnd(bool withBreak, const RtfLooks &, const RtfPara &) override;

    private:
        const RtfReader *m_reader;
        qint64 m_chars = 0;
        qint64 m_units = 0;
        bool m_due = false;
    };

    void TakeCheckpoint();
    const LogCheckpoint &Before(qint64 unit) const;
    const LogCheckpoint &BeforeChar(qint64 position) const;
    // Feeds the file from checkpoint on to sink until the sink pauses or the
    // fed bytes end.
    void Walk(QFile &file, const LogCheckpoint &from, UnitCutter &sink) const;

    std::vector<LogCheckpoint> m_checkpoints;
    RtfReader m_reader;
    Counter m_cutter{m_reader};
    qint64 m_fed = 0;
    bool m_finished = false;
};
