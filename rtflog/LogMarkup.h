#pragma once

#include <QByteArray>

// How texts become the RTF code of a log line.
namespace LogMarkup {

// RTF's special characters escaped, CR LF as a paragraph end, a lone LF as a
// line break; a lone CR stays.
QByteArray Escape(const QByteArray &text);
// Escape, then "*a*" as font 1 at 12.5 pt and "_a_" as italic, then the paragraph end.
QByteArray Paragraph(const QByteArray &text);

} // namespace LogMarkup
