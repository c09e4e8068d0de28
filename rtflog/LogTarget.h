#pragma once

#include "FileStamp.h"

#include <QByteArrayView>
#include <QFile>
#include <QObject>
#include <QString>

#include <memory>

// The log file that appends extend, kept open between appends. Whether another
// program wrote, replaced or deleted the file since this object's last write
// (the path's identity, size or time differ from the file's right after it) is
// asked at the first append of each turn of the event loop only: other
// programs are seen as they left the file between two turns, and the lookup of
// the path is paid once a turn, not once an entry.
class LogTarget {
public:
    // The file at path, opened for appends, when it has size bytes, begins with
    // head and ends in end; null otherwise.
    static std::unique_ptr<LogTarget> Open(const QString &path, qint64 size, QByteArrayView head,
                                           QByteArrayView end);
    ~LogTarget();
    LogTarget(const LogTarget &) = delete;
    LogTarget &operator=(const LogTarget &) = delete;

    // Whether path still names this file as this object left it.
    bool Unchanged(const QString &path);
    // Writes bytes at offset, in one call; false when not all of them were written.
    bool WriteAt(qint64 offset, QByteArrayView bytes);
    // Cuts the file back to size and puts end at its close, after a failed write.
    void Restore(qint64 size, QByteArrayView end);
    // The file's identity and how this object last saw it.
    const FileStamp &Stamp() const { return m_stamp; }
    // Why the last write failed.
    QString ErrorString() const { return m_error; }

private:
    explicit LogTarget(const QString &path);
    void TurnEnded();

    QFile m_file;
    QString m_error;
    FileStamp m_stamp;      // the file right after this object's last write
    QObject m_turnWatch;    // receives the event loop's turns
    bool m_watched = false; // turns are seen: checks may be skipped within one
    bool m_checked = false; // checked in the current turn
};
