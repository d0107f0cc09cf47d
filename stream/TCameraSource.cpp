#include "stream/TCameraSource.h"

#include "fetch/ESocketException.h"
#include "fetch/SplitAddress.h"
#include "fetch/THttpCli.h"
#include "stream/StreamAddress.h"
#include "stream/StreamFailure.h"
#include "stream/TStreamGrabber.h"

TCameraSource::TCameraSource(QObject* parent) : TPictureSource(parent), m_http(new THttpCli(this))
{
    m_http->setObjectName(QStringLiteral("Http"));
    connect(m_http, &TPictureSource::Connected, this, &TPictureSource::Connected);
    connect(m_http, &TPictureSource::Progress, this, &TPictureSource::Progress);
}

TCameraSource::~TCameraSource() = default;

TStreamGrabber& TCameraSource::MakeGrabber()
{
    if (!m_grabber) {
        m_grabber = new TStreamGrabber(this);
        m_grabber->setObjectName(QStringLiteral("StreamGrabber"));
        connect(m_grabber, &TPictureSource::Connected, this, &TPictureSource::Connected);
        connect(m_grabber, &TPictureSource::Progress, this, &TPictureSource::Progress);
        connect(m_grabber, &TPictureSource::WaitingForKeyframe, this,
                &TPictureSource::WaitingForKeyframe);
        m_grabber->setWantedSize(m_wantedSize);
    }
    return *m_grabber;
}

void TCameraSource::FetchStream(const QString& address, std::shared_ptr<QByteArray> body,
                                TEnded ended)
{
    if (IsStreamAddress(address)) {
        MakeGrabber().Fetch(address, std::move(body), std::move(ended));
        return;
    }
    // An address that answered with a playlist once may be a picture's
    // again: when no stream is found there, it is fetched as one next time.
    const quint64 fetch = m_fetches;
    MakeGrabber().FetchPlaylist(
        address, std::move(body),
        [this, fetch, address, ended = std::move(ended)](const TFetchResult& result) {
            if (fetch == m_fetches && result.Failed &&
                result.StatusCode == StreamFailure::kBadStreamStatus &&
                address == m_playlistAddress)
                m_playlistAddress.clear();
            ended(result);
        });
}

QString TCameraSource::RefusedScheme(const QString& address)
{
    // Only an address that names its scheme: one without is a picture's
    // address fetched with HTTP, as it always was.
    if (!address.contains(QLatin1String("://")))
        return {};
    const QString scheme = SplitAddress(address).Scheme;
    for (const char* spoken : {"http", "https", "rtsp", "rtsps"}) {
        if (scheme.compare(QLatin1String(spoken), Qt::CaseInsensitive) == 0)
            return {};
    }
    return QStringLiteral("Cannot fetch %1:// addresses; this program fetches http://, "
                          "https:// (pictures, MJPEG, HLS .m3u8), rtsp:// and rtsps://")
        .arg(scheme);
}

void TCameraSource::Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended)
{
    const QString refused = RefusedScheme(address);
    if (!refused.isEmpty())
        throw EHttpException(refused, StreamFailure::kHaltStatus);
    if (IsStreamAddress(address) || (!address.isEmpty() && address == m_playlistAddress)) {
        FetchStream(address, std::move(body), std::move(ended));
        return;
    }
    const quint64 fetch = ++m_fetches;
    m_http->Fetch(
        address, body,
        [this, fetch, address, body, ended = std::move(ended)](const TFetchResult& result) {
            if (!result.StreamAddress || result.Failed) {
                ended(result);
                return;
            }
            // Aborted after the answer came but before it was told:
            // the stream is not opened for a fetch no one waits for.
            if (fetch != m_fetches) {
                ended(StreamFailure::Aborted());
                return;
            }
            // A playlist: the picture is in the stream it lists.
            m_playlistAddress = address;
            // The stream's bounds hold for it from now on, not a picture's.
            Q_EMIT FetchLengthened();
            body->clear();
            try {
                FetchStream(address, body, ended);
            } catch (const EHttpException& e) {
                ended(StreamFailure::Make(e.ErrorCode(), e.message(), e.Failure()));
            } catch (const ESocketException& e) {
                ended(StreamFailure::Make(404, e.message(), THttpFailure::Network));
            }
        });
}

void TCameraSource::Abort()
{
    // Stop: the next start asks the address anew what it is.
    m_playlistAddress.clear();
    ++m_fetches;
    m_http->Abort();
    if (m_grabber)
        m_grabber->Abort();
}

bool TCameraSource::Busy() const
{
    return m_http->Busy() || (m_grabber && m_grabber->Busy());
}

std::optional<std::chrono::milliseconds> TCameraSource::LongestFetch(const QString& address) const
{
    if (!IsStreamAddress(address) && (address.isEmpty() || address != m_playlistAddress))
        return std::nullopt;
    if (m_grabber)
        return m_grabber->LongestFetch(address);
    return TStreamGrabber::Longest(TStreamGrabber::kDefaultIdleTimeout,
                                   TStreamGrabber::kDefaultKeyframeWait);
}

void TCameraSource::SetWantedSize(const QSize& size)
{
    m_wantedSize = size;
    if (m_grabber)
        m_grabber->setWantedSize(size);
}
