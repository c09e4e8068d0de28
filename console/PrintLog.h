#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

class QIODevice;

// Prints a saved log in the lines of the run without a window (EntryFormat),
// each entry with the connection, direction and time its line in the file
// holds, so that a log copied from a server can be searched with grep. An
// entry whose line holds no details (a log written before they were kept)
// prints as an event of no connection at time 0. The file is read an entry
// line at a time: memory stays at the longest entry, whatever the log's size.
namespace PrintLog {

// Prints the entries of the log at path, only those of connection when it is
// given. Throws KvError when the file cannot be read, holds no log, or out
// takes no more.
void Print(const QString &path, std::optional<quint32> connection, QIODevice &out);

} // namespace PrintLog
