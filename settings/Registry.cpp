#include "Registry.h"

#include "KvError.h"
#include "RegFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

using RegFile::Entry;
using RegFile::Hive;
using RegFile::Section;

namespace Registry {
namespace {

// The section name of a root key; the current user's hive is the only root.
QString RootName(RootKey)
{
    return QStringLiteral("HKEY_CURRENT_USER");
}

// Whether the file can hold the name: no line break, Latin-1 only (the file
// keeps one byte per character).
bool FitsTheFile(const QString &name)
{
    return !name.contains(QLatin1Char('\n')) && !name.contains(QLatin1Char('\r')) &&
           QString::fromLatin1(name.toLatin1()) == name;
}

// The full path of a key below root, or nothing for a path the file cannot
// hold.
std::optional<QString> FullPath(RootKey root, const QString &path)
{
    QString full = RootName(root);
    QString trimmed = path;
    while (trimmed.startsWith(QLatin1Char('\\'))) {
        trimmed.remove(0, 1);
    }
    while (trimmed.endsWith(QLatin1Char('\\'))) {
        trimmed.chop(1);
    }
    if (trimmed.isEmpty()) {
        return full;
    }
    for (const QString &part : trimmed.split(QLatin1Char('\\'))) {
        if (part.isEmpty() || !FitsTheFile(part)) {
            return std::nullopt;
        }
        full += QLatin1Char('\\') + part;
    }
    return full;
}

bool SamePath(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool IsValueNamed(const Entry &entry, const QString &name)
{
    return entry.name && entry.name->compare(name, Qt::CaseInsensitive) == 0;
}

// The file's bytes; empty for a missing file, nothing for one that exists but
// cannot be read.
std::optional<QByteArray> ReadHiveFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.exists()) {
        return QByteArray();
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return text;
}

// The hive as a change must start from. A file that exists but cannot be read,
// or holds something other than a REGEDIT4 hive (another export format, say),
// is never replaced, so that a change cannot wipe what it holds.
Hive LoadForChange(const QString &fileName)
{
    const auto text = ReadHiveFile(fileName);
    if (!text) {
        throw KvError(ERROR_CANTREAD,
                      QStringLiteral("Cannot read the settings file %1").arg(fileName));
    }
    if (!RegFile::IsRewritable(*text)) {
        throw KvError(ERROR_CANTREAD,
                      QStringLiteral("The settings file %1 is not a REGEDIT4 file").arg(fileName));
    }
    return RegFile::Parse(*text);
}

void Save(const QString &fileName, const Hive &hive)
{
    const QFileInfo info(fileName);
    // A hive the user marked read-only stays as it is, even for a user whom the
    // system would let write it anyway.
    if (info.exists() && !(info.permissions() & QFileDevice::WriteOwner)) {
        throw KvError(ERROR_CANTWRITE,
                      QStringLiteral("The settings file %1 is read-only").arg(fileName));
    }
    QSaveFile file(fileName);
    const QByteArray text = RegFile::Format(hive);
    if (!QDir().mkpath(info.absolutePath()) || !file.open(QIODevice::WriteOnly) ||
        file.write(text) != text.size() || !file.commit()) {
        throw KvError(ERROR_CANTWRITE, QStringLiteral("Cannot write the settings file %1: %2")
                                           .arg(fileName, file.errorString()));
    }
}

bool HasKey(const Hive &hive, const QString &path)
{
    const QString below = path + QLatin1Char('\\');
    for (const Section &section : hive.sections) {
        if (SamePath(section.path, path) || section.path.startsWith(below, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

bool IsBlankLine(const Entry &entry)
{
    return !entry.name && entry.lines.size() == 1 && entry.lines.first().trimmed().isEmpty();
}

// Sections are set apart by a blank line, as the registry editor writes them.
void EndWithBlankLine(Hive &hive)
{
    if (hive.sections.isEmpty()) {
        if (hive.preamble.isEmpty() || !hive.preamble.last().trimmed().isEmpty()) {
            hive.preamble << QByteArray();
        }
        return;
    }
    QList<Entry> &entries = hive.sections.last().entries;
    if (entries.isEmpty() || !IsBlankLine(entries.last())) {
        entries.append(Entry{std::nullopt, {}, {QByteArray()}});
    }
}

// Adds a section for the key and for every key above it that has none, parents
// first, as the registry editor lists them, unless the key has its section.
// Reports whether it added any.
bool AddMissingSections(Hive &hive, const QString &path)
{
    const auto isKey = [&](const Section &s) { return SamePath(s.path, path); };
    if (std::any_of(hive.sections.cbegin(), hive.sections.cend(), isKey)) {
        return false;
    }
    bool added = false;
    const QStringList parts = path.split(QLatin1Char('\\'));
    QString prefix = parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        prefix += QLatin1Char('\\') + parts[i];
        const bool present =
            std::any_of(hive.sections.cbegin(), hive.sections.cend(),
                        [&](const Section &s) { return SamePath(s.path, prefix); });
        if (!present) {
            EndWithBlankLine(hive);
            hive.sections.append(Section{prefix, {}, {}});
            added = true;
        }
    }
    if (added) {
        EndWithBlankLine(hive);
    }
    return added;
}

} // namespace

QString HiveFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Torvelin/Kelvark.reg");
}

RegKey::RegKey(QString hiveFile, QString path)
    : m_hiveFile(std::move(hiveFile)), m_path(std::move(path))
{
}

std::optional<RegKey> RegKey::Open(RootKey root, const QString &path)
{
    const auto full = FullPath(root, path);
    if (!full) {
        return std::nullopt;
    }
    RegKey key(HiveFilePath(), *full);
    if (full->contains(QLatin1Char('\\'))) {
        const Hive hive = RegFile::Parse(ReadHiveFile(key.m_hiveFile).value_or(QByteArray()));
        if (!HasKey(hive, *full)) {
            return std::nullopt;
        }
    }
    return key;
}

RegKey RegKey::Create(RootKey root, const QString &path)
{
    const auto full = FullPath(root, path);
    if (!full) {
        throw KvError(ErrNo::InvalidArgument, QStringLiteral("Invalid key path %1").arg(path));
    }
    RegKey key(HiveFilePath(), *full);
    Hive hive = LoadForChange(key.m_hiveFile);
    if (AddMissingSections(hive, *full)) {
        Save(key.m_hiveFile, hive);
    }
    return key;
}

std::optional<RegValue> RegKey::QueryValue(const QString &name) const
{
    const Hive hive = RegFile::Parse(ReadHiveFile(m_hiveFile).value_or(QByteArray()));
    // As on import, the last of several entries for one value is the one that holds.
    for (auto section = hive.sections.crbegin(); section != hive.sections.crend(); ++section) {
        if (!SamePath(section->path, m_path)) {
            continue;
        }
        for (auto entry = section->entries.crbegin(); entry != section->entries.crend(); ++entry) {
            if (IsValueNamed(*entry, name)) {
                return entry->value;
            }
        }
    }
    return std::nullopt;
}

void RegKey::SetValue(const QString &name, const RegValue &value) const
{
    if (!FitsTheFile(name)) {
        throw KvError(ErrNo::InvalidArgument, QStringLiteral("Invalid value name"));
    }
    Hive hive = LoadForChange(m_hiveFile);
    AddMissingSections(hive, m_path);
    bool placed = false;
    qsizetype lastSection = -1;
    // The last entry for the value takes the new data in its place and keeps its
    // name's spelling; earlier duplicates go, so the file holds the value once.
    for (qsizetype s = hive.sections.size() - 1; s >= 0; --s) {
        QList<Entry> &entries = hive.sections[s].entries;
        if (!SamePath(hive.sections[s].path, m_path)) {
            continue;
        }
        if (lastSection < 0) {
            lastSection = s;
        }
        for (qsizetype e = entries.size() - 1; e >= 0; --e) {
            if (!IsValueNamed(entries[e], name)) {
                continue;
            }
            if (placed) {
                entries.removeAt(e);
            } else {
                entries[e] = Entry{entries[e].name, value, {}};
                placed = true;
            }
        }
    }
    if (!placed) {
        // After the key's last value, before the blank line that ends the section.
        QList<Entry> &entries = hive.sections[lastSection].entries;
        qsizetype at = entries.size();
        while (at > 0 && !entries[at - 1].name) {
            --at;
        }
        entries.insert(at, Entry{name, value, {}});
    }
    Save(m_hiveFile, hive);
}

void RegKey::DeleteValue(const QString &name) const
{
    Hive hive = LoadForChange(m_hiveFile);
    qsizetype removed = 0;
    for (Section &section : hive.sections) {
        if (SamePath(section.path, m_path)) {
            removed += section.entries.removeIf(
                [&](const Entry &entry) { return IsValueNamed(entry, name); });
        }
    }
    if (removed > 0) {
        Save(m_hiveFile, hive);
    }
}

} // namespace Registry
