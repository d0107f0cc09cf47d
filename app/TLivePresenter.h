#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include "catalogue/CameraFiles.h"

class QTimer;
class QWidget;
class TAgeBadge;
class TCameraHealth;
class TdfsStatusBar;
class TFetchCycle;
class THistoryStore;
class THttpCli;
class TJPEGImage;
class TLiveSession;
class TLiveView;
class TPictureAge;
class TSaveDialog;
class TStatusPresenter;
struct TFetchResult;
struct TLiveOptions;

// Plays the current stream camera live in the main window, beside the fetch
// cycle that serves every other camera: a live session on a worker, its newest
// frame painted over the picture view, the frame rate where the countdown
// stands, the age of the newest frame on the badge, one picture per refresh
// interval kept and told to the camera health, reconnects with the network
// backoff. The window hands it its parts and forwards Start/Stop, a camera
// change, Save and Copy.
class TLivePresenter : public QObject
{
    Q_OBJECT
public:
    struct TParts
    {
        TJPEGImage* Shown = nullptr;
        TAgeBadge* Badge = nullptr;
        TPictureAge* Age = nullptr;
        TdfsStatusBar* Status = nullptr;
        TStatusPresenter* StatusTexts = nullptr;
        TFetchCycle* Cycle = nullptr;
        THttpCli* Http = nullptr;
        THistoryStore* History = nullptr;
        TCameraHealth* Health = nullptr;
        // The current camera with its file.
        std::function<TCameraEntry()> Which;
        // Reads the badge again after the age changed.
        std::function<void()> RefreshAge;
    };

    TLivePresenter(TParts parts, QObject* parent = nullptr);
    ~TLivePresenter() override;

    // The setting; off, stream cameras go to the fetch cycle as keyframes.
    void SetEnabled(bool on);
    bool Enabled() const { return m_enabled; }
    // Retrying after network failures, as the fetch cycle does it.
    void SetRetry(bool on) { m_retry = on; }

    // Whether the current camera plays live when started.
    bool PlaysLive() const;
    // Start/Stop: true when the press was the live view's (it started or
    // stopped it); false leaves it to the fetch cycle.
    bool Toggle();
    // Starts the current camera live if it plays live; true when it did.
    bool Start();
    // Ends the session at once; the last frame stays shown.
    void Stop();
    // Another camera: stopped, and its last frame goes.
    void Forget();
    bool Running() const { return m_running; }
    bool HasFrame() const { return !m_frame.isNull(); }
    // The frame on screen, at the size it is drawn.
    QImage Frame() const { return m_frame; }
    // Save and Copy while a frame is shown: the frame on screen. False when
    // there is none (the window does as it did).
    bool SaveFrame(TSaveDialog& dialog, QWidget* parent) const;
    bool CopyFrame() const;

    // For tests and the benchmark: how long no frame makes the badge stale
    // (3 s), how long no packet ends a session (5 s), the first reconnect wait.
    void SetStaleAfter(std::chrono::milliseconds after) { m_staleAfter = after; }
    void SetStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }
    void SetFirstRetry(std::chrono::milliseconds wait) { m_firstRetry = wait; }
    // Frames painted, sessions opened, and whether the last one decodes in
    // hardware.
    quint64 FramesShown() const { return m_framesShown; }
    int SessionsOpened() const { return m_opened; }
    bool Hardware() const { return m_hardware; }
    double FrameRate() const { return m_rate; }
    static constexpr std::chrono::milliseconds kStaleAfter{3000};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // Playing live began or ended (the window's Start/Stop look).
    void RunningChanged(bool running);
    // The first frame of a camera came, or the frame went.
    void FrameChanged();
    // A frame was painted (tests and the benchmark).
    void FramePainted(quint64 number);

private:
    // Which live kind plays this camera; false for none.
    bool KindFor(const TCameraEntry& entry, int* kind) const;
    void Open();
    void TakeFrame(quint64 generation);
    void Ended(quint64 generation, const TFetchResult& why);
    void Tick();
    void KeepNow();
    void Kept(const QByteArray& jpeg);
    void SetRunning(bool running);
    void CycleShowedPicture();
    void ViewResized();

    TParts m_parts;
    TLiveView* m_view = nullptr;
    std::shared_ptr<TLiveSession> m_session;
    // Each session gets a number; what an older one reports is dropped.
    quint64 m_generation = 0;
    bool m_enabled = true;
    bool m_retry = true;
    bool m_running = false;
    bool m_hardware = false;
    TCameraEntry m_entry;
    QString m_key;
    int m_kind = 0;
    // Addresses whose HTTP answer was a motion JPEG stream.
    QSet<QString> m_mjpeg;

    QImage m_frame;
    QByteArray m_frameJpeg;
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_lastFrame;
    Clock::time_point m_lastAgeFeed;
    bool m_stale = false;
    bool m_frameSinceKeep = false;
    quint64 m_framesShown = 0;
    int m_opened = 0;
    int m_failuresInRow = 0;
    // Frames in the last rate window, and its start.
    int m_rateFrames = 0;
    Clock::time_point m_rateStart;
    double m_rate = 0;
    std::chrono::milliseconds m_staleAfter = kStaleAfter;
    std::chrono::milliseconds m_stallTimeout{5000};
    std::chrono::milliseconds m_firstRetry{1000};
    int m_retryLeft = 0;

    QTimer* m_tick = nullptr;
    QTimer* m_keep = nullptr;
    QTimer* m_reconnect = nullptr;
};
