#include "desktop/WindowPlacement.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QVariant>
#include <QWidget>

#include "desktop/ScreenFit.h"

namespace {

const char* const kFocusReturn = "orlumenFocusReturn";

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

// Fits a window into its screen once more when the window manager has framed
// it: what was placed before knew the frame only by guess. Once, so that a
// window the user drags partly off the screen stays where it is put.
class TFitWhenFramed : public QObject
{
public:
    static constexpr const char* kName = "FitWhenFramed";

    explicit TFitWhenFramed(QWidget& window) : QObject(&window), m_window(window)
    {
        setObjectName(QLatin1String(kName));
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (watched == &m_window && (type == QEvent::Move || type == QEvent::Resize) &&
            m_window.isVisible() && !m_window.isFullScreen() && !FrameOf(m_window).isNull()) {
            m_window.removeEventFilter(this);
            FitWindowToScreen(m_window);
            deleteLater();
        }
        return false;
    }

private:
    QWidget& m_window;
};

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
    if (!window.findChild<QObject*>(QLatin1String(TFitWhenFramed::kName),
                                    Qt::FindDirectChildrenOnly))
        new TFitWhenFramed(window);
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

TFocusReturn::TFocusReturn(QObject* owner) : QObject(owner)
{
    qApp->installEventFilter(this);
}

bool TFocusReturn::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type != QEvent::Hide && type != QEvent::WindowActivate &&
         type != QEvent::WindowDeactivate) ||
        !watched->isWidgetType())
        return false;
    auto* const window = static_cast<QWidget*>(watched);
    if (!window->isWindow())
        return false;
    if (type == QEvent::WindowActivate) {
        m_active = window;
        return false;
    }
    if (type == QEvent::WindowDeactivate) {
        // Some platforms take the keyboard away before the window is
        // hidden: that is the closing, not the program left.
        if (m_active == window && !window->isHidden())
            m_active = nullptr;
        return false;
    }
    if (event->spontaneous())
        return false;
    QWidget* const active = QApplication::activeWindow();
    const bool hadKeyboard = active == window || (!active && m_active == window);
    if (!hadKeyboard)
        return false;
    m_active = nullptr;
    switch (window->windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SplashScreen:
        return false;
    default:
        break;
    }
    QWidget* to = window->property(kFocusReturn).value<QPointer<QWidget>>();
    if (!to && window->parentWidget())
        to = window->parentWidget()->window();
    if (to && to != window && to->isVisible() && !to->isMinimized()) {
        to->raise();
        to->activateWindow();
    }
    return false;
}

void SetFocusReturn(QWidget& window, QWidget* to)
{
    window.setProperty(kFocusReturn, QVariant::fromValue(QPointer<QWidget>(to)));
}
