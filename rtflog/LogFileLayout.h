#pragma once

#include "ColorList.h"

#include <QByteArray>
#include <QtGlobal>

class QFile;

// The line layout of a log file, as every write makes it:
//   header CR LF, colour-table line CR LF, CR LF, body lines (each CR LF), CR LF, "}" CR LF.
namespace LogFileLayout {

inline const QByteArray CrLf = QByteArrayLiteral("\r\n");
// The empty line after the body and the brace that closes the document.
inline const QByteArray FileEnd = QByteArrayLiteral("\r\n}\r\n");
inline const QByteArray EmptyHeader =
    QByteArrayLiteral("{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}}");
// Font 0, bold, 10 pt, and a hanging indent so an entry's continuation lines
// stand 284 twips right of its first line.
inline const QByteArray EmptyBody = QByteArrayLiteral("\\f0\\b\\fs20\\fi-284\\li284\r\n");
// How many of the body's last bytes the tail check compares.
inline constexpr qsizetype TailSize = 64;

// "\redR\greenG\blueB;"
QByteArray ColorEntry(qint32 red, qint32 green, qint32 blue);
// "{\colortbl ;" + every entry + "}", without line break.
QByteArray ColorTableLine(const ColorList &table);
// Everything a write puts before the body: header, colour table and the empty line.
QByteArray Prefix(const QByteArray &header, const ColorList &table);
// The last TailSize bytes of a body that ended in tail and then grew by added.
QByteArray NewTail(const QByteArray &tail, const QByteArray &added);
// Whether the size bytes of file end in tail followed by the closing bytes: one
// positioned read. file must be open for reading.
bool EndsWith(QFile &file, qint64 size, const QByteArray &tail);

} // namespace LogFileLayout
