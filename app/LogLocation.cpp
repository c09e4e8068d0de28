/*
 * Chooses the folder for the log and moves log files out of the way: SetAside searches for a free
 * name and never replaces a file, while KeepAsBackup replaces its one backup name in a single
 * rename.
 */
#include "LogLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

namespace LogLocation {

namespace {
constexpr int MaxAsideNames = 10000;
}

QString LogFolder(const QString &programDir)
{
    const QFileInfo program(programDir);
    if (program.isDir() && program.isWritable())
        return programDir;
    return UserLogFolder();
}

QString UserLogFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QStringLiteral("/Torvelin/Kelvark");
    QDir().mkpath(folder);
    return folder;
}

QString SetAside(const QString &path)
{
    const QString base = path + QStringLiteral(".unreadable");
    for (int n = 0; n < MaxAsideNames; ++n) {
        const QString candidate = n == 0 ? base : base + QLatin1Char('.') + QString::number(n);
        const QFileInfo taken(candidate);
        // A dangling link makes exists() false, yet its name is taken, so links count as taken
        // too.
        if (taken.exists() || taken.isSymLink())
            continue;
        // Only the first free name is tried; a failed rename returns an empty name at once.
        return QFile::rename(path, candidate) ? candidate : QString();
    }
    return {};
}

QString BackupName(const QString &path)
{
    return path + QStringLiteral(".bak");
}

bool KeepAsBackup(const QString &path)
{
    if (!QFileInfo(path).isFile())
        return false;
    // QFile::rename will not replace a file; the system's rename replaces the
    // older backup at once, so there is no moment without one.
    std::error_code failed;
    // The names go to the system in the local file-name encoding.
    std::filesystem::rename(QFile::encodeName(path).toStdString(),
                            QFile::encodeName(BackupName(path)).toStdString(), failed);
    return !failed;
}

} // namespace LogLocation
