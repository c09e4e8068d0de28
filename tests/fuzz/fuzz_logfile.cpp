// Loads arbitrary bytes as a log file. No input may crash or hang the loader;
// a load that fails changes nothing; a log that loaded is written back as a
// file that loads again with the same header and colour table.
#include "KvError.h"
#include "clsRTF.h"

#include <QDir>
#include <QFile>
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

bool SameDocument(const clsRTF &a, const clsRTF &b)
{
    if (a.Filename != b.Filename || a.Header != b.Header || a.DocumentArea != b.DocumentArea ||
        a.ColorTable.has_value() != b.ColorTable.has_value())
        return false;
    if (!a.ColorTable)
        return true;
    if (a.ColorTable->Count() != b.ColorTable->Count())
        return false;
    for (qsizetype i = 1; i <= a.ColorTable->Count(); ++i) {
        if (a.ColorTable->Item(i) != b.ColorTable->Item(i))
            return false;
    }
    return true;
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
    const clsRTF before = doc;

    try {
        doc.LoadFile(input);
    } catch (const KvError &) {
        if (!SameDocument(doc, before))
            __builtin_trap(); // a failed load changed the document
        return 0;
    }

    doc.SaveFile(copy);
    clsRTF again;
    try {
        again.LoadFile(copy);
    } catch (const KvError &) {
        __builtin_trap(); // a log this program wrote cannot be read back
    }
    if (again.Header != doc.Header || !again.ColorTable ||
        again.ColorTable->Count() != doc.ColorTable->Count())
        __builtin_trap();
    QFile::remove(copy);
    return 0;
}
