#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QSize>
#include <QString>

#include "fetch/TPictureSource.h"
#include "stream/FrameBound.h"
#include "stream/NestedOpen.h"
#include "stream/TLiveFrameSlot.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
class TLibavLog;
class TLiveFrameMaker;
class TTlsRelay;

// What a live session plays.
enum class TLiveKind
{
    Rtsp,
    Rtsps,
    Hls,
    // An HTTP answer of multipart/x-mixed-replace JPEG parts.
    Mjpeg
};

struct TLiveOptions
{
    QString Address;
    TLiveKind Kind = TLiveKind::Rtsp;
    // No packet for this long ends a running stream (a stall), and no
    // stream for this long ends an opening one.
    std::chrono::milliseconds StallTimeout{5000};
    std::chrono::milliseconds OpenTimeout{15000};
    // The certificate authorities TLS peers are checked against (a PEM
    // file); empty for the system's store.
    QString CertificateAuthorities;
    // The VAAPI render node tried for hardware decoding; "none" decodes in
    // software. Empty: ORLUMEN_VAAPI_DEVICE, else /dev/dri/renderD128.
    QString HardwareDevice;
    // The quality of the JPEG a still is encoded at.
    int StillQuality = 75;
};

// What a session reports, called on its own thread.
struct TLiveEvents
{
    // The stream is open and its decoder ready; hardware: VAAPI decodes it.
    std::function<void(bool hardware)> Opened;
    // The slot holds a frame and did not before: take it. Called at most once
    // until the frame is taken.
    std::function<void()> FrameReady;
    // The still asked for with RequestStill(): a JPEG of a whole frame at
    // the stream's own size (for motion JPEG the stream's own bytes).
    std::function<void(QByteArray jpeg)> Still;
    // Frames of the stream cannot be decoded, or came out damaged (a broken
    // parameter set, a lost slice): none of them is shown, and the decoder
    // waits for the next keyframe. Told once per run of damaged frames; a
    // good frame after it is told by FrameReady.
    std::function<void(const QString& why)> Damaged;
    // The session ended on its own: the stream failed, stalled or ended.
    // Never called after Abort().
    std::function<void(const TFetchResult& why)> Ended;
};

// One live stream played on a long-running worker: demuxed and decoded as it
// comes, every decoded frame converted to the view's size and put into the
// slot, the newest winning. There is no playback clock and no buffering:
// low-delay decoder flags, a small probe, RTSP over TCP. Every blocking libav
// call watches an interrupt that ends it at Abort() and at a stall.
class TLiveSession : public std::enable_shared_from_this<TLiveSession>
{
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<TLiveSession> Start(TLiveOptions options, TLiveEvents events);
    ~TLiveSession();
    TLiveSession(const TLiveSession&) = delete;
    TLiveSession& operator=(const TLiveSession&) = delete;

    // Frames are made at most this size, the aspect kept; empty for the
    // stream's own size. Safe from any thread.
    void SetViewSize(QSize size);
    // A view that is not visible (hidden, minimised) is handed no frames:
    // the stream is read and decoded on, so it shows again at once, but no
    // frame is converted. Safe from any thread.
    void SetVisible(bool visible) { m_visible = visible; }
    bool Visible() const { return m_visible; }
    // Asks for a still of the next frame (Events.Still).
    void RequestStill() { m_wantStill = true; }
    // Ends the session at once; it reports nothing more.
    void Abort() { m_aborted = true; }
    bool Aborted() const { return m_aborted; }

    TLiveFrameSlot& Slot() { return m_slot; }
    quint64 DecodedFrames() const { return m_decoded; }
    bool Hardware() const { return m_hardware; }
    // How the stream comes when the user may want to know ("RTSP over UDP",
    // as the keyframe grabber says it), or empty; set before Opened.
    QString Via() const { return m_udp ? QStringLiteral("RTSP over UDP") : QString(); }

    // Which session kind plays an address, if one does by its form alone
    // (rtsp://, rtsps://, an HLS playlist).
    static bool KindOf(const QString& address, TLiveKind* kind);
    // The VAAPI device a session would try, as HardwareDevice says.
    static QString HardwareDeviceFor(const QString& configured);

private:
    TLiveSession(TLiveOptions options, TLiveEvents events);
    void Run();
    // Each returns false once it reported why it failed (or was aborted).
    bool Open(TLibavLog& log);
    bool OpenInput(TLibavLog& log, const char* rtspTransport, int* error);
    bool OpenRelay();
    bool OpenDecoder(bool tryHardware);
    void Play(TLibavLog& log);
    void Close();
    // A decoded frame (or a motion JPEG part) made into the slot's frame.
    void Deliver(AVFrame* frame);
    void DeliverJpeg(const AVPacket& packet);
    void MakeStill(const AVFrame& frame);
    void Fail(const TFetchResult& why);
    // A frame refused or a packet the decoder could not take.
    void Damage();
    void Pace(const AVFrame& frame);
    QByteArray Url() const;
    QSize Fit(QSize source) const;
    void Arm(std::chrono::milliseconds timeout);
    static int Interrupted(void* session);
    // HLS: the first playlist, opened here and handed to libav as its input.
    int OpenPlaylist();
    void ClosePlaylist();

    const TLiveOptions m_options;
    const TLiveEvents m_events;
    QString m_password;
    // HLS: what libav opens by itself, checked and bounded.
    TNestedOpens m_nested;
    TLiveFrameSlot m_slot;

    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_wantStill{false};
    std::atomic<bool> m_visible{true};
    std::atomic<bool> m_hardware{false};
    std::atomic<bool> m_udp{false};
    std::atomic<quint64> m_decoded{0};
    std::atomic<Clock::rep> m_deadline{0};
    mutable std::mutex m_sizeMutex;
    QSize m_viewSize;

    // The session's thread only.
    AVFormatContext* m_input = nullptr;
    AVCodecContext* m_codec = nullptr;
    AVBufferRef* m_device = nullptr;
    std::unique_ptr<TLiveFrameMaker> m_maker;
    AVFrame* m_frame = nullptr;
    AVFrame* m_transferred = nullptr;
    std::unique_ptr<TTlsRelay> m_relay;
    int m_video = -1;
    struct AVIOContext* m_playlist = nullptr;
    // The memory of the frame libav is putting together.
    TFrameBound m_frameBound{&m_input, &m_nested};
    // Damage was told and no good frame came since.
    bool m_damaged = false;
    // Where the paced playing of a playlist's frames stands: a frame's
    // timestamp and when it was due.
    bool m_paced = false;
    std::chrono::microseconds m_paceMedia{0};
    Clock::time_point m_paceDue;
};
