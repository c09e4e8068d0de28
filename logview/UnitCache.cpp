#include "UnitCache.h"

#include "ShownLog.h"

#include <algorithm>

namespace {
// Units read around one that is needed, and how much text stays cached.
constexpr qint64 FetchAround = 16;
constexpr qint64 CachedCharsLimit = 256 * 1024;
// A laid-out unit costs a few KiB whatever its length: short lines are
// bounded by count.
constexpr size_t CachedUnitsLimit = 512;
// A piece of a long line goes on the row where the piece before it ended, so
// that its cut looks like no line end. Every so many pieces one starts a row of
// its own: laying out a piece then never takes more than that many pieces
// before it, however long its line.
constexpr qint64 ChainedPieces = 16;
} // namespace

UnitCache::Cached &UnitCache::Unit(qint64 unit)
{
    unit = std::clamp<qint64>(unit, 0, m_log.UnitCount() - 1);
    const auto found = m_cache.find(unit);
    if (found != m_cache.end())
        return found->second;
    const qint64 first = std::max<qint64>(0, unit - FetchAround);
    std::vector<LogUnit> units = m_log.Units(first, unit + FetchAround);
    qint64 number = first;
    for (LogUnit &fetched : units) {
        if (!m_cache.contains(number)) {
            m_cachedChars += fetched.text.size();
            m_cache.emplace(number, Cached{std::move(fetched), nullptr});
        }
        ++number;
    }
    return m_cache.try_emplace(unit).first->second;
}

const UnitLayout &UnitCache::Layout(qint64 unit)
{
    Cached &cached = Unit(unit);
    if (!cached.layout) {
        std::optional<qreal> continueAt;
        if (cached.unit.start == LogUnit::Start::Piece && cached.unit.piece % ChainedPieces != 0)
            continueAt = Layout(unit - 1).EndX();
        cached.layout = std::make_unique<UnitLayout>(cached.unit, m_fonts, m_width, continueAt);
    }
    return *cached.layout;
}

bool UnitCache::SetWidth(qreal width)
{
    if (width == m_width)
        return false;
    m_width = width;
    for (auto &[number, cached] : m_cache)
        cached.layout.reset();
    return true;
}

void UnitCache::Forget(qint64 fromUnit)
{
    for (auto it = m_cache.lower_bound(fromUnit); it != m_cache.end();) {
        m_cachedChars -= it->second.unit.text.size();
        it = m_cache.erase(it);
    }
}

void UnitCache::Clear()
{
    m_cache.clear();
    m_cachedChars = 0;
}

void UnitCache::Trim(qint64 around)
{
    while ((m_cachedChars > CachedCharsLimit || m_cache.size() > CachedUnitsLimit) &&
           m_cache.size() > 1) {
        const auto first = m_cache.begin();
        const auto last = std::prev(m_cache.end());
        const auto victim = around - first->first > last->first - around ? first : last;
        m_cachedChars -= victim->second.unit.text.size();
        m_cache.erase(victim);
    }
}
