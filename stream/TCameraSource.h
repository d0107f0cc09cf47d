#pragma once

#include <memory>

#include <QSize>
#include <QString>

#include "fetch/TPictureSource.h"

class THttpCli;
class TStreamGrabber;

// Where one camera's pictures come from, picked by the address: the stream
// grabber for RTSP, RTSPS and HLS addresses, the HTTP client for all others.
// An HTTP address whose answer turns out to be an HLS playlist is fetched
// again at once by the grabber, within the same fetch, and from then on
// straight away.
class TCameraSource : public TPictureSource
{
    Q_OBJECT
public:
    explicit TCameraSource(QObject* parent = nullptr);
    ~TCameraSource() override;

    void Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended) override;
    void Abort() override;
    bool Busy() const override;
    // For a stream address, the grabber's (its keyframe wait and its bounds
    // on opening); none for a picture's.
    std::optional<std::chrono::milliseconds> LongestFetch(const QString& address) const override;
    // The size the pictures are shown at, for the grabber to pick an HLS
    // variant by: the smallest that covers it; empty (the default, the main
    // window) for the largest.
    void SetWantedSize(const QSize& size);

    THttpCli& Http() const { return *m_http; }
    // Why an address of this scheme is not fetched at all, or an empty text.
    static QString RefusedScheme(const QString& address);
    // Made at the first stream address; null until then.
    TStreamGrabber* Grabber() const { return m_grabber; }
    // The grabber, made now if need be (to set its bounds before a fetch).
    TStreamGrabber& MakeGrabber();

private:
    void FetchStream(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended);

    THttpCli* m_http = nullptr;
    TStreamGrabber* m_grabber = nullptr;
    // The last address whose HTTP answer was a playlist.
    QString m_playlistAddress;
    QSize m_wantedSize;
    // Counts fetches and aborts: an HTTP answer told after an abort is stale.
    quint64 m_fetches = 0;
};
