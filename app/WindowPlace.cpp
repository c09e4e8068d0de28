#include "WindowPlace.h"

#include <algorithm>

namespace {

// How much of the title bar's width must lie on a screen to grab it.
constexpr int Grip = 100;

// The title bar and the first row of the window's own area.
QRect TitleBand(const QRect &place, int titleBar)
{
    return QRect(place.x(), place.y() - titleBar, place.width(), titleBar + 1);
}

bool TitleBarShows(const QRect &place, const QList<QRect> &screens, int titleBar)
{
    const QRect band = TitleBand(place, titleBar);
    return std::any_of(screens.cbegin(), screens.cend(), [&](const QRect &screen) {
        const QRect shown = band & screen;
        return shown.height() == band.height() && shown.width() >= std::min(Grip, band.width());
    });
}

// Whether a part of the window of usable size (or all of a smaller window)
// lies on one of screens.
bool UsablePartShows(const QRect &place, const QList<QRect> &screens, QSize usable)
{
    const QSize needed = usable.boundedTo(place.size());
    return std::any_of(screens.cbegin(), screens.cend(), [&](const QRect &screen) {
        const QRect shown = place & screen;
        return shown.width() >= needed.width() && shown.height() >= needed.height();
    });
}

// Steps from point to the nearest pixel of area, across plus down.
int Distance(const QPoint &point, const QRect &area)
{
    const int dx = std::max({area.left() - point.x(), 0, point.x() - area.right()});
    const int dy = std::max({area.top() - point.y(), 0, point.y() - area.bottom()});
    return dx + dy;
}

} // namespace

QRect ReachablePlace(QRect place, const QList<QRect> &screens, QSize usable, QMargins frame)
{
    place.setSize(place.size().expandedTo(usable));
    if (screens.isEmpty() ||
        (TitleBarShows(place, screens, frame.top()) && UsablePartShows(place, screens, usable)))
        return place;

    const QPoint centre = TitleBand(place, frame.top()).center();
    const QRect screen = *std::min_element(screens.cbegin(), screens.cend(),
                                           [&centre](const QRect &a, const QRect &b) {
                                               return Distance(centre, a) < Distance(centre, b);
                                           });
    const QRect area = screen.marginsRemoved(frame);
    place.setSize(place.size().boundedTo(area.size()));
    place.moveTo(std::clamp(place.x(), area.left(), area.left() + area.width() - place.width()),
                 std::clamp(place.y(), area.top(), area.top() + area.height() - place.height()));
    return place;
}
