#pragma once

#include <chrono>

#include <QCursor>
#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>

class QAction;
class QWidget;
class QWindow;
class TScreenSaverInhibitor;

// Full screen for a top-level window (the main window, the camera wall).
//
// The window takes its screen's geometry itself: on a bare X server without a
// window manager, as kiosk machines run, asking for the full-screen state
// alone leaves a window at its size. Leaving gives back the geometry it had,
// fitted to the screen it is on. While full screen the mouse pointer hides
// after a while without movement and the screen saver is held off.
//
// Two actions are added to the window: F11 toggles, Esc leaves. The Esc one is
// enabled only while full screen, so an Esc of the window's own (closing the
// wall) stays usable otherwise; that one must be disabled while full screen
// (Changed tells), or Qt finds the shortcut ambiguous and runs neither.
//
// Closing or hiding the window leaves full screen first, so what the window
// stores on closing is its normal geometry. Owned by the window.
class TFullScreen : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPointerIdle{3000};

    explicit TFullScreen(QWidget* window,
                         const QDBusConnection& bus = QDBusConnection::sessionBus());
    ~TFullScreen() override;

    bool IsFullScreen() const { return m_full; }
    // screen: an index into QGuiApplication::screens(); another number means
    // the screen the window is on. Shows the window when it is hidden.
    void Enter(int screen = -1);
    void Leave();
    void Toggle();

    QAction* ToggleAction() const { return m_toggle; }
    QAction* LeaveAction() const { return m_leave; }
    bool PointerHidden() const { return m_pointerHidden; }
    void SetPointerIdleTime(std::chrono::milliseconds idle);
    // The window's geometry from before it went full screen.
    QRect NormalGeometry() const { return m_normal; }
    TScreenSaverInhibitor& Inhibitor() const { return *m_inhibitor; }

Q_SIGNALS:
    void Changed(bool fullScreen);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void HidePointer();
    void ShowPointer();

    QWidget* m_window;
    QAction* m_toggle = nullptr;
    QAction* m_leave = nullptr;
    TScreenSaverInhibitor* m_inhibitor = nullptr;
    QPointer<QWindow> m_watchedWindow;
    QTimer m_pointerIdle;
    QRect m_normal;
    Qt::WindowStates m_normalState;
    QCursor m_cursor;
    bool m_hadCursor = false;
    bool m_pointerHidden = false;
    bool m_full = false;
    bool m_entering = false;
};
