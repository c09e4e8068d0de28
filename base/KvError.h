#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// Error numbers that the program tests for or produces itself. Socket failures
// carry the socket layer's own numbers (see relay/SocketError.h).
namespace ErrNo {
inline constexpr qint32 InvalidArgument = 5;
inline constexpr qint32 NoSlot = 340;
inline constexpr qint32 HostNotFound = 11004;
inline constexpr qint32 WrongState = 40006;
} // namespace ErrNo

// The one failure type of the project: a number and a description. Operations
// that fail throw it; each procedure catches it where it handles its failures.
class KvError : public std::exception {
public:
    KvError(qint32 number, QString description)
        : m_number(number), m_description(std::move(description)), m_what(m_description.toUtf8())
    {
    }

    qint32 number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    qint32 m_number;
    QString m_description;
    QByteArray m_what;
};
