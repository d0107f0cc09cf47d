#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "fetch/TSparePool.h"

class QTimer;
class TFetchCycle;
class TPictureSource;
struct TFetchResult;

// A picture as it arrived, handed to the host to show.
struct TArrivedPicture
{
    QByteArray Bytes;
    // The same bytes as the picture shown now: nothing needs decoding again.
    bool SameAsShown = false;
    // The server's Last-Modified, invalid when it sent none.
    QDateTime LastModified;
};

// Handed to the host with each arrived picture: how showing it went goes back
// through it, once, whenever the host is done (decoding takes a while). A
// ticket of a fetch that has been superseded since is no longer current; what
// it carries is dropped.
class TShowTicket
{
public:
    TShowTicket() = default;
    // Whether the fetch is still the cycle's latest: its picture may be shown.
    bool Current() const;
    // The picture is shown (nothing), or could not be (the decoder's message,
    // and the picture shown before stays).
    void Done(const std::optional<QString>& error) const;

private:
    friend class TFetchCycle;
    TShowTicket(TFetchCycle* cycle, quint64 step, int statusCode);

    QPointer<TFetchCycle> m_cycle;
    quint64 m_step = 0;
    int m_statusCode = 0;
};

// What the fetch cycle tells its host (a camera's watch, which has its view
// show the pictures): what it is doing and how each fetch ended. The cycle decides the
// order and the timing; the host decides how it looks, and overrides only what
// it shows.
class TFetchHost
{
public:
    virtual ~TFetchHost() = default;

    // The camera to fetch, read at every fetch step.
    virtual QString ImageAddress() const = 0;
    virtual int RefreshRate() const = 0;

    // A fetch begins: the host named in the address is being contacted.
    virtual void Connecting(const QString& host) = 0;
    // The connection stands and the request is on its way.
    virtual void Connected() {}
    // A piece of the picture arrived; total is -1 when not announced.
    virtual void Progress(qint64 received, qint64 total) = 0;
    // The whole picture arrived: show it, and tell the ticket how it went.
    virtual void ShowPicture(const TArrivedPicture& picture, const TShowTicket& ticket) = 0;
    virtual void DecodeFailed(const QString& message) = 0;
    virtual void Ready() = 0;
    // Ready, the picture having come another way than usual (via says how,
    // e.g. "RTSP over UDP").
    virtual void ReadyVia(const QString& /*via*/) { Ready(); }
    // The stream delivers but no keyframe has come for a while.
    virtual void WaitingForKeyframe() {}
    // The fetch failed: its status code and reason, and the kind and socket
    // error the words for the user are made of.
    virtual void Failed(const TFetchResult& failure) = 0;
    // Seconds left until the next fetch.
    virtual void Countdown(int /*seconds*/) {}
    virtual void Stopped() = 0;
    virtual void RunningChanged(bool /*running*/) {}
    // The countdown to the next fetch has begun after a fetch.
    virtual void Rearmed() {}
};

// The timer-driven cycle: count the refresh interval down, fetch the current
// camera's picture, have it shown, report the outcome and count down again.
// Nothing waits: a step starts its download and returns; the rest of the step
// runs when the download has ended and again when the host has shown the
// picture, each time inside the owner's guard.
class TFetchCycle : public QObject
{
    Q_OBJECT
public:
    // Runs what follows a step's call; the owner's guard handles what the
    // host throws there.
    using TStepGuard = std::function<void(const std::function<void()>&)>;

    TFetchCycle(TFetchHost& host, TPictureSource& source, TStepGuard guard,
                QObject* parent = nullptr);
    ~TFetchCycle() override;

    void StartFetching();
    void StopFetching();
    // Start when stopped, stop when running.
    void Toggle();
    // One tick. The owner connects Timer() to a handler of its own that runs
    // this inside its error guard.
    void Tick();

    // With retrying on, a failure of the network, of a server that is away,
    // and a server's 404 (servers that replace their picture non-atomically
    // answer one now and then) count down again, waiting longer after each
    // further failure in a row; off, such a failure halts the cycle like any 404.
    void setRetryNetworkFailures(bool retry) { m_retryNetworkFailures = retry; }
    bool RetryNetworkFailures() const { return m_retryNetworkFailures; }
    // The longest wait between retries, in seconds.
    static constexpr int kMaxRetryWait = 600;

    // A download still running after max(floor, 3 x the camera's interval)
    // ends with 504: a server that sends a byte now and then never falls
    // silent for long enough to end it otherwise.
    static constexpr std::chrono::milliseconds kDeadlineFloor{60000};
    void setDeadlineFloor(std::chrono::milliseconds floor) { m_deadlineFloor = floor; }
    // The deadline of a download for this interval, and the reason it ends with.
    // A source that says one of its fetches may take longer has that long.
    std::chrono::milliseconds Deadline(int intervalSeconds) const;
    std::chrono::milliseconds Deadline(int intervalSeconds, const QString& address) const;
    static QString DeadlineReason(std::chrono::milliseconds deadline);

    // Another camera: the running step ends here (its download is aborted,
    // its picture never shown, nothing of it reported), and no picture of the
    // new camera counts as shown yet, whatever bytes come. The caller stops or
    // starts the cycle next.
    void AnotherCamera();
    // Whether the bytes of a picture no longer shown are kept to receive the
    // next one in (cheaper than fresh memory, at the cost of a picture's
    // bytes held), in a pool of the cycle's own; on by default. A wall of
    // many cameras turns it off and may give its cycles one pool to share.
    void setKeepSpare(bool keep)
    {
        m_keepSpare = keep;
        m_sparePool = keep ? std::make_shared<TSparePool>(1, kMaxSpare) : nullptr;
        if (!keep)
            m_shownBytes = QByteArray();
    }
    // Many cycles' spares in one pool (a wall's): taken from to receive in,
    // given the bytes of each picture once it is shown.
    void setSparePool(std::shared_ptr<TSparePool> pool) { m_sparePool = std::move(pool); }
    // A step is under way: its download runs or its picture is being shown.
    bool StepPending() const { return m_pendingStep != 0; }
    bool Running() const { return m_running; }
    int Countdown() const { return m_countdown; }
    QTimer* Timer() const { return m_timer; }

Q_SIGNALS:
    // For the keeping of the camera's pictures and its health, beside what
    // the host is told.
    void RunningChanged(bool running);
    // A fetch brought a picture that is shown now: its bytes as received.
    void PictureArrived(const QByteArray& bytes, bool sameAsShown);
    // A fetch ended without a new picture; the text says why.
    void FetchFailed(const QString& text);

private:
    friend class TShowTicket;

    void FetchStep();
    // The part of a step after its download, given how the download ended.
    void Downloaded(quint64 step, const TFetchResult& result, QByteArray body);
    void Shown(quint64 step, int statusCode, const std::optional<QString>& error);
    void Rearm(int statusCode, bool retryable = false);
    void DeadlinePassed();
    int RetryWait() const;
    void SetRunning(bool running);

    TFetchHost& m_host;
    TPictureSource& m_source;
    TStepGuard m_guard;
    QTimer* m_timer = nullptr;
    QTimer* m_deadline = nullptr;
    std::chrono::milliseconds m_deadlineFloor = kDeadlineFloor;
    // The step whose download the deadline ended.
    quint64 m_deadlineStep = 0;
    bool m_downloading = false;
    qint32 m_countdown = 0;
    bool m_running = false;
    bool m_retryNetworkFailures = true;
    int m_failuresInRow = 0;
    // Tells the bytes of a picture from another's without holding them.
    struct TDigest
    {
        qsizetype Size = -1;
        size_t Hash = 0;
        bool operator==(const TDigest&) const = default;
    };
    static TDigest DigestOf(const QByteArray& bytes);
    // The digest of the picture shown now; the bytes and digest of the one
    // being shown.
    TDigest m_shownDigest;
    // The shown picture's bytes while spares are kept: the next spare.
    QByteArray m_shownBytes;
    bool m_hasShown = false;
    TDigest m_showingDigest;
    QByteArray m_showing;
    bool m_showingSame = false;
    QString m_showingVia;
    // The deadline the running download was given.
    std::chrono::milliseconds m_stepDeadline{0};
    // The bytes of a picture no longer shown, kept to receive the next one in.
    static constexpr qsizetype kMaxSpare = 8 * 1024 * 1024;
    bool m_keepSpare = true;
    std::shared_ptr<TSparePool> m_sparePool = std::make_shared<TSparePool>(1, kMaxSpare);
    // Each fetch step gets a number; whatever comes back for an older one
    // than the latest has been superseded and is dropped.
    quint64 m_step = 0;
    quint64 m_pendingStep = 0;
};
