#pragma once

#include <QString>

// The per-user settings store. Reports no failures: a read that fails yields
// the default, a write that fails is lost.
namespace mKelvark {

// The stored text of the setting, else defaultValue; "True" and "Wahr" read as "-1".
QString GetRegSetting(const QString &name, const QString &defaultValue);
// Stores value as text; an empty value removes the stored one.
void SaveRegSetting(const QString &name, const QString &value);

} // namespace mKelvark
