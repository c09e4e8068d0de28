#include "LogLocation.h"

#include "FileProblem.h"
#include "KvError.h"
#include "clsRTF.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

namespace LogLocation {

namespace {

constexpr int MaxAsideNames = 10000;
constexpr int MaxInstanceNames = 100;

// Opens path as the log, renaming an unreadable file aside first (notice then
// tells so); false when the file can neither be read nor renamed.
bool OpenOrSetAside(clsRTF &doc, const QString &path, QByteArray &notice)
{
    try {
        doc.LoadFile(path);
        return true;
    } catch (const KvError &) {
        // Never overwrite a log that cannot be read: keep it under another name.
    }
    const QString aside = SetAside(path);
    if (aside.isEmpty())
        return false;
    try {
        doc.LoadFile(path);
    } catch (const KvError &) {
        return false;
    }
    notice = QByteArrayLiteral("Protokolldatei nicht lesbar, umbenannt in ") +
             QDir::toNativeSeparators(aside).toLatin1();
    return true;
}

// Opens the first log of folder that no other instance uses: Log.rtf,
// Log-2.rtf, ... False when the one it took can neither be read nor renamed.
bool OpenFree(clsRTF &doc, const QString &folder, StartLog &start)
{
    for (int n = 1; n <= MaxInstanceNames; ++n) {
        const QString name =
            n == 1 ? QStringLiteral("Log.rtf") : QStringLiteral("Log-%1.rtf").arg(n);
        const QString path = AddSlash(folder) + name;
        LogLock lock = LockLog(path);
        if (lock.inUse)
            continue;
        if (n > 1)
            start.elsewhere =
                QStringLiteral("%1 wird von einem anderen laufenden Kelvark benutzt; "
                               "dieses schreibt in %2")
                    .arg(QDir::toNativeSeparators(AddSlash(folder) + QStringLiteral("Log.rtf")),
                         QDir::toNativeSeparators(path));
        start.fileName = path;
        start.lock = std::move(lock.file);
        return OpenOrSetAside(doc, path, start.notice);
    }
    return false;
}

} // namespace

LogLock LockLog(const QString &path)
{
    auto file = std::make_shared<QLockFile>(path + QStringLiteral(".lock"));
    // A lock lives as long as its process, however long that runs.
    file->setStaleLockTime(0);
    if (file->tryLock(0))
        return {std::move(file), false};
    return {nullptr, file->error() == QLockFile::LockFailedError};
}

QString InUseProblem(const QString &path)
{
    return QStringLiteral("Protokoll %1 wird schon von einem anderen laufenden Kelvark benutzt "
                          "(Sperrdatei %2)")
        .arg(QDir::toNativeSeparators(path),
             QDir::toNativeSeparators(path + QStringLiteral(".lock")));
}

QString WritableDataFolder(QString &problem)
{
    const bool named =
        !qEnvironmentVariableIsEmpty("XDG_DATA_HOME") || !qEnvironmentVariableIsEmpty("HOME");
    if (!named) {
        // Qt would take the root folder's /.local/share.
        problem = QStringLiteral("kein Datenordner für Protokoll und CA: weder XDG_DATA_HOME noch "
                                 "HOME ist gesetzt");
        return {};
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QStringLiteral("/Torvelin/Kelvark");
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isWritable()) {
        problem = QStringLiteral("Datenordner %1 nicht schreibbar: %2; XDG_DATA_HOME oder HOME "
                                 "legen ihn fest")
                      .arg(QDir::toNativeSeparators(folder),
                           FileProblem::Writing(folder + QStringLiteral("/Log.rtf")));
        return {};
    }
    return folder;
}

QString LogFolder(const QString &programDir)
{
    return ProgramFolderHoldsLog(programDir) ? programDir : UserLogFolder();
}

bool ProgramFolderHoldsLog(const QString &programDir)
{
    const QFileInfo program(programDir);
    return program.isDir() && program.isWritable() && !IsSystemFolder(programDir);
}

bool IsSystemFolder(const QString &programDir)
{
    const QString path = QFileInfo(programDir).canonicalFilePath();
    return path.startsWith(QStringLiteral("/usr/")) || path == QStringLiteral("/bin") ||
           path == QStringLiteral("/sbin");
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
        if (taken.exists() || taken.isSymLink())
            continue;
        return QFile::rename(path, candidate) ? candidate : QString();
    }
    return {};
}

StartLog OpenUsualLog(clsRTF &doc, const QString &programDir)
{
    StartLog start;
    if (OpenFree(doc, LogFolder(programDir), start))
        return start;
    start = {};
    if (OpenFree(doc, UserLogFolder(), start))
        return start;
    // Neither readable nor movable: this run logs in memory only.
    start = {};
    doc.Filename.clear();
    doc.InitFile();
    return start;
}

StartLog OpenNamedLog(clsRTF &doc, const QString &path)
{
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    // A device or a pipe (/dev/null) is no log, whether it can be read or not.
    if (info.exists() && !info.isFile())
        throw KvError(ErrNo::FileNotReadable,
                      QStringLiteral("Protokoll %1: %2")
                          .arg(shown, info.isDir() ? QStringLiteral("ist ein Ordner")
                                                   : QStringLiteral("keine gewöhnliche Datei")));
    LogLock lock = LockLog(path);
    if (lock.inUse)
        throw KvError(ErrNo::FileNotWritable, InUseProblem(path));
    try {
        doc.LoadFile(path);
    } catch (const KvError &failure) {
        const bool unreadable = failure.Number() == ErrNo::FileNotReadable;
        throw KvError(failure.Number(),
                      QStringLiteral("Protokoll %1: %2")
                          .arg(shown, unreadable ? FileProblem::Reading(path)
                                                 : QStringLiteral("keine Protokolldatei")));
    }
    RequireWritable(path);
    return {path, {}, std::move(lock.file), {}};
}

void RequireWritable(const QString &path)
{
    QFile file(path);
    const QFileInfo folder(QFileInfo(path).absolutePath());
    // A missing file is what a failed first write leaves; opening must not make one.
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly) || !folder.isWritable())
        throw KvError(ErrNo::FileNotWritable,
                      QStringLiteral("Protokoll %1 nicht schreibbar: %2")
                          .arg(QDir::toNativeSeparators(path), FileProblem::Writing(path)));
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
    std::filesystem::rename(QFile::encodeName(path).toStdString(),
                            QFile::encodeName(BackupName(path)).toStdString(), failed);
    return !failed;
}

} // namespace LogLocation
