#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// Error numbers that the program tests for or produces itself. Socket failures
// carry the socket layer's own numbers (see relay/SocketError.h).
namespace ErrNo {
inline constexpr qint32 InvalidArgument = 5;
inline constexpr qint32 Overflow = 6;            // a number outside the range it must fit
inline constexpr qint32 SubscriptOutOfRange = 9; // an index or list position with no entry
inline constexpr qint32 TypeMismatch = 13;       // a text that holds no number where one is due
inline constexpr qint32 NoSlot = 340;
inline constexpr qint32 HostNotFound = 11004;
inline constexpr qint32 WrongState = 40006;
// The log document and its file.
inline constexpr qint32 NoColorTable = 91;    // an append before InitFile or LoadFile
inline constexpr qint32 KeyNotFound = 35601;  // a colour list key that has no entry
inline constexpr qint32 KeyExists = 457;      // a colour list key given twice
inline constexpr qint32 FileNotReadable = 75; // a log file that cannot be opened for reading
inline constexpr qint32 FileNotWritable = 70; // a log file or folder that cannot be written
inline constexpr qint32 PastEndOfFile = 62;   // a log file that ends before its colour table
} // namespace ErrNo

// The one failure type of the project: a number and a description. Operations
// that fail throw it; each procedure catches it where it handles its failures.
class KvError : public std::exception {
public:
    KvError(qint32 number, QString description)
        : m_number(number), m_description(std::move(description)), m_what(m_description.toUtf8())
    {
    }

    qint32 Number() const noexcept { return m_number; }
    const QString &Description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    qint32 m_number;
    QString m_description;
    QByteArray m_what;
};
