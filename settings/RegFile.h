#pragma once

#include "RegTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The hive file's text: the registry editor's REGEDIT4 export format. Parsing
// keeps every line it does not change, so that a rewrite leaves other keys,
// values, comments and even lines it cannot read exactly as they stood.
namespace RegFile {

// One entry of a section: a value, or a line that is kept as it stood (blank,
// comment, or malformed) but means nothing to a read.
struct Entry {
    std::optional<QString> name; // set for a value; the empty name is the default value "@"
    Registry::RegValue value;
    QByteArrayList lines; // the lines as read, continuations included; empty once changed
};

// One "[path]" section: a key and its entries in file order.
struct Section {
    QString path; // the full key path, root name first
    QByteArray header;
    QList<Entry> entries;
};

struct Hive {
    QByteArrayList preamble; // lines between "REGEDIT4" and the first section
    QList<Section> sections;
};

// Reads the hive from the file's bytes. A file without the "REGEDIT4" first
// line is an empty hive; a line that cannot be read is kept but carries no value.
Hive Parse(const QByteArray &text);

// Whether the bytes are a hive this format can rewrite without loss: empty
// (blanks only) or starting with the "REGEDIT4" line.
bool IsRewritable(const QByteArray &text);

// The hive as file bytes, CR LF line ends; unchanged entries keep their lines.
QByteArray Format(const Hive &hive);

// The lines of one value as the registry editor writes them, long hex wrapped.
QByteArrayList FormatValue(const QString &name, const Registry::RegValue &value);

} // namespace RegFile
