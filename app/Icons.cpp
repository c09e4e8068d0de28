/*
 * Draws the program's pictures as vector paths designed on a fixed grid. Each Paint function takes
 * a size and opens a Grid, which scales the painter from the grid to that size and restores it on
 * return, so callers can chain pictures. ToolbarImage maps the image list's 1-based indices to
 * these functions. PaintedIconEngine wraps one function as a QIcon that redraws at every size
 * asked of it, and Render draws one into a square transparent image.
 */
#include "Icons.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>

#include <array>

namespace Icons {

namespace {

// The toolbar images are designed on a 20-unit grid, the program icon on 32.
constexpr qreal ToolbarGrid = 20.0;
// The program icon's grid.
constexpr qreal IconGrid = 32.0;

// Round caps and joins keep thick strokes and their corners rounded at every scale.
QPen Outline(const QColor &color, qreal width)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The coordinates are in the grid's units, because the gradient follows the scaled painter.
QLinearGradient Vertical(qreal top, qreal bottom, const QColor &from, const QColor &to)
{
    QLinearGradient gradient(0, top, 0, bottom);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    return gradient;
}

// Scales the painter from the design grid to the box it paints into.
class Grid {
public:
    // Example: a size of 40 on ToolbarGrid gives a factor of 2, so the point (16.5, 16.5) lands at
    // (33, 33).
    Grid(QPainter &painter, qreal size, qreal grid) : m_painter(painter)
    {
        m_painter.save();
        m_painter.setRenderHint(QPainter::Antialiasing);
        m_painter.scale(size / grid, size / grid);
    }
    // Restoring undoes the scale, the antialiasing and the pens and brushes set under it. The Grid
    // must be a named local: a temporary would restore at once and leave the painting unscaled.
    ~Grid() { m_painter.restore(); }
    Grid(const Grid &) = delete;
    Grid &operator=(const Grid &) = delete;

private:
    QPainter &m_painter;
};

// The order of drawing sets the layering: back, then arrow, then flap.
void PaintOpenFolder(QPainter &p, qreal size)
{
    const Grid grid(p, size, ToolbarGrid);
    const QColor edge(0x9a, 0x6a, 0x12);

    QPainterPath back;
    back.moveTo(1.5, 4);
    back.lineTo(6.5, 4);
    back.lineTo(8, 5.5);
    back.lineTo(16.5, 5.5);
    back.lineTo(16.5, 16.5);
    back.lineTo(1.5, 16.5);
    back.closeSubpath();
    p.setPen(Outline(edge, 0.8));
    p.setBrush(Vertical(4, 16.5, QColor(0xe9, 0xb9, 0x49), QColor(0xd0, 0x94, 0x2a)));
    p.drawPath(back);

    // The arrow leaves the folder, so it lies between its back and its flap.
    QPainterPath shaft;
    shaft.moveTo(7.5, 10);
    shaft.cubicTo(7.5, 5.5, 10, 3.5, 14, 3.5);
    p.setBrush(Qt::NoBrush);
    // A wide dark stroke under a narrow light one leaves a border of (3.2 - 1.8) / 2 = 0.7 units
    // on each side of the arrow's shaft.
    p.setPen(Outline(QColor(0x15, 0x4f, 0xb5), 3.2));
    p.drawPath(shaft);
    p.setPen(Outline(QColor(0x3d, 0x8b, 0xf2), 1.8));
    p.drawPath(shaft);
    QPainterPath head;
    head.moveTo(13, 0.6);
    head.lineTo(18.6, 3.5);
    head.lineTo(13, 6.4);
    head.closeSubpath();
    p.setPen(Outline(QColor(0x15, 0x4f, 0xb5), 0.8));
    p.setBrush(QColor(0x3d, 0x8b, 0xf2));
    p.drawPath(head);

    // The flap's top edge at y 9 lies above the shaft's start at y 10, so the flap covers where
    // the arrow leaves the folder.
    QPainterPath flap;
    flap.moveTo(4, 9);
    flap.lineTo(19.2, 9);
    flap.lineTo(16.5, 16.5);
    flap.lineTo(1.2, 16.5);
    flap.closeSubpath();
    p.setPen(Outline(edge, 0.8));
    p.setBrush(Vertical(9, 16.5, QColor(0xfb, 0xe0, 0x8a), QColor(0xef, 0xbf, 0x4a)));
    p.drawPath(flap);
}

void PaintFloppy(QPainter &p, qreal size)
{
    const Grid grid(p, size, ToolbarGrid);
    p.setPen(Outline(QColor(0x16, 0x32, 0x64), 0.8));
    p.setBrush(Vertical(2, 18, QColor(0x3b, 0x6c, 0xc0), QColor(0x1f, 0x44, 0x88)));
    p.drawRoundedRect(QRectF(2, 2, 16, 16), 1.6, 1.6);

    p.setPen(Outline(QColor(0x7d, 0x88, 0x98), 0.6));
    p.setBrush(Vertical(2, 8, QColor(0xf0, 0xf3, 0xf7), QColor(0xb9, 0xc2, 0xcf)));
    p.drawRect(QRectF(5.5, 2.3, 9, 5.7));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2a, 0x55, 0xa0));
    p.drawRect(QRectF(11.2, 3.2, 2, 3.8));

    p.setPen(Outline(QColor(0x9a, 0xa6, 0xb4), 0.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(4.5, 10.3, 11, 7.7), 0.6, 0.6);
    p.setPen(Outline(QColor(0xd2, 0x45, 0x3a), 0.9));
    p.drawLine(QPointF(6, 12), QPointF(14, 12));
    p.setPen(Outline(QColor(0x9a, 0xa6, 0xb4), 0.7));
    p.drawLine(QPointF(6, 14.2), QPointF(14, 14.2));
    p.drawLine(QPointF(6, 16.2), QPointF(12, 16.2));
}

// Draws in the caller's grid units and opens no Grid of its own. Rule lines start 5 units below
// the top, 2.2 apart, while above bottom - 1: the page from 1.5 to 14 gets lines at 6.5, 8.7 and
// 10.9; the page from 5.5 to 18.5 gets four, the last at 17.1.
void PaintPage(QPainter &p, const QRectF &page)
{
    constexpr qreal Fold = 3.2;
    QPainterPath sheet;
    sheet.moveTo(page.topLeft());
    sheet.lineTo(page.right() - Fold, page.top());
    sheet.lineTo(page.right(), page.top() + Fold);
    sheet.lineTo(page.bottomRight());
    sheet.lineTo(page.bottomLeft());
    sheet.closeSubpath();
    p.setPen(Outline(QColor(0x5f, 0x6b, 0x7a), 0.8));
    p.setBrush(Vertical(page.top(), page.bottom(), Qt::white, QColor(0xe9, 0xee, 0xf4)));
    p.drawPath(sheet);

    QPainterPath fold;
    fold.moveTo(page.right() - Fold, page.top());
    fold.lineTo(page.right() - Fold, page.top() + Fold);
    fold.lineTo(page.right(), page.top() + Fold);
    p.setBrush(QColor(0xcf, 0xd7, 0xe1));
    p.drawPath(fold);

    p.setPen(Outline(QColor(0x8c, 0x9b, 0xad), 0.8));
    for (qreal y = page.top() + 5; y < page.bottom() - 1; y += 2.2)
        p.drawLine(QPointF(page.left() + 2, y), QPointF(page.right() - 2, y));
}

void PaintTwoDocuments(QPainter &p, qreal size)
{
    const Grid grid(p, size, ToolbarGrid);
    PaintPage(p, QRectF(2, 1.5, 10, 12.5));
    // Drawn second, this page lies over the first one's lower right part.
    PaintPage(p, QRectF(7.5, 5.5, 10, 13));
}

// As with the arrow, two strokes give the cross a dark border of (4.6 - 3.0) / 2 = 0.8 units.
void PaintRedCross(QPainter &p, qreal size)
{
    const Grid grid(p, size, ToolbarGrid);
    const QLineF down(QPointF(4.5, 4.5), QPointF(15.5, 15.5));
    const QLineF up(QPointF(15.5, 4.5), QPointF(4.5, 15.5));
    p.setPen(Outline(QColor(0x9e, 0x12, 0x12), 4.6));
    p.drawLine(down);
    p.drawLine(up);
    p.setPen(Outline(QColor(0xe8, 0x3b, 0x30), 3.0));
    p.drawLine(down);
    p.drawLine(up);
}

void PaintTelephone(QPainter &p, qreal size)
{
    const Grid grid(p, size, ToolbarGrid);
    const QColor edge(0x1c, 0x25, 0x30);

    QPainterPath body;
    body.moveTo(6, 8.5);
    body.lineTo(14, 8.5);
    body.quadTo(15.2, 8.5, 15.5, 9.7);
    body.lineTo(17.3, 16.4);
    body.quadTo(17.5, 17.8, 16, 17.8);
    body.lineTo(4, 17.8);
    body.quadTo(2.5, 17.8, 2.7, 16.4);
    body.lineTo(4.5, 9.7);
    body.quadTo(4.8, 8.5, 6, 8.5);
    p.setPen(Outline(edge, 0.8));
    p.setBrush(Vertical(8.5, 17.8, QColor(0x4d, 0x6a, 0x88), QColor(0x2c, 0x3e, 0x52)));
    p.drawPath(body);

    // The pen is still the 0.8-unit edge from the body, so both dial circles are outlined.
    p.setBrush(QColor(0xee, 0xf1, 0xf5));
    p.drawEllipse(QPointF(10, 13.3), 2.6, 2.6);
    p.setBrush(QColor(0x2c, 0x3e, 0x52));
    p.drawEllipse(QPointF(10, 13.3), 0.9, 0.9);

    QPainterPath handset;
    handset.moveTo(4, 6.5);
    handset.quadTo(4, 3, 10, 3);
    handset.quadTo(16, 3, 16, 6.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(Outline(edge, 3.4));
    p.drawPath(handset);
    p.setPen(Outline(QColor(0x4d, 0x6a, 0x88), 1.8));
    p.drawPath(handset);

    p.setPen(Outline(edge, 0.8));
    // One gradient brush serves both ear pieces.
    p.setBrush(Vertical(5, 8, QColor(0x4d, 0x6a, 0x88), QColor(0x2c, 0x3e, 0x52)));
    p.drawRoundedRect(QRectF(1.2, 5.2, 5, 2.8), 1.2, 1.2);
    p.drawRoundedRect(QRectF(13.8, 5.2, 5, 2.8), 1.2, 1.2);
}

// A plug pointing up from the origin's strain relief at (0, 0).
void PaintPlug(QPainter &p)
{
    // Opens no Grid: the caller's translation and rotation place the plug, and the caller's scale
    // sizes it.
    p.setPen(Outline(QColor(0x8a, 0x6a, 0x10), 0.5));
    p.setBrush(Vertical(-12, -8, QColor(0xf6, 0xd3, 0x65), QColor(0xc9, 0x97, 0x1a)));
    p.drawRect(QRectF(-2.6, -12, 1.6, 4));
    p.drawRect(QRectF(1.0, -12, 1.6, 4));

    p.setPen(Outline(QColor(0x1a, 0x1d, 0x22), 0.8));
    QLinearGradient shade(-3.5, 0, 3.5, 0);
    shade.setColorAt(0, QColor(0x6b, 0x74, 0x80));
    shade.setColorAt(0.45, QColor(0x4a, 0x52, 0x5d));
    shade.setColorAt(1, QColor(0x2b, 0x30, 0x37));
    p.setBrush(shade);
    p.drawRoundedRect(QRectF(-3.8, -8.5, 7.6, 7), 1.2, 1.2);
    p.drawRoundedRect(QRectF(-2, -1.8, 4, 2.4), 0.6, 0.6);
}

} // namespace

Painter ToolbarImage(int index)
{
    static constexpr std::array<Painter, ToolbarImageCount> images{
        PaintOpenFolder, PaintFloppy, PaintTwoDocuments, PaintRedCross, PaintTelephone};
    // The index is 1-based; std::array::at throws std::out_of_range for anything outside 1 to 5, 0
    // included, since index - 1 then wraps to a huge size_t.
    return images.at(static_cast<std::size_t>(index - 1));
}

void PaintListening(QPainter &p, qreal size)
{
    // The telephone's own Grid is restored before this one opens, so both use the same scale; the
    // light then sits over the phone's lower right corner.
    PaintTelephone(p, size);
    const Grid grid(p, size, ToolbarGrid);
    p.setPen(Outline(QColor(0xff, 0xff, 0xff), 1.0));
    p.setBrush(QColor(0x1e, 0xa0, 0x3c));
    p.drawEllipse(QPointF(15.5, 15.5), 3.8, 3.8);
}

void PaintProgramIcon(QPainter &p, qreal size)
{
    const Grid grid(p, size, IconGrid);

    QPainterPath cable;
    cable.moveTo(6, 19.5);
    cable.cubicTo(6, 2, 26, 30, 26, 12.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(Outline(QColor(0x1a, 0x1d, 0x22), 3.4));
    p.drawPath(cable);
    p.setPen(Outline(QColor(0x5b, 0x64, 0x70), 1.4));
    p.drawPath(cable);

    // Turned by 180 degrees, the plug at the cable's left end points down, away from the cable
    // that rises from there; the right end's plug points up unturned.
    p.save();
    p.translate(6, 19.5);
    p.rotate(180);
    PaintPlug(p);
    p.restore();
    p.save();
    p.translate(26, 12.5);
    PaintPlug(p);
    p.restore();

    const QPointF centre(13.5, 14.5);
    constexpr qreal Radius = 7.6;
    // The handle is drawn before the lens so that the glass covers its upper end.
    p.setPen(Outline(QColor(0x4a, 0x2a, 0x10), 4.6));
    p.drawLine(QPointF(19.2, 20.2), QPointF(27.5, 28.5));
    p.setPen(Outline(QColor(0xa0, 0x5f, 0x2c), 3.0));
    p.drawLine(QPointF(19.2, 20.2), QPointF(27.5, 28.5));

    // The glass's colours are partly transparent, so the cable behind it shows through.
    QRadialGradient glass(centre.x() - 2.5, centre.y() - 3, Radius * 1.4);
    glass.setColorAt(0, QColor(235, 247, 255, 150));
    glass.setColorAt(1, QColor(120, 185, 235, 110));
    p.setPen(Outline(QColor(0x24, 0x2c, 0x36), 3.0));
    p.setBrush(glass);
    p.drawEllipse(centre, Radius, Radius);
    p.setBrush(Qt::NoBrush);
    p.setPen(Outline(QColor(0x9a, 0xa8, 0xb8), 1.2));
    p.drawEllipse(centre, Radius, Radius);
    p.setPen(Outline(QColor(255, 255, 255, 220), 1.3));
    // Angles are in sixteenths of a degree: a highlight from 100 to 170 degrees, on the upper left
    // of the rim.
    p.drawArc(QRectF(centre.x() - 5, centre.y() - 5, 10, 10), 100 * 16, 70 * 16);
}

namespace {

class PaintedIconEngine : public QIconEngine {
public:
    explicit PaintedIconEngine(Painter painter) : m_paint(painter) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        // The picture is a centred square: a 40 by 30 box gives a side of 30, shifted 5 to the
        // right.
        const qreal side = std::min(rect.width(), rect.height());
        painter->save();
        painter->translate(rect.x() + (rect.width() - side) / 2,
                           rect.y() + (rect.height() - side) / 2);
        // Only the disabled mode changes the look; active and selected icons draw like normal
        // ones.
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        m_paint(*painter, side);
        painter->restore();
    }

    // Qt asks for the pixel size times the device pixel ratio, so drawing at
    // exactly that size keeps the picture sharp on HiDPI screens.
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        }
        return QPixmap::fromImage(image);
    }

    QIconEngine *clone() const override { return new PaintedIconEngine(m_paint); }

private:
    Painter m_paint;
};

} // namespace

// The icon takes ownership of the engine.
QIcon PaintedIcon(Painter paint)
{
    return QIcon(new PaintedIconEngine(paint));
}

QImage Render(Painter paint, int px)
{
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        paint(painter, px);
    }
    return image;
}

} // namespace Icons
