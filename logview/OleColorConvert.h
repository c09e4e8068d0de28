#pragma once

#include "OleColor.h"

class QColor;
class QPalette;
class QWidget;

// The colour numbers of OleColor.h on screen.
namespace OleColor {
// The colour that value names, system colours taken from palette.
QColor ToQColor(qint32 value, const QPalette &palette);
// The 0x00BBGGRR number of an RGB colour.
qint32 FromQColor(const QColor &color);
// Shows value as the widget's base (the background of text), system colours
// taken from the application's palette, not from the widget's own, which
// carries the colour set before.
void SetBase(QWidget &widget, qint32 value);
} // namespace OleColor
