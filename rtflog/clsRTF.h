#pragma once

#include "ColorList.h"
#include "LogBody.h"
#include "LogTarget.h"
#include "RetryBackoff.h"
#include "RtfView.h"
#include "WaitingLines.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QFile;

// What kept a save from doing all it meant to, for the window to tell the user.
struct LogSaveProblem {
    enum class Kind {
        // The file could not be written: the entries wait in the document for
        // the next save that succeeds.
        NotWritten,
        // The entries reached the file, but writing it afresh for a colour its
        // table lacks failed; until a later try succeeds, the file's entries
        // in that colour show in the default colour.
        ColorsWaiting,
        // Another program changed the file in place: the entries it no longer
        // holds are gone, and the log goes on from what it holds now.
        ChangedElsewhere,
    };
    Kind kind = Kind::NotWritten;
    QString path;
    QString reason;
    qint64 retryMs = 0; // when a failed full write is tried again (0: at the next save)
};

// The traffic log: one RTF document whose body lives in the log file itself,
// so that memory and start-up time do not grow with the log. The document
// keeps its header and colour table, where the body lies (a file kept open for
// reading, so that a log deleted or replaced by another program can still be
// written again in full), and the lines that no write has taken yet. An append
// that only grew the body writes just the new line over the old closing lines;
// a colour new to the file's table writes the file afresh. Where that fails
// (a full disk has room for a line but not for a second copy of the log), the
// file keeps taking the lines in place, their colour numbers already those of
// the document's table, and the full write is tried again after a back-off:
// then the file is exactly what a full write of the document gives again.
// Texts are 8-bit byte strings, one byte per character.
class clsRTF {
public:
    QString Filename;
    QByteArray Header;
    std::optional<ColorList> ColorTable; // none until InitFile or LoadFile
    // Told whenever a save cannot do all it meant to, so that the window can
    // say so; the save itself still ends silently.
    std::function<void(const LogSaveProblem &)> SaveFailed;
    // The monotonic clock, in milliseconds, that waits after failed writes
    // count on; tests set their own.
    std::function<qint64()> Clock = MonotonicMs;

    clsRTF();
    clsRTF(clsRTF &&) noexcept;
    clsRTF &operator=(clsRTF &&) noexcept;
    ~clsRTF();

    // The body, read back from its file: costs as much time and memory as the
    // log is large, so only for tests and small logs.
    QByteArray DocumentArea() const;

    // Reads a log file (creating an empty one when it is missing) and makes it
    // the file that appends extend. Throws KvError and changes nothing on failure.
    void LoadFile(const QString &SrcFilename);
    // Writes the document to path; failures end the save silently.
    void SaveFile(const QString &path);
    void InitFile();
    // Finds the log file afresh at Filename (logrotate's signal after it moved
    // the file away): one moved or removed is followed by a fresh log there.
    void Reopen();
    void AddParagraph(RtfView *rtfDst, qint32 Color, const QByteArray &Text);
    void AddText(RtfView *rtfDst, qint32 Color, const QByteArray &Text);
    // Throws KvError for a colour that cannot be registered; nothing changes then.
    // about: what the entry is about, told in a note should the entry be
    // dropped unwritten.
    void AddRTF(RtfView *rtfDst, qint32 Color, const QByteArray &Code,
                const LogEntry *about = nullptr);
    static bool FileExists(const QString &path);
    static QString AddSlash(const QString &Path);

private:
    // What the last complete write left in a file: it is the source file,
    // beginning with prefix (header and colour table with colorCount entries)
    // and its body ending in tail.
    struct WrittenFile {
        QString path;
        QByteArray header;
        QByteArray prefix;
        qsizetype colorCount = 0;
        qint64 fileSize = 0;
        QByteArray tail;
    };
    // NotOpened: nothing written, the file could not even be opened (a cheap
    // failure, tried again at the next save).
    enum class Saved { InPlace, Rewritten, NotWritten, NotOpened };

    // now: a full write, when one is needed, is tried whatever the back-off says.
    Saved Save(const QString &path, bool now, RtfAppend *told = nullptr);
    std::optional<Saved> AppendInPlace(const QString &path, bool now, RtfAppend *told);
    Saved NothingWritten(const QString &path, RtfAppend *told);
    Saved Rewrite(const QString &path);
    bool SourceHoldsBody() const;
    bool SourceMovedAway(const QString &path) const;
    void StartAfresh();
    void ContinueChangedSource();
    // Makes the log in file (open at its start) the document's; throws KvError
    // and changes nothing when it holds no log.
    void TakeFile(std::unique_ptr<QFile> file, const QString &path);
    void ReserveColorsInUse(qint64 highest);
    // The position of the colour in the table, registered there when new.
    qsizetype ColorPosition(qint32 color);
    // What the file lacks after the last write that reached it: the body's
    // first line when it never got there, a note on dropped entries, the
    // waiting lines.
    QByteArray Waiting() const;
    void WaitingWritten();
    void Report(LogSaveProblem::Kind kind, const QString &path, const QString &reason) const;
    void Refresh(RtfView &view, const RtfAppend &append) const;

    std::unique_ptr<QFile> m_source; // holds the body's older part, open for reading
    FileStamp m_sourceStamp;         // m_source as this document last left it
    // The file as the view was last told it is: as this document last left
    // it, or as another program left it when a save that wrote nothing told so.
    FileStamp m_shown;
    BodySpan m_span;               // where that part lies in m_source
    WaitingLines m_waiting;        // lines appended since the last successful write
    bool m_bodyStartWaits = false; // the body's first line has not reached the file
    std::optional<WrittenFile> m_written;
    // The file last extended in place, kept open for the next append.
    std::unique_ptr<LogTarget> m_target;
    RetryBackoff m_retry; // full writes that failed
    // Appends that failed: tried again soon, as an append costs no more than
    // the lines that wait.
    RetryBackoff m_appendRetry{RetryBackoff::FirstWaitMs / 4};
    QString m_appendFailure; // why the last append failed
    QString m_failure;       // why the last write failed
};

// Appends the platform's path separator unless the path already ends in one.
QString AddSlash(const QString &Path);
