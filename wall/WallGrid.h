#pragma once

#include <QSize>

// The grid (columns x rows) that gives each of count tiles the largest picture
// of the given aspect inside area. On a tie the grid with fewer empty cells wins.
QSize BestGrid(int count, QSize area, QSize aspect = QSize(4, 3));
