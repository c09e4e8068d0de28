#pragma once

#include <QString>

// Why a file could not be read or written, in the window's language. Found by
// looking at the path afterwards, since the file layer's own texts are English.
namespace FileProblem {

QString Reading(const QString &path);
QString Writing(const QString &path);

} // namespace FileProblem
