#include "LogBackup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
// Clears within one second beyond this many would be a runaway, not a user.
constexpr int MostAttempts = 100;
} // namespace

QString BackupName(const QString &path, const QDateTime &when, int attempt)
{
    const QFileInfo log(path);
    QString name = log.completeBaseName() + QLatin1Char('-') +
                   when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (attempt > 0)
        name += QLatin1Char('-') + QString::number(attempt);
    name += QStringLiteral(".bak");
    if (!log.suffix().isEmpty())
        name += QLatin1Char('.') + log.suffix();
    return log.dir().filePath(name);
}

std::optional<QString> KeepBackup(const QString &path, const QDateTime &when)
{
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    for (int attempt = 0; attempt < MostAttempts; ++attempt) {
        const QString name = BackupName(path, when, attempt);
        // QFile::rename never replaces a file of that name.
        if (QFileInfo::exists(name))
            continue;
        if (QFile::rename(path, name))
            return name;
        return std::nullopt;
    }
    return std::nullopt;
}
