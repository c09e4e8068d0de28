#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>

// Where to show a window stored at place (its own area; frame gives the title
// bar above it and the borders around it): at least usable in size, with its
// title bar on one of screens (their available areas) and a part of usable
// size on one of them too, so that a place stored at another scale does not
// leave most of the window off the screens. A place that already is so stays
// as it is; otherwise the window moves, and shrinks if need be, onto the
// screen nearest to its title bar, frame and all.
QRect ReachablePlace(QRect place, const QList<QRect> &screens, QSize usable, QMargins frame);
