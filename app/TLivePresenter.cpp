/*
 * Start() takes a copy of the current camera and Open() runs one session for it; the session's
 * callbacks post their work back to the presenter, tagged with the generation they belong to.
 * TakeFrame() moves the newest frame from the session's slot to the view, while three timers
 * measure the rate and staleness, keep pictures and count down to a reconnect. Ended() either
 * schedules another Open() or gives up. Raising m_generation is what silences an old session, so
 * each path that replaces or stops one must do it.
 */
#include "app/TLivePresenter.h"

#include <algorithm>

#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>

#include "app/StatusPresenter.h"
#include "app/TCameraWatch.h"
#include "app/TdfsStatusBar.h"
#include "core/Exception.h"
#include "core/Work.h"
#include "desktop/TCameraHealth.h"
#include "fetch/SplitAddress.h"
#include "fetch/TFetchCycle.h"
#include "fetch/THttpCli.h"
#include "history/HistoryPaths.h"
#include "history/THistoryStore.h"
#include "picture/EJPEGException.h"
#include "picture/JpegCodec.h"
#include "picture/TAgeBadge.h"
#include "picture/TJPEGImage.h"
#include "picture/TPictureAge.h"
#include "picture/TSaveDialog.h"
#include "stream/StreamFailure.h"
#include "stream/TLiveSession.h"

using namespace std::chrono_literals;

// Paints the newest frame over the picture view, centred on the teal; the
// frame is made at this widget's size by the session, so painting is a copy.
class TLiveView : public QWidget
{
public:
    // The picture view is the Qt parent, so it owns this widget. Mouse events pass through to what
    // lies below, and the opaque attribute means Qt erases nothing first, so paintEvent() has to
    // fill the whole area.
    explicit TLiveView(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("LiveView"));
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // A screen reader names it after the picture it stands for.
        setAccessibleName(parent->accessibleName());
    }

    // A null image is allowed and leaves just the teal background.
    void SetFrame(const QImage& frame)
    {
        m_frame = frame;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = rect();
        // The frame keeps its proportions: 640x480 in an area of 1000x600 is drawn at 800x600,
        // with 100 pixels of teal on either side.
        QRect target(QPoint(), m_frame.size().scaled(area.size(), Qt::KeepAspectRatio));
        target.moveCenter(area.center());
        // A frame made for the size before a resize is drawn fitted until
        // the next one comes.
        painter.fillRect(area, QColor(0, 128, 128));
        if (!m_frame.isNull())
            painter.drawImage(target, m_frame);
    }

private:
    QImage m_frame;
};

namespace {

// The starting value for a kind that KindFor() fills in; it writes to its output only when it
// returns true.
enum TKind
{
    kNone = -1
};

// The network backoff of the fetch cycle, counted from a second: a stream
// that stalls is asked again soon, one that stays away ever less often.
std::chrono::milliseconds RetryWait(std::chrono::milliseconds first, int failuresInRow)
{
    auto wait = std::max(first, 1ms);
    const std::chrono::milliseconds longest = std::chrono::seconds(TFetchCycle::kMaxRetryWait);
    for (int i = 1; i < failuresInRow && wait < longest; ++i)
        wait *= 2;
    return std::min(wait, longest);
}

bool IsHttp(const QString& address)
{
    const QString scheme = SplitAddress(address).Scheme;
    return scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ||
           scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

} // namespace

TLivePresenter::TLivePresenter(TParts parts, QObject* parent)
    : QObject(parent), m_parts(std::move(parts))
{
    m_view = new TLiveView(m_parts.Shown);
    m_view->hide();
    m_view->setGeometry(m_parts.Shown->rect());
    m_parts.Shown->installEventFilter(this);
    m_tick = new QTimer(this);
    m_tick->setInterval(250ms);
    connect(m_tick, &QTimer::timeout, this, &TLivePresenter::Tick);
    m_keep = new QTimer(this);
    connect(m_keep, &QTimer::timeout, this, &TLivePresenter::KeepNow);
    m_reconnect = new QTimer(this);
    m_reconnect->setSingleShot(false);
    m_reconnect->setInterval(1s);
    connect(m_reconnect, &QTimer::timeout, this, [this] {
        // With 4 seconds left, the ticks show 3, 2 and 1, and the fourth one reconnects. The timer
        // repeats, so it has to be stopped before Open().
        if (--m_retryLeft > 0) {
            m_parts.StatusTexts->Countdown(m_retryLeft);
            return;
        }
        m_reconnect->stop();
        Open();
    });
    // A motion JPEG camera is known by its answer: its first picture comes
    // through the fetch cycle, and from then on it plays live.
    if (m_parts.Cycle != nullptr && m_parts.Http != nullptr)
        connect(m_parts.Cycle, &TFetchCycle::PictureArrived, this,
                &TLivePresenter::CycleShowedPicture);
}

// Just the session is ended here. Unlike Stop(), this touches none of the window's parts and emits
// no signal.
TLivePresenter::~TLivePresenter()
{
    if (m_session)
        m_session->Abort();
}

// The event is only observed: passing it on to the base class lets the picture view handle its own
// resize as well.
bool TLivePresenter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_parts.Shown && event->type() == QEvent::Resize)
        ViewResized();
    return QObject::eventFilter(watched, event);
}

void TLivePresenter::ViewResized()
{
    m_view->setGeometry(m_parts.Shown->rect());
    // The session is given device pixels: a view of 640x480 at a ratio of 1.5 asks for frames of
    // 960x720.
    if (m_session)
        m_session->SetViewSize(m_view->size() * m_view->devicePixelRatioF());
}

// Switching off ends a running session at once, but switching on starts nothing; that waits for
// the next Start() or Toggle().
void TLivePresenter::SetEnabled(bool on)
{
    m_enabled = on;
    if (!on && m_running)
        Stop();
}

// The address alone settles the stream kinds TLiveSession recognises. Motion JPEG cannot be told
// that way, so it counts only after CycleShowedPicture() has recorded the address.
bool TLivePresenter::KindFor(const TCameraEntry& entry, int* kind) const
{
    if (!m_enabled)
        return false;
    const QString address = entry.Camera.ImageAddress;
    TLiveKind live = TLiveKind::Rtsp;
    if (TLiveSession::KindOf(address, &live)) {
        *kind = int(live);
        return true;
    }
    if (m_mjpeg.contains(address)) {
        *kind = int(TLiveKind::Mjpeg);
        return true;
    }
    return false;
}

bool TLivePresenter::PlaysLive() const
{
    int kind = kNone;
    return m_parts.Which && KindFor(m_parts.Which(), &kind);
}

bool TLivePresenter::Toggle()
{
    if (m_running) {
        Stop();
        return true;
    }
    // A stream camera the fetch cycle already serves (the setting was off
    // when it started) is stopped by the cycle.
    if (m_parts.Cycle->Running())
        return false;
    return Start();
}

// The kind is checked before anything is stopped, so a camera that cannot play live leaves a
// running session or fetch cycle undisturbed.
bool TLivePresenter::Start()
{
    const TCameraEntry entry = m_parts.Which();
    int kind = kNone;
    if (!KindFor(entry, &kind))
        return false;
    // Must come before m_entry and m_key are replaced, because Stop() reports the end of fetching
    // under the old key.
    if (m_running)
        Stop();
    if (m_parts.Cycle->Running())
        m_parts.Cycle->StopFetching();
    m_entry = entry;
    m_kind = kind;
    m_key = TCameraWatch::KeyOf(entry);
    m_failuresInRow = 0;
    m_frameSinceKeep = false;
    SetRunning(true);
    m_parts.Health->FetchingStarted(m_key, TCameraWatch::TitleOf(entry),
                                    std::chrono::seconds(std::max(1, entry.Camera.RefreshRate)),
                                    this);
    // A refresh rate of 0 or less counts as one second; a zero interval would make the timer fire
    // continuously.
    m_keep->setInterval(std::chrono::seconds(std::max(1, entry.Camera.RefreshRate)));
    m_keep->start();
    m_tick->start();
    Open();
    return true;
}

// Serves both the first start and each reconnect, always with the camera copied by Start(), even
// if the window's current camera has changed since.
void TLivePresenter::Open()
{
    if (m_session)
        m_session->Abort();
    // Each callback below captures this number. A report already queued when the next session
    // opens then fails the comparison and changes nothing.
    const quint64 generation = ++m_generation;
    TLiveOptions options;
    options.Address = m_entry.Camera.ImageAddress;
    options.Kind = TLiveKind(m_kind);
    options.StallTimeout = m_stallTimeout;
    options.StillQuality = m_parts.Shown->Quality();
    m_parts.StatusTexts->Connecting(SplitAddress(options.Address).Host);
    // The QPointer becomes null when the presenter is destroyed, so callbacks from a session that
    // outlives it have no target to post to.
    QPointer<QObject> self(this);
    TLiveEvents events;
    events.Opened = [self, generation, this](bool hardware) {
        PostTo(self, [this, generation, hardware] {
            if (generation != m_generation)
                return;
            ++m_opened;
            m_hardware = hardware;
            m_parts.StatusTexts->Ready();
        });
    };
    events.FrameReady = [self, generation, this] {
        PostTo(self, [this, generation] { TakeFrame(generation); });
    };
    events.Still = [self, generation, this](QByteArray jpeg) {
        PostTo(self, [this, generation, jpeg = std::move(jpeg)] {
            if (generation == m_generation)
                Kept(jpeg);
        });
    };
    events.Ended = [self, generation, this](const TFetchResult& why) {
        PostTo(self, [this, generation, why] { Ended(generation, why); });
    };
    m_session = TLiveSession::Start(std::move(options), std::move(events));
    m_session->SetViewSize(m_view->size() * m_view->devicePixelRatioF());
}

void TLivePresenter::TakeFrame(quint64 generation)
{
    if (generation != m_generation || !m_session)
        return;
    // An empty slot means there is nothing new to paint, so the notification is dropped and the
    // counters stay as they are.
    std::optional<TLiveFrame> frame = m_session->Slot().Take();
    if (!frame)
        return;
    const bool first = m_frame.isNull();
    m_frame = std::move(frame->Picture);
    m_frameJpeg = std::move(frame->Jpeg);
    m_view->SetFrame(m_frame);
    if (m_view->isHidden()) {
        m_view->show();
        m_parts.Badge->raise();
    }
    ++m_framesShown;
    ++m_rateFrames;
    const Clock::time_point now = Clock::now();
    m_lastFrame = now;
    // The backoff starts over only when a frame arrives, not when a session opens. A camera that
    // connects but never delivers therefore keeps waiting longer.
    m_failuresInRow = 0;
    const bool wasStale = std::exchange(m_stale, false);
    // The badge reads its age every second: feeding it each frame would only
    // cost; a stale badge is put right at once.
    if (first || wasStale || now - m_lastAgeFeed >= 500ms) {
        m_lastAgeFeed = now;
        m_parts.Age->PictureShown(QDateTime::currentDateTimeUtc(), false, {}, 1);
        m_parts.RefreshAge();
    }
    // The exchange stands first so that the flag is set for every frame. A camera's first frame is
    // kept at once instead of after a full refresh interval.
    if (!std::exchange(m_frameSinceKeep, true) && first)
        KeepNow();
    if (first)
        Q_EMIT FrameChanged();
    Q_EMIT FramePainted(frame->Number);
}

void TLivePresenter::Tick()
{
    const Clock::time_point now = Clock::now();
    if (m_rateStart == Clock::time_point())
        m_rateStart = now;
    const auto window = now - m_rateStart;
    // Ticks come every 250 ms, but the rate is worked out over at least a second: 26 frames in
    // 1.04 s give 25 fps. Dividing by the real length evens out late ticks.
    if (window >= 1s) {
        m_rate = m_rateFrames / std::chrono::duration<double>(window).count();
        m_rateFrames = 0;
        m_rateStart = now;
    }
    // While a reconnect is pending, this panel belongs to the countdown and must not be
    // overwritten.
    if (m_session && !m_reconnect->isActive())
        m_parts.Status->Panels(0)->setText(QStringLiteral("Live %1 fps").arg(qRound(m_rate)));
    // m_stale makes this happen once per gap; the next frame clears it in TakeFrame().
    if (!m_frame.isNull() && !m_stale && now - m_lastFrame >= m_staleAfter) {
        m_stale = true;
        m_parts.Age->FetchFailed();
        m_parts.RefreshAge();
    }
}

void TLivePresenter::KeepNow()
{
    // Without a frame since the last keep there is nothing to store, so a stalled stream does not
    // put the same picture into the history again.
    if (!m_session || !m_frameSinceKeep)
        return;
    m_frameSinceKeep = false;
    if (!m_frameJpeg.isEmpty()) {
        Kept(m_frameJpeg);
        return;
    }
    // Frames that came without JPEG data need one made by the session; it returns through the
    // Still event and ends in Kept() as well.
    m_session->RequestStill();
}

void TLivePresenter::Kept(const QByteArray& jpeg)
{
    if (jpeg.isEmpty())
        return;
    m_parts.Health->PictureArrived(m_key);
    // Only a camera in a file has a history.
    const QString key = HistoryKeyFor(m_entry.FileName);
    if (!key.isEmpty())
        m_parts.History->Keep(key, jpeg, QDateTime::currentDateTimeUtc());
}

void TLivePresenter::Ended(quint64 generation, const TFetchResult& why)
{
    // Stop() clears m_running and raises the generation, so a session that ends because it was
    // stopped is not counted as a failure.
    if (generation != m_generation || !m_running)
        return;
    m_session.reset();
    ++m_failuresInRow;
    const QString text = QStringLiteral("%1 %2").arg(why.StatusCode).arg(why.Reason);
    m_parts.StatusTexts->Failed(why.StatusCode, why.Reason);
    m_parts.Health->FetchFailed(m_key, text);
    if (!m_stale && !m_frame.isNull()) {
        m_stale = true;
        m_parts.Age->FetchFailed();
        m_parts.RefreshAge();
    }
    // As the fetch cycle: the network's failures are retried, a refused
    // login or certificate is not.
    const bool network = why.Failure == THttpFailure::Network ||
                         why.StatusCode == StreamFailure::kNoPictureStatus ||
                         why.StatusCode == StreamFailure::kBadStreamStatus;
    if (!m_retry || !network) {
        // Copied first because SetRunning() emits RunningChanged, and a connected slot could
        // change m_key before the camera health is told.
        const QString key = m_key;
        SetRunning(false);
        m_tick->stop();
        m_keep->stop();
        m_parts.StatusTexts->Stopped();
        m_parts.Health->FetchingStopped(key, this);
        return;
    }
    const auto wait = RetryWait(m_firstRetry, m_failuresInRow);
    // Rounded up to whole seconds for the countdown: a wait of 1500 ms shows 2 and reconnects
    // after two ticks.
    m_retryLeft = int(std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(wait).count()));
    m_parts.StatusTexts->Countdown(m_retryLeft);
    // The countdown timer cannot step below a second, so shorter waits use a single shot. It
    // cannot be cancelled by Stop(), hence the checks when it fires: a stop or restart in the
    // meantime has changed the generation.
    if (wait < 1s) {
        QTimer::singleShot(wait, this, [this, generation] {
            if (generation == m_generation && m_running && !m_session)
                Open();
        });
        return;
    }
    m_reconnect->start();
}

void TLivePresenter::Stop()
{
    if (!m_running)
        return;
    // Raised before the abort, so that whatever the session still reports while ending is ignored.
    ++m_generation;
    if (m_session) {
        m_session->Abort();
        m_session.reset();
    }
    m_reconnect->stop();
    m_keep->stop();
    m_tick->stop();
    m_rate = 0;
    m_rateFrames = 0;
    m_rateStart = {};
    m_parts.StatusTexts->Stopped();
    m_parts.Health->FetchingStopped(m_key, this);
    // Comes last, so slots on RunningChanged find the timers stopped and the session gone.
    SetRunning(false);
}

void TLivePresenter::Forget()
{
    Stop();
    // With the frame null, the next one counts as a first frame again: it is kept at once and
    // announced by FrameChanged. m_mjpeg is left alone, so a known motion JPEG camera plays live
    // directly when chosen again.
    m_frame = QImage();
    m_frameJpeg.clear();
    m_view->SetFrame({});
    m_view->hide();
    m_stale = false;
    Q_EMIT FrameChanged();
}

void TLivePresenter::SetRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    Q_EMIT RunningChanged(running);
}

void TLivePresenter::CycleShowedPicture()
{
    if (!m_enabled || !m_parts.Http->Multipart())
        return;
    const TCameraEntry entry = m_parts.Which();
    const QString address = entry.Camera.ImageAddress;
    if (!IsHttp(address) || m_mjpeg.contains(address))
        return;
    m_mjpeg.insert(address);
    // Not inside the cycle's own signal: it stops there.
    QTimer::singleShot(0, this, [this, address] {
        // By the time this runs the user may have stopped fetching or chosen another camera, so
        // both are checked again. Start() then stops the cycle and takes over.
        if (m_parts.Cycle->Running() && m_parts.Which().Camera.ImageAddress == address)
            Start();
    });
}

// True means the command was dealt with, which includes a cancelled dialog; otherwise the window
// would go on to save its own picture.
bool TLivePresenter::SaveFrame(TSaveDialog& dialog, QWidget* parent) const
{
    if (m_frame.isNull() || m_view->isHidden())
        return false;
    // Taken now: the frame on screen when Save was chosen, not the one
    // showing when the dialog closes.
    const QImage frame = m_frame.convertToFormat(QImage::Format_RGB888);
    if (!dialog.Execute(parent))
        return true;
    // QSaveFile replaces the target only on commit(), so an encoding error that throws leaves an
    // existing file as it was.
    QSaveFile file(dialog.FileName());
    if (!file.open(QIODevice::WriteOnly))
        throw EStreamError::cannotCreate(dialog.FileName());
    TJPEGSettings settings = m_parts.Shown->Settings();
    settings.NumOfColors = TNumOfColors::TrueColor;
    EncodeJpeg(frame, {}, settings, file, {});
    if (!file.commit())
        throw EJPEGException(QStringLiteral("Output file write error --- out of disk space?"));
    return true;
}

bool TLivePresenter::CopyFrame() const
{
    if (m_frame.isNull() || m_view->isHidden())
        return false;
    QGuiApplication::clipboard()->setImage(m_frame);
    return true;
}
