#pragma once

#include "RegTypes.h"

#include <QString>

#include <optional>

// Our own registry layer over one per-user hive file in the REGEDIT4 format.
// Keys and value names compare without regard to letter case.
namespace Registry {

// Where the current user's hive lives, read from the environment at each call.
QString HiveFilePath();

// An open key. It holds only where the key is: every query reads the hive file
// afresh and every change rewrites it whole (all or nothing), so nothing is
// kept between operations and closing the key is dropping the object.
// Failures throw KvError.
class RegKey {
public:
    // An existing key, or nothing when the key is missing or its path invalid.
    static std::optional<RegKey> Open(RootKey root, const QString &path);
    // The key, made together with any missing key above it.
    static RegKey Create(RootKey root, const QString &path);

    // The value's type and bytes, or nothing when there is no such value.
    std::optional<RegValue> QueryValue(const QString &name) const;
    void SetValue(const QString &name, const RegValue &value) const;
    // Removing a value that does not exist changes nothing.
    void DeleteValue(const QString &name) const;

private:
    RegKey(QString hiveFile, QString path);

    QString m_hiveFile;
    QString m_path; // root name first, e.g. HKEY_CURRENT_USER\Software
};

} // namespace Registry
