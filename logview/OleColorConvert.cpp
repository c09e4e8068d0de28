#include "OleColorConvert.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QWidget>

namespace OleColor {

namespace {
constexpr quint32 ButtonFaceIndex = 0x0F;
} // namespace

QColor ToQColor(qint32 value, const QPalette &palette)
{
    const auto bits = static_cast<quint32>(value);
    if (bits & SystemBit) {
        // Of the system colours only button face names another role; the
        // window background and any other index show as the window background.
        const quint32 index = bits & 0xFFU;
        return palette.color(QPalette::Active,
                             index == ButtonFaceIndex ? QPalette::Button : QPalette::Base);
    }
    return QColor(static_cast<int>(bits & 0xFFU), static_cast<int>((bits >> 8) & 0xFFU),
                  static_cast<int>((bits >> 16) & 0xFFU));
}

qint32 FromQColor(const QColor &color)
{
    const QColor rgb = color.toRgb();
    return rgb.red() | (rgb.green() << 8) | (rgb.blue() << 16);
}

void SetBase(QWidget &widget, qint32 value)
{
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Base, ToQColor(value, QApplication::palette(&widget)));
    widget.setPalette(palette);
}

} // namespace OleColor
