#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <map>

// The entry lines that no write has taken yet, at most a given number of
// bytes: beyond that the oldest ones are dropped, and how many bytes of which
// connection they held is kept for a note in their place. Dropping from the
// front costs no copy (Qt 6 arrays move their start instead), so a log that
// cannot be written costs little per entry, however long it waits.
class WaitingLines {
public:
    static constexpr qsizetype DefaultLimit = qsizetype(64) * 1024 * 1024;

    // What the dropped entries held.
    struct Dropped {
        qint64 entries = 0;
        std::map<quint32, qint64> bytesOf; // relayed bytes by connection (0: none)
    };

    explicit WaitingLines(qsizetype limit = DefaultLimit) : m_limit(limit) {}

    // An entry's line; connection and bytes tell what it is about.
    void Add(const QByteArray &line, quint32 connection, qint64 bytes)
    {
        m_lines += line;
        m_items.push_back({line.size(), connection, bytes});
        while (m_lines.size() > m_limit && !m_items.empty()) {
            const Item &oldest = m_items.front();
            m_lines.remove(0, oldest.size);
            ++m_dropped.entries;
            m_dropped.bytesOf[oldest.connection] += oldest.bytes;
            m_items.pop_front();
        }
    }
    const QByteArray &Lines() const { return m_lines; }
    bool IsEmpty() const { return m_lines.isEmpty() && m_dropped.entries == 0; }
    const Dropped &DroppedSoFar() const { return m_dropped; }
    // All was written: nothing waits, nothing is dropped.
    void Clear()
    {
        m_lines.clear();
        m_items.clear();
        m_dropped = Dropped();
    }
    // Gives each entry's line the form change makes of it.
    void Change(const std::function<QByteArray(const QByteArray &)> &change)
    {
        QByteArray changed;
        qsizetype at = 0;
        for (Item &item : m_items) {
            const QByteArray line = change(m_lines.sliced(at, item.size));
            at += item.size;
            item.size = line.size();
            changed += line;
        }
        m_lines = changed;
    }

private:
    struct Item {
        qsizetype size = 0;
        quint32 connection = 0;
        qint64 bytes = 0;
    };

    qsizetype m_limit;
    QByteArray m_lines;
    std::deque<Item> m_items;
    Dropped m_dropped;
};
