#include "SocketError.h"

#include <cerrno>

qint32 SocketErrorNumber(QAbstractSocket::SocketError error, const QString &errorText)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return SocketErrNo::ConnectionRefused;
    case QAbstractSocket::RemoteHostClosedError:
        return SocketErrNo::ConnectionReset;
    case QAbstractSocket::HostNotFoundError:
        return SocketErrNo::HostNotFound;
    case QAbstractSocket::SocketAccessError:
        return SocketErrNo::PermissionDenied;
    case QAbstractSocket::SocketResourceError:
        return SocketErrNo::NoBufferSpace;
    case QAbstractSocket::SocketTimeoutError:
        return SocketErrNo::TimedOut;
    case QAbstractSocket::AddressInUseError:
        return SocketErrNo::AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return SocketErrNo::AddressNotAvailable;
    case QAbstractSocket::OperationError:
        return ErrNo::WrongState;
    case QAbstractSocket::NetworkError:
        if (errorText.contains(QLatin1String("timed out"), Qt::CaseInsensitive))
            return SocketErrNo::TimedOut;
        if (errorText.contains(QLatin1String("host unreachable"), Qt::CaseInsensitive))
            return SocketErrNo::HostUnreachable;
        if (errorText.contains(QLatin1String("network unreachable"), Qt::CaseInsensitive))
            return SocketErrNo::NetworkUnreachable;
        return SocketErrNo::NetworkDown;
    default:
        return SocketErrNo::ConnectionAborted;
    }
}

qint32 PendingErrorNumber(int error)
{
    switch (error) {
    case 0:
    case EPIPE:
        return 0;
    case ECONNRESET:
        return SocketErrNo::ConnectionReset;
    case ETIMEDOUT:
        return SocketErrNo::TimedOut;
    case EHOSTUNREACH:
        return SocketErrNo::HostUnreachable;
    case ENETUNREACH:
        return SocketErrNo::NetworkUnreachable;
    case ENETDOWN:
        return SocketErrNo::NetworkDown;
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
    default:
        return QStringLiteral("Socket error %1").arg(number);
    }
}

KvError SocketFailure(qint32 number)
{
    return KvError(number, SocketErrorDescription(number));
}
