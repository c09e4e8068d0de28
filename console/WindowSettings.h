#pragma once

#include "CommandLine.h"

#include <QLatin1String>
#include <QRect>
#include <QString>
#include <QtGlobal>

// The settings the window keeps between runs, read from and written to the
// per-user store. A stored value the window cannot use reads as its default.
namespace WindowSettings {

// What the window sets up the relay with.
struct Relay {
    qint32 localColor = 0;  // bttnColor(0), in the store's own naming
    qint32 remoteColor = 0; // bttnColor(1)
    QString remoteHost;
    QString localPort;
    QString remotePort;
    int autoReConnect = 0; // 0, 1 or 2
    // "TLS entschlüsseln" and "Serverzertifikat prüfen", stored as check box values.
    int decryptTls = 0;       // 0, 1 or 2
    int verifyServerCert = 1; // 0, 1 or 2
    int hostFilter = 1;       // "Host-Filter": 0, 1 or 2
    int http1Only = 0;        // "Nur HTTP/1.1": 0, 1 or 2
};

Relay LoadRelay();
// Seconds that looking up and connecting to the remote host may take (1 to
// 3600; anything else takes the default).
int ConnectTimeoutSetting();
void SaveRelay(const Relay &relay);
// The relay set up as overrides say, for this run.
Relay Overridden(Relay relay, const RelayOverrides &overrides);
// What a run that started overridden saves: the stored values where overrides
// replaced them, so that a run's options never become the settings.
Relay Unoverridden(Relay current, const Relay &stored, const RelayOverrides &overrides);

// A stored number of twips whose pixels lie in [minPx, maxPx]; else the
// number that defaultText gives.
float Twips(QLatin1String name, const QString &defaultText, double minPx, double maxPx);
// The window's normal place and size, in pixels, stored as twips.
void SavePlace(const QRect &normal);
// Whether the window was maximised when it closed.
bool LoadMaximised();
void SaveMaximised(bool maximised);

// A host name in another script in its ASCII form ("xn--..."), which names the
// same host and survives the 8-bit store. ASCII names, and names that have no
// such form, stay as typed.
QString AsciiHostName(const QString &name);

} // namespace WindowSettings
