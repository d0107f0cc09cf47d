#pragma once

#include <QList>
#include <QRect>

// Window geometry stored in one session may not fit the screen of the next:
// another monitor, another resolution, another scale factor. These decide
// where a restored window goes; they take plain rectangles so the caller
// reads the screens (QScreen::availableGeometry, in logical pixels).

// stored moved and, where it is larger, shrunk so that it lies within
// available. A part that fits keeps its place. An invalid stored rectangle
// gives an invalid one: there is nothing to restore.
QRect FitToScreen(const QRect& stored, const QRect& available);

// The index of the screen that holds most of stored, or of the screen nearest
// to its centre when it overlaps none; -1 without screens.
int ScreenIndexFor(const QRect& stored, const QList<QRect>& screens);
