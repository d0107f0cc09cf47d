#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QTimer;
class THttpCli;
struct THttpResult;

// A picture as it arrived, handed to the host to show.
struct TArrivedPicture
{
    QByteArray Bytes;
    // The same bytes as the picture shown now: nothing needs decoding again.
    bool SameAsShown = false;
    // The server's Last-Modified, invalid when it sent none.
    QDateTime LastModified;
};

// What the fetch cycle tells whatever shows the pictures (the main window, a
// wall tile): what it is doing and how each fetch ended. The cycle decides the
// order and the timing; the host decides how it looks.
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
    virtual void Connected() = 0;
    // A piece of the body arrived; contentLength is -1 when not announced.
    virtual void Progress(qint64 received, qint64 contentLength) = 0;
    // The whole body arrived: show it. Gives the decoder's message when it
    // could not be shown; the shown picture then stays.
    virtual std::optional<QString> ShowPicture(const TArrivedPicture& picture) = 0;
    virtual void DecodeFailed(const QString& message) = 0;
    virtual void Ready() = 0;
    virtual void Failed(int statusCode, const QString& reason) = 0;
    // Seconds left until the next fetch; Stopped() when the cycle stops.
    virtual void Countdown(int seconds) = 0;
    virtual void Stopped() = 0;
    virtual void RunningChanged(bool running) = 0;
    // The countdown to the next fetch has begun after a fetch.
    virtual void Rearmed() = 0;
};

// The timer-driven cycle: count the refresh interval down, fetch the current
// camera's picture, show it, report the outcome and count down again.
class TFetchCycle : public QObject
{
    Q_OBJECT
public:
    TFetchCycle(TFetchHost& host, THttpCli& http, QObject* parent = nullptr);
    ~TFetchCycle() override;

    void StartFetching();
    void StopFetching();
    void SpeedItem5Click();
    // One tick. The owner connects Timer() to a handler of its own that runs
    // this inside its error guard.
    void TimerTimer();

    // With retrying on, a failure of the network or of a server that is away
    // counts down again, waiting longer after each further failure in a row;
    // off, such a failure halts the cycle like any 404.
    void setRetryNetworkFailures(bool retry) { m_retryNetworkFailures = retry; }
    bool RetryNetworkFailures() const { return m_retryNetworkFailures; }
    // The longest wait between retries, in seconds.
    static constexpr int kMaxRetryWait = 600;

    // Runs what follows a step's call: the rest of a step that did not block.
    using TStepGuard = std::function<void(const std::function<void()>&)>;
    // Downloads without blocking: a fetch step starts its download and
    // returns; the rest of the step runs when the download has ended, inside
    // guard (which handles what the host throws there). Off (the default),
    // a step waits for its download as the main window's does.
    void setNonBlocking(TStepGuard guard) { m_guard = std::move(guard); }
    // A non-blocking step's download is under way; the step is not over.
    bool StepPending() const { return m_pendingStep != 0; }

    bool Running() const { return m_running; }
    int Countdown() const { return m_countdown; }
    QTimer* Timer() const { return m_timer; }

private:
    void FetchStep();
    // The part of a step after its download, given how the download ended.
    void StepEnded(quint64 step, const THttpResult& result, QByteArray body);
    void Rearm(int statusCode, bool networkFailure = false);
    int RetryWait() const;
    void SetRunning(bool running);

    TFetchHost& m_host;
    THttpCli& m_http;
    QTimer* m_timer = nullptr;
    qint32 m_countdown = 0;
    bool m_running = false;
    bool m_retryNetworkFailures = true;
    int m_failuresInRow = 0;
    // The bytes of the picture shown now.
    QByteArray m_shownBytes;
    bool m_hasShown = false;
    // The bytes of a picture no longer shown, kept to receive the next one in.
    QByteArray m_spare;
    static constexpr qsizetype kMaxSpare = 8 * 1024 * 1024;
    // Each fetch step gets a number; a step that finds a newer one running
    // after its download has been superseded and ends quietly.
    quint64 m_step = 0;
    TStepGuard m_guard;
    quint64 m_pendingStep = 0;
};
