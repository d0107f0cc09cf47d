#include "wall/TDownloadSlots.h"

#include <QPointer>

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "fetch/SplitAddress.h"

namespace {

// What an unlimited file limit is taken as: the kernel refuses more anyway.
constexpr rlim_t kMostFiles = rlim_t(1) << 20;
// How often the decoder's queue is looked at while only it holds waiters.
constexpr std::chrono::milliseconds kDecodePoll{20};

qint64 SoftFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return qint64(limit.rlim_cur == RLIM_INFINITY ? kMostFiles
                                                  : std::min(limit.rlim_cur, kMostFiles));
}

} // namespace

TDownloadSlots::TDownloadSlots(QObject* parent) : TDownloadSlots(TLimits(), parent) {}

TDownloadSlots::TDownloadSlots(const TLimits& limits, QObject* parent) : QObject(parent)
{
    RaiseFileLimit();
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
    m_decodeTimer.setSingleShot(true);
    m_decodeTimer.setInterval(kDecodePoll);
    connect(&m_decodeTimer, &QTimer::timeout, this, &TDownloadSlots::GrantWaiting);
}

int TDownloadSlots::RaiseFileLimit()
{
    // Programs that keep many sockets raise the soft limit themselves; the
    // hard limit is what the system lets them have.
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
            limit.rlim_cur >= limit.rlim_max)
            return;
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? std::max(limit.rlim_cur, kMostFiles) : limit.rlim_max;
        // Refused (beyond the kernel's own bound): the soft limit stays.
        setrlimit(RLIMIT_NOFILE, &raised);
    });
    return int(std::min<qint64>(SoftFileLimit(), std::numeric_limits<int>::max()));
}

int TDownloadSlots::SocketsWithinFileLimit()
{
    const qint64 soft = SoftFileLimit();
    const qint64 margin = std::max<qint64>(256, soft / 4);
    return int(std::max<qint64>(16, soft - margin));
}

void TDownloadSlots::SetLimits(const TLimits& limits)
{
    m_limits = limits;
    m_limits.PerHost = std::max(1, limits.PerHost);
    m_limits.Global = std::max(1, limits.Global);
    m_limits.Quiet = std::max(limits.Quiet, std::chrono::milliseconds(1));
    m_limits.QuietBytes = std::max<qint64>(1, limits.QuietBytes);
    m_limits.InFlightBytes = std::max<qint64>(1, limits.InFlightBytes);
    m_limits.Decodes = std::max(1, limits.Decodes);
    m_sockets = limits.Sockets > 0 ? limits.Sockets : SocketsWithinFileLimit();
    if (!m_holders.isEmpty())
        ScheduleJudging();
    if (!m_queue.isEmpty())
        ScheduleGrants();
}

void TDownloadSlots::ResetFigures()
{
    m_mostHeld = Held();
    m_mostCounted = m_counted;
    m_longestWait = 0;
}

void TDownloadSlots::SetDecodeQueue(std::function<int()> queued)
{
    m_decodesQueued = std::move(queued);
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

bool TDownloadSlots::HasRoom(bool* decodesFull) const
{
    if (m_counted >= m_limits.Global || m_inFlight >= m_limits.InFlightBytes || Held() >= m_sockets)
        return false;
    if (m_decodesQueued && m_decodesQueued() >= m_limits.Decodes) {
        if (decodesFull)
            *decodesFull = true;
        return false;
    }
    return true;
}

bool TDownloadSlots::Fits(const QString& host) const
{
    return m_perHost.value(host) < m_limits.PerHost && HasRoom();
}

bool TDownloadSlots::Request(const void* requester, const QString& host,
                             std::function<void()> granted)
{
    if (m_holders.contains(requester))
        return true;
    bool decodesFull = false;
    const bool room = HasRoom(&decodesFull);
    bool waiterFits = false;
    for (const Waiter& w : std::as_const(m_queue)) {
        if (w.Requester == requester)
            return false;
        waiterFits = waiterFits || (room && m_perHost.value(w.Host) < m_limits.PerHost);
    }
    // A waiter that fits already is about to be granted: it goes first.
    if (!waiterFits && room && m_perHost.value(host) < m_limits.PerHost) {
        Grant(requester, host);
        return true;
    }
    m_queue.append({requester, host, std::move(granted), m_clock.elapsed()});
    ++m_edits;
    if (waiterFits)
        ScheduleGrants();
    if (decodesFull && !m_decodeTimer.isActive())
        m_decodeTimer.start();
    return false;
}

void TDownloadSlots::Grant(const void* requester, const QString& host)
{
    Holder holder;
    holder.Host = host;
    // Waiting for the first byte costs nothing: it counts once bytes move.
    holder.SpanStart = m_clock.elapsed();
    m_holders.insert(requester, holder);
    ++m_perHost[host];
    m_mostHeld = std::max(m_mostHeld, Held());
}

void TDownloadSlots::Count(Holder& holder, qint64 now)
{
    holder.Counted = true;
    holder.SpanStart = now;
    holder.SpanBase = holder.Received;
    ++m_counted;
    m_inFlight += holder.Received;
    m_mostCounted = std::max(m_mostCounted, m_counted);
    // The newest span ends last: a running timer is due sooner anyway.
    if (!m_judgeTimer.isActive())
        m_judgeTimer.start(m_limits.Quiet);
}

void TDownloadSlots::Uncount(Holder& holder, qint64 now)
{
    holder.Counted = false;
    holder.SpanStart = now;
    holder.SpanBase = holder.Received;
    --m_counted;
    m_inFlight -= holder.Received;
}

void TDownloadSlots::Received(const void* requester, qint64 received)
{
    const auto it = m_holders.find(requester);
    if (it == m_holders.end())
        return;
    Holder& holder = *it;
    if (holder.Counted) {
        m_inFlight += received - holder.Received;
        holder.Received = received;
        return;
    }
    const qint64 now = m_clock.elapsed();
    if (now - holder.SpanStart >= m_limits.Quiet.count()) {
        holder.SpanStart = now;
        holder.SpanBase = holder.Received;
    }
    holder.Received = received;
    // Moving bytes: it counts (for a while the count may exceed the limit;
    // no one is granted until it is below).
    if (received - holder.SpanBase >= m_limits.QuietBytes)
        Count(holder, now);
}

void TDownloadSlots::Release(const void* requester)
{
    const qsizetype waiting = m_queue.size();
    m_queue.removeIf([requester](const Waiter& w) { return w.Requester == requester; });
    const auto it = m_holders.find(requester);
    if (it == m_holders.end()) {
        if (m_queue.size() != waiting)
            ++m_edits;
        return;
    }
    ++m_edits;
    if (it->Counted) {
        --m_counted;
        m_inFlight -= it->Received;
    }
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
    const QPointer<TDownloadSlots> self(this);
    bool decodesFull = false;
    qsizetype i = 0;
    while (i < m_queue.size() && HasRoom(&decodesFull)) {
        if (m_perHost.value(m_queue[i].Host) >= m_limits.PerHost) {
            ++i;
            continue;
        }
        Waiter next = m_queue.takeAt(i);
        m_longestWait = std::max(m_longestWait, m_clock.elapsed() - next.Since);
        Grant(next.Requester, next.Host);
        const quint64 edits = m_edits;
        // The grant starts a download; one that ends at once frees its place
        // by a grant of its own. When it changed the queue or the holders,
        // look again from the queue's start, so a host's turns keep their order.
        if (next.Granted)
            next.Granted();
        if (!self)
            return;
        if (m_edits != edits)
            i = 0;
    }
    if (decodesFull && !m_queue.isEmpty() && !m_decodeTimer.isActive())
        m_decodeTimer.start();
}

void TDownloadSlots::JudgeSpans()
{
    const qint64 now = m_clock.elapsed();
    const qint64 quiet = m_limits.Quiet.count();
    bool freed = false;
    for (Holder& holder : m_holders) {
        if (!holder.Counted || now - holder.SpanStart < quiet)
            continue;
        if (holder.Received - holder.SpanBase < m_limits.QuietBytes) {
            Uncount(holder, now);
            freed = true;
        } else {
            holder.SpanStart = now;
            holder.SpanBase = holder.Received;
        }
    }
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
