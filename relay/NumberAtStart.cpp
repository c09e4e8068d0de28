#include "NumberAtStart.h"

#include "AsciiChar.h"
#include "KvError.h"

#include <QByteArray>

#include <cmath>
#include <limits>

namespace {

// Walks the text one character at a time, stepping over blanks.
class Reader {
public:
    explicit Reader(const QString &text) : m_text(text) {}

    QChar Peek()
    {
        while (m_pos < m_text.size() && Ascii::IsNumberBlank(m_text.at(m_pos).unicode()))
            ++m_pos;
        return m_pos < m_text.size() ? m_text.at(m_pos) : QChar();
    }
    void Skip() { ++m_pos; }

private:
    const QString &m_text;
    qsizetype m_pos = 0;
};

// Appends the digits that follow; returns how many there were.
int ReadDigits(Reader &reader, QByteArray &out)
{
    int count = 0;
    while (Ascii::IsDigit(reader.Peek().unicode())) {
        out.append(reader.Peek().toLatin1());
        reader.Skip();
        ++count;
    }
    return count;
}

double ReadHex(Reader &reader)
{
    double value = 0.0;
    for (int digit = Ascii::HexValue(reader.Peek().unicode()); digit >= 0;
         digit = Ascii::HexValue(reader.Peek().unicode())) {
        value = value * 16.0 + digit;
        reader.Skip();
    }
    return value;
}

bool IsOneOf(QChar ch, char a, char b)
{
    return ch == QLatin1Char(a) || ch == QLatin1Char(b);
}

} // namespace

double NumberAtStart(const QString &text)
{
    Reader reader(text);
    if (reader.Peek() == QLatin1Char('&')) {
        reader.Skip();
        if (!IsOneOf(reader.Peek(), 'H', 'h'))
            return 0.0;
        reader.Skip();
        return ReadHex(reader);
    }

    QByteArray number;
    if (IsOneOf(reader.Peek(), '+', '-')) {
        number.append(reader.Peek().toLatin1());
        reader.Skip();
    }
    int digits = ReadDigits(reader, number);
    if (reader.Peek() == QLatin1Char('.')) {
        number.append('.');
        reader.Skip();
        digits += ReadDigits(reader, number);
    }
    if (digits == 0)
        return 0.0;

    if (IsOneOf(reader.Peek(), 'E', 'e') || IsOneOf(reader.Peek(), 'D', 'd')) {
        reader.Skip();
        QByteArray exponent = QByteArrayLiteral("e");
        if (IsOneOf(reader.Peek(), '+', '-')) {
            exponent.append(reader.Peek().toLatin1());
            reader.Skip();
        }
        // An exponent mark without digits adds nothing.
        if (ReadDigits(reader, exponent) > 0)
            number += exponent;
    }
    // strtod would follow the C locale's decimal point; QByteArray's parser never does.
    bool ok = false;
    const double value = number.toDouble(&ok);
    if (ok)
        return value;
    // Only a magnitude beyond double's range fails to parse here.
    return number.startsWith('-') ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity();
}

qint32 RoundToInt32(double value)
{
    // The default rounding mode rounds halves to the even neighbour.
    const double rounded = std::nearbyint(value);
    if (!(rounded >= std::numeric_limits<qint32>::min() &&
          rounded <= std::numeric_limits<qint32>::max()))
        throw KvError(ErrNo::Overflow,
                      QStringLiteral("The number %1 lies outside the range of a 32-bit "
                                     "whole number.")
                          .arg(value));
    return static_cast<qint32>(rounded);
}
