#pragma once

#include <QtGlobal>

// Declared only: the numbers below are all that the core needs; the widgets
// that convert them include Qt Gui themselves.
class QColor;
class QPalette;
class QWidget;

// Colours are 32-bit numbers 0x00BBGGRR. Two system colours are numbers with the
// high bit set and name a colour of the palette instead.
namespace OleColor {
inline constexpr qint32 ButtonFace = static_cast<qint32>(0x8000000F);
inline constexpr qint32 WindowBackground = static_cast<qint32>(0x80000005);
inline constexpr qint32 Red = 255;
inline constexpr qint32 Blue = 16711680;
inline constexpr qint32 White = 16777215;

// The colour that value names, system colours taken from palette.
QColor ToQColor(qint32 value, const QPalette &palette);
// The 0x00BBGGRR number of an RGB colour.
qint32 FromQColor(const QColor &color);
// Whether value names a colour: 0x00BBGGRR, or a system colour.
bool IsColor(qint32 value);
// Shows value as the widget's base (the background of text), system colours
// taken from the application's palette, not from the widget's own, which
// carries the colour set before.
void SetBase(QWidget &widget, qint32 value);
} // namespace OleColor
