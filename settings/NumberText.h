#pragma once

#include <QString>

#include <optional>

// Single-precision numbers as the settings store keeps them: ASCII digits and
// "-", with the user's decimal separator, no group separators. Native digits
// and the Unicode minus sign would not survive the 8-bit store.
namespace mKelvark {

// The shortest text that reads back as the same number; whole values carry no
// decimal part ("9720").
QString FloatToText(float value);
// What FloatToText writes, with the user's or the C decimal separator; nothing
// for a text that is no finite single-precision number.
std::optional<float> TextToFloat(const QString &text);

} // namespace mKelvark
