#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

// The colour table of the log document: an ordered list of entry texts counted
// from 1, each optionally under a key that is unique in the list. Entries are
// only ever appended, so a position stays valid for the list's lifetime.
class ColorList {
public:
    qsizetype Count() const { return m_entries.size(); }
    // Throws KvError when no entry stands at position (1..Count()).
    const QByteArray &Item(qsizetype position) const;
    // Throws KvError when no entry has the key.
    const QByteArray &ItemByKey(const QByteArray &key) const;
    bool HasKey(const QByteArray &key) const { return m_keys.contains(key); }
    // The key of the entry at position, empty when it has none.
    QByteArray KeyAt(qsizetype position) const { return m_keys.key(position); }
    // The position of the first entry with exactly this text, 0 when there is none.
    qsizetype PositionOf(const QByteArray &entry) const;

    // Throws KvError and appends nothing when another entry has the key.
    void Add(const QByteArray &entry, const QByteArray &key);
    void Add(const QByteArray &entry);

private:
    QList<QByteArray> m_entries;
    QHash<QByteArray, qsizetype> m_keys; // key -> position
};
