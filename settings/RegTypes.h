#pragma once

#include <QByteArray>
#include <QtGlobal>

// The registry's vocabulary as our own registry layer speaks it.
namespace Registry {

// The root keys the layer knows: only the current user's hive.
enum class RootKey { CurrentUser };
inline constexpr RootKey HKEY_CURRENT_USER = RootKey::CurrentUser;

// Value type codes.
inline constexpr quint32 REG_SZ = 1;
inline constexpr quint32 REG_EXPAND_SZ = 2;
inline constexpr quint32 REG_BINARY = 3;
inline constexpr quint32 REG_DWORD = 4;

// Failure numbers of the layer, as the platform's registry numbers them.
inline constexpr qint32 ERROR_CANTREAD = 1012;
inline constexpr qint32 ERROR_CANTWRITE = 1013;

// A value's type code and its data bytes, exactly as stored.
struct RegValue {
    quint32 type = 0;
    QByteArray data;

    bool operator==(const RegValue &) const = default;
};

} // namespace Registry
