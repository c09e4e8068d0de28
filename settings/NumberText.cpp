#include "NumberText.h"

#include <QLocale>

#include <array>
#include <charconv>
#include <cmath>

namespace mKelvark {
namespace {

QLocale WithoutGroups(QLocale locale)
{
    locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return locale;
}

} // namespace

QString FloatToText(float value)
{
    const QLocale user = WithoutGroups(QLocale());
    // The C library finds the fewest decimals that still read back as this
    // float; the user's locale then writes the number with that many.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    const std::string_view digits(buffer.data(), result.ptr);
    const auto point = digits.find('.');
    const int decimals =
        point == std::string_view::npos ? 0 : static_cast<int>(digits.size() - point - 1);
    return user.toString(static_cast<double>(value), 'f', decimals);
}

std::optional<float> TextToFloat(const QString &text)
{
    for (const QLocale &locale : {WithoutGroups(QLocale()), WithoutGroups(QLocale::c())}) {
        bool ok = false;
        const float value = locale.toFloat(text.trimmed(), &ok);
        if (ok && std::isfinite(value)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace mKelvark
