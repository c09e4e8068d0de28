#pragma once

#include "ColorList.h"
#include "LogBody.h"
#include "LogTarget.h"
#include "RtfView.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QFile;

// The traffic log: one RTF document whose body lives in the log file itself,
// so that memory and start-up time do not grow with the log. The document
// keeps its header and colour table, where the body lies (a file kept open for
// reading, so that a log deleted or replaced by another program can still be
// written again in full), and the lines that no write has taken yet. The file
// always holds exactly what a full write of the document gives; an append that
// only grew the body writes just the new line over the old closing lines.
// Texts are 8-bit byte strings, one byte per character.
class clsRTF {
public:
    QString Filename;
    QByteArray Header;
    std::optional<ColorList> ColorTable; // none until InitFile or LoadFile
    // Told the file and the reason whenever a save cannot write the file, so
    // that the window can say so; the save itself still ends silently.
    std::function<void(const QString &)> SaveFailed;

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
    void AddParagraph(RtfView *rtfDst, qint32 Color, const QByteArray &Text);
    void AddText(RtfView *rtfDst, qint32 Color, const QByteArray &Text);
    // Throws KvError for a colour that cannot be registered; nothing changes then.
    void AddRTF(RtfView *rtfDst, qint32 Color, const QByteArray &Code);
    static bool FileExists(const QString &path);
    static QString AddSlash(const QString &Path);

private:
    // What the last complete write left in a file: it is the source file, and
    // its body ends in tail.
    struct WrittenFile {
        QString path;
        QByteArray header;
        qsizetype colorCount = 0;
        qint64 fileSize = 0;
        QByteArray tail;
    };
    enum class Saved { InPlace, Rewritten, NotWritten };

    Saved Save(const QString &path);
    std::optional<Saved> AppendInPlace(const QString &path);
    Saved Rewrite(const QString &path);
    void ReportSaveFailure(const QString &path, const QString &reason) const;
    void Refresh(RtfView &view, const RtfAppend &append) const;

    std::unique_ptr<QFile> m_source; // holds the body's older part, open for reading
    BodySpan m_span;                 // where that part lies in m_source
    QByteArray m_pending;            // lines appended since the last successful write
    std::optional<WrittenFile> m_written;
    // The file last extended in place, kept open for the next append.
    std::unique_ptr<LogTarget> m_target;
};

// Appends the platform's path separator unless the path already ends in one.
QString AddSlash(const QString &Path);
