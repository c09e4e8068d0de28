/*
 * Turns a failed listen into a German reason chosen by the failure's number. Example: a refused
 * listen on port 80 names the privileged ports; on 8080 it says only that access was denied.
 */
#include "ListenProblem.h"

#include "KvError.h"
#include "SocketError.h"

namespace {
// Ports below this one are reserved to privileged programs.
constexpr qint32 FirstUnprivilegedPort = 1024;
} // namespace

QString ListenProblem(const KvError &failure, qint32 port)
{
    switch (failure.Number()) {
    case SocketErrNo::PermissionDenied:
        return port < FirstUnprivilegedPort
                   ? QStringLiteral(
                         "Zugriff verweigert: Ports unter 1024 brauchen besondere Rechte")
                   : QStringLiteral("Zugriff verweigert");
    case SocketErrNo::AddressInUse:
        return QStringLiteral("Port wird schon benutzt");
    case SocketErrNo::AddressNotAvailable:
        return QStringLiteral("Adresse nicht verfügbar");
    case ErrNo::InvalidArgument:
    case ErrNo::Overflow:
        return QStringLiteral("keine Portnummer von 0 bis 65535");
    default:
        // Any other number is shown with its own description.
        return QStringLiteral("Fehler %1: %2").arg(failure.Number()).arg(failure.Description());
    }
}
