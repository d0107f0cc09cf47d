#include "desktop/WindowPlacement.h"

#include <QScreen>
#include <QWidget>

#include "desktop/ScreenFit.h"

namespace {

// The frame a window will get, taken from the opener's while the window's own
// is not known yet (before the window manager has framed it).
QMargins FrameOf(const QWidget& widget)
{
    const QRect frame = widget.frameGeometry();
    const QRect inner = widget.geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

// A window's position is its frame's.
void Apply(QWidget& window, const QRect& frame, const QRect& fitted)
{
    if (!fitted.isValid())
        return;
    window.resize(window.size() - (frame.size() - fitted.size()));
    window.move(fitted.topLeft());
}

} // namespace

void PlaceOver(QWidget& window, const QWidget& opener)
{
    const QWidget* const top = opener.window();
    QScreen* const screen = top->screen();
    if (!screen)
        return;
    if (window.screen() != screen)
        window.setScreen(screen);
    // Shown, its layout makes it at least this large.
    window.resize(window.size().expandedTo(window.minimumSizeHint()));
    QMargins margins = FrameOf(window);
    if (margins.isNull() && !top->isFullScreen())
        margins = FrameOf(*top);
    QRect frame = QRect(QPoint(0, 0), window.size()).marginsAdded(margins);
    frame.moveCenter(top->frameGeometry().center());
    Apply(window, frame, FitToScreen(frame, screen->availableGeometry()));
}

void FitWindowToScreen(QWidget& window)
{
    QScreen* const screen = window.screen();
    if (!screen)
        return;
    const QRect frame = window.frameGeometry();
    const QRect fitted = FitToScreen(frame, screen->availableGeometry());
    if (fitted.isValid() && fitted != frame)
        Apply(window, frame, fitted);
}
