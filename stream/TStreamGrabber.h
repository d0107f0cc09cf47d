#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <QSize>
#include <QString>

#include "fetch/TPictureSource.h"
#include "stream/StreamAddress.h"

class TStreamSession;

// The picture source for stream cameras (RTSP, RTSPS, HLS): each fetch gives
// a JPEG of a keyframe of the stream's video. libav runs on worker threads
// only; Abort() and the grabber's end interrupt whatever libav waits for and
// wait for nothing themselves. Results come back through the event loop of
// the grabber's thread and are dropped once aborted or superseded.
class TStreamGrabber : public TPictureSource
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{30000};
    // A stream stays open this long after a picture: a camera fetched every
    // 5 s or more often keeps its stream and gets each picture at once;
    // slower ones open it anew per picture. (bench/stream: reading a 1080p
    // stream costs about 9 ms of CPU a second, opening it anew about 70 ms
    // and half a keyframe interval of waiting.)
    static constexpr std::chrono::milliseconds kDefaultKeepOpen{6000};
    // A stream that delivers is waited for this long for a keyframe: some
    // cameras send one a minute or less often. The grabber tells the fetch
    // cycle (LongestFetch) so that its own deadline leaves the wait its time.
    static constexpr std::chrono::milliseconds kDefaultKeyframeWait{120000};
    // A fetch whose stream delivers but has sent no keyframe for this long
    // says so (WaitingForKeyframe).
    static constexpr std::chrono::milliseconds kDefaultKeyframeNotice{10000};

    explicit TStreamGrabber(QObject* parent = nullptr);
    ~TStreamGrabber() override;

    void Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended) override;
    // The same for an HTTP address whose answer was an HLS playlist, though
    // its path does not say so.
    void FetchPlaylist(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended);
    void Abort() override;
    bool Busy() const override { return m_request != 0; }
    // The longest a fetch may take: opening within the idle time-out, then
    // the keyframe wait, and a little for the answer to come back.
    std::optional<std::chrono::milliseconds> LongestFetch(const QString& address) const override;
    static constexpr std::chrono::milliseconds Longest(std::chrono::milliseconds idleTimeout,
                                                       std::chrono::milliseconds keyframeWait)
    {
        return idleTimeout + keyframeWait + std::chrono::milliseconds(5000);
    }

    // A fetch that gets nothing from the stream for this long ends with
    // status 504.
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }
    std::chrono::milliseconds IdleTimeout() const { return m_idleTimeout; }
    // A fetch whose stream delivers but sends no keyframe for this long ends
    // with status 504.
    void setKeyframeWait(std::chrono::milliseconds wait) { m_keyframeWait = wait; }
    std::chrono::milliseconds KeyframeWait() const { return m_keyframeWait; }
    void setKeyframeNotice(std::chrono::milliseconds notice) { m_keyframeNotice = notice; }
    // How long a stream stays open after a picture for the next fetch of the
    // same address; zero opens the stream anew for every picture.
    void setKeepOpen(std::chrono::milliseconds keepOpen) { m_keepOpen = keepOpen; }
    std::chrono::milliseconds KeepOpen() const { return m_keepOpen; }
    // The certificate authorities (a PEM file) that HTTPS playlists and
    // RTSPS servers are checked against; empty, the default, for the
    // system's store.
    void setCertificateAuthorities(const QString& pemFile) { m_authorities = pemFile; }
    // The size the pictures are shown at: of an HLS master playlist's
    // variants the smallest that covers it is taken; empty (the default,
    // the main window) takes the largest.
    void setWantedSize(const QSize& size) { m_wantedSize = size; }
    QSize WantedSize() const { return m_wantedSize; }

private:
    struct TLink;

    void Start(const QString& address, TStreamKind kind, std::shared_ptr<QByteArray> body,
               TEnded ended);

    void OnConnected(quint64 request);
    void OnProgress(quint64 request, qint64 bytes);
    void OnWaitingForKeyframe(quint64 request);
    void OnEnded(quint64 request, const TFetchResult& result, const QByteArray& jpeg);

    std::shared_ptr<TLink> m_link;
    std::shared_ptr<TStreamSession> m_session;
    std::chrono::milliseconds m_idleTimeout = kDefaultIdleTimeout;
    std::chrono::milliseconds m_keepOpen = kDefaultKeepOpen;
    std::chrono::milliseconds m_keyframeWait = kDefaultKeyframeWait;
    std::chrono::milliseconds m_keyframeNotice = kDefaultKeyframeNotice;
    QString m_authorities;
    QSize m_wantedSize;

    quint64 m_request = 0;
    quint64 m_lastRequest = 0;
    std::shared_ptr<QByteArray> m_body;
    TEnded m_ended;
};
