/*
 * Holds the line of each appended entry until the view describes it, then prints it with that
 * entry's time and connection, skipping other connections when one is chosen. A line that no
 * description follows is printed by Flush as an entry of no connection stamped with the current
 * time. Print hands each entry to the queue; entries the queue refuses are counted and reported in
 * one uncounted notice ahead of the next entry it accepts.
 */
#include "EntryPrinter.h"

#include "PrintQueue.h"

#include <QDateTime>

#include <utility>

EntryPrinter::EntryPrinter(PrintQueue &queue, Note note) : m_queue(queue), m_note(std::move(note))
{
}

EntryPrinter::~EntryPrinter()
{
    Flush();
}

void EntryPrinter::ShowAppend(const RtfAppend &append)
{
    // A new append while a line still waits means that line got no description, so it is printed
    // first and order is kept.
    Flush();
    m_pending = append.entry;
}

void EntryPrinter::DescribeLastEntry(const LogEntry &entry)
{
    if (!m_pending)
        return;
    const QByteArray line = *std::exchange(m_pending, std::nullopt);
    if (!m_only || entry.connection == *m_only)
        Print(entry, line);
}

void EntryPrinter::Flush()
{
    if (!m_pending)
        return;
    // An entry of no connection.
    if (m_only) {
        m_pending.reset();
        return;
    }
    LogEntry none;
    none.time = QDateTime::currentMSecsSinceEpoch();
    Print(none, *std::exchange(m_pending, std::nullopt));
}

void EntryPrinter::Print(const LogEntry &entry, const QByteArray &line)
{
    // If the queue also refuses the notice, the count stays and is offered again before the next
    // entry, growing with any further refusals.
    if (m_leftOut > 0) {
        PrintQueue::Item notice;
        notice.kind = PrintQueue::Item::Kind::Entry;
        notice.entry.time = entry.time;
        notice.bytes = QByteArray::number(m_leftOut) +
                       " Einträge nicht ausgegeben: die Ausgabe wurde nicht schnell genug gelesen";
        notice.counted = false;
        if (m_queue.Push(std::move(notice)))
            m_leftOut = 0;
    }
    PrintQueue::Item item;
    item.kind = PrintQueue::Item::Kind::Entry;
    item.bytes = line;
    item.entry = entry;
    if (m_note)
        item.note = m_note(entry, line);
    if (!m_queue.Push(std::move(item)))
        ++m_leftOut;
}
