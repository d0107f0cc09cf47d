#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include "catalogue/Camera.h"

class QLabel;
class QWidget;

namespace Onvif {
class TPtzControl;
}

// Steers the camera a view shows, when its entry names a PTZ service: the
// arrow keys and a drag on the picture pan and tilt while held, + and - (or
// the wheel) zoom, 1 to 9 go to the camera's presets in the order it lists
// them. A small line over the picture says what the camera is doing. For a
// camera without PTZ it does nothing, and every key keeps its meaning.
// The main window and a tile watched full screen share it.
class TPtzKeys : public QObject
{
    Q_OBJECT
public:
    // picture: the widget the drag and wheel act on and the line is shown over.
    explicit TPtzKeys(QWidget* picture);
    ~TPtzKeys() override;

    // Keys reaching keyTarget (a window whose picture takes no focus) steer too.
    void TakeKeysOf(QWidget* keyTarget);
    // The camera shown; one without PTZ (or none) turns steering off. The
    // login is the one its picture address carries, sent only to the host
    // that address names.
    void SetCamera(const TCamera& camera);
    bool Active() const { return m_control != nullptr; }
    // What the line over the picture says now (empty when hidden).
    QString OverlayText() const;
    QLabel* Overlay() const { return m_overlay; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool Key(QEvent* event);
    bool Mouse(QEvent* event);
    void SendMove();
    void StopMoving();
    void GoToPreset(int number);
    void PresetsCame(const QList<QPair<QString, QString>>& presets);
    void Say(const QString& text, bool failure = false);
    void PlaceOverlay();

    QWidget* m_picture = nullptr;
    QPointer<QWidget> m_keyTarget;
    QLabel* m_overlay = nullptr;
    Onvif::TPtzControl* m_control = nullptr;
    TCamera m_camera;
    // What is asked now: keys held and a drag, each -1..1.
    QSet<int> m_held;
    double m_dragPan = 0;
    double m_dragTilt = 0;
    bool m_dragging = false;
    bool m_pressed = false;
    QPoint m_pressedAt;
    // The wheel zooms for a moment per notch.
    double m_wheelZoom = 0;
    QTimer m_wheelStop;
    // The last key let go: the camera stops unless the key comes back at once.
    QTimer m_released;
    // What went out last, so a drag sends only changes.
    double m_sentPan = 0;
    double m_sentTilt = 0;
    double m_sentZoom = 0;
    bool m_moving = false;
    // Presets: asked once per camera; a number pressed before they came waits.
    QList<QPair<QString, QString>> m_presets;
    bool m_presetsAsked = false;
    bool m_presetsKnown = false;
    int m_pendingPreset = 0;
    QTimer m_hide;
};
