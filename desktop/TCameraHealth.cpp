#include "desktop/TCameraHealth.h"

#include <algorithm>

using std::chrono::milliseconds;

milliseconds TCameraHealth::SteadyClock()
{
    return std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

TCameraHealth::TCameraHealth(Clock clock, milliseconds minimumOutage, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_minimumOutage(minimumOutage)
{
    m_timer.setSingleShot(true);
    // A coarse timer may fire a little early; Check() then arms it again.
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TCameraHealth::Check);
}

void TCameraHealth::FetchingStarted(const QString& key, const QString& title, milliseconds interval,
                                    const void* watcher)
{
    auto it = m_cameras.find(key);
    if (it == m_cameras.end()) {
        // Only a new record starts the clock; a second watcher does not put off an outage.
        it = m_cameras.insert(key, Camera());
        it->since = m_clock();
    }
    it->title = title;
    it->interval = std::max(interval, milliseconds(0));
    it->watchers.insert(watcher);
    // A longer interval may put the outage off, a shorter one bring it nearer.
    Check();
}

void TCameraHealth::FetchingStopped(const QString& key, const void* watcher)
{
    const auto it = m_cameras.find(key);
    if (it == m_cameras.end())
        return;
    // Watchers form a set, so one that starts twice still needs only one stop.
    it->watchers.remove(watcher);
    if (!it->watchers.isEmpty())
        return;
    const bool wasOffline = it->offline;
    m_cameras.erase(it);
    if (wasOffline) {
        --m_offline;
        Q_EMIT OfflineCountChanged(m_offline);
    }
    Arm();
}

void TCameraHealth::PictureArrived(const QString& key)
{
    const auto it = m_cameras.find(key);
    if (it == m_cameras.end())
        return;
    // Only a camera failing and not yet offline has a check coming; a wall
    // of a thousand healthy cameras need not look through them all for
    // every picture.
    const bool hadCheck = it->failed && !it->offline;
    it->since = m_clock();
    it->failed = false;
    it->failure.clear();
    if (it->offline) {
        it->offline = false;
        --m_offline;
        const QString title = it->title;
        Q_EMIT CameBack(key, title);
        Q_EMIT OfflineCountChanged(m_offline);
    }
    if (hadCheck)
        Arm();
}

void TCameraHealth::FetchFailed(const QString& key, const QString& failureText)
{
    const auto it = m_cameras.find(key);
    if (it == m_cameras.end())
        return;
    it->failed = true;
    // The start time is left alone, so an outage counts from the last picture and not from the
    // first failure.
    it->failure = failureText;
    Check();
}

void TCameraHealth::Check()
{
    const milliseconds now = m_clock();
    // The keys are collected first because receivers may change the hash, which must not happen
    // during the loop over it.
    QStringList due;
    for (auto it = m_cameras.cbegin(); it != m_cameras.cend(); ++it) {
        if (it->failed && !it->offline && now >= Due(*it))
            due.append(it.key());
    }
    // A receiver may stop a camera, so each is looked up again.
    for (const QString& key : std::as_const(due)) {
        const auto it = m_cameras.find(key);
        if (it != m_cameras.end() && it->failed && !it->offline)
            GoOffline(key, *it);
    }
    Arm();
}

bool TCameraHealth::IsOffline(const QString& key) const
{
    const auto it = m_cameras.constFind(key);
    return it != m_cameras.cend() && it->offline;
}

std::optional<milliseconds> TCameraHealth::NextCheck() const
{
    std::optional<milliseconds> next;
    for (const Camera& camera : m_cameras) {
        if (camera.failed && !camera.offline)
            next = next ? std::min(*next, Due(camera)) : Due(camera);
    }
    return next;
}

milliseconds TCameraHealth::Due(const Camera& camera) const
{
    // An interval of 10 seconds gives 30, so the default minimum of 60 applies; an interval of 60
    // gives 180.
    return camera.since + std::max(kIntervals * camera.interval, m_minimumOutage);
}

void TCameraHealth::GoOffline(const QString& key, Camera& camera)
{
    camera.offline = true;
    ++m_offline;
    // The texts are copied since the reference may be invalid once a receiver has run.
    const QString title = camera.title;
    const QString failure = camera.failure;
    Q_EMIT WentOffline(key, title, failure);
    Q_EMIT OfflineCountChanged(m_offline);
}

void TCameraHealth::Arm()
{
    // With no deadline open the timer stops; one already past gives a wait of 0.
    const std::optional<milliseconds> next = NextCheck();
    if (!next) {
        m_timer.stop();
        return;
    }
    // QTimer takes an int of milliseconds; a far moment is reached in steps.
    const milliseconds wait =
        std::clamp(*next - m_clock(), milliseconds(0), milliseconds(std::chrono::hours(24)));
    m_timer.start(wait);
}
