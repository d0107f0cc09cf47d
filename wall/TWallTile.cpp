#include "wall/TWallTile.h"

#include <QCoreApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QShowEvent>
#include <QHideEvent>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "core/ErrorText.h"
#include "onvifui/TPtzKeys.h"
#include "stream/StreamAddress.h"
#include "stream/TCameraSource.h"
#include "stream/TLiveSession.h"
#include "watch/TLiveWatch.h"
#include "picture/TDecodeService.h"
#include "picture/TAgeBadge.h"
#include "wall/TDownloadSlots.h"

namespace {

// Where a tile's downloads count against the per-host limit. A picture
// address's server is a small one, asked twice at once at most; a stream
// server (a recorder, a media server) serves many streams by design and each
// stream camera keeps its stream open between pictures, so each counts alone,
// against the global limit only.
QString SlotHost(const QString& address, quint64 tileId)
{
    if (IsStreamAddress(address))
        return QStringLiteral("stream tile %1").arg(tileId);
    return TDownloadSlots::HostOf(address);
}

// Repaints for new pictures and for the progress line wait for the next
// frame: a thousand tiles bring a picture each every few seconds, with a few
// progress steps each, and every repaint of its own costs the window a pass
// with its fixed cost. Made with the first tile, gone with the application.
class TRepaintBatch : public QObject
{
public:
    static constexpr std::chrono::milliseconds kFrame{20};

    static void Add(QWidget* tile, const QRect& rect)
    {
        static QPointer<TRepaintBatch> batch;
        if (!batch)
            batch = new TRepaintBatch;
        batch->m_pending.append({tile, rect});
        if (!batch->m_frame.isActive())
            batch->m_frame.start();
    }

private:
    TRepaintBatch() : QObject(QCoreApplication::instance())
    {
        m_frame.setSingleShot(true);
        m_frame.setTimerType(Qt::PreciseTimer);
        m_frame.setInterval(kFrame);
        connect(&m_frame, &QTimer::timeout, this, [this] {
            // A tile gone since is skipped; one asked for twice is painted once.
            for (const auto& [tile, rect] : std::exchange(m_pending, {}))
                if (tile)
                    tile->update(rect);
        });
    }

    QTimer m_frame;
    QList<std::pair<QPointer<QWidget>, QRect>> m_pending;
};

} // namespace

// The countdown ticks of every tile: twenty precise one-second timers 50 ms
// apart, taking turns. A timer per tile costs a wake-up of the event loop
// each (a poll over every open socket); coarse ones cost fewer, but Qt moves
// a coarse one-second timer up to 50 ms towards the nearest half second at
// every timeout, so a thousand tiles' ticks, and the fetches they start, came
// in two bursts a second. Made with the first tile, gone with the
// application.
class TCountdownTurns : public QObject
{
public:
    static constexpr int kTurns = 20;

    static TCountdownTurns& Shared()
    {
        if (!s_turns)
            s_turns = new TCountdownTurns;
        return *s_turns;
    }

    // Leaves the tile's turn, if the turns are still there (at the end they
    // may go before the tiles).
    static void LeaveAny(TWallTile* tile)
    {
        if (s_turns)
            s_turns->Leave(tile);
        tile->m_turn = -1;
    }

    // The tile's next tick comes a second from now, or up to 50 ms later,
    // and one every second after it.
    void Join(TWallTile* tile)
    {
        Leave(tile);
        // A turn whose tick is overdue (its event not handled yet) ticks
        // again less than a second from now: the soonest of the others. Its
        // coming tick is less than a second away: the one after is the first.
        int soonest = 0;
        int soonestLeft = -1;
        for (int turn = 0; turn < kTurns; ++turn) {
            const int left = m_turns[turn].Timer.remainingTime();
            if (left > 0 && (soonestLeft < 0 || left < soonestLeft)) {
                soonest = turn;
                soonestLeft = left;
            }
        }
        m_turns[soonest].Tiles.append({tile, true});
        tile->m_turn = soonest;
    }

    void Leave(TWallTile* tile)
    {
        if (tile->m_turn < 0)
            return;
        QList<TMember>& tiles = m_turns[tile->m_turn].Tiles;
        tiles.removeIf([tile](const TMember& member) { return member.Tile == tile; });
        tile->m_turn = -1;
    }

private:
    struct TMember
    {
        TWallTile* Tile = nullptr;
        bool SkipNext = false;
    };
    struct TTurn
    {
        QTimer Timer;
        QList<TMember> Tiles;
    };

    TCountdownTurns() : QObject(QCoreApplication::instance())
    {
        for (int turn = 0; turn < kTurns; ++turn) {
            QTimer& timer = m_turns[turn].Timer;
            timer.setTimerType(Qt::PreciseTimer);
            // The first timeout sets the turn's place in the second.
            timer.start(turn * 1000 / kTurns + 1);
            connect(&timer, &QTimer::timeout, this, [this, turn] { Tick(turn); });
        }
    }

    void Tick(int turn)
    {
        QTimer& timer = m_turns[turn].Timer;
        if (timer.interval() != 1000)
            timer.setInterval(1000);
        // A tick may end a tile's turn (its fetch starts) or give it another.
        QList<QPointer<TWallTile>> due;
        for (TMember& member : m_turns[turn].Tiles) {
            if (!std::exchange(member.SkipNext, false))
                due.append(member.Tile);
        }
        for (const QPointer<TWallTile>& tile : std::as_const(due))
            if (tile && tile->m_turn == turn)
                tile->CountdownTick();
    }

    std::array<TTurn, kTurns> m_turns;
    static inline QPointer<TCountdownTurns> s_turns;
};

TWallTile::TWallTile(const TCamera& camera, quint64 id, TDownloadSlots& slots,
                     TDecodeService& decoder, QWidget* parent)
    : QWidget(parent), m_camera(camera), m_title(TrimRight(camera.CameraTitle)), m_id(id),
      m_host(SlotHost(camera.ImageAddress, id)), m_slots(slots),
      m_watch(new TCameraWatch(
          *this, decoder, TCameraEntry{camera, QString()},
          [this](const std::function<void()>& rest) {
              Guard(rest);
              AfterStep();
          },
          this)),
      m_badge(new TAgeBadge(m_watch->Age(), this))
{
    setObjectName(QStringLiteral("WallTile"));
    setFocusPolicy(Qt::StrongFocus);
    // A wall may hold hundreds of cameras: no second picture's memory each.
    Cycle().setKeepSpare(false);
    // Nor its bytes: a Copy fetches the camera's picture anew.
    m_watch->setKeepShownBytes(false);
    setAccessibleName(m_title);
    setMinimumSize(40, 30);
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(Cycle().Timer(), &QTimer::timeout, this, &TWallTile::Due);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &TWallTile::Due);
}

TWallTile::~TWallTile()
{
    TCountdownTurns::LeaveAny(this);
    m_slots.Release(this);
}

void TWallTile::Start(std::chrono::milliseconds delay)
{
    m_wanted = true;
    // Never inside the caller (the wall is still laying its tiles out).
    QTimer::singleShot(PlaysLive() ? std::max(delay, std::chrono::milliseconds(1))
                                   : std::chrono::milliseconds(1),
                       this, &TWallTile::Due);
}

void TWallTile::Stop()
{
    m_wanted = false;
    m_waiting = false;
    m_retry.stop();
    TCountdownTurns::LeaveAny(this);
    m_slots.Release(this);
    Cycle().StopFetching();
    if (m_playLive)
        m_watch->Live().Stop();
}

bool TWallTile::StreamCamera() const
{
    TLiveKind kind = TLiveKind::Rtsp;
    return TLiveSession::KindOf(m_camera.ImageAddress, &kind);
}

bool TWallTile::PlaysLive() const
{
    return m_playLive && m_watch->Live().PlaysLive();
}

void TWallTile::SetLive(bool playLive, bool withinBudget, int budget)
{
    const bool before = PlaysLive();
    if (playLive && !m_playLive) {
        m_watch->PlayLive();
        m_watch->Live().SetSmallStream(!m_large);
        m_watch->Live().SetViewVisible(isVisible() && m_windowSeen);
    }
    m_playLive = playLive || m_playLive;
    m_withinBudget = withinBudget;
    m_budget = budget;
    if (m_playLive)
        m_watch->Live().SetEnabled(playLive && withinBudget);
    UpdateToolTip();
    // A tile that turns live or back to keyframes starts over the other way.
    if (m_wanted && PlaysLive() != before) {
        Stop();
        if (!PlaysLive() && !m_liveFrame.isNull()) {
            m_liveFrame = QImage();
            update();
        }
        Start();
    }
}

void TWallTile::SetLarge(bool large)
{
    m_large = large;
    UpdatePtz();
    if (m_playLive)
        m_watch->Live().SetSmallStream(!large);
}

void TWallTile::SetWindowSeen(bool seen)
{
    m_windowSeen = seen;
    UpdateSeen();
}

void TWallTile::UpdateSeen()
{
    if (m_playLive)
        m_watch->Live().SetViewVisible(isVisible() && m_windowSeen);
}

void TWallTile::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    UpdateSeen();
}

void TWallTile::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    UpdateSeen();
}

void TWallTile::UpdateToolTip()
{
    // A stream camera the wall does not play live says why it does not move.
    if (m_playLive && !m_withinBudget && StreamCamera())
        setToolTip(QStringLiteral("%1\nA keyframe per interval: the wall plays %2 cameras live")
                       .arg(m_title)
                       .arg(m_budget));
    else
        setToolTip(QString());
}

void TWallTile::ShowLiveFrame(const QImage& frame)
{
    // A null frame (another camera) leaves the tile to its picture.
    m_liveFrame = frame;
    if (!frame.isNull() && !m_failure.isEmpty()) {
        m_failure.clear();
        update();
        return;
    }
    update(PictureArea());
}

QSize TWallTile::LiveFrameSize() const
{
    return (PictureArea().size() * devicePixelRatio()).expandedTo(QSize(1, 1));
}

void TWallTile::LiveStatus(const QString& text)
{
    if (m_failure.isEmpty())
        setAccessibleDescription(text);
}

void TWallTile::Retire()
{
    m_retired = true;
    hide();
    Stop();
    // A step still on the stack deletes the tile when it unwinds.
    if (m_inStep == 0)
        deleteLater();
}

void TWallTile::SetCamera(const TCamera& camera)
{
    m_camera = camera;
    m_title = TrimRight(camera.CameraTitle);
    m_elidedWidth = -1;
    m_host = SlotHost(camera.ImageAddress, m_id);
    setAccessibleName(m_title);
    UpdateToolTip();
    TCameraEntry entry = m_watch->Entry();
    entry.Camera = camera;
    m_watch->Carry(entry);
    UpdatePtz();
    update();
}

void TWallTile::UpdatePtz()
{
    // Made only for a camera that turns, when shown large: a wall of many
    // tiles carries none.
    const bool steer = m_large && m_camera.HasPtz();
    if (steer && !m_ptz)
        m_ptz = new TPtzKeys(this);
    if (m_ptz)
        m_ptz->SetCamera(steer ? m_camera : TCamera());
}

void TWallTile::Due()
{
    // A live tile plays on its own session, outside the download slots.
    if (m_wanted && PlaysLive()) {
        if (!m_watch->Live().Running())
            m_watch->Live().Start();
        return;
    }
    if (!m_wanted || m_waiting || m_inStep > 0 || Cycle().StepPending())
        return;
    m_retry.stop();
    // Only the tick that fetches needs a slot; the others just count down.
    if (Cycle().Running() && Cycle().Countdown() > 1) {
        Guard([this] { Cycle().Tick(); });
        return;
    }
    Cycle().Timer()->stop();
    TCountdownTurns::LeaveAny(this);
    if (m_slots.Request(this, m_host, [this] { RunStep(); }))
        RunStep();
    else
        m_waiting = true;
}

void TWallTile::RunStep()
{
    m_waiting = false;
    if (!m_wanted || m_retired) {
        m_slots.Release(this);
        return;
    }
    ++m_inStep;
    Guard([this] {
        if (Cycle().Running())
            Cycle().Tick();
        else
            Cycle().StartFetching();
    });
    --m_inStep;
    AfterStep();
}

void TWallTile::AfterStep()
{
    // The download is under way: its end comes back here.
    if (Cycle().StepPending())
        return;
    m_slots.Release(this);
    if (m_retired) {
        if (m_inStep == 0)
            deleteLater();
        return;
    }
    // A cycle that halted (a certificate no one trusts, an error thrown; a
    // 404 or a network failure the cycle itself asks again) tries again after
    // the camera's interval rather than at once: a wall is left running for days.
    if (m_wanted && Cycle().Running() && !CountingDown())
        m_retry.start(std::chrono::seconds(std::clamp(m_camera.RefreshRate, 1, kLongestRetry)));
}

void TWallTile::Guard(const std::function<void()>& step)
{
    // An error shows on the tile; the wall never opens a box for it.
    try {
        step();
    } catch (const std::exception& error) {
        m_fetching = false;
        m_failure = ErrorReportText(QString::fromUtf8(error.what()));
        setAccessibleDescription(QStringLiteral("Failed: ") + m_failure);
        m_watch->StepFailed();
        update();
    }
}

TPictureRequest TWallTile::PictureKind() const
{
    const qreal ratio = devicePixelRatio();
    return TPictureRequest::Fitted((PictureArea().size() * ratio).expandedTo(QSize(1, 1)), ratio);
}

void TWallTile::Connecting(const QString&)
{
    m_fetching = true;
    m_received = 0;
    m_total = -1;
    m_drawnProgress = -1;
    UpdateProgressLine();
}

void TWallTile::Progress(qint64 received, qint64 contentLength)
{
    m_received = received;
    m_total = contentLength;
    // Bytes that keep coming keep the download counted among the busy ones.
    m_slots.Received(this, received);
    // Only the line is drawn again, and only when it grew by a pixel.
    const QRect line = ProgressLine();
    if (line.width() != m_drawnProgress) {
        m_drawnProgress = line.width();
        UpdateProgressLine();
    }
}

void TWallTile::UpdateProgressLine()
{
    const QRect line = ProgressLine();
    TRepaintBatch::Add(
        this, QRect(PictureArea().left(), line.top(), PictureArea().width(), line.height()));
}

QRect TWallTile::ProgressLine() const
{
    const QRect area = PictureArea();
    const int width =
        m_total > 0
            ? int(area.width() * std::min<double>(1.0, double(m_received) / double(m_total)))
            : area.width();
    return QRect(area.left(), area.bottom() - 1, width, 2);
}

void TWallTile::Downloaded()
{
    // The download is over: the slot goes to the next tile at once.
    m_slots.Release(this);
}

void TWallTile::ShowPicture(const TDecodeResult& picture)
{
    // Only the fitted copy stays; the larger decode it came from goes with
    // the result.
    m_fitted = picture.Fitted;
    // Resized while the picture was being decoded.
    ShrinkToArea();
    m_failure.clear();
    TRepaintBatch::Add(this, rect());
    if (!m_fitted.isNull())
        Q_EMIT PictureDecoded(this);
}

QSize TWallTile::ShownSize() const
{
    return m_fitted.size().scaled(PictureArea().size() * devicePixelRatio(), Qt::KeepAspectRatio);
}

void TWallTile::ShrinkToArea()
{
    if (m_fitted.isNull())
        return;
    // A smaller tile holds a smaller picture at once; a larger one draws its
    // picture enlarged until the next one is decoded at the new size (the
    // bytes are not kept to decode it again).
    const QSize shown = ShownSize().expandedTo(QSize(1, 1));
    if (shown.width() < m_fitted.width() || shown.height() < m_fitted.height()) {
        const qreal ratio = devicePixelRatio();
        m_fitted = m_fitted.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_fitted.setDevicePixelRatio(ratio);
    }
}

void TWallTile::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        m_elidedWidth = -1;
    QWidget::changeEvent(event);
}

void TWallTile::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    ShrinkToArea();
    // A stream with several variants sends the smallest that covers the tile.
    Source().SetWantedSize(PictureKind().Target);
    if (m_playLive)
        m_watch->Live().ViewResized();
}

void TWallTile::Rearmed()
{
    // The countdown goes on the wall's shared turns rather than the cycle's
    // own timer.
    if (Cycle().Timer()->isActive()) {
        Cycle().Timer()->stop();
        TCountdownTurns::Shared().Join(this);
    }
}

bool TWallTile::CountingDown() const
{
    return m_turn >= 0 || Cycle().Timer()->isActive();
}

void TWallTile::CountdownTick()
{
    if (!Cycle().Running()) {
        TCountdownTurns::LeaveAny(this);
        return;
    }
    Due();
}

void TWallTile::PictureConfirmed()
{
    // The same bytes as the picture shown: it stays, and a failure between
    // is over; nothing else on the tile changed.
    if (m_failure.isEmpty())
        return;
    m_failure.clear();
    update();
}

void TWallTile::AgeChanged()
{
    m_badge->Refresh();
}

void TWallTile::DecodeFailed(const QString& message)
{
    m_fetching = false;
    m_failure = message;
    setAccessibleDescription(message);
    UpdateProgressLine();
    update();
    Q_EMIT PictureDecoded(this);
}

void TWallTile::Ready()
{
    m_fetching = false;
    // A screen reader hears the tile's status beside its title; told again
    // only when it changed, not for every picture.
    const QString status = m_failure.isEmpty() ? QStringLiteral("Ready") : m_failure;
    if (accessibleDescription() != status)
        setAccessibleDescription(status);
    UpdateProgressLine();
}

void TWallTile::Failed(int /*statusCode*/, const QString& /*reason*/)
{
    m_slots.Release(this);
    m_fetching = false;
    // The status and reason are for the main window's status bar; a tile
    // says what they mean. A stop leaves what failed before.
    if (!m_watch->FailureText().isEmpty())
        m_failure = m_watch->FailureText();
    if (!m_failure.isEmpty())
        setAccessibleDescription(QStringLiteral("Failed: ") + m_failure);
    update();
}

void TWallTile::Stopped()
{
    m_slots.Release(this);
    m_fetching = false;
    UpdateProgressLine();
}

QRect TWallTile::PictureArea() const
{
    return rect().adjusted(2, 2, -2, -2);
}

void TWallTile::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    const QRect dirty = event->rect();
    const QRect area = PictureArea();
    const QColor ground(24, 24, 24);
    // A live frame is made at the tile's size; after a resize, or while the
    // other stream's first frame is on its way, the last one is drawn scaled.
    const QImage& picture = m_liveFrame.isNull() ? m_fitted : m_liveFrame;
    if (!picture.isNull()) {
        const qreal ratio = devicePixelRatio();
        const QSize room = area.size() * ratio;
        QSize shown = picture.size().scaled(room, Qt::KeepAspectRatio).expandedTo({1, 1});
        // A live frame made for this size may be a pixel narrower than the
        // exact fit (its width is even): it is drawn as it is, not stretched.
        if (&picture == &m_liveFrame && picture.width() <= room.width() &&
            picture.height() <= room.height() && shown.width() - picture.width() <= 1 &&
            shown.height() - picture.height() <= 1)
            shown = picture.size();
        QRect target(QPoint(0, 0), (QSizeF(shown) / ratio).toSize());
        target.moveCenter(area.center());
        // An opaque picture covers its rectangle: only what lies around it
        // is filled (a live tile is painted 25 times a second).
        if (picture.hasAlphaChannel() || ratio != 1) {
            p.fillRect(dirty, ground);
        } else {
            for (const QRect& margin : QRegion(dirty).subtracted(target))
                p.fillRect(margin, ground);
        }
        if (shown == picture.size()) {
            p.drawImage(target.topLeft(), picture);
        } else {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, picture);
        }
        if (&picture == &m_liveFrame && m_liveFrame.cacheKey() != m_paintedKey) {
            m_paintedKey = m_liveFrame.cacheKey();
            ++m_livePainted;
        }
    } else {
        p.fillRect(dirty, ground);
    }
    const QFontMetrics fm(font());
    const QRect titleBox(area.left(), area.top(), area.width(), fm.height() + 4);
    if (dirty.intersects(titleBox)) {
        p.fillRect(titleBox, QColor(0, 0, 0, 150));
        p.setPen(Qt::white);
        // Elided and laid out once per width: on a small tile the age badge's
        // box reaches the title, and the badge repaints every second.
        if (m_elidedWidth != titleBox.width()) {
            m_elidedTitle.setTextFormat(Qt::PlainText);
            m_elidedTitle.setText(fm.elidedText(m_title, Qt::ElideRight, titleBox.width() - 8));
            m_elidedTitle.prepare(QTransform(), font());
            m_elidedWidth = titleBox.width();
        }
        p.drawStaticText(titleBox.left() + 4,
                         titleBox.top() + (titleBox.height() - fm.height()) / 2, m_elidedTitle);
    }
    const QRect failureBox(area.left(), titleBox.bottom() + 1, area.width(), fm.height() * 2 + 6);
    if (!m_failure.isEmpty() && dirty.intersects(failureBox)) {
        p.fillRect(failureBox, QColor(140, 20, 20, 200));
        p.setPen(Qt::white);
        const QRect text = failureBox.adjusted(4, 2, -4, -2);
        p.drawText(text, Qt::AlignCenter, FittedFailure(text.width()));
    }
    if (m_fetching)
        p.fillRect(ProgressLine(), QColor(80, 160, 255));
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRect(rect().adjusted(1, 1, -1, -1));
    }
}

void TWallTile::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        CopyPicture();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        Q_EMIT EnterPressed(this);
        return;
    case Qt::Key_Menu: {
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, rect().center(),
                               mapToGlobal(rect().center()));
        contextMenuEvent(&menu);
        return;
    }
    case Qt::Key_Left:
        Q_EMIT MoveRequested(this, -1, 0);
        return;
    case Qt::Key_Right:
        Q_EMIT MoveRequested(this, 1, 0);
        return;
    case Qt::Key_Up:
        Q_EMIT MoveRequested(this, 0, -1);
        return;
    case Qt::Key_Down:
        Q_EMIT MoveRequested(this, 0, 1);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void TWallTile::mouseDoubleClickEvent(QMouseEvent*)
{
    Q_EMIT Activated(this);
}

void TWallTile::contextMenuEvent(QContextMenuEvent* event)
{
    // Popped up, not run: nothing waits for the choice.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("TileMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Look &Back"), this, [this] { Q_EMIT LookBackRequested(this); });
    QAction* copy = menu->addAction(QStringLiteral("&Copy Picture"), this, &TWallTile::CopyPicture);
    copy->setEnabled(m_watch->HasPicture() || m_watch->HasLiveFrame());
    QAction* large = menu->addAction(QStringLiteral("Watch full screen"), this,
                                     [this] { Q_EMIT FullScreenRequested(this); });
    large->setObjectName(QStringLiteral("WatchFullScreen"));
    menu->popup(event->globalPos());
}

void TWallTile::CopyPicture()
{
    // The tile shows its picture scaled down; the clipboard gets it whole.
    m_watch->CopyPicture();
}

QString TWallTile::FittedFailure(int width) const
{
    // Wrapped at the tile's width; what does not fit two lines is elided.
    QTextLayout layout(m_failure, font());
    layout.beginLayout();
    QStringList lines;
    int second = 0;
    int next = 0;
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (!lines.isEmpty())
            second = line.textStart();
        lines << m_failure.mid(line.textStart(), line.textLength()).trimmed();
        next = line.textStart() + line.textLength();
    }
    layout.endLayout();
    if (lines.size() == 2 && next < m_failure.size())
        lines[1] =
            QFontMetrics(font()).elidedText(m_failure.mid(second).trimmed(), Qt::ElideRight, width);
    return lines.join(u'\n');
}

void TWallTile::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    update();
}

void TWallTile::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}
