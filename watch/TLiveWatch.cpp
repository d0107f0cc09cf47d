#include "watch/TLiveWatch.h"

#include <algorithm>
#include <utility>

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>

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
#include "picture/TSaveDialog.h"
#include "stream/StreamFailure.h"
#include "stream/TCameraSource.h"
#include "stream/TLiveSession.h"
#include "watch/TCameraWatch.h"
#include "watch/TWatchView.h"

using namespace std::chrono_literals;

namespace {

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

// Live watches playing, and those whose frame waits to be taken: with more
// than one playing (a wall), the frames that come within a few milliseconds
// of each other are taken together, so the window is painted once for them
// all rather than once for each. The user-interface thread's only.
struct TGathering
{
    int Running = 0;
    QList<QPointer<TLiveWatch>> Waiting;
};
TGathering& Gathering()
{
    static TGathering gathering;
    return gathering;
}
constexpr std::chrono::milliseconds kGatherFor{8};

bool IsHttp(const QString& address)
{
    const QString scheme = SplitAddress(address).Scheme;
    return scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ||
           scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

} // namespace

TLiveWatch::TLiveWatch(TCameraWatch& watch) : QObject(&watch), m_watch(watch)
{
    m_tick = new QTimer(this);
    m_tick->setInterval(250ms);
    connect(m_tick, &QTimer::timeout, this, &TLiveWatch::Tick);
    m_keep = new QTimer(this);
    connect(m_keep, &QTimer::timeout, this, &TLiveWatch::KeepNow);
    m_reconnect = new QTimer(this);
    m_reconnect->setSingleShot(false);
    m_reconnect->setInterval(1s);
    connect(m_reconnect, &QTimer::timeout, this, [this] {
        if (--m_retryLeft > 0) {
            m_watch.m_view.Countdown(m_retryLeft);
            return;
        }
        m_reconnect->stop();
        Open();
    });
    // A motion JPEG camera is known by its answer: its first picture comes
    // through the fetch cycle, and from then on it plays live.
    connect(m_watch.m_cycle, &TFetchCycle::PictureArrived, this, &TLiveWatch::CycleShowedPicture);
}

TLiveWatch::~TLiveWatch()
{
    if (m_running)
        --Gathering().Running;
    if (m_session)
        m_session->Abort();
}

void TLiveWatch::ViewResized()
{
    if (m_session)
        m_session->SetViewSize(m_watch.m_view.LiveFrameSize());
}

void TLiveWatch::SetEnabled(bool on)
{
    m_enabled = on;
    if (!on && m_running)
        Stop();
}

bool TLiveWatch::KindFor(const TCameraEntry& entry, int* kind, QString* played) const
{
    if (!m_enabled)
        return false;
    const QString address = entry.Camera.ImageAddress;
    TLiveKind live = TLiveKind::Rtsp;
    bool plays = false;
    if (TLiveSession::KindOf(address, &live)) {
        *kind = int(live);
        plays = true;
    } else if (m_mjpeg.contains(address)) {
        *kind = int(TLiveKind::Mjpeg);
        plays = true;
    }
    if (!plays)
        return false;
    if (played)
        *played = address;
    // The small stream stands in for the main one only where it is a stream
    // a session plays by its form.
    const QString small = entry.Camera.SmallStream.trimmed();
    if (m_small && !small.isEmpty() && TLiveSession::KindOf(small, &live)) {
        *kind = int(live);
        if (played)
            *played = small;
    }
    return true;
}

void TLiveWatch::SetSmallStream(bool small)
{
    if (m_small == small)
        return;
    m_small = small;
    if (!m_running)
        return;
    int kind = kNone;
    QString address;
    if (!KindFor(m_entry, &kind, &address) || address == m_address)
        return;
    // The frame shown stays until the other stream's first one replaces it.
    m_address = address;
    m_kind = kind;
    m_failuresInRow = 0;
    m_reconnect->stop();
    Open();
}

QString TLiveWatch::PlayedAddress() const
{
    if (m_running)
        return m_address;
    int kind = kNone;
    QString address;
    return KindFor(m_watch.m_entry, &kind, &address) ? address : QString();
}

void TLiveWatch::SetViewVisible(bool visible)
{
    // Seen again: the frames not made meanwhile are no sign of a stall.
    if (visible && !m_visible)
        m_lastFrame = Clock::now();
    m_visible = visible;
    if (m_session)
        m_session->SetVisible(visible);
}

bool TLiveWatch::PlaysLive() const
{
    int kind = kNone;
    return KindFor(m_watch.m_entry, &kind);
}

bool TLiveWatch::Toggle()
{
    if (m_running) {
        Stop();
        return true;
    }
    // A stream camera the fetch cycle already serves (the setting was off
    // when it started) is stopped by the cycle.
    if (m_watch.m_cycle->Running())
        return false;
    return Start();
}

bool TLiveWatch::Start()
{
    const TCameraEntry entry = m_watch.m_entry;
    int kind = kNone;
    QString address;
    if (!KindFor(entry, &kind, &address))
        return false;
    if (m_running)
        Stop();
    if (m_watch.m_cycle->Running())
        m_watch.m_cycle->StopFetching();
    m_entry = entry;
    m_address = address;
    m_kind = kind;
    m_key = TCameraWatch::KeyOf(entry);
    m_failuresInRow = 0;
    m_frameSinceKeep = false;
    SetRunning(true);
    if (m_watch.m_health)
        m_watch.m_health->FetchingStarted(
            m_key, TCameraWatch::TitleOf(entry),
            std::chrono::seconds(std::max(1, entry.Camera.RefreshRate)), this);
    m_keep->setInterval(std::chrono::seconds(std::max(1, entry.Camera.RefreshRate)));
    m_keep->start();
    m_tick->start();
    Open();
    return true;
}

void TLiveWatch::Open()
{
    if (m_session)
        m_session->Abort();
    const quint64 generation = ++m_generation;
    m_decodedAtKeep = 0;
    TLiveOptions options;
    options.Address = m_address;
    options.Kind = TLiveKind(m_kind);
    options.StallTimeout = m_stallTimeout;
    options.StillQuality = m_watch.m_view.PictureKind().Settings.Quality;
    m_damaged = false;
    m_via.clear();
    m_watch.m_view.Connecting(SplitAddress(options.Address).Host);
    QPointer<QObject> self(this);
    TLiveEvents events;
    events.Opened = [self, generation, this](bool hardware) {
        PostTo(self, [this, generation, hardware] {
            if (generation != m_generation)
                return;
            ++m_opened;
            m_hardware = hardware;
            m_via = m_session ? m_session->Via() : QString();
            m_watch.m_view.ReadyVia(m_via);
        });
    };
    events.FrameReady = [self, generation, this] {
        PostTo(self, [this, generation] { FrameWaiting(generation); });
    };
    events.Still = [self, generation, this](QByteArray jpeg) {
        PostTo(self, [this, generation, jpeg = std::move(jpeg)] {
            if (generation == m_generation)
                Kept(jpeg);
        });
    };
    events.Damaged = [self, generation, this](const QString& why) {
        PostTo(self, [this, generation, why] {
            if (generation != m_generation || !m_running)
                return;
            // Said until the next good frame; the last one stays shown.
            m_damaged = true;
            m_watch.m_view.DecodeFailed(why);
        });
    };
    events.Ended = [self, generation, this](const TFetchResult& why) {
        PostTo(self, [this, generation, why] { Ended(generation, why); });
    };
    m_session = TLiveSession::Start(std::move(options), std::move(events));
    m_session->SetViewSize(m_watch.m_view.LiveFrameSize());
    m_session->SetVisible(m_visible);
}

void TLiveWatch::FrameWaiting(quint64 generation)
{
    TGathering& gathering = Gathering();
    if (gathering.Running <= 1) {
        TakeFrame(generation);
        return;
    }
    if (std::exchange(m_frameWaiting, true))
        return;
    gathering.Waiting.append(this);
    if (gathering.Waiting.size() > 1)
        return;
    QTimer::singleShot(kGatherFor, Qt::PreciseTimer, QCoreApplication::instance(), [] {
        const QList<QPointer<TLiveWatch>> waiting = std::exchange(Gathering().Waiting, {});
        for (const QPointer<TLiveWatch>& watch : waiting) {
            if (watch) {
                watch->m_frameWaiting = false;
                watch->TakeFrame(watch->m_generation);
            }
        }
    });
}

void TLiveWatch::TakeFrame(quint64 generation)
{
    if (generation != m_generation || !m_session)
        return;
    std::optional<TLiveFrame> frame = m_session->Slot().Take();
    if (!frame)
        return;
    const bool first = m_frame.isNull();
    m_frame = std::move(frame->Picture);
    m_frameJpeg = std::move(frame->Jpeg);
    m_watch.m_view.ShowLiveFrame(m_frame);
    if (std::exchange(m_damaged, false))
        m_watch.m_view.ReadyVia(m_via);
    ++m_framesShown;
    ++m_rateFrames;
    const Clock::time_point now = Clock::now();
    m_lastFrame = now;
    m_failuresInRow = 0;
    const bool wasStale = std::exchange(m_stale, false);
    // The badge reads its age every second: feeding it each frame would only
    // cost; a stale badge is put right at once.
    if (first || wasStale || now - m_lastAgeFeed >= 500ms) {
        m_lastAgeFeed = now;
        m_watch.m_age.PictureShown(QDateTime::currentDateTimeUtc(), false, {}, 1);
        AgeChanged();
    }
    if (!std::exchange(m_frameSinceKeep, true) && first)
        KeepNow();
    Q_EMIT FramePainted(frame->Number);
}

void TLiveWatch::Tick()
{
    const Clock::time_point now = Clock::now();
    if (m_rateStart == Clock::time_point())
        m_rateStart = now;
    const auto window = now - m_rateStart;
    if (window >= 1s) {
        m_rate = m_rateFrames / std::chrono::duration<double>(window).count();
        m_rateFrames = 0;
        m_rateStart = now;
    }
    if (m_session && !m_reconnect->isActive())
        m_watch.m_view.LiveStatus(
            m_via.isEmpty() ? QStringLiteral("Live %1 fps").arg(qRound(m_rate))
                            : QStringLiteral("Live %1 fps (%2)").arg(qRound(m_rate)).arg(m_via));
    if (m_visible && !m_frame.isNull() && !m_stale && now - m_lastFrame >= m_staleAfter) {
        m_stale = true;
        m_watch.m_age.FetchFailed();
        AgeChanged();
    }
}

void TLiveWatch::KeepNow()
{
    // A view not seen gets no frames, but the camera's picture is kept on:
    // the session makes the still of its next decoded frame.
    if (!m_session || (m_visible && !m_frameSinceKeep))
        return;
    m_frameSinceKeep = false;
    // Nothing keeps this camera's pictures (it is in no file, or keeping is
    // off): no still is made; the health hears of the frames decoded.
    const QString key = HistoryKeyFor(m_entry.FileName);
    if (key.isEmpty() || !m_watch.m_history || !m_watch.m_history->Limits().Keep) {
        const quint64 decoded = m_session->DecodedFrames();
        if (decoded != std::exchange(m_decodedAtKeep, decoded) && m_watch.m_health)
            m_watch.m_health->PictureArrived(m_key);
        return;
    }
    if (!m_visible) {
        m_session->RequestStill();
        return;
    }
    if (!m_frameJpeg.isEmpty()) {
        Kept(m_frameJpeg);
        return;
    }
    m_session->RequestStill();
}

void TLiveWatch::Kept(const QByteArray& jpeg)
{
    if (jpeg.isEmpty())
        return;
    if (m_watch.m_health)
        m_watch.m_health->PictureArrived(m_key);
    // Only a camera in a file has a history.
    const QString key = HistoryKeyFor(m_entry.FileName);
    if (!key.isEmpty() && m_watch.m_history)
        m_watch.m_history->Keep(key, jpeg, QDateTime::currentDateTimeUtc());
}

void TLiveWatch::Ended(quint64 generation, const TFetchResult& why)
{
    if (generation != m_generation || !m_running)
        return;
    m_session.reset();
    ++m_failuresInRow;
    m_watch.TellFailure(why, m_key);
    if (!m_stale && !m_frame.isNull()) {
        m_stale = true;
        m_watch.m_age.FetchFailed();
        AgeChanged();
    }
    // As the fetch cycle: the network's failures are retried, a refused
    // login or certificate is not.
    const bool network = why.Failure == THttpFailure::Network ||
                         why.StatusCode == StreamFailure::kNoPictureStatus ||
                         why.StatusCode == StreamFailure::kBadStreamStatus;
    if (!m_retry || !network) {
        const QString key = m_key;
        SetRunning(false);
        m_tick->stop();
        m_keep->stop();
        m_watch.m_view.Stopped();
        if (m_watch.m_health)
            m_watch.m_health->FetchingStopped(key, this);
        return;
    }
    const auto wait = RetryWait(m_firstRetry, m_failuresInRow);
    m_retryLeft = int(std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(wait).count()));
    m_watch.m_view.Countdown(m_retryLeft);
    if (wait < 1s) {
        QTimer::singleShot(wait, this, [this, generation] {
            if (generation == m_generation && m_running && !m_session)
                Open();
        });
        return;
    }
    m_reconnect->start();
}

void TLiveWatch::Stop()
{
    if (!m_running)
        return;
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
    m_watch.m_view.Stopped();
    if (m_watch.m_health)
        m_watch.m_health->FetchingStopped(m_key, this);
    SetRunning(false);
}

void TLiveWatch::Forget()
{
    Stop();
    m_frame = QImage();
    m_frameJpeg.clear();
    m_watch.m_view.ShowLiveFrame(QImage());
    m_stale = false;
    AgeChanged();
}

void TLiveWatch::SetRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    Gathering().Running += running ? 1 : -1;
    m_watch.m_view.RunningChanged(running);
}

void TLiveWatch::CycleShowedPicture()
{
    if (!m_enabled || !m_watch.m_source->Http().Multipart())
        return;
    const QString address = m_watch.m_entry.Camera.ImageAddress;
    if (!IsHttp(address) || m_mjpeg.contains(address))
        return;
    m_mjpeg.insert(address);
    // Not inside the cycle's own signal: it stops there.
    QTimer::singleShot(0, this, [this, address] {
        if (m_watch.m_cycle->Running() && m_watch.m_entry.Camera.ImageAddress == address)
            Start();
    });
}

bool TLiveWatch::SaveFrame(TSaveDialog& dialog, QWidget* parent) const
{
    if (m_frame.isNull())
        return false;
    // Taken now: the frame on screen when Save was chosen, not the one
    // showing when the dialog closes.
    const QImage frame = m_frame.convertToFormat(QImage::Format_RGB888);
    if (!dialog.Execute(parent))
        return true;
    QSaveFile file(dialog.FileName());
    if (!file.open(QIODevice::WriteOnly))
        throw EStreamError::cannotCreate(dialog.FileName());
    TJPEGSettings settings = m_watch.m_view.PictureKind().Settings;
    settings.NumOfColors = TNumOfColors::TrueColor;
    EncodeJpeg(frame, {}, settings, file, {});
    if (!file.commit())
        throw EJPEGException(QStringLiteral("Output file write error --- out of disk space?"));
    return true;
}

bool TLiveWatch::CopyFrame() const
{
    if (m_frame.isNull())
        return false;
    QGuiApplication::clipboard()->setImage(m_frame);
    return true;
}

void TLiveWatch::Carry(const TCameraEntry& entry)
{
    if (!m_running) {
        m_entry = entry;
        return;
    }
    // Told and kept under the changed entry from now on.
    const QString key = TCameraWatch::KeyOf(entry);
    const bool retold =
        key != m_key || TCameraWatch::TitleOf(entry) != TCameraWatch::TitleOf(m_entry);
    m_entry = entry;
    if (!retold || !m_watch.m_health)
        return;
    m_watch.m_health->FetchingStopped(std::exchange(m_key, key), this);
    m_watch.m_health->FetchingStarted(m_key, TCameraWatch::TitleOf(entry),
                                      std::chrono::seconds(std::max(1, entry.Camera.RefreshRate)),
                                      this);
}

void TLiveWatch::AgeChanged()
{
    m_watch.m_view.AgeChanged();
}
