#pragma once

#include <QString>

// Where the traffic log lives, and how an unreadable one is kept safe.
namespace LogLocation {

// The program's folder where it may be written, else the user's data folder
// ($XDG_DATA_HOME/Torvelin/Kelvark), made on first use.
QString LogFolder(const QString &programDir);
// The user's data folder for the log, made on first use.
QString UserLogFolder();
// Renames the file to the first free name of path.unreadable,
// path.unreadable.1, ...; returns the new name, or nothing when it failed.
QString SetAside(const QString &path);
// The name under which a cleared log is kept: path.bak.
QString BackupName(const QString &path);
// Renames the file at path to BackupName(path) in one step, replacing an older
// file of that name; false when path is no file or the rename failed.
bool KeepAsBackup(const QString &path);

} // namespace LogLocation
