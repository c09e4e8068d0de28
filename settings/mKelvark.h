#pragma once

#include "RegTypes.h"

#include <QLatin1String>
#include <QString>

#include <array>

// The per-user settings store. Reports no failures: a read that fails yields
// the default, a write that fails is lost.
namespace mKelvark {

// The stored text of the setting, else defaultValue; "True" and "Wahr" read as "-1".
QString GetRegSetting(const QString &name, const QString &defaultValue);
// Stores value as text; an empty value removes the stored one.
void SaveRegSetting(const QString &name, const QString &value);

// The value's data as text by its type: REG_SZ as stored, REG_EXPAND_SZ with
// its %NAME% references to environment variables replaced, REG_DWORD as signed
// decimal; empty for any other type, for data over 1024 bytes and for a missing
// key or value. One zero byte ending the data is not part of the text.
QString RegReadValue(Registry::RootKey rootKey, const QString &keyPath, const QString &valueName);
// Stores the text's Latin-1 bytes, no terminating zero, under the given type,
// creating the key and any key above it.
void RegWriteValue(Registry::RootKey rootKey, const QString &keyPath, const QString &valueName,
                   const QString &data, quint32 valueType);

// The key below HKEY_CURRENT_USER that holds every setting.
inline constexpr QLatin1String SettingsKey("Software\\Torvelin\\Kelvark");

// The names of the settings.
namespace SettingName {
inline constexpr QLatin1String LocalColor("LocalColor");
inline constexpr QLatin1String RemoteColor("RemoteColor");
inline constexpr QLatin1String RemoteHost("RemoteHost");
inline constexpr QLatin1String LocalPort("LocalPort");
inline constexpr QLatin1String RemotePort("RemotePort");
inline constexpr QLatin1String AutoReConnect("AutoReConnect");
// Terminate TLS on both legs and log the plaintext (off by default).
inline constexpr QLatin1String DecryptTls("DecryptTls");
// Check the server's certificate on the TLS leg to the server (on by default).
inline constexpr QLatin1String VerifyServerCert("VerifyServerCert");
// Refuse HTTP requests for another host than the remote host (on by default).
inline constexpr QLatin1String HostFilter("HostFilter");
// Offer TLS servers only http/1.1 where the client offered it (off by default).
inline constexpr QLatin1String Http1Only("Http1Only");
// Seconds that looking up and connecting to the remote host may take.
inline constexpr QLatin1String ConnectTimeout("ConnectTimeout");
inline constexpr QLatin1String REGKEY_WIDTH("REGKEY_WIDTH");
inline constexpr QLatin1String REGKEY_HEIGHT("REGKEY_HEIGHT");
inline constexpr QLatin1String REGKEY_LEFT("REGKEY_LEFT");
inline constexpr QLatin1String REGKEY_TOP("REGKEY_TOP");
// Whether the window was maximised when it closed (0 or 1).
inline constexpr QLatin1String REGKEY_MAXIMIZED("REGKEY_MAXIMIZED");
} // namespace SettingName

// A setting and its default text. The two place settings have no constant
// default: the window computes them to centre itself.
struct Setting {
    QLatin1String name;
    QLatin1String defaultValue;
};

// Every setting, in the order the window reads them at start-up.
inline constexpr std::array<Setting, 16> Settings{{
    {SettingName::LocalColor, QLatin1String("49152")},     // &HC000, green
    {SettingName::RemoteColor, QLatin1String("12632064")}, // &HC0C000, teal
    {SettingName::RemoteHost, QLatin1String("mail.example.com")},
    {SettingName::LocalPort, QLatin1String("25 - SMTP")},
    {SettingName::RemotePort, QLatin1String("25 - SMTP")},
    {SettingName::AutoReConnect, QLatin1String("1")},
    {SettingName::DecryptTls, QLatin1String("0")},
    {SettingName::VerifyServerCert, QLatin1String("1")},
    {SettingName::HostFilter, QLatin1String("1")},
    {SettingName::Http1Only, QLatin1String("0")},
    {SettingName::ConnectTimeout, QLatin1String("15")},
    {SettingName::REGKEY_WIDTH, QLatin1String("9720")},
    {SettingName::REGKEY_HEIGHT, QLatin1String("6060")},
    {SettingName::REGKEY_LEFT, QLatin1String()},
    {SettingName::REGKEY_TOP, QLatin1String()},
    {SettingName::REGKEY_MAXIMIZED, QLatin1String("0")},
}};

// The constant default of the named setting; empty for the place settings and
// for a name that is not in the table.
QString SettingDefault(const QString &name);

} // namespace mKelvark
