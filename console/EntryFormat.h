#pragma once

#include "RtfView.h"

#include <QByteArray>
#include <QByteArrayView>

// The text lines of the run without a window: every entry becomes one line per
// line of the entry, each starting with the entry's local time to the
// millisecond with its offset from UTC, its connection and direction:
//
//   2026-12-13T10:47:22.123+01:00 #3 C>S EHLO host\r\n
//   2026-12-13T10:47:22.130+01:00 #3 S>C 250 ok\r\n
//   2026-12-13T10:47:22.131+01:00 #3 --- Lokale Verbindung getrennt
//
// C>S is data from the client, S>C from the server, --- an event; #- names no
// connection. In data, printable ASCII stays as it is, a backslash is doubled,
// CR, LF and tab are \r, \n and \t, every other byte \xhh: every line is plain
// text for grep, and the data can be read back exactly. An event's text is
// the program's own: its UTF-8 letters stay, its other bytes are escaped alike.
namespace EntryFormat {

// The bytes an entry's line of the log stands for ("\cfN " and the line end
// already taken off); the font and style words of a red line drop out.
QByteArray PlainText(QByteArrayView code);

// Makes the time part of the lines, "yyyy-MM-ddTHH:mm:ss.zzz+hh:mm": the part
// up to the second is worked out once a second. One per thread.
class Clock {
public:
    // Appends the time stamp of ms (since the epoch) to out.
    void Append(QByteArray &out, qint64 ms);

private:
    qint64 m_second = -1;
    QByteArray m_date;   // up to the seconds
    QByteArray m_offset; // "+01:00"
};

// Appends the lines of one entry to out. line is the entry's line of the log
// as logged ("\cfN " code CR LF); note, when not empty, ends its first line.
void AppendEntry(QByteArray &out, Clock &clock, const LogEntry &entry, QByteArrayView line,
                 QByteArrayView note = {});

} // namespace EntryFormat
