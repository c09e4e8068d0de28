#pragma once

#include "EntryDetails.h"

#include <QString>

class ShownLog;

// What an entry of the log is about (connection, direction, size, time), as
// the view's tooltip tells it. The details are read from the entry's line in
// the log file, so they are there for every entry of any log that holds them,
// and nothing is kept per entry.
namespace DescribedEntries {

// The details, a line each.
QString Text(const EntryDetails::Details &details);
// The details of the entry at a position of what log shows; empty where its
// line holds none.
QString At(const ShownLog &log, qint64 position);

} // namespace DescribedEntries
