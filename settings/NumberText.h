#pragma once

#include <QString>

#include <optional>

// Single-precision numbers as the settings store keeps them: in the user's
// number format, without group separators.
namespace mKelvark {

// The shortest text that reads back as the same number; whole values carry no
// decimal part ("9720").
QString FloatToText(float value);
// The number in the user's format or else the C format; nothing for a text
// that is no finite single-precision number.
std::optional<float> TextToFloat(const QString &text);

} // namespace mKelvark
