/*
 * Tries every column count from 1 to count, each with the fewest rows that hold all tiles, and
 * keeps the best.
 */
#include "wall/WallGrid.h"

#include <algorithm>

QSize BestGrid(int count, QSize area, QSize aspect)
{
    if (count <= 0)
        return QSize(0, 0);
    const double aw = std::max(1, aspect.width());
    const double ah = std::max(1, aspect.height());
    QSize best(1, count);
    // Below any real scale, so one column is always taken first; an empty area scores 0 throughout
    // and keeps it.
    double bestScale = -1;
    int bestEmpty = 0;
    for (int columns = 1; columns <= count; ++columns) {
        const int rows = (count + columns - 1) / columns;
        // Ragged grids that leave a whole row empty are never the best.
        if ((rows - 1) * columns >= count)
            continue;
        const double cellW = double(std::max(0, area.width())) / columns;
        const double cellH = double(std::max(0, area.height())) / rows;
        // The tighter side limits the picture: 5 tiles in 1200x600 at 4:3 score 100 with 3x2.
        const double scale = std::min(cellW / aw, cellH / ah);
        const int empty = rows * columns - count;
        if (scale > bestScale + 1e-9 || (scale > bestScale - 1e-9 && empty < bestEmpty)) {
            best = QSize(columns, rows);
            bestScale = scale;
            bestEmpty = empty;
        }
    }
    return best;
}
