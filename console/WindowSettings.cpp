/*
 * Reads and writes the window's settings as text in mKelvark's per-user store. Each value is read
 * with the default from mKelvark::SettingDefault, parsed and range-checked, and falls back to that
 * default when either step fails. Relay settings can be layered with one run's command-line
 * overrides through Overridden, and peeled back through Unoverridden before SaveRelay stores them.
 */
#include "WindowSettings.h"

#include "NumberText.h"
#include "OleColor.h"
#include "Twips.h"
#include "mKelvark.h"

#include <QUrl>

#include <algorithm>

namespace WindowSettings {

namespace {

namespace Name = mKelvark::SettingName;

QString Setting(QLatin1String name)
{
    return mKelvark::GetRegSetting(name, mKelvark::SettingDefault(name));
}

// A stored colour, 0x00BBGGRR or a system colour; anything else takes the default.
qint32 ColorSetting(QLatin1String name)
{
    bool ok = false;
    const qint32 value = Setting(name).trimmed().toInt(&ok);
    if (ok && OleColor::IsColor(value))
        return value;
    // A default that does not parse reads as 0, as toInt gives on failure.
    return mKelvark::SettingDefault(name).toInt();
}

// The stored check box value 0, 1 or 2; anything else takes the default.
int CheckSetting(QLatin1String name)
{
    bool ok = false;
    const int value = Setting(name).trimmed().toInt(&ok);
    // For example, " 2 " trims to 2 and is kept, while "3" or "ja" take the default.
    if (ok && value >= 0 && value <= 2)
        return value;
    return mKelvark::SettingDefault(name).toInt();
}

} // namespace

Relay LoadRelay()
{
    Relay relay;
    relay.localColor = ColorSetting(Name::LocalColor);
    relay.remoteColor = ColorSetting(Name::RemoteColor);
    // Read through AsciiHostName as well as saved through it, so a host stored in another script
    // also comes back in its xn-- form.
    relay.remoteHost = AsciiHostName(Setting(Name::RemoteHost));
    relay.localPort = Setting(Name::LocalPort);
    relay.remotePort = Setting(Name::RemotePort);
    relay.autoReConnect = CheckSetting(Name::AutoReConnect);
    relay.decryptTls = CheckSetting(Name::DecryptTls);
    relay.verifyServerCert = CheckSetting(Name::VerifyServerCert);
    relay.hostFilter = CheckSetting(Name::HostFilter);
    relay.http1Only = CheckSetting(Name::Http1Only);
    return relay;
}

int ConnectTimeoutSetting()
{
    bool ok = false;
    const int seconds = Setting(Name::ConnectTimeout).trimmed().toInt(&ok);
    // For example, "30" gives 30, while "0", "7200" or an empty value give the default.
    if (ok && seconds >= 1 && seconds <= 3600)
        return seconds;
    return mKelvark::SettingDefault(Name::ConnectTimeout).toInt();
}

void SaveRelay(const Relay &relay)
{
    using mKelvark::SaveRegSetting;
    // Colours are stored as decimal text, which ColorSetting reads back with toInt.
    SaveRegSetting(Name::LocalColor, QString::number(relay.localColor));
    SaveRegSetting(Name::RemoteColor, QString::number(relay.remoteColor));
    SaveRegSetting(Name::RemoteHost, AsciiHostName(relay.remoteHost));
    SaveRegSetting(Name::LocalPort, relay.localPort);
    SaveRegSetting(Name::RemotePort, relay.remotePort);
    SaveRegSetting(Name::AutoReConnect, QString::number(relay.autoReConnect));
    SaveRegSetting(Name::DecryptTls, QString::number(relay.decryptTls));
    SaveRegSetting(Name::VerifyServerCert, QString::number(relay.verifyServerCert));
    SaveRegSetting(Name::HostFilter, QString::number(relay.hostFilter));
    SaveRegSetting(Name::Http1Only, QString::number(relay.http1Only));
}

Relay Overridden(Relay relay, const RelayOverrides &overrides)
{
    // A given override replaces the stored value, even when it is an empty string; an absent one
    // keeps it.
    relay.localPort = overrides.localPort.value_or(relay.localPort);
    relay.remoteHost = overrides.remoteHost.value_or(relay.remoteHost);
    relay.remotePort = overrides.remotePort.value_or(relay.remotePort);
    // These flags only force one way: TLS decryption and HTTP/1.1 only can be turned on (to 1),
    // and the host filter only off. Without a flag, the stored check box value stays, 2 included.
    if (overrides.decryptTls)
        relay.decryptTls = 1;
    if (overrides.noHostFilter)
        relay.hostFilter = 0;
    if (overrides.http1Only)
        relay.http1Only = 1;
    return relay;
}

Relay Unoverridden(Relay current, const Relay &stored, const RelayOverrides &overrides)
{
    // Only the fields some override touched go back to stored. For example, with a remote port
    // overridden to 8080 over a stored 80, saving writes 80, while a colour changed in the window
    // this run is still saved.
    if (overrides.localPort)
        current.localPort = stored.localPort;
    if (overrides.remoteHost)
        current.remoteHost = stored.remoteHost;
    if (overrides.remotePort)
        current.remotePort = stored.remotePort;
    if (overrides.decryptTls)
        current.decryptTls = stored.decryptTls;
    if (overrides.noHostFilter)
        current.hostFilter = stored.hostFilter;
    if (overrides.http1Only)
        current.http1Only = stored.http1Only;
    return current;
}

float Twips(QLatin1String name, const QString &defaultText, double minPx, double maxPx)
{
    const std::optional<float> twips =
        mKelvark::TextToFloat(mKelvark::GetRegSetting(name, defaultText));
    // The bounds are checked on the pixel value twips / TwipsPerPixel, so minPx and maxPx are in
    // pixels while the stored and returned numbers stay in twips. A setting that does not parse
    // fails here too.
    if (twips && *twips / TwipsPerPixel >= minPx && *twips / TwipsPerPixel <= maxPx)
        return *twips;
    // A defaultText that does not parse gives 0.
    return mKelvark::TextToFloat(defaultText).value_or(0.0F);
}

void SavePlace(const QRect &normal)
{
    // Pixels become twips and then text, the form Twips reads back.
    const auto twips = [](int px) {
        return mKelvark::FloatToText(static_cast<float>(PixelsToTwips(px)));
    };
    mKelvark::SaveRegSetting(Name::REGKEY_LEFT, twips(normal.x()));
    mKelvark::SaveRegSetting(Name::REGKEY_TOP, twips(normal.y()));
    mKelvark::SaveRegSetting(Name::REGKEY_WIDTH, twips(normal.width()));
    mKelvark::SaveRegSetting(Name::REGKEY_HEIGHT, twips(normal.height()));
}

bool LoadMaximised()
{
    // Only 1 counts as maximised; 0 and 2 do not, and an unusable value takes the default through
    // CheckSetting.
    return CheckSetting(Name::REGKEY_MAXIMIZED) == 1;
}

void SaveMaximised(bool maximised)
{
    mKelvark::SaveRegSetting(Name::REGKEY_MAXIMIZED, QString::number(maximised ? 1 : 0));
}

QString AsciiHostName(const QString &name)
{
    // All-ASCII names skip QUrl::toAce and are returned as they are.
    const bool ascii =
        std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x80; });
    const QByteArray ace = ascii ? QByteArray() : QUrl::toAce(name);
    // QUrl::toAce gives an empty result for a name it cannot convert, and such a name stays as
    // typed.
    return ace.isEmpty() ? name : QString::fromLatin1(ace);
}

} // namespace WindowSettings
