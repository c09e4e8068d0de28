#pragma once

#include "KvError.h"

#include <QString>

// The socket layer's error numbers, as the platform's sockets number them, so
// that a logged error reads the same everywhere.
namespace SocketErrNo {
inline constexpr qint32 PermissionDenied = 10013;
inline constexpr qint32 AddressInUse = 10048;
inline constexpr qint32 AddressNotAvailable = 10049;
inline constexpr qint32 NetworkDown = 10050;
inline constexpr qint32 NetworkUnreachable = 10051;
inline constexpr qint32 ConnectionAborted = 10053;
inline constexpr qint32 ConnectionReset = 10054;
inline constexpr qint32 NoBufferSpace = 10055;
inline constexpr qint32 TimedOut = 10060;
inline constexpr qint32 ConnectionRefused = 10061;
inline constexpr qint32 HostUnreachable = 10065;
inline constexpr qint32 HostNotFound = ErrNo::HostNotFound;
} // namespace SocketErrNo

// The socket-layer number of a failure of the system's socket calls (an errno value).
qint32 ErrnoNumber(int error);

// A short English description of a socket-layer or slot error number.
QString SocketErrorDescription(qint32 number);

// The error to throw for a number, with its description.
KvError SocketFailure(qint32 number);
