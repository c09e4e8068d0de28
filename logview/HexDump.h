#pragma once

#include <QByteArrayView>
#include <QString>

// A classic hex dump: per 16 bytes the offset (8 hex digits), the bytes in
// hex (a gap after the eighth) and the printable ones as characters, others
// as ".". Each line ends with a line feed.
QString HexDump(QByteArrayView bytes);
