// Loads arbitrary bytes as a log file. No input may crash or hang the loader;
// a load that fails changes nothing; a log that loaded takes an append exactly
// as a full write of it gives (whether the file was extended in place or
// written afresh), and is written back as a file that loads again to the same
// document.
#include "KvError.h"
#include "clsRTF.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The folder lives as long as the process: one file per role, rewritten per input.
const QTemporaryDir &Folder()
{
    static const QTemporaryDir folder;
    if (!folder.isValid())
        std::abort();
    return folder;
}

void Write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

QByteArray Read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

// What a document holds, compared field by field.
struct Snapshot {
    QString filename;
    QByteArray header;
    QList<QByteArray> colors;
    bool hasColors = false;
    QByteArray body;

    explicit Snapshot(const clsRTF &doc)
        : filename(doc.Filename), header(doc.Header), hasColors(doc.ColorTable.has_value()),
          body(doc.DocumentArea())
    {
        for (qsizetype i = 1; hasColors && i <= doc.ColorTable->Count(); ++i)
            colors.append(doc.ColorTable->Item(i));
    }
    bool operator==(const Snapshot &) const = default;

    QByteArray FullWrite() const
    {
        return header + "\r\n{\\colortbl ;" + colors.join() + "}\r\n\r\n" + body + "\r\n}\r\n";
    }
};

// The colour an entry "\redR\greenG\blueB;" was made for, so that an append in
// it adds no entry.
qint32 ColorOf(const QByteArray &entry)
{
    static const QRegularExpression parts(
        QStringLiteral(R"(^\\red(\d+)\\green(\d+)\\blue(\d+);$)"));
    const QRegularExpressionMatch match = parts.match(QString::fromLatin1(entry));
    if (!match.hasMatch())
        std::abort();
    return match.captured(1).toInt() + 256 * match.captured(2).toInt() +
           65536 * match.captured(3).toInt();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString input = Folder().filePath(QStringLiteral("input.rtf"));
    const QString copy = Folder().filePath(QStringLiteral("copy.rtf"));
    Write(input, QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));

    // A document in use, as the program has one when the user loads a file.
    clsRTF doc;
    doc.Filename = Folder().filePath(QStringLiteral("in-use.rtf"));
    doc.InitFile();
    doc.AddText(nullptr, 255, QByteArrayLiteral("in use"));
    const Snapshot before(doc);

    try {
        doc.LoadFile(input);
    } catch (const KvError &) {
        if (!(Snapshot(doc) == before))
            __builtin_trap(); // a failed load changed the document
        return 0;
    }

    // An append in a colour the table already has keeps the colour line, so a
    // file that loaded in the layout of a write is extended in place.
    const Snapshot loaded(doc);
    const qint32 color = loaded.colors.isEmpty() ? 255 : ColorOf(loaded.colors.first());
    doc.AddText(nullptr, color, QByteArrayLiteral("appended"));
    const Snapshot appended(doc);
    if (!appended.body.startsWith(loaded.body) || Read(input) != appended.FullWrite())
        __builtin_trap();

    doc.SaveFile(copy);
    clsRTF again;
    try {
        again.LoadFile(copy);
    } catch (const KvError &) {
        __builtin_trap(); // a log this program wrote cannot be read back
    }
    if (again.Header != doc.Header || !again.ColorTable ||
        again.ColorTable->Count() != doc.ColorTable->Count() ||
        again.DocumentArea() != appended.body)
        __builtin_trap();
    QFile::remove(copy);
    return 0;
}
