/*
 * Fills a FileStamp from stat data on Unix, either from an open file's handle or from a path. On
 * other platforms, or when the call fails, a default stamp is returned, whose valid flag is false.
 */
#include "FileStamp.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

#ifdef Q_OS_UNIX
FileStamp FromStat(const struct stat &info)
{
    FileStamp stamp;
    stamp.device = static_cast<quint64>(info.st_dev);
    stamp.inode = static_cast<quint64>(info.st_ino);
    stamp.size = static_cast<qint64>(info.st_size);
    // Seconds and nanoseconds are combined into one nanosecond count, so two writes in the same
    // second still differ.
    stamp.modified = static_cast<qint64>(info.st_mtim.tv_sec) * 1'000'000'000 +
                     static_cast<qint64>(info.st_mtim.tv_nsec);
    stamp.links = static_cast<qint64>(info.st_nlink);
    stamp.valid = true;
    return stamp;
}
#endif

} // namespace

FileStamp StampOf(const QFile &open)
{
#ifdef Q_OS_UNIX
    struct stat info {};
    // handle() is -1 for a file that is not open, and then fstat is not called.
    if (open.handle() >= 0 && ::fstat(open.handle(), &info) == 0)
        return FromStat(info);
#else
    Q_UNUSED(open);
#endif
    return {};
}

FileStamp StampOf(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return FromStat(info);
#else
    Q_UNUSED(path);
#endif
    return {};
}
