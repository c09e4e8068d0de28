/*
 * Cuts the reader's output into units of at most UnitChars bytes, and indexes a log by counting
 * these units. Along the way it keeps checkpoints, each a file offset with a copy of the cutter
 * state and the reader, spaced by the bytes fed. Every lookup takes a nearby checkpoint and
 * replays the file from there through a UnitCutter subclass that pauses once it has what it needs.
 * Collector gathers units, Finder finds the unit of a position, Passer finds a file offset, and
 * Gatherer collects text or bytes. Each lookup reads from its own copy of the reader, so the
 * index's own reader is left unchanged.
 */
#include "LogIndex.h"

#include "ShownText.h"

#include <QFile>

#include <algorithm>

namespace {

// A checkpoint is taken at the first point between two tokens after this many
// bytes of the file, whatever they hold: long lines, lines of breaks only or a
// large skipped group. A reader deep in groups is costlier to keep, so its
// checkpoints stand further apart.
constexpr qint64 CheckpointBytes = 64 * 1024;
// Example: at depth 20 the spacing is 64 KiB × (1 + 20 / 16) = 128 KiB.
constexpr qint64 DepthStep = 16;
// Bytes read from the file at a time while walking from a checkpoint.
constexpr qint64 WalkChunk = 64 * 1024;

// Collects the units from first to last.
class Collector : public UnitCutter {
public:
    Collector(qint64 first, qint64 last) : m_first(first), m_last(last) {}
    // The reader is paused once the cutter has moved past the last wanted unit, so the walk reads
    // no further.
    bool Pause() const override { return Unit() > m_last; }
    // The unit left open where the input ended.
    std::vector<LogUnit> Take()
    {
        // If no unit was opened, Current() creates one from Place(). An empty final unit, such as
        // the one after a closing break, is therefore still returned.
        if (Unit() >= m_first && Unit() <= m_last)
            m_units.push_back(Current());
        return std::move(m_units);
    }

protected:
    void OnText(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para) override
    {
        if (Unit() < m_first)
            return;
        LogUnit &unit = Current();
        // The first text of a unit replaces the para taken from Place() with the para in force at
        // its first character.
        if (unit.text.isEmpty())
            unit.para = para;
        // Consecutive pieces with equal looks are merged into one run. A run's start is its byte
        // offset within unit.text.
        if (!unit.runs.empty() && unit.runs.back().looks == looks)
            unit.runs.back().length += chars.size();
        else
            unit.runs.push_back({unit.text.size(), chars.size(), looks});
        unit.text.append(chars.data(), chars.size());
    }
    void OnUnitEnd(std::optional<RtfBreak> kind) override
    {
        if (Unit() < m_first)
            return;
        LogUnit &unit = Current();
        unit.endsWithBreak = kind.has_value();
        // m_open is reset so that the next Current() opens a unit from the updated Place().
        m_units.push_back(std::move(unit));
        m_open.reset();
    }

private:
    LogUnit &Current()
    {
        if (!m_open) {
            m_open.emplace();
            m_open->first = Place().chars;
            m_open->start = Place().start;
            m_open->piece = Place().piece;
            m_open->breakLooks = Place().looks;
            m_open->para = Place().para;
        }
        return *m_open;
    }

    qint64 m_first;
    qint64 m_last;
    std::optional<LogUnit> m_open;
    std::vector<LogUnit> m_units;
};

// Finds the unit that holds a character position.
class Finder : public UnitCutter {
public:
    explicit Finder(qint64 position) : m_position(position) {}
    bool Pause() const override { return m_found >= 0; }
    // If the position was never reached, the unit still being filled is returned, which is the
    // last unit when the position is at the end.
    qint64 Found() const { return m_found >= 0 ? m_found : Unit(); }

protected:
    void OnText(QByteArrayView chars, const RtfLooks &, const RtfPara &) override
    {
        // The piece covers positions Chars() to Chars() + size − 1. For example, with Chars() = 10
        // and a 5-byte piece, positions 10 to 14 belong to this unit.
        if (m_found < 0 && m_position < Chars() + chars.size())
            m_found = Unit();
    }
    void OnUnitEnd(std::optional<RtfBreak> kind) override
    {
        // A break takes up the position Chars(), so that position belongs to the unit the break
        // ends. A piece end without a break takes up no position, so the same position falls into
        // the next unit.
        if (m_found < 0 && kind && m_position <= Chars())
            m_found = Unit();
    }

private:
    qint64 m_position;
    qint64 m_found = -1;
};

// Stops once the character at a position was given.
class Passer : public UnitCutter {
public:
    explicit Passer(qint64 position) : m_position(position) {}
    // The pause comes only after the token that gave the character at position was consumed, so
    // Walk returns the offset just past that token.
    bool Pause() const override { return Chars() > m_position; }

private:
    qint64 m_position;
};

// Gathers what lies between two positions: the plain text (a line feed for
// each break) or the data bytes (each break as the bytes it stands for, and
// the CRs that take no place).
class Gatherer : public UnitCutter {
public:
    enum class What { Text, Bytes };

    Gatherer(What what, qint64 from, qint64 to, qint64 end)
        : m_what(what), m_from(from), m_to(to), m_end(end)
    {
        m_out.reserve(static_cast<qsizetype>(std::max<qint64>(to - from, 0)));
    }
    // A CR that takes no place at the very end belongs to a range that
    // reaches the end.
    bool Pause() const override { return Chars() > m_to || (Chars() == m_to && m_to < m_end); }
    QByteArray Take() { return std::move(m_out); }

protected:
    void OnText(QByteArrayView chars, const RtfLooks &, const RtfPara &) override
    {
        // The piece is clipped to [from, to). For example, with Chars() = 100, a 50-byte piece,
        // from = 120 and to = 130, the result is bytes 20 to 29 of the piece.
        const qint64 begin = std::max(m_from, Chars());
        const qint64 end = std::min(m_to, Chars() + chars.size());
        if (begin < end)
            m_out.append(chars.sliced(begin - Chars(), end - begin));
    }
    void OnUnitEnd(std::optional<RtfBreak> kind) override
    {
        // The break's own character sits at Chars(), before EndUnit counts it.
        if (kind && Chars() >= m_from && Chars() < m_to)
            m_out.append(m_what == What::Text ? QByteArrayView("\n") : BreakBytes(*kind));
    }
    void OnUnshown(QByteArrayView bytes) override
    {
        // Bytes that take no place belong to the range if they stand before one of its characters,
        // or at the very end when the range reaches the end.
        if (m_what == What::Bytes && Chars() >= m_from &&
            (Chars() < m_to || (Chars() == m_end && m_to == m_end)))
            m_out.append(bytes);
    }

private:
    What m_what;
    qint64 m_from;
    qint64 m_to;
    qint64 m_end;
    QByteArray m_out;
};

} // namespace

void UnitCutter::Text(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para)
{
    while (!chars.isEmpty()) {
        // A full unit first takes the bytes that complete an open UTF-8 character. Only if more
        // text follows is it ended as a Piece, which keeps a line of exactly UnitChars bytes as a
        // single unit.
        if (m_state.inUnit >= UnitChars) {
            const qsizetype finishing = Finishing(chars);
            Add(chars.first(finishing), looks, para);
            chars = chars.sliced(finishing);
            if (chars.isEmpty())
                return;
            EndUnit(std::nullopt, LogUnit::Start::Piece, looks, para);
        }
        // Takes no more than the room left in the unit, so a long piece is cut across several loop
        // rounds.
        const qsizetype take =
            static_cast<qsizetype>(std::min<qint64>(chars.size(), UnitChars - m_state.inUnit));
        Add(chars.first(take), looks, para);
        chars = chars.sliced(take);
    }
}

void UnitCutter::Break(RtfBreak kind, const RtfLooks &looks, const RtfPara &para)
{
    EndUnit(kind, IsParagraph(kind) ? LogUnit::Start::Paragraph : LogUnit::Start::Line, looks,
            para);
}

void UnitCutter::Unshown(QByteArrayView bytes)
{
    OnUnshown(bytes);
}

qint64 UnitCutter::Room() const
{
    // Once the unit is full, only the bytes still missing from an open UTF-8 character fit before
    // the cut. With no open character, a whole new unit's worth of room is available.
    if (m_state.inUnit < UnitChars)
        return UnitChars - m_state.inUnit;
    const int missing = Utf8Missing(QByteArrayView(m_state.tail.data(), m_state.tailLength));
    return missing > 0 ? missing : UnitChars;
}

// Rebuilds the open character from the tail and accepts each next byte only while the sequence
// stays valid. The first byte that does not fit ends the count, so malformed input cannot stretch
// a unit.
qsizetype UnitCutter::Finishing(QByteArrayView chars) const
{
    const QByteArrayView tail(m_state.tail.data(), m_state.tailLength);
    const int missing = Utf8Missing(tail);
    if (missing == 0)
        return 0;
    // The open character: its lead byte, the last one that is no
    // continuation byte, and what follows it in the tail.
    qsizetype lead = tail.size() - 1;
    while ((static_cast<uchar>(tail[lead]) & 0xC0) == 0x80)
        --lead;
    std::array<char, 4> character{};
    qsizetype length = 0;
    for (const char c : tail.sliced(lead))
        character[static_cast<size_t>(length++)] = c;
    qsizetype taken = 0;
    // Example: a tail ending in a three-byte lead and one continuation byte is missing 1 byte. If
    // the next byte completes a sequence of length 3, taken becomes 1.
    while (taken < std::min<qsizetype>(missing, chars.size())) {
        character[static_cast<size_t>(length++)] = chars[taken];
        const QByteArrayView sofar(character.data(), length);
        const bool goesOn = taken + 1 < missing ? Utf8Missing(sofar) == missing - taken - 1
                                                : Utf8SequenceLength(sofar) == length;
        if (!goesOn)
            break;
        ++taken;
    }
    return taken;
}

void UnitCutter::Add(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para)
{
    if (chars.isEmpty())
        return;
    OnText(chars, looks, para);
    m_state.inUnit += chars.size();
    m_state.chars += chars.size();
    std::array<char, 3> &tail = m_state.tail;
    // At most the last 3 bytes are kept. An open UTF-8 character of up to 4 bytes has at most 3 of
    // them already present.
    for (const char c : chars.last(std::min<qsizetype>(chars.size(), 3))) {
        if (m_state.tailLength == std::ssize(tail)) {
            std::shift_left(tail.begin(), tail.end(), 1);
            --m_state.tailLength;
        }
        tail[static_cast<size_t>(m_state.tailLength++)] = c;
    }
}

void UnitCutter::EndUnit(std::optional<RtfBreak> kind, LogUnit::Start next, const RtfLooks &looks,
                         const RtfPara &para)
{
    // OnUnitEnd is called before the counters move, so subclasses still see the ending unit's
    // Unit() and see Chars() at the break's position.
    OnUnitEnd(kind);
    // A break counts as one character, even though the unit's text excludes it.
    if (kind)
        ++m_state.chars;
    m_state.inUnit = 0;
    m_state.tailLength = 0;
    UnitPlace &place = m_state.place;
    ++place.unit;
    place.chars = m_state.chars;
    place.start = next;
    // Piece numbers count from 0 at each paragraph or line start.
    place.piece = next == LogUnit::Start::Piece ? place.piece + 1 : 0;
    // Most units keep the looks of the one before: the font's name, shared
    // with the reader's, is then not copied again.
    if (place.looks.font.isSharedWith(looks.font)) {
        place.looks.rgb = looks.rgb;
        place.looks.halfPoints = looks.halfPoints;
        place.looks.bold = looks.bold;
        place.looks.italic = looks.italic;
    } else {
        place.looks = looks;
    }
    place.para = para;
}

LogIndex::LogIndex()
{
    // The initial checkpoint guarantees that the list is never empty, so Before and BeforeChar can
    // always step back to a checkpoint.
    TakeCheckpoint();
}

LogIndex::LogIndex(qint64 offset, const RtfReader &reader) : m_reader(reader), m_fed(offset)
{
    TakeCheckpoint();
}

void LogIndex::TakeCheckpoint()
{
    m_checkpoints.push_back(LogCheckpoint{m_fed, m_cutter.Now(), m_reader});
    m_cutter.SetDue(false);
}

void LogIndex::Feed(QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        // Deeper group nesting widens the spacing by one CheckpointBytes per DepthStep levels.
        const qint64 spacing = CheckpointBytes * (1 + m_reader.Depth() / DepthStep);
        const qint64 left = m_checkpoints.back().offset + spacing - m_fed;
        // Once a checkpoint is due, the rest of the bytes is offered, and the counter pauses the
        // reader at the next point between tokens.
        if (left <= 0)
            m_cutter.SetDue(true);
        const QByteArrayView slice =
            m_cutter.Due() ? bytes : bytes.first(std::min<qint64>(left, bytes.size()));
        const qsizetype used = m_reader.Feed(slice, m_cutter);
        m_fed += used;
        bytes = bytes.sliced(used);
        // The reader pauses only between two tokens.
        if (used < slice.size())
            TakeCheckpoint();
    }
}

void LogIndex::Finish()
{
    m_reader.Finish(m_cutter);
    m_finished = true;
}

const LogCheckpoint &LogIndex::Before(qint64 unit) const
{
    // A checkpoint inside a unit serves the units after it.
    const auto rank = [](const LogCheckpoint &checkpoint) {
        // Example: checkpoints with ranks 0, 7 (inside unit 3) and 8 (start of unit 4). Unit 3
        // searches for 6 and gets rank 0, because a walk from inside unit 3 cannot rebuild it
        // whole. Unit 4 searches for 8 and gets rank 8.
        return 2 * checkpoint.cutter.place.unit + (checkpoint.cutter.inUnit > 0 ? 1 : 0);
    };
    const auto after = std::upper_bound(
        m_checkpoints.begin(), m_checkpoints.end(), 2 * unit,
        [&rank](qint64 r, const LogCheckpoint &checkpoint) { return r < rank(checkpoint); });
    return *std::prev(after);
}

const LogCheckpoint &LogIndex::BeforeChar(qint64 position, bool strictly) const
{
    const auto after = strictly
                           ? std::lower_bound(m_checkpoints.begin(), m_checkpoints.end(), position,
                                              [](const LogCheckpoint &checkpoint, qint64 p) {
                                                  return checkpoint.cutter.chars < p;
                                              })
                           : std::upper_bound(m_checkpoints.begin(), m_checkpoints.end(), position,
                                              [](qint64 p, const LogCheckpoint &checkpoint) {
                                                  return p < checkpoint.cutter.chars;
                                              });
    // When no checkpoint qualifies, for example with strictly set and the position at the first
    // checkpoint's count, the first checkpoint is used.
    return after == m_checkpoints.begin() ? m_checkpoints.front() : *std::prev(after);
}

qint64 LogIndex::Walk(QFile &file, const LogCheckpoint &from, UnitCutter &sink) const
{
    RtfReader reader = from.reader;
    sink.Restart(from.cutter);
    qint64 at = from.offset;
    QByteArray chunk;
    while (at < m_fed && !sink.Pause()) {
        if (!file.seek(at))
            return at;
        // Reads only up to m_fed, so bytes added to the file after the last Feed are never read.
        chunk = file.read(std::min(WalkChunk, m_fed - at));
        if (chunk.isEmpty())
            return at; // the file got shorter: show what it still holds
        QByteArrayView rest(chunk);
        while (!rest.isEmpty() && !sink.Pause()) {
            const qsizetype used = reader.Feed(rest, sink);
            rest = rest.sliced(used);
        }
        // Advances only by the bytes consumed, so when the sink paused mid-chunk, at lies just
        // past the last token read.
        at += chunk.size() - rest.size();
    }
    // The reader is finished only at the end of a finished index, which completes an open last
    // token exactly as Finish did for the index.
    if (at >= m_fed && m_finished)
        reader.Finish(sink);
    return at;
}

std::vector<LogUnit> LogIndex::Units(QFile &file, qint64 first, qint64 last) const
{
    // UnitCount() is at least 1 because the unit number starts at 0, so both clamps have a valid
    // range.
    first = std::clamp<qint64>(first, 0, UnitCount() - 1);
    last = std::clamp<qint64>(last, first, UnitCount() - 1);
    Collector collector(first, last);
    Walk(file, Before(first), collector);
    return collector.Take();
}

qint64 LogIndex::UnitOf(QFile &file, qint64 position) const
{
    position = std::clamp<qint64>(position, 0, CharCount());
    Finder finder(position);
    Walk(file, BeforeChar(position), finder);
    // Finder returns the open unit for a position at the end, and this caps it at the last unit.
    return std::min(finder.Found(), UnitCount() - 1);
}

qint64 LogIndex::OffsetOf(QFile &file, qint64 position) const
{
    position = std::clamp<qint64>(position, 0, CharCount());
    Passer passer(position);
    return Walk(file, BeforeChar(position), passer);
}

QByteArray LogIndex::Text(QFile &file, qint64 from, qint64 to) const
{
    from = std::clamp<qint64>(from, 0, CharCount());
    to = std::clamp<qint64>(to, from, CharCount());
    Gatherer gatherer(Gatherer::What::Text, from, to, CharCount());
    Walk(file, BeforeChar(from), gatherer);
    return gatherer.Take();
}

QByteArray LogIndex::Bytes(QFile &file, qint64 from, qint64 to) const
{
    from = std::clamp<qint64>(from, 0, CharCount());
    to = std::clamp<qint64>(to, from, CharCount());
    Gatherer gatherer(Gatherer::What::Bytes, from, to, CharCount());
    // A CR that takes no place at from may stand before a checkpoint there.
    Walk(file, BeforeChar(from, true), gatherer);
    return gatherer.Take();
}
