#pragma once

#include <QByteArrayView>
#include <QString>

// A classic hex dump: per 16 bytes the offset (8 hex digits), the bytes in
// hex (a gap after the eighth) and the printable ones as characters, others
// as ".". Each line ends with a line feed. offset: the first byte's, a
// multiple of 16 where a dump goes on from an earlier one.
QString HexDump(QByteArrayView bytes, qint64 offset = 0);
