#include "NumberText.h"

#include <QLocale>

#include <array>
#include <charconv>
#include <cmath>

namespace mKelvark {
namespace {

// The user's decimal separator where the 8-bit store can keep it; the Arabic
// one (U+066B) would turn into "?", so "." stands in for it.
QChar DecimalSeparator()
{
    const QString separator = QLocale().decimalPoint();
    if (separator.size() == 1 && separator.at(0).unicode() < 0x80)
        return separator.at(0);
    return QLatin1Char('.');
}

} // namespace

QString FloatToText(float value)
{
    // The C library writes the fewest decimals that still read back as this
    // float, in ASCII.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
    text.replace(QLatin1Char('.'), DecimalSeparator());
    return text;
}

std::optional<float> TextToFloat(const QString &text)
{
    QString c = text.trimmed();
    c.replace(DecimalSeparator(), QLatin1Char('.'));
    QLocale reader = QLocale::c();
    reader.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const float value = reader.toFloat(c, &ok);
    if (ok && std::isfinite(value))
        return value;
    return std::nullopt;
}

} // namespace mKelvark
