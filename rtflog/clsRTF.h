#pragma once

#include "ColorList.h"
#include "RtfView.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// The traffic log: one RTF document held in memory and written to Filename
// after every change, in a fixed line layout that LoadFile reads back. The file
// always holds exactly what a full write of the document gives; an append that
// only grew the body writes just the new line over the old closing lines.
// Texts are 8-bit byte strings, one byte per character.
class clsRTF {
public:
    QString Filename;
    QByteArray Header;
    std::optional<ColorList> ColorTable; // none until InitFile or LoadFile
    QByteArray DocumentArea;
    // Told the file and the reason whenever a save cannot write the file, so
    // that the window can say so; the save itself still ends silently.
    std::function<void(const QString &)> SaveFailed;

    // Reads a log file (creating an empty one when it is missing) and makes it
    // the file that appends rewrite. Throws KvError and changes nothing on failure.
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
    // What the last complete write left in a file.
    struct WrittenFile {
        QString path;
        QByteArray header;
        qsizetype colorCount = 0;
        qsizetype bodySize = 0;
        qint64 fileSize = 0;
    };

    bool AppendInPlace(const QString &path);
    void Rewrite(const QString &path);
    void ReportSaveFailure(const QString &path, const QString &reason) const;
    RtfAppend Appended(const std::optional<WrittenFile> &before, const QByteArray &line) const;
    void Refresh(RtfView &view, const RtfAppend &append) const;

    std::optional<WrittenFile> m_written;
};

// Appends the platform's path separator unless the path already ends in one.
QString AddSlash(const QString &Path);
