#include "LogIndex.h"

#include <QFile>

#include <algorithm>
#include <optional>

namespace {

// A checkpoint is taken at the first unit start after this much text or this
// many units; a reader deep in groups is costlier to keep, so its checkpoints
// stand further apart.
constexpr qint64 CheckpointChars = 16 * 1024;
constexpr qint64 CheckpointUnits = 256;
constexpr qint64 DepthStep = 16;
// Bytes read from the file at a time while walking from a checkpoint.
constexpr qint64 WalkChunk = 64 * 1024;

// Collects the units from first to last.
class Collector : public UnitCutter {
public:
    Collector(qint64 first, qint64 last) : m_first(first), m_last(last) {}
    bool Pause() const override { return Unit() > m_last; }
    // The unit left open where the input ended.
    std::vector<LogUnit> Take()
    {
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
        if (unit.text.isEmpty())
            unit.para = para;
        if (!unit.runs.empty() && unit.runs.back().looks == looks)
            unit.runs.back().length += chars.size();
        else
            unit.runs.push_back({unit.text.size(), chars.size(), looks});
        unit.text.append(chars.data(), chars.size());
    }
    void OnUnitEnd(bool withBreak, const RtfLooks &, const RtfPara &) override
    {
        if (Unit() < m_first)
            return;
        LogUnit &unit = Current();
        unit.endsWithBreak = withBreak;
        m_units.push_back(std::move(unit));
        m_open.reset();
    }

private:
    LogUnit &Current()
    {
        if (!m_open) {
            m_open.emplace();
            m_open->first = Chars();
            m_open->start = Place().start;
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
    qint64 Found() const { return m_found >= 0 ? m_found : Unit(); }

protected:
    void OnText(QByteArrayView chars, const RtfLooks &, const RtfPara &) override
    {
        if (m_found < 0 && m_position < Chars() + chars.size())
            m_found = Unit();
    }
    void OnUnitEnd(bool withBreak, const RtfLooks &, const RtfPara &) override
    {
        if (m_found < 0 && withBreak && m_position <= Chars())
            m_found = Unit();
    }

private:
    qint64 m_position;
    qint64 m_found = -1;
};

// Gathers the plain text between two positions.
class TextGatherer : public UnitCutter {
public:
    TextGatherer(qint64 from, qint64 to) : m_from(from), m_to(to)
    {
        m_text.reserve(static_cast<qsizetype>(std::max<qint64>(to - from, 0)));
    }
    bool Pause() const override { return Chars() >= m_to; }
    QByteArray Take() { return std::move(m_text); }

protected:
    void OnText(QByteArrayView chars, const RtfLooks &, const RtfPara &) override
    {
        const qint64 begin = std::max(m_from, Chars());
        const qint64 end = std::min(m_to, Chars() + chars.size());
        if (begin < end)
            m_text.append(chars.sliced(begin - Chars(), end - begin));
    }
    void OnUnitEnd(bool withBreak, const RtfLooks &, const RtfPara &) override
    {
        if (withBreak && Chars() >= m_from && Chars() < m_to)
            m_text.append('\n');
    }

private:
    qint64 m_from;
    qint64 m_to;
    QByteArray m_text;
};

} // namespace

void UnitCutter::Text(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para)
{
    OnText(chars, looks, para);
    m_inUnit += chars.size();
    m_place.chars += chars.size();
    if (m_inUnit >= UnitChars)
        EndUnit(false, LogUnit::Start::Piece, looks, para);
}

void UnitCutter::Break(bool paragraph, const RtfLooks &looks, const RtfPara &para)
{
    EndUnit(true, paragraph ? LogUnit::Start::Paragraph : LogUnit::Start::Line, looks, para);
}

void UnitCutter::EndUnit(bool withBreak, LogUnit::Start next, const RtfLooks &looks,
                         const RtfPara &para)
{
    OnUnitEnd(withBreak, looks, para);
    if (withBreak)
        ++m_place.chars;
    ++m_place.unit;
    m_inUnit = 0;
    m_place.start = next;
    m_place.looks = looks;
    m_place.para = para;
}

void UnitCutter::Restart(const UnitPlace &at)
{
    m_place = at;
    m_inUnit = 0;
}

void LogIndex::Counter::OnText(QByteArrayView chars, const RtfLooks &, const RtfPara &)
{
    m_chars += chars.size();
}

void LogIndex::Counter::OnUnitEnd(bool, const RtfLooks &, const RtfPara &)
{
    const qint64 spread = 1 + m_reader->Depth() / DepthStep;
    if (++m_units >= CheckpointUnits * spread || m_chars >= CheckpointChars * spread)
        m_due = true;
}

LogIndex::LogIndex()
{
    TakeCheckpoint();
}

LogIndex::LogIndex(qint64 offset, const RtfReader &reader) : m_reader(reader), m_fed(offset)
{
    TakeCheckpoint();
}

void LogIndex::TakeCheckpoint()
{
    m_checkpoints.push_back(LogCheckpoint{m_fed, m_cutter.Place(), m_reader});
    m_cutter.Taken();
}

void LogIndex::Feed(QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const qsizetype used = m_reader.Feed(bytes, m_cutter);
        m_fed += used;
        bytes = bytes.sliced(used);
        if (m_cutter.Pause() && m_reader.BetweenTokens())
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
    const auto after = std::upper_bound(
        m_checkpoints.begin(), m_checkpoints.end(), unit,
        [](qint64 u, const LogCheckpoint &checkpoint) { return u < checkpoint.place.unit; });
    return *std::prev(after);
}

const LogCheckpoint &LogIndex::BeforeChar(qint64 position) const
{
    const auto after = std::upper_bound(
        m_checkpoints.begin(), m_checkpoints.end(), position,
        [](qint64 p, const LogCheckpoint &checkpoint) { return p < checkpoint.place.chars; });
    return *std::prev(after);
}

void LogIndex::Walk(QFile &file, const LogCheckpoint &from, UnitCutter &sink) const
{
    RtfReader reader = from.reader;
    sink.Restart(from.place);
    qint64 at = from.offset;
    QByteArray chunk;
    while (at < m_fed && !sink.Pause()) {
        if (!file.seek(at))
            return;
        chunk = file.read(std::min(WalkChunk, m_fed - at));
        if (chunk.isEmpty())
            return; // the file got shorter: show what it still holds
        QByteArrayView rest(chunk);
        while (!rest.isEmpty() && !sink.Pause()) {
            const qsizetype used = reader.Feed(rest, sink);
            rest = rest.sliced(used);
        }
        at += chunk.size() - rest.size();
    }
    if (at >= m_fed && m_finished)
        reader.Finish(sink);
}

std::vector<LogUnit> LogIndex::Units(QFile &file, qint64 first, qint64 last) const
{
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
    return std::min(finder.Found(), UnitCount() - 1);
}

QByteArray LogIndex::Text(QFile &file, qint64 from, qint64 to) const
{
    from = std::clamp<qint64>(from, 0, CharCount());
    to = std::clamp<qint64>(to, from, CharCount());
    TextGatherer gatherer(from, to);
    Walk(file, BeforeChar(from), gatherer);
    return gatherer.Take();
}
