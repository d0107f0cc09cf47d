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
// PerHost downloads run at once against one host and port. Across hosts only
// what costs is bounded. A connection waiting for a server's first byte costs
// a socket and nothing else, so cameras far away wait side by side, as many
// as the process's file limit allows. What costs is a download that moves
// bytes (bandwidth, and the bytes it holds until they are decoded) and the
// decodes queued behind it: new downloads start only while fewer than Global
// downloads move bytes, those hold fewer than InFlightBytes, and fewer than
// Decodes pictures wait for the decoder. A download moves bytes once it has
// received QuietBytes within a Quiet span; one that receives less in a span
// (a silent or dripping server) stops counting until it moves again, though
// it keeps its socket and its host's place, so it holds up a tile of another
// host for at most a span. A tile that cannot start waits; waiters are served
// in the order they asked, each as soon as all its limits allow, so a full
// host never holds up a tile of another.
class TDownloadSlots : public QObject
{
    Q_OBJECT
public:
    struct TLimits
    {
        int PerHost = 2;
        // Downloads moving bytes at once. Not a small number: a download
        // stays counted until the user-interface thread has read it all, so
        // while the thread paints (tens of ms on a large wall) answers pile
        // up; the bytes they hold are bounded by InFlightBytes.
        int Global = 64;
        std::chrono::milliseconds Quiet{500};
        qint64 QuietBytes = 1024;
        // Bytes the moving downloads have received so far.
        qint64 InFlightBytes = 64 * 1024 * 1024;
        // Pictures waiting for the decoder (see SetDecodeQueue).
        int Decodes = 32;
        // Downloads held at once, each an open socket; 0: as many as the
        // process's file limit leaves room for (SocketsWithinFileLimit()).
        int Sockets = 0;
    };

    explicit TDownloadSlots(QObject* parent = nullptr);
    explicit TDownloadSlots(const TLimits& limits, QObject* parent = nullptr);

    // Applies to grants from now on; nothing already granted is taken back.
    void SetLimits(const TLimits& limits);
    const TLimits& Limits() const { return m_limits; }
    // How many decodes wait now (the decode service's Pending()); without it
    // the decodes are not looked at.
    void SetDecodeQueue(std::function<int()> queued);

    // The host and port of a camera address, as the per-host limit tells
    // servers apart: the host's case ignored, a missing port the scheme's.
    static QString HostOf(const QString& address);
    // Raises the process's soft limit of open files to its hard limit, once
    // per process (the slots do it when first made); returns the soft limit
    // in force. Nothing here waits in select(), which cannot take
    // descriptors past 1024.
    static int RaiseFileLimit();
    // The sockets downloads may hold within the soft file limit in force,
    // leaving a quarter of it (at least 256) to files, pipes and the display.
    static int SocketsWithinFileLimit();

    // Grants at once (returns true) or queues the requester; granted runs
    // when its turn comes, never inside Request() or Release(). A requester
    // already holding or waiting is not added twice.
    bool Request(const void* requester, const QString& host, std::function<void()> granted);
    // The holder's download has received this many bytes in all so far.
    void Received(const void* requester, qint64 received);
    // Gives a held place back, or leaves the queue; harmless when neither.
    void Release(const void* requester);

    int Held() const { return int(m_holders.size()); }
    // Holders that move bytes now, and the bytes they have received.
    int Counted() const { return m_counted; }
    qint64 InFlight() const { return m_inFlight; }
    int HeldFor(const QString& host) const { return m_perHost.value(host); }
    int Waiting() const { return int(m_queue.size()); }
    int MostHeld() const { return m_mostHeld; }
    int MostCounted() const { return m_mostCounted; }
    // The bound on Held() in force.
    int SocketLimit() const { return m_sockets; }
    // The longest any requester waited in the queue for its place, in ms.
    qint64 LongestWait() const { return m_longestWait; }
    // Starts the figures above (the most held and counted, the longest wait)
    // afresh from what stands now.
    void ResetFigures();

private:
    struct Holder
    {
        QString Host;
        // Set while it moves bytes.
        bool Counted = false;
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
        qint64 Since = 0;
    };

    // Whether a new download may start on any host; set decodesFull when
    // only the decoder's queue stands in the way.
    bool HasRoom(bool* decodesFull = nullptr) const;
    bool Fits(const QString& host) const;
    void Grant(const void* requester, const QString& host);
    void GrantWaiting();
    void ScheduleGrants();
    // Holders whose span is over: quiet ones stop counting, the others
    // begin a new span.
    void JudgeSpans();
    void ScheduleJudging();
    void Count(Holder& holder, qint64 now);
    void Uncount(Holder& holder, qint64 now);

    TLimits m_limits;
    int m_sockets = 1;
    std::function<int()> m_decodesQueued;
    QHash<const void*, Holder> m_holders;
    QHash<QString, int> m_perHost;
    QList<Waiter> m_queue;
    // Counts changes to the queue and the holders, so a grant's own call can
    // be told to have changed them.
    quint64 m_edits = 0;
    int m_counted = 0;
    qint64 m_inFlight = 0;
    int m_mostHeld = 0;
    int m_mostCounted = 0;
    qint64 m_longestWait = 0;
    QElapsedTimer m_clock;
    QTimer m_grantTimer;
    QTimer m_judgeTimer;
    // Looks at the decoder's queue again while only it holds waiters back.
    QTimer m_decodeTimer;
};
