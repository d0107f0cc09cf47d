#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

// Where a window goes when it opens. Left to itself, a new window goes where
// the platform puts it: on a bare X server at the top-left corner of the first
// screen, whichever screen (a full-screen wall, say) it was opened from; under
// a window manager wherever that likes, after the window's show event, so a
// fit done there sees a place that is not yet the window's.

// Places window, before it is first shown, centred over opener on opener's
// screen and within that screen's available area (frame and all, as far as
// the frame is known). A window opened from a full-screen wall so opens over
// the wall, on its screen.
void PlaceOver(QWidget& window, const QWidget& opener);

// Moves and, where it is larger, shrinks window so that it lies within its
// screen's available area, frame and all.
void FitWindowToScreen(QWidget& window);

// On a bare X server nothing gives the keyboard back when a window closes:
// it goes nowhere, and no key reaches the program until a click. While this
// lives, a window that closes with the keyboard hands it to the window it was
// opened from: the one SetFocusReturn named, else its parent's window.
class TFocusReturn : public QObject
{
public:
    // Watches every window of the application; owner: the window whose life
    // it shares.
    explicit TFocusReturn(QObject* owner);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window that had the keyboard last while the program had it; a
    // window closing as the program is in the background takes nothing.
    QPointer<QWidget> m_active;
};

// The window that gets the keyboard when window closes, instead of its parent.
void SetFocusReturn(QWidget& window, QWidget* to);
