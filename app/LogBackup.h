#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// Where a cleared log is kept: beside it, named after it and the time it was
// cleared ("Log-20261214-044213.bak.rtf"; a second one in the same second gets
// "-1", and so on), so that it still loads as a log and no earlier one is lost.
QString BackupName(const QString &path, const QDateTime &when, int attempt = 0);
// Renames the log file at path to the first backup name for when that no file
// holds yet; an existing file is never replaced. The name taken, or nothing
// when path is no file or no name could be taken.
std::optional<QString> KeepBackup(const QString &path, const QDateTime &when);
