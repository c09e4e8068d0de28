#include "LogLocation.h"

#include "FileProblem.h"
#include "KvError.h"
#include "clsRTF.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

namespace LogLocation {

namespace {

constexpr int MaxAsideNames = 10000;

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

} // namespace

QString LogFolder(const QString &programDir)
{
    const QFileInfo program(programDir);
    if (program.isDir() && program.isWritable() && !IsSystemFolder(programDir))
        return programDir;
    return UserLogFolder();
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
    const QString logName = QStringLiteral("Log.rtf");
    StartLog start;
    start.fileName = AddSlash(LogFolder(programDir)) + logName;
    if (OpenOrSetAside(doc, start.fileName, start.notice))
        return start;
    start.fileName = AddSlash(UserLogFolder()) + logName;
    if (OpenOrSetAside(doc, start.fileName, start.notice))
        return start;
    // Neither readable nor movable: this run logs in memory only.
    start.fileName.clear();
    doc.Filename.clear();
    doc.InitFile();
    return start;
}

StartLog OpenNamedLog(clsRTF &doc, const QString &path)
{
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        throw KvError(ErrNo::FileNotReadable,
                      QStringLiteral("Protokoll %1: %2").arg(shown, FileProblem::Reading(path)));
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
    return {path, {}};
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
