#pragma once

#include <QIcon>
#include <QImage>

class QPainter;

// The program's pictures, drawn as vector paths so they stay crisp at any size
// and device pixel ratio.
namespace Icons {

// Paints a picture into the square box (0, 0, size, size) of the painter's
// current coordinates.
using Painter = void (*)(QPainter &painter, qreal size);

// The toolbar images in the order of the image list: 1 open folder with a blue
// arrow, 2 floppy disk, 3 two documents, 4 red cross, 5 telephone.
inline constexpr int ToolbarImageCount = 5;
Painter ToolbarImage(int index);
// The telephone with a green light: the look of the connect button while the
// listener is open.
void PaintListening(QPainter &painter, qreal size);
// A magnifying glass over a cable with two plugs.
void PaintProgramIcon(QPainter &painter, qreal size);

// An icon that paints itself at whatever pixel size is asked of it.
QIcon PaintedIcon(Painter paint);
// The picture as a square image of px pixels with a transparent background.
QImage Render(Painter paint, int px);

} // namespace Icons
