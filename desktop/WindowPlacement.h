#pragma once

class QWidget;

// Where a window goes when it opens. Left to itself, the platform centres a
// new window over its parent window (on X11, without a window manager too)
// after the window's show event, with no regard to the screen's edges: a
// large window opened from a small one near an edge hangs off the screen.

// Places window, before it is first shown, centred over opener on opener's
// screen and within that screen's available area (frame and all, as far as
// the frame is known). A window opened from a full-screen wall so opens over
// the wall, on its screen.
void PlaceOver(QWidget& window, const QWidget& opener);

// Moves and, where it is larger, shrinks window so that it lies within its
// screen's available area, frame and all.
void FitWindowToScreen(QWidget& window);
