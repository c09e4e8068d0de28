/*
 * Maps the errno value of a failed system socket call onto the socket layer's error numbers, and
 * turns those numbers, and the slot errors of ErrNo, into short English descriptions and KvError
 * values. ErrnoNumber folds related errno values into one number, so the log shows fewer distinct
 * errors. SocketFailure pairs a number with its description for throwing.
 */
#include "SocketError.h"

#include <cerrno>

qint32 ErrnoNumber(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return SocketErrNo::ConnectionRefused;
    case ECONNRESET:
    // A write to a connection the peer has already closed (EPIPE) is reported as a reset, the same
    // as ECONNRESET.
    case EPIPE:
        return SocketErrNo::ConnectionReset;
    case ECONNABORTED:
        return SocketErrNo::ConnectionAborted;
    case ETIMEDOUT:
        return SocketErrNo::TimedOut;
    case EHOSTUNREACH:
        return SocketErrNo::HostUnreachable;
    case ENETUNREACH:
        return SocketErrNo::NetworkUnreachable;
    case ENETDOWN:
        return SocketErrNo::NetworkDown;
    case EADDRINUSE:
        return SocketErrNo::AddressInUse;
    case EADDRNOTAVAIL:
        return SocketErrNo::AddressNotAvailable;
    case EACCES:
    case EPERM:
        return SocketErrNo::PermissionDenied;
    // Running out of descriptors or memory all read as one resource error.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return SocketErrNo::NoBufferSpace;
    case EINVAL:
        return ErrNo::InvalidArgument;
    // Any errno not listed is reported as an aborted connection, so every failure still gets a
    // number that has a description.
    default:
        return SocketErrNo::ConnectionAborted;
    }
}

QString SocketErrorDescription(qint32 number)
{
    switch (number) {
    case ErrNo::InvalidArgument:
        return QStringLiteral("Invalid argument");
    case ErrNo::NoSlot:
        return QStringLiteral("No socket slot at this index");
    case ErrNo::WrongState:
        return QStringLiteral("The socket is in the wrong state for this request");
    case SocketErrNo::PermissionDenied:
        return QStringLiteral("Permission denied");
    case SocketErrNo::AddressInUse:
        return QStringLiteral("Address already in use");
    case SocketErrNo::AddressNotAvailable:
        return QStringLiteral("Address not available");
    case SocketErrNo::NetworkDown:
        return QStringLiteral("Network is down");
    case SocketErrNo::NetworkUnreachable:
        return QStringLiteral("Network is unreachable");
    case SocketErrNo::ConnectionAborted:
        return QStringLiteral("Connection aborted");
    case SocketErrNo::ConnectionReset:
        return QStringLiteral("Connection reset by peer");
    case SocketErrNo::NoBufferSpace:
        return QStringLiteral("Out of socket resources");
    case SocketErrNo::TimedOut:
        return QStringLiteral("Connection timed out");
    case SocketErrNo::ConnectionRefused:
        return QStringLiteral("Connection refused");
    case SocketErrNo::HostUnreachable:
        return QStringLiteral("Host is unreachable");
    case SocketErrNo::HostNotFound:
        return QStringLiteral("Host name not found");
    // A number with no text of its own still gets a readable line, e.g. 10040 gives "Socket error
    // 10040".
    default:
        return QStringLiteral("Socket error %1").arg(number);
    }
}

KvError SocketFailure(qint32 number)
{
    return KvError(number, SocketErrorDescription(number));
}
