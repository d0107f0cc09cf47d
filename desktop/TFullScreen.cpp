/*
 * Switches a window between its normal state and full screen, and keeps the actions, the pointer
 * and the screen saver in step with that. Enter() remembers the normal geometry and state, and
 * Leave() puts them back; the shortcuts, direct calls and the event filter all end in these two.
 * The filter sits on two objects: on the widget to notice closing and hiding, and on its native
 * window to notice the mouse. Mouse activity restarts a timer whose end hides the pointer.
 */
#include "desktop/TFullScreen.h"

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "desktop/ScreenFit.h"
#include "desktop/TScreenSaverInhibitor.h"

TFullScreen::TFullScreen(QWidget* window, const QDBusConnection& bus)
    : QObject(window), m_window(window),
      m_inhibitor(new TScreenSaverInhibitor(
          QStringLiteral("Orlumen"), QStringLiteral("Showing web cameras full screen"), bus, this))
{
    m_toggle = new QAction(QStringLiteral("&Full Screen"), window);
    m_toggle->setObjectName(QStringLiteral("FullScreen"));
    m_toggle->setCheckable(true);
    m_toggle->setShortcut(QKeySequence(Qt::Key_F11));
    m_toggle->setShortcutContext(Qt::WindowShortcut);
    connect(m_toggle, &QAction::triggered, this, &TFullScreen::Toggle);

    m_leave = new QAction(QStringLiteral("Leave Full Screen"), window);
    m_leave->setObjectName(QStringLiteral("LeaveFullScreen"));
    m_leave->setShortcut(QKeySequence(Qt::Key_Escape));
    m_leave->setShortcutContext(Qt::WindowShortcut);
    m_leave->setEnabled(false);
    connect(m_leave, &QAction::triggered, this, &TFullScreen::Leave);

    window->addAction(m_toggle);
    window->addAction(m_leave);
    // The filter sees a Close before the window's own handler does, which lets Leave() restore the
    // geometry first.
    window->installEventFilter(this);

    m_pointerIdle.setSingleShot(true);
    m_pointerIdle.setInterval(kPointerIdle);
    connect(&m_pointerIdle, &QTimer::timeout, this, &TFullScreen::HidePointer);
}

TFullScreen::~TFullScreen()
{
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
}

void TFullScreen::SetPointerIdleTime(std::chrono::milliseconds idle)
{
    m_pointerIdle.setInterval(idle);
}

void TFullScreen::Toggle()
{
    if (m_full)
        Leave();
    else
        Enter();
}

void TFullScreen::Enter(int screen)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    // value() gives null for an index out of range, so the default of -1 falls through to the
    // window's own screen.
    QScreen* target = screens.value(screen, nullptr);
    if (!target)
        target = m_window->screen();
    if (!target)
        return;

    const bool wasFull = m_full;
    // Hiding or moving the window below can send it a Hide event; this flag keeps eventFilter()
    // from taking that for the user's and calling Leave().
    m_entering = true;
    // Enter() may be called again to change screens. The geometry is then already the full-screen
    // one and must not replace the saved one.
    if (!wasFull) {
        m_normal = m_window->geometry();
        // Minimized is dropped as well, or leaving full screen would put the window away instead
        // of showing it.
        m_normalState = m_window->windowState() & ~(Qt::WindowFullScreen | Qt::WindowMinimized);
    }
    m_full = true;
    QScreen* current = m_window->screen();
    if (target != current) {
        // A screen of another X display (no virtual sibling) takes a new
        // native window; Qt leaves the widget hidden then and does not show
        // it again unless it was hidden first.
        if (m_window->isVisible() && current && !current->virtualSiblings().contains(target))
            m_window->hide();
        m_window->setScreen(target);
    }
    m_window->setGeometry(target->geometry());
    m_window->showFullScreen();
    m_entering = false;

    // Mouse moves reach the window even where no widget tracks them.
    QWindow* handle = m_window->windowHandle();
    // Moving to another display can give the widget a new native window, so the filter has to
    // follow it. The QPointer is null if the old one is gone.
    if (handle != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = handle;
        if (handle)
            handle->installEventFilter(this);
    }
    m_pointerIdle.start();
    m_inhibitor->Hold();
    // setChecked() does not emit triggered, so this cannot come back into Toggle(); it matters
    // when Enter() was called directly.
    m_toggle->setChecked(true);
    m_leave->setEnabled(true);
    if (!wasFull)
        Q_EMIT Changed(true);
}

void TFullScreen::Leave()
{
    if (!m_full)
        return;
    // Cleared first, so a Hide or Close that arrives during the changes below does not start a
    // second Leave().
    m_full = false;
    m_pointerIdle.stop();
    ShowPointer();
    m_inhibitor->Release();

    m_window->setWindowState(m_normalState);
    // A maximized window gets its size from its state; setting a geometry would undo that.
    if (!(m_normalState & Qt::WindowMaximized) && m_normal.isValid()) {
        const QScreen* screen = m_window->screen();
        m_window->setGeometry(screen ? FitToScreen(m_normal, screen->availableGeometry())
                                     : m_normal);
    }
    m_toggle->setChecked(false);
    m_leave->setEnabled(false);
    Q_EMIT Changed(false);
}

bool TFullScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        // A spontaneous Hide comes from the window system, as when the window is minimized, and
        // keeps full screen.
        const bool gone = event->type() == QEvent::Close ||
                          (event->type() == QEvent::Hide && !event->spontaneous());
        if (gone && m_full && !m_entering)
            Leave();
    } else if (m_full && watched == m_watchedWindow) {
        switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::Wheel:
            ShowPointer();
            m_pointerIdle.start();
            break;
        default:
            break;
        }
    }
    // The filter only watches: the events still reach their receivers.
    return QObject::eventFilter(watched, event);
}

void TFullScreen::HidePointer()
{
    // Running twice would save the blank cursor as the window's own, and ShowPointer() could not
    // bring the real one back.
    if (m_pointerHidden || !m_full)
        return;
    m_hadCursor = m_window->testAttribute(Qt::WA_SetCursor);
    m_cursor = m_window->cursor();
    m_window->setCursor(Qt::BlankCursor);
    m_pointerHidden = true;
}

void TFullScreen::ShowPointer()
{
    if (!m_pointerHidden)
        return;
    m_pointerHidden = false;
    // A window that had no cursor of its own goes back to inheriting one, rather than being fixed
    // to the shape it showed.
    if (m_hadCursor)
        m_window->setCursor(m_cursor);
    else
        m_window->unsetCursor();
}
