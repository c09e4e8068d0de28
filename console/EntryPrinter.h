#pragma once

#include "RtfView.h"

#include <QByteArray>
#include <optional>

class QIODevice;

// Shows the log without a window: every entry becomes text on a device
// (standard output), one line per line of the entry, each starting with the
// entry's time to the millisecond, its connection and direction:
//
//   2026-12-13 10:47:22.123 #3 C>S EHLO host\r\n
//   2026-12-13 10:47:22.130 #3 S>C 250 ok\r\n
//   2026-12-13 10:47:22.131 #3 --- Lokale Verbindung getrennt
//
// C>S is data from the client, S>C from the server, --- an event; #- names no
// connection. Printable ASCII stays as it is, a backslash is doubled, CR, LF
// and tab are \r, \n and \t, every other byte \xhh: so every line is plain
// text for grep, and the data can be read back exactly.
class EntryPrinter : public RtfView {
public:
    explicit EntryPrinter(QIODevice &out);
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

    // The bytes an entry's line of the log stands for ("\cfN " and the line
    // end already taken off); the font and style words of a red line drop out.
    static QByteArray PlainText(const QByteArray &code);

private:
    void Print(const LogEntry &entry, const QByteArray &code);

    QIODevice &m_out;
    std::optional<QByteArray> m_pending; // the code of the entry awaiting its description
    bool m_broken = false;               // a write failed: the reader has gone
};
