#pragma once

#include "ColorList.h"
#include "LogBody.h"

#include <QByteArray>
#include <QString>

#include <optional>

class QFile;

// What one sequential pass over a log file found: its first two lines, where
// the body's bytes lie and what the body made of them is like.
struct LogFileScan {
    QByteArray header;
    QByteArray colorLine;
    bool hasColorLine = false;
    BodySpan raw{0, 0, false, false}; // the bytes after the colour-table line
    qint64 size = 0;
    qint64 bodyLength = 0;
    QByteArray bodyTail;
    qint64 bodyFirstAt = -1;
    bool bodyExact = false;
    qint64 highestColor = 0; // the highest \cfN a body line begins with
};

// Reads file once from its start, in blocks, holding no more than one block
// and the first two lines. Throws KvError when a read fails.
LogFileScan ScanLogFile(QFile &file, const QString &shownPath);

// The colour list of a colour-table line. Throws KvError for a value outside
// 0 to 255; path names the file in the message.
ColorList ReadColorTable(QByteArray line, const QString &path);

// Whether file holds exactly what a write of the scanned document gives
// (prefix, then the body, then the closing bytes), so that appends can extend
// it in place.
bool IsCanonical(QFile &file, const LogFileScan &scan, const QByteArray &prefix);

// A log cut short (by a power cut while it grew) whose body is whole as far
// as it goes: writes its last line's break and the closing bytes in place,
// through a second handle on the same file, so that it need not be written
// afresh. Returns the file's new size; none when the file is no such log or
// the write failed.
std::optional<qint64> MendTornEnd(QFile &file, const LogFileScan &scan, const QByteArray &prefix);
