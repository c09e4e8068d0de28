#pragma once

#include "LogIndex.h"
#include "UnitLayout.h"

#include <map>
#include <memory>

class ShownLog;

// The units of a log that were read and laid out last, around where the view
// looks: a unit is read from the file with its neighbours and laid out when
// first needed, and what lies furthest from the view is dropped first.
class UnitCache {
public:
    struct Cached {
        LogUnit unit;
        std::unique_ptr<UnitLayout> layout; // made when first needed
    };

    explicit UnitCache(const ShownLog &log) : m_log(log) {}

    // The unit (clamped to the log's units), read with its neighbours when
    // not cached. A log file that got shorter than its index: an empty unit
    // stands in.
    Cached &Unit(qint64 unit);
    // The unit laid out at the width last set.
    const UnitLayout &Layout(qint64 unit);
    LogFonts &Fonts() { return m_fonts; }

    // Lays out anew at another width; false when the width stayed.
    bool SetWidth(qreal width);
    // Units from fromUnit on changed in the log.
    void Forget(qint64 fromUnit);
    void Clear();
    // Drops what lies furthest from the unit around until the cache is small.
    void Trim(qint64 around);

private:
    const ShownLog &m_log;
    std::map<qint64, Cached> m_cache;
    qint64 m_cachedChars = 0;
    LogFonts m_fonts;
    qreal m_width = -1;
};
