#pragma once

#include "FileStamp.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// What one append did to the log file. When the file grew in place, it now
// holds what it held at sizeBefore bytes, with line put in before its closing
// lines. When the save wrote nothing (a full disk), line is empty and both
// sizes are the size of the unchanged file. The sizes are -1 when the file was
// written afresh, or when the document cannot tell what it holds.
struct RtfAppend {
    QString path;
    QByteArray line; // the new body lines, each with its CR LF
    qint64 sizeBefore = -1;
    qint64 sizeAfter = -1;
    FileStamp file;   // which file grew (where the platform tells files apart)
    QByteArray entry; // the entry's own line as logged, whether or not it reached the file
};

// Which connection an entry belongs to and when it was written, for the view
// to tell on request. connection counts pairs since start (0: none).
struct LogEntry {
    enum class Direction : quint8 { ClientToServer, ServerToClient, Event };
    qint64 time = 0; // milliseconds since the epoch
    quint32 connection = 0;
    quint16 localSlot = 0;
    quint16 remoteSlot = 0;
    Direction direction = Direction::Event;
    qint64 bytes = 0;
};

// What the log document needs of the view that shows it: the caret (start of
// the selection, in characters of the plain text), the plain text's length and
// loading a log file by path. Implemented by the real widget and by test fakes.
class RtfView {
public:
    virtual ~RtfView() = default;

    virtual qsizetype SelStart() const = 0;
    // Moves the caret and scrolls it into view.
    virtual void SetSelStart(qsizetype position) = 0;
    virtual qsizetype TextLength() const = 0;
    // Replaces the whole content with the rendering of the file; throws KvError
    // and keeps the content when the file cannot be read.
    virtual void LoadFile(const QString &path) = 0;
    // Shows the file after an append, as LoadFile would. A view that still shows
    // the file as it was before can add just the new line instead.
    virtual void ShowAppend(const RtfAppend &append) { LoadFile(append.path); }
    // False while the user looks for something in the log: appends then leave
    // the caret where it is.
    virtual bool FollowsAppends() const { return true; }
    // Tells the view what the entry just appended is about.
    virtual void DescribeLastEntry(const LogEntry &) {}

protected:
    RtfView() = default;
    RtfView(const RtfView &) = default;
    RtfView &operator=(const RtfView &) = default;
};
