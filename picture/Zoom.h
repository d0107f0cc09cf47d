#pragma once

class QSize;
class QWidget;
class TJPEGImage;

// A natural length scaled to 50, 100, 150 or 200 %.
int ScaleLength(int n, int percent);

// Resizes the window so that the shown view becomes percent % of the natural
// size, and turns stretching on. The outer width (frame included) is set to
// the scaled width, so the view ends a frame's width narrower; the height
// keeps the window's own parts (caption, menu, toolbar, status bar) as they
// are measured before the resize. The top-left corner stays.
void ZoomWindow(QWidget* window, TJPEGImage* shown, QSize natural, int percent);
