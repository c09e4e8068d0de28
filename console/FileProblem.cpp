/*
 * Turns a failed read or write into a German reason by inspecting the path after the fact.
 * Conditions are tested from the most specific to the most general, falling back on a generic read
 * or write error. LogSaving builds the status-bar text for each kind of log-save problem, taking
 * its reason from Writing.
 */
#include "FileProblem.h"

#include "clsRTF.h"

#include <QDir>
#include <QFileInfo>

#include <sys/statvfs.h>

namespace {

// Whether the file system that holds path is mounted read-only.
bool ReadOnlyMount(const QString &path)
{
    // The struct starts zeroed; if statvfs fails, the mount counts as writable and the later
    // checks decide.
    struct statvfs info = {};
    return ::statvfs(QFile::encodeName(path).constData(), &info) == 0 &&
           (info.f_flag & ST_RDONLY) != 0;
}

} // namespace

namespace FileProblem {

QString Reading(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("Datei nicht gefunden");
    if (info.isDir())
        return QStringLiteral("ist ein Ordner");
    if (!info.isReadable())
        return QStringLiteral("keine Leseberechtigung");
    return QStringLiteral("Lesefehler");
}

QString Writing(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return QStringLiteral("ist ein Ordner");
    // A missing folder is reported before any permission test, since nothing can be written there.
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("Ordner nicht gefunden");
    // Tested before the permission bits, so a read-only file system is named as such rather than
    // as missing permission.
    if (ReadOnlyMount(folder.absoluteFilePath()))
        return QStringLiteral("Dateisystem nur lesbar eingehängt");
    // The file is replaced through a new file beside it, so the folder counts too.
    if (!folder.isWritable() || (info.exists() && !info.isWritable()))
        return QStringLiteral("keine Schreibberechtigung");
    return QStringLiteral("Schreibfehler");
}

QString LogSaving(const LogSaveProblem &problem)
{
    const QString path = QDir::toNativeSeparators(problem.path);
    switch (problem.kind) {
    case LogSaveProblem::Kind::ColorsWaiting:
        return QStringLiteral("Neue Farbe nicht in die Farbtabelle geschrieben: %1: %2; die "
                              "Einträge werden gespeichert, nächster Versuch %3")
            .arg(path, Writing(problem.path),
                 problem.retryMs > 0 ? QStringLiteral("in %1 s").arg((problem.retryMs + 999) / 1000)
                                     : QStringLiteral("beim nächsten Eintrag"));
    case LogSaveProblem::Kind::ChangedElsewhere:
        return QStringLiteral("Protokoll von einem anderen Programm überschrieben: %1; es wird mit "
                              "dem jetzigen Inhalt fortgesetzt")
            .arg(path);
    case LogSaveProblem::Kind::NotWritten:
        // NotWritten, like any value the switch does not list, ends in the generic message below.
        break;
    }
    return QStringLiteral("Protokoll nicht gespeichert: %1: %2").arg(path, Writing(problem.path));
}

} // namespace FileProblem
