/*
 * Turns a --bind text into a QHostAddress and into the German phrases that say where the relay
 * listens; Described and Named share Parse and differ only in wording.
 */
#include "ListenAddress.h"

#include <QHostAddress>

namespace ListenAddress {

QHostAddress Parse(const QString &text)
{
    QString bare = text;
    // Brackets are stripped only as a pair, so "[::1]" becomes "::1", while "[::1" stays as given
    // and then fails to parse.
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    QHostAddress address;
    if (bare.isEmpty() || !address.setAddress(bare))
        return {};
    return address;
}

QString Described(const QString &bind)
{
    if (bind.isEmpty())
        return QStringLiteral("an allen Adressen (IPv4 und IPv6)");
    const QHostAddress address = Parse(bind);
    if (address == QHostAddress(QHostAddress::AnyIPv4))
        return QStringLiteral("an allen IPv4-Adressen");
    if (address == QHostAddress(QHostAddress::AnyIPv6))
        return QStringLiteral("an allen IPv6-Adressen");
    return QStringLiteral("an ") + address.toString();
}

QString Named(const QString &bind)
{
    if (bind.isEmpty())
        return QStringLiteral("alle Adressen");
    const QHostAddress address = Parse(bind);
    if (address == QHostAddress(QHostAddress::AnyIPv4))
        return QStringLiteral("alle IPv4-Adressen");
    if (address == QHostAddress(QHostAddress::AnyIPv6))
        return QStringLiteral("alle IPv6-Adressen");
    return address.toString();
}

} // namespace ListenAddress
