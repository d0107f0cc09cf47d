/*
 * Restores window geometry in two independent steps: one picks a screen by overlap, or by distance
 * when nothing overlaps, and the other fits the rectangle into a given area. Both work on plain
 * values and keep no state.
 */
#include "desktop/ScreenFit.h"

#include <algorithm>
#include <limits>

namespace {

// Place a segment of length size starting at start within [low, low + room).
int Clamp(int start, int size, int low, int room)
{
    // The size must not exceed room, or the upper bound falls below the lower one, which
    // std::clamp does not allow. FitToScreen shrinks the size first for this reason.
    return std::clamp(start, low, low + room - size);
}

qint64 Area(const QRect& rect)
{
    // Widening before the multiplication keeps large rectangles from overflowing int.
    return rect.isValid() ? qint64(rect.width()) * rect.height() : 0;
}

qint64 SquaredDistance(const QPoint& point, const QRect& rect)
{
    const qint64 dx = point.x() < rect.left()    ? rect.left() - point.x()
                      : point.x() > rect.right() ? point.x() - rect.right()
                                                 : 0;
    const qint64 dy = point.y() < rect.top()      ? rect.top() - point.y()
                      : point.y() > rect.bottom() ? point.y() - rect.bottom()
                                                  : 0;
    return dx * dx + dy * dy;
}

} // namespace

QRect FitToScreen(const QRect& stored, const QRect& available)
{
    if (!stored.isValid() || !available.isValid())
        return stored.isValid() ? stored : QRect();
    const int width = std::min(stored.width(), available.width());
    const int height = std::min(stored.height(), available.height());
    // A window 800 wide stored at x = 1800 on a screen from 0 to 1920 moves to 1120.
    return {Clamp(stored.x(), width, available.x(), available.width()),
            Clamp(stored.y(), height, available.y(), available.height()), width, height};
}

int ScreenIndexFor(const QRect& stored, const QList<QRect>& screens)
{
    int best = -1;
    qint64 bestOverlap = 0;
    for (int i = 0; i < screens.size(); ++i) {
        const qint64 overlap = Area(stored.intersected(screens.at(i)));
        // On equal overlap the lower index wins.
        if (overlap > bestOverlap) {
            best = i;
            bestOverlap = overlap;
        }
    }
    if (best >= 0 || screens.isEmpty())
        return best;
    qint64 nearest = std::numeric_limits<qint64>::max();
    for (int i = 0; i < screens.size(); ++i) {
        const qint64 distance = SquaredDistance(stored.center(), screens.at(i));
        if (distance < nearest) {
            best = i;
            nearest = distance;
        }
    }
    return best;
}
