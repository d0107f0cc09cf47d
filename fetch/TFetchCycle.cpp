#include "fetch/TFetchCycle.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <QHashFunctions>
#include <QTimer>

#include "fetch/EHttpException.h"
#include "fetch/SplitAddress.h"
#include "fetch/TPictureSource.h"

TShowTicket::TShowTicket(TFetchCycle* cycle, quint64 step, int statusCode)
    : m_cycle(cycle), m_step(step), m_statusCode(statusCode)
{
}

bool TShowTicket::Current() const
{
    return m_cycle && m_cycle->m_step == m_step && m_cycle->m_pendingStep == m_step;
}

void TShowTicket::Done(const std::optional<QString>& error) const
{
    if (!Current())
        return;
    TFetchCycle* cycle = m_cycle;
    cycle->m_guard([&] { cycle->Shown(m_step, m_statusCode, error); });
}

TFetchCycle::TFetchCycle(TFetchHost& host, TPictureSource& source, TStepGuard guard,
                         QObject* parent)
    : QObject(parent), m_host(host), m_source(source), m_guard(std::move(guard)),
      m_timer(new QTimer(this)), m_deadline(new QTimer(this))
{
    m_timer->setObjectName(QStringLiteral("Timer"));
    m_timer->setInterval(1000);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, &TFetchCycle::DeadlinePassed);
    connect(&m_source, &TPictureSource::Connected, this, [this] {
        if (StepPending())
            m_host.Connected();
    });
    connect(&m_source, &TPictureSource::Progress, this, [this](qint64 received, qint64 total) {
        if (StepPending())
            m_host.Progress(received, total);
    });
    connect(&m_source, &TPictureSource::WaitingForKeyframe, this, [this] {
        if (StepPending() && m_downloading)
            m_host.WaitingForKeyframe();
    });
    connect(&m_source, &TPictureSource::FetchLengthened, this, [this] {
        if (!StepPending() || !m_downloading || !m_deadline->isActive())
            return;
        // The deadline the fetch would have had, had it been known at its
        // start, counted from its start.
        const std::chrono::milliseconds longer =
            Deadline(m_host.RefreshRate(), m_host.ImageAddress());
        if (longer <= m_stepDeadline)
            return;
        const std::chrono::milliseconds elapsed =
            m_stepDeadline - std::chrono::milliseconds(std::max(0, m_deadline->remainingTime()));
        m_stepDeadline = longer;
        m_deadline->start(longer - elapsed);
    });
}

TFetchCycle::~TFetchCycle() = default;

void TFetchCycle::StartFetching()
{
    m_countdown = 0;
    m_failuresInRow = 0;
    if (!m_timer->isActive())
        m_timer->start();
    SetRunning(true);
    Tick();
}

void TFetchCycle::StopFetching()
{
    m_host.Stopped();
    m_timer->stop();
    m_deadline->stop();
    SetRunning(false);
    // A running download ends at once and its step reports the abort.
    m_source.Abort();
}

void TFetchCycle::AnotherCamera()
{
    m_shownDigest = {};
    m_shownBytes = QByteArray();
    m_hasShown = false;
    if (m_pendingStep == 0)
        return;
    // A new number: the step's ticket is no longer current and the end of its
    // aborted download is dropped.
    ++m_step;
    m_pendingStep = 0;
    m_showing = QByteArray();
    m_downloading = false;
    m_deadline->stop();
    m_source.Abort();
}

void TFetchCycle::Toggle()
{
    if (m_running)
        StopFetching();
    else
        StartFetching();
}

void TFetchCycle::Tick()
{
    // Any stored rate is allowed, the lowest 32-bit one included.
    if (m_countdown > std::numeric_limits<qint32>::min())
        --m_countdown;
    if (m_countdown > 0) {
        m_host.Countdown(m_countdown);
        return;
    }
    FetchStep();
}

void TFetchCycle::FetchStep()
{
    m_timer->stop();
    const quint64 step = ++m_step;
    m_pendingStep = step;
    m_showing = QByteArray();
    const QString address = m_host.ImageAddress();
    m_host.Connecting(SplitAddress(address).Host);

    // Shared with the source, which may still hold it after an abort.
    auto body = std::make_shared<QByteArray>();
    // Receiving into memory already in use is cheaper than into new pages:
    // the bytes of an earlier picture, once nothing else holds them.
    if (m_sparePool)
        *body = m_sparePool->Take();
    // The source busy with an aborted fetch (or one whose end is still on its
    // way) is done with it: this step's fetch is the one that counts.
    if (m_source.Busy())
        m_source.Abort();
    m_deadlineStep = 0;
    m_downloading = true;
    m_stepDeadline = Deadline(m_host.RefreshRate(), address);
    m_deadline->start(m_stepDeadline);
    try {
        m_source.Fetch(address, body,
                       [self = QPointer<TFetchCycle>(this), step, body](const TFetchResult& r) {
                           if (self)
                               self->m_guard([&] { self->Downloaded(step, r, std::move(*body)); });
                       });
    } catch (const EHttpException& error) {
        // An address no fetch can be made of fails like a download.
        TFetchResult result;
        result.Failed = true;
        result.StatusCode = error.ErrorCode();
        result.Reason = error.message();
        result.Failure = error.Failure();
        Downloaded(step, result, QByteArray());
    } catch (...) {
        if (m_pendingStep == step)
            m_pendingStep = 0;
        m_downloading = false;
        m_deadline->stop();
        throw;
    }
}

void TFetchCycle::Downloaded(quint64 step, const TFetchResult& ended, QByteArray body)
{
    if (step != m_step)
        return;
    m_downloading = false;
    m_deadline->stop();
    TFetchResult result = ended;
    if (m_deadlineStep == step && result.Failure == THttpFailure::Aborted) {
        result.StatusCode = 504;
        result.Reason = DeadlineReason(m_stepDeadline);
        result.Failure = THttpFailure::Network;
    }
    if (result.Failed) {
        m_pendingStep = 0;
        m_host.Failed(result);
        Q_EMIT FetchFailed(QStringLiteral("%1 %2").arg(result.StatusCode).arg(result.Reason));
        const bool serversNotFound =
            result.Failure == THttpFailure::Server && result.StatusCode == 404;
        Rearm(result.StatusCode, result.Failure == THttpFailure::Network || serversNotFound);
        return;
    }
    TArrivedPicture picture{std::move(body), false, result.LastModified};
    m_showingDigest = DigestOf(picture.Bytes);
    picture.SameAsShown = m_hasShown && m_showingDigest == m_shownDigest;
    m_showing = picture.Bytes;
    m_showingSame = picture.SameAsShown;
    m_showingVia = result.Via;
    m_host.ShowPicture(picture, TShowTicket(this, step, result.StatusCode));
}

void TFetchCycle::Shown(quint64 step, int statusCode, const std::optional<QString>& error)
{
    if (step != m_step || m_pendingStep != step)
        return;
    m_pendingStep = 0;
    QByteArray showing = std::exchange(m_showing, QByteArray());
    if (error) {
        m_host.DecodeFailed(*error);
        Q_EMIT FetchFailed(*error);
        Rearm(statusCode);
        return;
    }
    Q_EMIT PictureArrived(showing, m_showingSame);
    // The digest tells the next picture from this one. The bytes are the
    // host's to hold or let go; kept here only to receive in once the next
    // picture replaces them.
    QByteArray done = m_keepSpare && !m_showingSame
                          ? std::exchange(m_shownBytes, std::move(showing))
                          : std::move(showing);
    m_shownDigest = m_showingDigest;
    m_hasShown = true;
    if (m_sparePool)
        m_sparePool->Give(std::move(done));
    if (m_showingVia.isEmpty())
        m_host.Ready();
    else
        m_host.ReadyVia(m_showingVia);
    Rearm(statusCode);
}

TFetchCycle::TDigest TFetchCycle::DigestOf(const QByteArray& bytes)
{
    // A 64-bit hash and the size: a new picture taken for the one shown is
    // far less likely than a byte flipped on the wire.
    return {bytes.size(), qHashBits(bytes.constData(), size_t(bytes.size()), 0x9e3779b97f4a7c15u)};
}

void TFetchCycle::DeadlinePassed()
{
    if (!m_downloading || m_pendingStep != m_step)
        return;
    m_deadlineStep = m_step;
    m_source.Abort();
}

std::chrono::milliseconds TFetchCycle::Deadline(int intervalSeconds) const
{
    // At most a day, so a camera asked once a week still has a timer.
    constexpr qint64 kDay = 24 * 3600 * 1000;
    const qint64 intervals = 3 * std::clamp<qint64>(intervalSeconds, 0, kDay / 1000) * 1000;
    return std::chrono::milliseconds(
        std::min(kDay, std::max<qint64>(m_deadlineFloor.count(), intervals)));
}

std::chrono::milliseconds TFetchCycle::Deadline(int intervalSeconds, const QString& address) const
{
    const std::chrono::milliseconds own = Deadline(intervalSeconds);
    const std::optional<std::chrono::milliseconds> longest = m_source.LongestFetch(address);
    return longest ? std::max(own, *longest) : own;
}

QString TFetchCycle::DeadlineReason(std::chrono::milliseconds deadline)
{
    if (deadline.count() % 1000 == 0)
        return QStringLiteral("The picture took longer than %1 seconds")
            .arg(deadline.count() / 1000);
    return QStringLiteral("The picture took longer than %1 ms").arg(deadline.count());
}

void TFetchCycle::Rearm(int statusCode, bool retryable)
{
    const bool retry = retryable && m_retryNetworkFailures;
    m_failuresInRow = retry ? m_failuresInRow + 1 : 0;
    if (statusCode == 404 && !retry)
        return;
    // A stop that came after the download had ended leaves the cycle stopped.
    if (!m_running)
        return;
    m_timer->start();
    m_countdown = retry ? RetryWait() : m_host.RefreshRate();
    m_host.Rearmed();
}

int TFetchCycle::RetryWait() const
{
    // The interval after the first failure, doubled for each further one,
    // at most ten minutes (or the interval itself when that is longer).
    const qint64 rate = m_host.RefreshRate();
    if (rate >= kMaxRetryWait)
        return int(rate);
    qint64 wait = std::max<qint64>(rate, 1);
    for (int i = 1; i < m_failuresInRow && wait < kMaxRetryWait; ++i)
        wait *= 2;
    return int(std::min<qint64>(wait, kMaxRetryWait));
}

void TFetchCycle::SetRunning(bool running)
{
    m_running = running;
    m_host.RunningChanged(running);
    Q_EMIT RunningChanged(running);
}
