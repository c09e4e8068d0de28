#include "clsRTF.h"

#include "KvError.h"
#include "LogFileLayout.h"
#include "LogFileScan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void clsRTF::LoadFile(const QString &SrcFilename)
{
    if (!FileExists(SrcFilename)) {
        Filename = SrcFilename;
        InitFile();
        return;
    }

    // Only a regular file: a folder cannot be read, and a pipe or device could
    // keep the read waiting forever.
    auto file = std::make_unique<QFile>(SrcFilename);
    if (!QFileInfo(SrcFilename).isFile() ||
        !file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw KvError(ErrNo::FileNotReadable,
                      QStringLiteral("The log file %1 cannot be opened for reading.")
                          .arg(QDir::toNativeSeparators(SrcFilename)));
    TakeFile(std::move(file), SrcFilename);
    Filename = SrcFilename;
    m_retry = RetryBackoff();
    m_appendRetry.Succeeded();
}

void clsRTF::TakeFile(std::unique_ptr<QFile> file, const QString &path)
{
    const QString shown = QDir::toNativeSeparators(path);
    LogFileScan scan = ScanLogFile(*file, shown);
    if (!scan.hasColorLine)
        throw KvError(ErrNo::PastEndOfFile,
                      QStringLiteral("The log file %1 ends before its colour table.").arg(shown));
    ColorList colors = ReadColorTable(scan.colorLine, path);
    const QByteArray prefix = LogFileLayout::Prefix(scan.header, colors);
    bool canonical = IsCanonical(*file, scan, prefix);
    if (!canonical) {
        if (const std::optional<qint64> mended = MendTornEnd(*file, scan, prefix)) {
            scan.size = *mended;
            canonical = true;
        }
    }

    Header = scan.header;
    ColorTable = std::move(colors);
    m_source = std::move(file);
    m_sourceStamp = StampOf(*m_source);
    m_target.reset();
    WaitingWritten();
    if (canonical) {
        // Appends extend this file from now on; nothing is written now.
        m_span = BodySpan{prefix.size(), prefix.size() + scan.bodyLength, true, false};
        m_written =
            WrittenFile{path, Header, prefix, ColorTable->Count(), scan.size, scan.bodyTail};
    } else {
        // The first save writes the file afresh, with the body as read.
        m_span = scan.raw;
        m_written.reset();
    }
    ReserveColorsInUse(scan.highestColor);
}

// Lines written while a new colour waited for the file to be written afresh
// use numbers past the file's table, if Kelvark ended before that succeeded.
// Those numbers stay taken (in the default colour), so that a new colour does
// not dye those lines; the file gets them with its next full write. Numbers
// far past any table Kelvark writes are another writer's, and left alone.
void clsRTF::ReserveColorsInUse(qint64 highest)
{
    constexpr qint64 MostReserved = 4096;
    if (highest > MostReserved)
        return;
    while (ColorTable->Count() < highest)
        ColorTable->Add(LogFileLayout::ColorEntry(0, 0, 0));
}
