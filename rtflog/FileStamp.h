#pragma once

#include <QString>
#include <QtGlobal>

class QFile;

// What tells a file apart and shows whether it changed: its identity on the
// file system, its size and the time it was last written. Where the platform
// names no file identity, stamps are never valid and never equal, so callers
// take their careful path every time.
struct FileStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modified = 0; // nanoseconds
    qint64 links = -1;   // names the file has (0: removed while open)
    bool valid = false;

    // Whether both name the same file, whatever was written to it.
    bool SameFile(const FileStamp &other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode;
    }
    // Whether both name the same file, unchanged.
    bool Same(const FileStamp &other) const
    {
        return SameFile(other) && size == other.size && modified == other.modified;
    }
};

FileStamp StampOf(const QFile &open);
FileStamp StampOf(const QString &path);
