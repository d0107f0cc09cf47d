#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QBuffer;
class QTimer;
class THttpCli;

// What the fetch cycle needs from the window that shows the pictures.
class TFetchHost
{
public:
    enum class Panel1Mode { Normal, EllipsisText, Gauge };

    virtual ~TFetchHost() = default;
    virtual QString CurrentImageAddress() const = 0;
    virtual int CurrentRefreshRate() const = 0;
    virtual void SetPanel0Text(const QString& text) = 0;
    virtual void SetPanel1Mode(Panel1Mode mode) = 0;
    virtual void SetPanel1Text(const QString& text) = 0;
    virtual void SetPanel1LeftJustified() = 0;
    // Loads the body into the shown view, then the hidden one; gives the
    // decoder's message when the picture could not be decoded.
    virtual std::optional<QString> LoadViews(QBuffer& body) = 0;
    // The 100 % zoom that follows a fetch when the adjust-window option asks for it.
    virtual void AdjustWindowAfterFetch() = 0;
    // The running state is the look of the Start/Stop item.
    virtual bool RunningLook() const = 0;
    virtual void SetRunningLook(bool running) = 0;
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
    // One tick; the timer calls it every second while enabled.
    void TimerTimer();

    int Countdown() const { return m_countdown; }
    QTimer* Timer() const { return m_timer; }

private:
    void FetchStep();
    void Rearm();

    TFetchHost& m_host;
    THttpCli& m_http;
    QTimer* m_timer = nullptr;
    qint32 m_countdown = 0;
    // Each fetch step gets a number; a step that finds a newer one running
    // after its download has been superseded and ends quietly.
    quint64 m_step = 0;
};
