#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class clsRTF;
class QLockFile;

// Where the traffic log lives, and how an unreadable one is kept safe.
namespace LogLocation {

// The program's folder where it may be written, else the user's data folder
// ($XDG_DATA_HOME/Torvelin/Kelvark), made on first use. A program installed
// into the system's folders counts as not writable there, also for root.
QString LogFolder(const QString &programDir);
// Whether the log goes into the program's folder: one that may be written.
bool ProgramFolderHoldsLog(const QString &programDir);
// Whether the folder lies in the system's program folders (/usr/..., /bin, /sbin).
bool IsSystemFolder(const QString &programDir);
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

// A log belongs to one running instance: a lock file beside it
// (path.lock) says which. A lock whose process is gone is taken over.
struct LogLock {
    std::shared_ptr<QLockFile> file; // held while it lives; none where no lock could be made
    bool inUse = false;              // another running instance holds the log
};
LogLock LockLog(const QString &path);
// Why the log at path cannot be used by this instance, in the window's language.
QString InUseProblem(const QString &path);

// The user's data folder for the log and the certificate authority, or
// nothing when there is none to write ($XDG_DATA_HOME and $HOME both unset, or
// the folder cannot be made or written); problem then says why.
QString WritableDataFolder(QString &problem);

// The log a run starts with, and what the log should say about it first.
struct StartLog {
    QString fileName; // empty: the log is kept in memory only
    QByteArray notice;
    std::shared_ptr<QLockFile> lock; // keeps the log this instance's
    // Where another instance used the usual log: which one this run took instead.
    QString elsewhere;
};

// Opens Log.rtf in its usual place into doc; where another running instance
// uses it, the first free of Log-2.rtf, Log-3.rtf, ... (elsewhere tells so).
// An unreadable one is renamed aside first (the notice tells so); when
// neither the program's folder nor the user's can hold a log, doc starts
// empty without a file.
StartLog OpenUsualLog(clsRTF &doc, const QString &programDir);
// Opens the file the user named into doc, continuing it or starting it. A
// file that is no log is never renamed or overwritten: throws KvError, as for
// a log that cannot be written or one that another running instance uses,
// with the reason in the window's language.
StartLog OpenNamedLog(clsRTF &doc, const QString &path);
// Throws KvError unless appends to the log file and its rewrite through a new
// file beside it can be written.
void RequireWritable(const QString &path);

} // namespace LogLocation
