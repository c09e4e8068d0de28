#pragma once

#include "RtfView.h"

#include <QByteArray>

#include <functional>
#include <optional>
#include <utility>

class PrintQueue;

// Shows the log without a window: every entry goes to a print queue, which
// writes it as text lines (see EntryFormat) on a thread of its own, so that
// printing costs the relay no more than queuing a shared copy of the line.
// Entries the queue leaves out because its reader fell behind are told of in
// a line of the same format, once it takes entries again.
class EntryPrinter : public RtfView {
public:
    // What ends the first line of an entry, if anything.
    using Note = std::function<QByteArray(const LogEntry &entry, const QByteArray &line)>;

    explicit EntryPrinter(PrintQueue &queue, Note note = {});
    ~EntryPrinter() override;
    EntryPrinter(const EntryPrinter &) = delete;
    EntryPrinter &operator=(const EntryPrinter &) = delete;

    qsizetype SelStart() const override { return 0; }
    void SetSelStart(qsizetype) override {}
    qsizetype TextLength() const override { return 0; }
    void LoadFile(const QString &) override {}
    void ShowAppend(const RtfAppend &append) override;
    void DescribeLastEntry(const LogEntry &entry) override;

    // Prints an entry that nobody described (a notice of the program's own).
    void Flush();
    // From now on prints only the entries of this connection.
    void OnlyConnection(quint32 connection) { m_only = connection; }
    // What ends the first line of each entry from now on.
    void SetNote(Note note) { m_note = std::move(note); }

private:
    void Print(const LogEntry &entry, const QByteArray &line);

    PrintQueue &m_queue;
    Note m_note;
    std::optional<QByteArray> m_pending; // the line of the entry awaiting its description
    std::optional<quint32> m_only;       // the one connection printed
    qint64 m_leftOut = 0;                // entries left out since the last one printed
};
