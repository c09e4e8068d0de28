#include "FileProblem.h"

#include <QDir>
#include <QFileInfo>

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
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("Ordner nicht gefunden");
    // The file is replaced through a new file beside it, so the folder counts too.
    if (!folder.isWritable() || (info.exists() && !info.isWritable()))
        return QStringLiteral("keine Schreibberechtigung");
    return QStringLiteral("Schreibfehler");
}

} // namespace FileProblem
