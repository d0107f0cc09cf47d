#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

// Decides when a wall tile may download. Cameras are small servers: at most
// PerHost downloads run at once against one host and port. Across hosts a
// global limit guards the CPU and the bandwidth, so only downloads that move
// bytes count against it: one that received less than QuietBytes in the last
// Quiet span (a silent or dripping server) stops counting until it moves
// again, though it still holds its host's place. A tile that cannot start
// waits; waiters are served in the order they asked, each as soon as both of
// its limits allow, so a full host never holds up a tile of another.
class TDownloadSlots : public QObject
{
    Q_OBJECT
public:
    struct TLimits
    {
        int PerHost = 2;
        int Global = 16;
        std::chrono::milliseconds Quiet{5000};
        qint64 QuietBytes = 1024;
    };

    explicit TDownloadSlots(QObject* parent = nullptr);
    explicit TDownloadSlots(const TLimits& limits, QObject* parent = nullptr);

    // Applies to grants from now on; nothing already granted is taken back.
    void SetLimits(const TLimits& limits);
    const TLimits& Limits() const { return m_limits; }

    // The host and port of a camera address, as the per-host limit tells
    // servers apart: the host's case ignored, a missing port the scheme's.
    static QString HostOf(const QString& address);

    // Grants at once (returns true) or queues the requester; granted runs
    // when its turn comes, never inside Request() or Release(). A requester
    // already holding or waiting is not added twice.
    bool Request(const void* requester, const QString& host, std::function<void()> granted);
    // The holder's download has received this many bytes in all so far.
    void Received(const void* requester, qint64 received);
    // Gives a held place back, or leaves the queue; harmless when neither.
    void Release(const void* requester);

    int Held() const { return int(m_holders.size()); }
    // Holders that count against the global limit now.
    int Counted() const { return m_counted; }
    int HeldFor(const QString& host) const { return m_perHost.value(host); }
    int Waiting() const { return int(m_queue.size()); }
    int MostHeld() const { return m_mostHeld; }
    int MostCounted() const { return m_mostCounted; }

private:
    struct Holder
    {
        QString Host;
        // Set while it counts against the global limit.
        bool Counted = true;
        qint64 Received = 0;
        // The span being judged: when it began and what had arrived by then.
        qint64 SpanStart = 0;
        qint64 SpanBase = 0;
    };
    struct Waiter
    {
        const void* Requester = nullptr;
        QString Host;
        std::function<void()> Granted;
    };

    bool Fits(const QString& host) const;
    void Grant(const void* requester, const QString& host);
    void GrantWaiting();
    void ScheduleGrants();
    // Holders whose span is over: quiet ones stop counting, the others
    // begin a new span.
    void JudgeSpans();
    void ScheduleJudging();
    void Uncount(Holder& holder);

    TLimits m_limits;
    QHash<const void*, Holder> m_holders;
    QHash<QString, int> m_perHost;
    QList<Waiter> m_queue;
    int m_counted = 0;
    int m_mostHeld = 0;
    int m_mostCounted = 0;
    QElapsedTimer m_clock;
    QTimer m_grantTimer;
    QTimer m_judgeTimer;
};
