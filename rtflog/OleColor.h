#pragma once

#include <QtGlobal>

// Colours are 32-bit numbers 0x00BBGGRR. Two system colours are numbers with the
// high bit set and name a colour of the palette instead. The core needs only
// the numbers; the widgets convert them (OleColorConvert.h).
namespace OleColor {
inline constexpr qint32 ButtonFace = static_cast<qint32>(0x8000000F);
inline constexpr qint32 WindowBackground = static_cast<qint32>(0x80000005);
inline constexpr qint32 Red = 255;
inline constexpr qint32 Blue = 16711680;
inline constexpr qint32 White = 16777215;
inline constexpr quint32 SystemBit = 0x80000000U;

// Whether value names a colour: 0x00BBGGRR, or a system colour.
constexpr bool IsColor(qint32 value)
{
    const auto bits = static_cast<quint32>(value);
    return bits <= 0xFFFFFFU || (bits & 0xFFFFFF00U) == SystemBit;
}
} // namespace OleColor
