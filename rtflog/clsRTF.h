#pragma once

#include "ColorList.h"
#include "RtfView.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The traffic log: one RTF document held in memory and written in full to
// Filename after every change, in a fixed line layout that LoadFile reads back.
// Texts are 8-bit byte strings, one byte per character.
class clsRTF {
public:
    QString Filename;
    QByteArray Header;
    std::optional<ColorList> ColorTable; // none until InitFile or LoadFile
    QByteArray DocumentArea;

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
    void Refresh(RtfView &view) const;
};

// Appends the platform's path separator unless the path already ends in one.
QString AddSlash(const QString &Path);
