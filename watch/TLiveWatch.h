#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>

#include "catalogue/CameraFiles.h"

class QTimer;
class QWidget;
class TCameraWatch;
class TLiveSession;
class TSaveDialog;
struct TFetchResult;

// The live half of a camera's watch: it plays a stream camera (RTSP, RTSPS,
// HLS, a motion JPEG camera known by its answer) in place of the fetch cycle.
// A live session runs on a worker; its newest frame is handed to the view to
// paint, the frame rate is the view's status text, the newest frame's age is
// the watch's age (stale after kStaleAfter without one), one picture per
// refresh interval is kept and told to the camera health, and a stream that
// ends is opened again with the network backoff. Another camera or Stop ends
// the session at once: what it reports after that is dropped.
class TLiveWatch : public QObject
{
    Q_OBJECT
public:
    explicit TLiveWatch(TCameraWatch& watch);
    ~TLiveWatch() override;

    // The setting; off, stream cameras go to the fetch cycle as keyframes.
    void SetEnabled(bool on);
    bool Enabled() const { return m_enabled; }
    // A view that shows the camera small (a wall tile) plays its small stream
    // where it has one; off, the main stream. Switched while playing, the
    // other stream is opened and the last frame stays until its first comes.
    void SetSmallStream(bool small);
    bool SmallStream() const { return m_small; }
    // The address played (or played next) for the watched camera.
    QString PlayedAddress() const;
    // Whether the view is seen: a hidden or minimised one gets no frames
    // converted while the stream plays on.
    void SetViewVisible(bool visible);
    // Retrying after network failures, as the fetch cycle does it.
    void SetRetry(bool on) { m_retry = on; }

    // Whether the watched camera plays live when started.
    bool PlaysLive() const;
    // Start/Stop: true when the press was the live view's (it started or
    // stopped it); false leaves it to the fetch cycle.
    bool Toggle();
    // Starts the watched camera live if it plays live; true when it did.
    bool Start();
    // Ends the session at once; the last frame stays shown.
    void Stop();
    // Another camera: stopped, and its last frame goes.
    void Forget();
    // The watched camera under a changed entry: kept and told under it.
    void Carry(const TCameraEntry& entry);
    // The view's frame size changed: the next frames are made at it.
    void ViewResized();
    bool Running() const { return m_running; }
    bool HasFrame() const { return !m_frame.isNull(); }
    // The frame on screen, at the size it is drawn.
    QImage Frame() const { return m_frame; }
    // Save and Copy while a frame is shown: the frame on screen. False when
    // there is none (the watch's picture is taken then).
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

Q_SIGNALS:
    // A frame was painted (tests and the benchmark).
    void FramePainted(quint64 number);

private:
    // Which live kind plays this camera, at which address; false for none.
    bool KindFor(const TCameraEntry& entry, int* kind, QString* address = nullptr) const;
    void Open();
    // A frame is in the session's slot: taken now, or with the others
    // that come within a few milliseconds.
    void FrameWaiting(quint64 generation);
    void TakeFrame(quint64 generation);
    void Ended(quint64 generation, const TFetchResult& why);
    void Tick();
    void KeepNow();
    void Kept(const QByteArray& jpeg);
    void SetRunning(bool running);
    void CycleShowedPicture();
    void AgeChanged();

    TCameraWatch& m_watch;
    std::shared_ptr<TLiveSession> m_session;
    // Each session gets a number; what an older one reports is dropped.
    quint64 m_generation = 0;
    bool m_enabled = true;
    bool m_retry = true;
    bool m_running = false;
    bool m_small = false;
    bool m_visible = true;
    bool m_hardware = false;
    TCameraEntry m_entry;
    QString m_address;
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
    // The session told damaged frames and no good one came since.
    bool m_damaged = false;
    // How the stream comes, as the status says it ("RTSP over UDP").
    QString m_via;
    bool m_frameSinceKeep = false;
    bool m_frameWaiting = false;
    // The session's decoded frames at the last keeping time.
    quint64 m_decodedAtKeep = 0;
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
