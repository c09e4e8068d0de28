/*
 * Keeps colour-table entries in append order, counted from 1. A hash maps each key to the position
 * its entry got when it was appended, so lookups by position and by key reach the same list.
 */
#include "ColorList.h"

#include "KvError.h"

#include <QString>

const QByteArray &ColorList::Item(qsizetype position) const
{
    // Position 1 is m_entries[0], so both 0 and Count()+1 throw.
    if (position < 1 || position > m_entries.size())
        throw KvError(
            ErrNo::SubscriptOutOfRange,
            QStringLiteral("The colour table has no entry at position %1.").arg(position));
    return m_entries.at(position - 1);
}

const QByteArray &ColorList::ItemByKey(const QByteArray &key) const
{
    const auto found = m_keys.constFind(key);
    if (found == m_keys.cend())
        throw KvError(
            ErrNo::KeyNotFound,
            QStringLiteral("The colour table has no entry for colour %1.").arg(QLatin1String(key)));
    return m_entries.at(found.value() - 1);
}

qsizetype ColorList::PositionOf(const QByteArray &entry) const
{
    // indexOf gives -1 on a miss, so the sum turns a miss into 0 and a hit at index 0 into
    // position 1.
    return m_entries.indexOf(entry) + 1;
}

void ColorList::Add(const QByteArray &entry, const QByteArray &key)
{
    // The check comes before the append, so a duplicate key leaves the list unchanged.
    if (m_keys.contains(key))
        throw KvError(ErrNo::KeyExists,
                      QStringLiteral("The colour table already has an entry for colour %1.")
                          .arg(QLatin1String(key)));
    m_entries.append(entry);
    // The size after appending is the new entry's 1-based position.
    m_keys.insert(key, m_entries.size());
}

void ColorList::Add(const QByteArray &entry)
{
    m_entries.append(entry);
}
