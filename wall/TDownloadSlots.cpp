/*
 * Hands out download places under the two limits and queues those who cannot have one yet.
 * Request() grants or queues; Release(), new limits and the judge timer can make room, which
 * GrantWaiting() passes on to the queue. m_counted must equal the number of holders with Counted
 * set, and m_perHost the holders of each host, counted or not, so they change together with
 * m_holders. Nothing is locked: calls and timers must run on one thread.
 */
#include "wall/TDownloadSlots.h"

#include <QPointer>

#include <algorithm>

#include "fetch/SplitAddress.h"

TDownloadSlots::TDownloadSlots(QObject* parent) : TDownloadSlots(TLimits(), parent) {}

TDownloadSlots::TDownloadSlots(const TLimits& limits, QObject* parent) : QObject(parent)
{
    SetLimits(limits);
    m_clock.start();
    // Real timers, not posted calls: a nested loop may not pick up calls
    // posted before it began.
    m_grantTimer.setSingleShot(true);
    m_grantTimer.setInterval(0);
    connect(&m_grantTimer, &QTimer::timeout, this, &TDownloadSlots::GrantWaiting);
    m_judgeTimer.setSingleShot(true);
    // A coarse timer may fire early, before the span it judges is over.
    m_judgeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_judgeTimer, &QTimer::timeout, this, &TDownloadSlots::JudgeSpans);
}

void TDownloadSlots::SetLimits(const TLimits& limits)
{
    m_limits = limits;
    // A limit of 0 would keep waiters in the queue for good, so the least is 1. With 10 counted
    // and Global lowered to 4, no one is granted until the count is down to 3.
    m_limits.PerHost = std::max(1, limits.PerHost);
    m_limits.Global = std::max(1, limits.Global);
    m_limits.Quiet = std::max(limits.Quiet, std::chrono::milliseconds(1));
    m_limits.QuietBytes = std::max<qint64>(1, limits.QuietBytes);
    if (!m_holders.isEmpty())
        ScheduleJudging();
    if (!m_queue.isEmpty())
        ScheduleGrants();
}

QString TDownloadSlots::HostOf(const QString& address)
{
    const TAddressParts parts = SplitAddress(address);
    QString port = parts.Port;
    // Another scheme's name takes the port's place: host Cam without a port gives "cam:443" with
    // https and "cam:rtsp" with rtsp.
    if (port.isEmpty()) {
        const QString scheme = parts.Scheme.toLower();
        if (scheme == QLatin1String("https"))
            port = QStringLiteral("443");
        else if (scheme.isEmpty() || scheme == QLatin1String("http"))
            port = QStringLiteral("80");
        else
            port = scheme;
    }
    return parts.Host.toLower() + QLatin1Char(':') + port;
}

bool TDownloadSlots::Fits(const QString& host) const
{
    return m_counted < m_limits.Global && m_perHost.value(host) < m_limits.PerHost;
}

// When this returns true the caller starts its download itself: granted is kept only for a queued
// requester. One that asks again while waiting keeps its place and its first callback.
bool TDownloadSlots::Request(const void* requester, const QString& host,
                             std::function<void()> granted)
{
    if (m_holders.contains(requester))
        return true;
    bool waiterFits = false;
    for (const Waiter& w : std::as_const(m_queue)) {
        if (w.Requester == requester)
            return false;
        waiterFits = waiterFits || Fits(w.Host);
    }
    // A waiter that fits already is about to be granted: it goes first.
    if (!waiterFits && Fits(host)) {
        Grant(requester, host);
        return true;
    }
    m_queue.append({requester, host, std::move(granted)});
    if (waiterFits)
        ScheduleGrants();
    return false;
}

void TDownloadSlots::Grant(const void* requester, const QString& host)
{
    Holder holder;
    holder.Host = host;
    holder.SpanStart = m_clock.elapsed();
    m_holders.insert(requester, holder);
    ++m_perHost[host];
    ++m_counted;
    m_mostHeld = std::max(m_mostHeld, Held());
    m_mostCounted = std::max(m_mostCounted, m_counted);
    // The newest span ends last: a running timer is due sooner anyway.
    if (!m_judgeTimer.isActive())
        m_judgeTimer.start(m_limits.Quiet);
}

void TDownloadSlots::Received(const void* requester, qint64 received)
{
    const auto it = m_holders.find(requester);
    if (it == m_holders.end())
        return;
    Holder& holder = *it;
    if (holder.Counted) {
        holder.Received = received;
        return;
    }
    const qint64 now = m_clock.elapsed();
    // No timer judges an uncounted holder, so its span is renewed here, based on the total before
    // this report. Take a base of 5000, a last total of 5500 and now 6100: after the span's end
    // the gain is 600, below 1024, and it stays uncounted; within the span it is 1100, and it
    // counts again.
    if (now - holder.SpanStart >= m_limits.Quiet.count()) {
        holder.SpanStart = now;
        holder.SpanBase = holder.Received;
    }
    holder.Received = received;
    // Moving again: it counts again (for a while the count may exceed the
    // limit; no one is granted until it is below).
    if (received - holder.SpanBase >= m_limits.QuietBytes) {
        holder.Counted = true;
        holder.SpanStart = now;
        holder.SpanBase = received;
        ++m_counted;
        m_mostCounted = std::max(m_mostCounted, m_counted);
        if (!m_judgeTimer.isActive())
            m_judgeTimer.start(m_limits.Quiet);
    }
}

void TDownloadSlots::Release(const void* requester)
{
    m_queue.removeIf([requester](const Waiter& w) { return w.Requester == requester; });
    const auto it = m_holders.find(requester);
    if (it == m_holders.end())
        return;
    // Uncount() has already taken a quiet holder off; doing so twice would let more than Global
    // count at once.
    if (it->Counted)
        --m_counted;
    const QString host = it->Host;
    m_holders.erase(it);
    if (--m_perHost[host] <= 0)
        m_perHost.remove(host);
    // Never inside the releasing tile's step.
    if (!m_queue.isEmpty())
        ScheduleGrants();
}

void TDownloadSlots::ScheduleGrants()
{
    if (!m_grantTimer.isActive())
        m_grantTimer.start();
}

void TDownloadSlots::GrantWaiting()
{
    // A callback may lead to this object's deletion; no member may be touched after that.
    const QPointer<TDownloadSlots> self(this);
    qsizetype i = 0;
    while (i < m_queue.size() && m_counted < m_limits.Global) {
        if (!Fits(m_queue[i].Host)) {
            ++i;
            continue;
        }
        // Out of the queue and entered as a holder before the callback runs, so a Release() from
        // inside it finds the place to give back.
        Waiter next = m_queue.takeAt(i);
        Grant(next.Requester, next.Host);
        // The grant starts a download; one that ends at once frees its place
        // by a grant of its own. It may change the queue: look again from
        // its start.
        if (next.Granted)
            next.Granted();
        if (!self)
            return;
        i = 0;
    }
}

void TDownloadSlots::Uncount(Holder& holder)
{
    holder.Counted = false;
    holder.SpanStart = m_clock.elapsed();
    holder.SpanBase = holder.Received;
    --m_counted;
}

void TDownloadSlots::JudgeSpans()
{
    const qint64 now = m_clock.elapsed();
    const qint64 quiet = m_limits.Quiet.count();
    bool freed = false;
    for (Holder& holder : m_holders) {
        if (!holder.Counted || now - holder.SpanStart < quiet)
            continue;
        // With the default limits, a base of 10000 and a total of 10900 make 900 bytes in the
        // span, below 1024: the holder stops counting.
        if (holder.Received - holder.SpanBase < m_limits.QuietBytes) {
            Uncount(holder);
            freed = true;
        } else {
            holder.SpanStart = now;
            holder.SpanBase = holder.Received;
        }
    }
    // Set before granting, because a callback there may delete this object. This runs from the
    // timer, not inside Request() or Release(), so it may grant directly.
    ScheduleJudging();
    if (freed && !m_queue.isEmpty())
        GrantWaiting();
}

void TDownloadSlots::ScheduleJudging()
{
    qint64 due = -1;
    for (const Holder& holder : std::as_const(m_holders))
        if (holder.Counted && (due < 0 || holder.SpanStart < due))
            due = holder.SpanStart;
    if (due < 0) {
        m_judgeTimer.stop();
        return;
    }
    // Spans begun at 1000 and 3000 with a Quiet of 5000, seen at 4500: the first ends at 6000, so
    // the wait is 1500 ms. An overdue span gives 0.
    const qint64 wait = std::max<qint64>(0, due + m_limits.Quiet.count() - m_clock.elapsed());
    m_judgeTimer.start(std::chrono::milliseconds(wait));
}
