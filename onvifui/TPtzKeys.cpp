#include "onvifui/TPtzKeys.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>

#include "fetch/SplitAddress.h"
#include "onvif/TPtzControl.h"

namespace {

// Keys as steering commands, whatever layout made them.
enum TSteer
{
    kNone,
    kLeft,
    kRight,
    kUp,
    kDown,
    kZoomIn,
    kZoomOut
};

constexpr double kKeySpeed = 0.5;
constexpr double kWheelSpeed = 0.5;
constexpr int kWheelMs = 400;
// A key held down repeats; where the system sends each repeat as a release
// and a new press, unmarked, a release followed this soon by a press is one.
constexpr int kReleaseMs = 80;
constexpr int kSayMs = 2500;
constexpr int kFailureMs = 6000;

TSteer SteerOf(const QKeyEvent* key)
{
    // Ctrl or Alt with a key is some other command's.
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return kNone;
    switch (key->key()) {
    case Qt::Key_Left:
        return kLeft;
    case Qt::Key_Right:
        return kRight;
    case Qt::Key_Up:
        return kUp;
    case Qt::Key_Down:
        return kDown;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        return kZoomIn;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
        return kZoomOut;
    default:
        return kNone;
    }
}

int PresetOf(const QKeyEvent* key)
{
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return 0;
    if (key->key() >= Qt::Key_1 && key->key() <= Qt::Key_9)
        return key->key() - Qt::Key_0;
    return 0;
}

// A drag's distance as a speed: a third of the picture is full speed, in
// steps of a quarter so a shaking hand sends few requests.
double DragSpeed(int distance, int extent)
{
    const double full = std::max(1.0, extent / 3.0);
    const double speed = std::clamp(distance / full, -1.0, 1.0);
    return std::round(speed * 4) / 4;
}

QString NormalHost(QString host)
{
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return host.toLower();
}

QString Doing(double pan, double tilt, double zoom)
{
    QStringList ways;
    if (tilt > 0)
        ways << QStringLiteral("up");
    else if (tilt < 0)
        ways << QStringLiteral("down");
    if (pan < 0)
        ways << QStringLiteral("left");
    else if (pan > 0)
        ways << QStringLiteral("right");
    QString text;
    if (!ways.isEmpty())
        text = QStringLiteral("Moving ") + ways.join(QStringLiteral(" and "));
    if (zoom != 0) {
        const QString zooming =
            zoom > 0 ? QStringLiteral("zooming in") : QStringLiteral("zooming out");
        text = text.isEmpty() ? u'Z' + zooming.mid(1) : text + QStringLiteral(", ") + zooming;
    }
    return text;
}

} // namespace

TPtzKeys::TPtzKeys(QWidget* picture) : QObject(picture), m_picture(picture)
{
    m_overlay = new QLabel(picture);
    m_overlay->setObjectName(QStringLiteral("PtzOverlay"));
    m_overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_overlay->setMargin(4);
    m_overlay->setAutoFillBackground(true);
    m_overlay->hide();
    m_wheelStop.setSingleShot(true);
    m_wheelStop.setInterval(kWheelMs);
    connect(&m_wheelStop, &QTimer::timeout, this, [this] {
        m_wheelZoom = 0;
        SendMove();
    });
    m_released.setSingleShot(true);
    m_released.setInterval(kReleaseMs);
    connect(&m_released, &QTimer::timeout, this, &TPtzKeys::SendMove);
    m_hide.setSingleShot(true);
    connect(&m_hide, &QTimer::timeout, m_overlay, &QWidget::hide);
    picture->installEventFilter(this);
}

TPtzKeys::~TPtzKeys()
{
    // A camera left turning would turn until it hits its end.
    if (m_control && m_moving)
        m_control->Stop();
}

void TPtzKeys::TakeKeysOf(QWidget* keyTarget)
{
    m_keyTarget = keyTarget;
    keyTarget->installEventFilter(this);
}

void TPtzKeys::SetCamera(const TCamera& camera)
{
    if (m_control && camera.PtzService == m_camera.PtzService &&
        camera.PtzProfile == m_camera.PtzProfile && camera.ImageAddress == m_camera.ImageAddress)
        return;
    if (m_control) {
        if (m_moving)
            m_control->Stop();
        // Let a Stop on its way go out before the control goes.
        m_control->deleteLater();
        m_control = nullptr;
    }
    m_camera = camera;
    m_held.clear();
    m_dragging = m_pressed = false;
    m_dragPan = m_dragTilt = m_wheelZoom = 0;
    m_sentPan = m_sentTilt = m_sentZoom = 0;
    m_moving = false;
    m_wheelStop.stop();
    m_released.stop();
    m_presets.clear();
    m_presetsAsked = m_presetsKnown = false;
    m_pendingPreset = 0;
    m_hide.stop();
    m_overlay->hide();
    if (!camera.HasPtz())
        return;
    // The login of the picture address belongs to its host: the PTZ service
    // gets it only when it is on that host.
    const TAddressParts picture = SplitAddress(camera.ImageAddress);
    const bool sameHost = !picture.Host.isEmpty() &&
                          NormalHost(picture.Host) == NormalHost(QUrl(camera.PtzService).host());
    m_control = new Onvif::TPtzControl(camera.PtzService, camera.PtzProfile,
                                       sameHost ? picture.User : QString(),
                                       sameHost ? picture.Password : QString());
    m_control->setParent(this);
    connect(m_control, &Onvif::TPtzControl::Failed, this,
            [this](const QString& text) { Say(text, true); });
    connect(m_control, &Onvif::TPtzControl::Presets, this, &TPtzKeys::PresetsCame);
}

QString TPtzKeys::OverlayText() const
{
    return m_overlay->isVisible() || !m_overlay->isHidden() ? m_overlay->text() : QString();
}

bool TPtzKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_control)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        return Key(event);
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        return watched == m_picture && Mouse(event);
    case QEvent::Wheel: {
        if (watched != m_picture)
            return false;
        const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
        if (delta == 0)
            return false;
        m_wheelZoom = delta > 0 ? kWheelSpeed : -kWheelSpeed;
        m_wheelStop.start();
        SendMove();
        return true;
    }
    case QEvent::FocusOut:
    case QEvent::WindowDeactivate:
    case QEvent::Hide:
        // Nothing left held when the keys go elsewhere.
        if (!m_held.isEmpty() || m_dragging) {
            m_held.clear();
            m_dragging = m_pressed = false;
            m_dragPan = m_dragTilt = 0;
            SendMove();
        }
        return false;
    case QEvent::Resize:
        if (watched == m_picture)
            PlaceOverlay();
        return false;
    default:
        return false;
    }
}

bool TPtzKeys::Key(QEvent* event)
{
    auto* key = static_cast<QKeyEvent*>(event);
    if (const int preset = PresetOf(key)) {
        if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
            GoToPreset(preset);
        return true;
    }
    const TSteer steer = SteerOf(key);
    if (steer == kNone)
        return false;
    // Held keys repeat; the camera goes on moving until the key is let go.
    if (key->isAutoRepeat())
        return true;
    if (event->type() == QEvent::KeyPress) {
        m_released.stop();
        m_held.insert(steer);
    } else {
        m_held.remove(steer);
        if (m_held.isEmpty()) {
            m_released.start();
            return true;
        }
    }
    SendMove();
    return true;
}

bool TPtzKeys::Mouse(QEvent* event)
{
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->position().toPoint();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (mouse->button() != Qt::LeftButton)
            return false;
        m_pressed = true;
        m_pressedAt = at;
        // Not taken: a double click still does what it did.
        return false;
    case QEvent::MouseMove: {
        if (!m_pressed || !(mouse->buttons() & Qt::LeftButton))
            return false;
        const QPoint moved = at - m_pressedAt;
        if (!m_dragging && moved.manhattanLength() < QApplication::startDragDistance())
            return false;
        m_dragging = true;
        m_dragPan = DragSpeed(moved.x(), m_picture->width());
        m_dragTilt = DragSpeed(-moved.y(), m_picture->height());
        SendMove();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        if (mouse->button() != Qt::LeftButton)
            return false;
        m_pressed = false;
        if (!std::exchange(m_dragging, false))
            return false;
        m_dragPan = m_dragTilt = 0;
        SendMove();
        return true;
    }
    default:
        return false;
    }
}

void TPtzKeys::SendMove()
{
    double pan = m_dragPan;
    double tilt = m_dragTilt;
    double zoom = m_wheelZoom;
    if (m_held.contains(kLeft))
        pan -= kKeySpeed;
    if (m_held.contains(kRight))
        pan += kKeySpeed;
    if (m_held.contains(kUp))
        tilt += kKeySpeed;
    if (m_held.contains(kDown))
        tilt -= kKeySpeed;
    if (m_held.contains(kZoomIn))
        zoom += kKeySpeed;
    if (m_held.contains(kZoomOut))
        zoom -= kKeySpeed;
    pan = std::clamp(pan, -1.0, 1.0);
    tilt = std::clamp(tilt, -1.0, 1.0);
    zoom = std::clamp(zoom, -1.0, 1.0);
    if (pan == 0 && tilt == 0 && zoom == 0) {
        StopMoving();
        return;
    }
    if (m_moving && pan == m_sentPan && tilt == m_sentTilt && zoom == m_sentZoom)
        return;
    m_sentPan = pan;
    m_sentTilt = tilt;
    m_sentZoom = zoom;
    m_moving = true;
    m_control->Move(pan, tilt, zoom);
    Say(Doing(pan, tilt, zoom));
    m_hide.stop();
}

void TPtzKeys::StopMoving()
{
    if (!std::exchange(m_moving, false))
        return;
    m_sentPan = m_sentTilt = m_sentZoom = 0;
    m_control->Stop();
    Say(QStringLiteral("Stopped"));
}

void TPtzKeys::GoToPreset(int number)
{
    if (!m_presetsKnown) {
        m_pendingPreset = number;
        Say(QStringLiteral("Asking the camera for its presets"));
        if (!std::exchange(m_presetsAsked, true))
            m_control->RequestPresets();
        return;
    }
    if (number > m_presets.size()) {
        Say(m_presets.isEmpty() ? QStringLiteral("The camera has no presets")
                                : QStringLiteral("The camera has no preset %1").arg(number),
            true);
        return;
    }
    const auto& [token, name] = m_presets.at(number - 1);
    m_control->GotoPreset(token);
    Say(name.isEmpty() ? QStringLiteral("Going to preset %1").arg(number)
                       : QStringLiteral("Going to preset %1 (%2)").arg(number).arg(name));
}

void TPtzKeys::PresetsCame(const QList<QPair<QString, QString>>& presets)
{
    m_presets = presets;
    m_presetsKnown = true;
    if (const int pending = std::exchange(m_pendingPreset, 0))
        GoToPreset(pending);
}

void TPtzKeys::Say(const QString& text, bool failure)
{
    if (failure) {
        // A failure ends what was held: the camera did not take it.
        m_presetsAsked = m_presetsKnown;
        m_pendingPreset = 0;
    }
    QPalette palette = m_overlay->palette();
    palette.setColor(QPalette::Window, failure ? QColor(140, 20, 20, 220) : QColor(0, 0, 0, 170));
    palette.setColor(QPalette::WindowText, Qt::white);
    m_overlay->setPalette(palette);
    m_overlay->setText(text);
    m_overlay->adjustSize();
    PlaceOverlay();
    m_overlay->show();
    m_overlay->raise();
    if (failure || !m_moving)
        m_hide.start(failure ? kFailureMs : kSayMs);
}

void TPtzKeys::PlaceOverlay()
{
    const QRect area = m_picture->rect();
    const int width = std::min(m_overlay->sizeHint().width(), std::max(1, area.width() - 16));
    m_overlay->resize(width, m_overlay->sizeHint().height());
    m_overlay->move(area.left() + (area.width() - width) / 2,
                    area.bottom() - m_overlay->height() - 8);
}
