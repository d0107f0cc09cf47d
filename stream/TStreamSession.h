#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QSize>
#include <QString>

#include "fetch/TPictureSource.h"
#include "stream/FrameBound.h"
#include "stream/NestedOpen.h"
#include "stream/StreamAddress.h"

struct AVFormatContext;
struct AVIOContext;
struct AVDictionary;
class TKeyframeDecoder;
class TLibavLog;
struct AVPacket;
class TTlsRelay;

// What a session is to open and how long it waits.
struct TSessionOptions
{
    QString Address;
    TStreamKind Kind = TStreamKind::None;
    // Nothing from the stream for this long while a request waits ends it
    // (status 504).
    std::chrono::milliseconds IdleTimeout{30000};
    // A stream that delivers but sends no keyframe is waited for this long
    // from the request on; cameras send one every few seconds, some every
    // minute or two.
    std::chrono::milliseconds KeyframeWait{120000};
    // A request the stream delivers for but sends no keyframe for this long
    // is told as waiting for one: longer than cameras' usual keyframe
    // interval of a few seconds, so only the slow ones are.
    std::chrono::milliseconds KeyframeNotice{10000};
    // How long the stream stays open after a picture, for the next request;
    // zero closes it after every picture.
    std::chrono::milliseconds KeepOpen{0};
    // The certificate authorities TLS peers are checked against (a PEM
    // file); empty for the system's store.
    QString CertificateAuthorities;
    // The size the picture is shown at, to pick an HLS variant by; empty
    // for the largest.
    QSize WantedSize;
};

// What a session reports, called on its own thread. Each call names the
// request it is for.
struct TSessionEvents
{
    std::function<void(quint64 request)> Connected;
    std::function<void(quint64 request, qint64 bytes)> Progress;
    // Optional: the stream delivers, but no keyframe has come for the
    // options' KeyframeNotice.
    std::function<void(quint64 request)> WaitingForKeyframe;
    std::function<void(quint64 request, const TFetchResult& result, QByteArray jpeg)> Ended;
};

// One stream opened with libav on a thread of its own, giving a JPEG of a
// keyframe for each request. Between requests it keeps reading the stream
// for KeepOpen (the packets are dropped, the newest keyframe is kept, nothing
// is decoded), so the next request is answered from the stream as it runs.
// Every blocking libav call watches an interrupt that ends it at Abort(), at
// the idle time-out and when the session has been kept long enough.
class TStreamSession : public std::enable_shared_from_this<TStreamSession>
{
public:
    using Clock = std::chrono::steady_clock;

    // Starts a session on a thread of its own, answering request first.
    static std::shared_ptr<TStreamSession> Start(TSessionOptions options, TSessionEvents events,
                                                 quint64 request);
    ~TStreamSession();
    TStreamSession(const TStreamSession&) = delete;
    TStreamSession& operator=(const TStreamSession&) = delete;

    const TSessionOptions& Options() const { return m_options; }
    // Asks for the next picture. Returns false when the session is ending;
    // a new one has to be started then.
    bool Request(quint64 request);
    // Ends the session at once; it reports nothing more.
    void Abort();

    // Waits, at most for bound, until no session thread runs any more; true
    // when none does. For the end of the program and for tests.
    static bool WaitForThreads(std::chrono::milliseconds bound);

    // At most this many RTSP redirects are followed, as HTTP's.
    static constexpr int kMaxRedirects = 20;

private:
    enum class TReadEnd
    {
        Closed, // the session ends
        Reopen  // the stream was interrupted while a new request came in
    };

    TStreamSession(TSessionOptions options, TSessionEvents events, quint64 request);
    void Run();
    // Opens the stream and the decoder for the pending request; on failure
    // reports it and returns false.
    bool Open(TLibavLog& log);
    // One try of Open(): a libav error code, or 0.
    int OpenInput();
    // Takes the RTSP redirect libav met as the address to open next; on
    // refusal reports it and returns false.
    bool FollowRedirect();
    // Whether an RTSP open failed because the server closed the connection.
    bool ClosedByServer(int error, const TLibavLog& log) const;
    // Whether the server refused RTSP over TCP, so UDP is worth a try.
    bool RefusedTcp(int error, const TLibavLog& log) const;
    // RTSPS: connects the relay; on failure reports it and returns false.
    bool OpenRelay();
    // HLS: opens the first playlist for libav; a libav error code.
    int OpenPlaylist();
    // Reads the playlist at url whole, within its bound; a libav error code.
    int ReadPlaylist(const QByteArray& url, QByteArray* bytes);
    // The address of the variant a master playlist read from url is to be
    // taken from; empty for a media playlist.
    QByteArray PickVariant(const QByteArray& playlist, const QByteArray& url) const;
    static QByteArray ResolveReference(const QByteArray& base, const QByteArray& reference);
    static int ReadMemory(void* session, uint8_t* buffer, int size);
    void ClosePlaylist();
    void Close();
    TReadEnd Read(TLibavLog& log);
    // Ends the pending request with result; true when it was still pending.
    // A failure closes the stream unless keep says it goes on.
    bool Finish(quint64 request, const TFetchResult& result, QByteArray jpeg = {},
                bool keep = false);
    // Feeds packet to a refresh run's decoder; true when the request has
    // been answered (a picture, or a refusal).
    bool Fed(TKeyframeDecoder& decoder, quint64 request, const AVPacket& packet, int& fed);
    // While no request waits: holds the reading back to the stream's own
    // pace (rate frames a second), called for each frame read; pace holds
    // the frames counted and since when.
    void Pace(std::optional<std::pair<double, Clock::time_point>>& pace, double rate);
    // Ends the pending request, if any, with a failure and closes the session.
    void Fail(const TFetchResult& result);
    // Why a libav call ended with AVERROR_EXIT while a request was pending.
    TFetchResult Interruption() const;
    QByteArray Url() const;
    AVDictionary* OpenOptions() const;
    void SetDeadline(Clock::time_point deadline);
    // Whether the interrupt ends libav's calls (but for Abort()).
    bool Expired() const;
    static int Interrupted(void* session);

    const TSessionOptions m_options;
    const TSessionEvents m_events;
    QString m_password;
    // What is opened: the options' address, or where it redirected to.
    QString m_address;
    TStreamKind m_kind = TStreamKind::None;
    int m_redirects = 0;
    // RTSP over UDP: the server offers no TCP.
    bool m_udp = false;
    // Set from libav's log while it connects: it is about to follow an RTSP
    // redirect, which the interrupt stops so the session follows it itself.
    std::atomic<bool> m_redirected{false};
    QString m_location;
    int m_redirectStatus = 0;
    // The RTSP server has answered a line on this try.
    bool m_answered = false;
    // HLS: what libav opens by itself, checked and bounded.
    TNestedOpens m_nested;

    // Shared with the grabber's thread.
    std::mutex m_mutex;
    quint64 m_request = 0;
    Clock::time_point m_requestStart;
    Clock::time_point m_keepUntil;
    bool m_closing = false;
    std::atomic<bool> m_aborted{false};
    // A nested open (an HLS segment or playlist) met a certificate that
    // failed verification: libav would go on with the next segment.
    std::atomic<bool> m_refused{false};
    std::atomic<Clock::rep> m_deadline{0};

    // The session's thread only.
    TLibavLog* m_log = nullptr;
    AVFormatContext* m_input = nullptr;
    // HLS: the first playlist, read already, that libav reads from memory.
    AVIOContext* m_playlist = nullptr;
    QByteArray m_playlistUrl;
    QByteArray m_playlistBytes;
    qsizetype m_playlistAt = 0;
    int m_video = -1;
    // The memory of the frame libav is putting together.
    TFrameBound m_frameBound{&m_input, &m_nested};
    // RTSPS: the verified TLS connection libav speaks plain RTSP through.
    std::unique_ptr<TTlsRelay> m_relay;
};
