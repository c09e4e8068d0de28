#pragma once

#include <QString>

struct LogSaveProblem;

// Why a file could not be read or written, in the window's language. Found by
// looking at the path afterwards, since the file layer's own texts are English.
namespace FileProblem {

QString Reading(const QString &path);
QString Writing(const QString &path);
// What the log's last save could not do, for the status bar.
QString LogSaving(const LogSaveProblem &problem);

} // namespace FileProblem
