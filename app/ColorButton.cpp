#include "ColorButton.h"

#include "OleColorConvert.h"

#include <QApplication>
#include <QPainter>

ColorButton::ColorButton(QWidget *parent) : QPushButton(parent) {}

qint32 ColorButton::BackColor() const
{
    return m_backColor;
}

void ColorButton::SetBackColor(qint32 color)
{
    m_backColor = color;
    update();
}

void ColorButton::paintEvent(QPaintEvent *event)
{
    QPushButton::paintEvent(event);
    // The colour fills the face inside the button's bevel; a pressed button
    // shows it shifted like a caption would be.
    const int shift = isDown() ? 1 : 0;
    QPainter painter(this);
    painter.fillRect(rect().adjusted(2 + shift, 2 + shift, -2 + shift, -2 + shift),
                     OleColor::ToQColor(m_backColor, QApplication::palette(this)));
}
