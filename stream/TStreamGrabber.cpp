/*
 * Turns a fetch of a stream address into a request to a session that runs libav on a worker
 * thread, and hands the JPEG or the failure back through the grabber's event loop. Fetch checks
 * the address and Start either gives the request to the kept session or opens a new one. The
 * session's events travel through the link as queued calls to the On... methods, which drop those
 * whose number is not the current request's. That number is nonzero just while a fetch runs.
 */
#include "stream/TStreamGrabber.h"

#include <functional>
#include <mutex>

#include <QMetaObject>

#include "fetch/ESocketException.h"
#include "fetch/SplitAddress.h"
#include "stream/StreamAddress.h"
#include "stream/StreamFailure.h"
#include "stream/TStreamSession.h"

namespace {

// Tests for U+0000 to U+001F and U+007F: a line feed (0x0a) is found, a space (0x20) is not.
bool HasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

} // namespace

// The way from a session's thread to the grabber: holds the grabber while it
// lives, so a session that ends after it posts nothing.
struct TStreamGrabber::TLink
{
    std::mutex Mutex;
    TStreamGrabber* Grabber = nullptr;

    void Post(std::function<void(TStreamGrabber&)> call)
    {
        // Held until the call is queued, so the destructor cannot finish while a session's thread
        // still uses the pointer.
        const std::lock_guard lock(Mutex);
        if (Grabber == nullptr)
            return;
        // Queued to the grabber: Qt drops it if the grabber goes first.
        QMetaObject::invokeMethod(
            Grabber, [grabber = Grabber, call = std::move(call)] { call(*grabber); },
            Qt::QueuedConnection);
    }
};

TStreamGrabber::TStreamGrabber(QObject* parent)
    : TPictureSource(parent), m_link(std::make_shared<TLink>())
{
    m_link->Grabber = this;
}

TStreamGrabber::~TStreamGrabber()
{
    {
        // Waits for a Post under way; later ones find null. A fetch still pending never has its
        // callback called.
        const std::lock_guard lock(m_link->Mutex);
        m_link->Grabber = nullptr;
    }
    if (m_session)
        m_session->Abort();
}

void TStreamGrabber::Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended)
{
    // Refusals here and in Start are thrown, and the callback is then not called.
    if (Busy())
        throw EHttpException(QStringLiteral("The stream grabber is busy"), 1);
    if (HasControlCharacter(address))
        throw EHttpException(QStringLiteral("Invalid address: it holds a control character"),
                             StreamFailure::kHaltStatus);
    const TStreamKind kind = StreamKindOf(address);
    if (kind == TStreamKind::None)
        throw EHttpException(StreamFailure::NoStream().Reason, StreamFailure::kHaltStatus);
    Start(address, kind, std::move(body), std::move(ended));
}

void TStreamGrabber::FetchPlaylist(const QString& address, std::shared_ptr<QByteArray> body,
                                   TEnded ended)
{
    const QString scheme = address.section(u':', 0, 0).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        Fetch(address, std::move(body), std::move(ended));
        return;
    }
    if (Busy())
        throw EHttpException(QStringLiteral("The stream grabber is busy"), 1);
    if (HasControlCharacter(address))
        throw EHttpException(QStringLiteral("Invalid address: it holds a control character"),
                             StreamFailure::kHaltStatus);
    Start(address, TStreamKind::Hls, std::move(body), std::move(ended));
}

void TStreamGrabber::Start(const QString& address, TStreamKind kind,
                           std::shared_ptr<QByteArray> body, TEnded ended)
{
    // Thrown before a member changes, so Busy() stays false.
    if (SplitAddress(address).Host.isEmpty())
        throw ESocketException(QStringLiteral("DNS lookup: invalid host name."));

    // Numbers start at 1 and are not used again after an abort, so a late event of an old request
    // cannot match a new one.
    m_request = ++m_lastRequest;
    m_body = std::move(body);
    m_ended = std::move(ended);

    TSessionOptions options;
    options.Address = address;
    options.Kind = kind;
    options.IdleTimeout = m_idleTimeout;
    options.KeepOpen = m_keepOpen;
    options.KeyframeWait = m_keyframeWait;
    options.KeyframeNotice = m_keyframeNotice;
    options.CertificateAuthorities = m_authorities;
    options.WantedSize = m_wantedSize;
    if (m_session) {
        const TSessionOptions& kept = m_session->Options();
        // A session keeps the options it was started with, so a changed setting needs a new one.
        const bool same = kept.Address == address && kept.IdleTimeout == m_idleTimeout &&
                          kept.KeepOpen == m_keepOpen && kept.KeyframeWait == m_keyframeWait &&
                          kept.KeyframeNotice == m_keyframeNotice &&
                          kept.CertificateAuthorities == m_authorities &&
                          kept.WantedSize == m_wantedSize;
        // False once the session is closing or aborted, even if its options match.
        if (same && m_session->Request(m_request))
            return;
        m_session->Abort();
        m_session.reset();
    }

    // Weak, so a session that outlives the grabber does not keep the link alive.
    const std::weak_ptr<TLink> link = m_link;
    TSessionEvents events;
    events.Connected = [link](quint64 request) {
        if (const auto to = link.lock())
            to->Post([request](TStreamGrabber& grabber) { grabber.OnConnected(request); });
    };
    events.Progress = [link](quint64 request, qint64 bytes) {
        if (const auto to = link.lock())
            to->Post(
                [request, bytes](TStreamGrabber& grabber) { grabber.OnProgress(request, bytes); });
    };
    events.WaitingForKeyframe = [link](quint64 request) {
        if (const auto to = link.lock())
            to->Post([request](TStreamGrabber& grabber) { grabber.OnWaitingForKeyframe(request); });
    };
    events.Ended = [link](quint64 request, const TFetchResult& result, QByteArray jpeg) {
        if (const auto to = link.lock())
            to->Post([request, result, jpeg = std::move(jpeg)](TStreamGrabber& grabber) {
                grabber.OnEnded(request, result, jpeg);
            });
    };
    m_session = TStreamSession::Start(std::move(options), std::move(events), m_request);
}

void TStreamGrabber::Abort()
{
    // A kept stream goes too: whoever aborts wants no more of it.
    if (m_session) {
        m_session->Abort();
        m_session.reset();
    }
    if (m_request == 0)
        return;
    // The grabber is free at once: a new fetch may start before the queued callback of this one
    // runs.
    m_request = 0;
    m_body.reset();
    QMetaObject::invokeMethod(
        this, [ended = std::exchange(m_ended, {})] { ended(StreamFailure::Aborted()); },
        Qt::QueuedConnection);
}

void TStreamGrabber::OnConnected(quint64 request)
{
    if (request == m_request)
        Q_EMIT Connected();
}

void TStreamGrabber::OnProgress(quint64 request, qint64 bytes)
{
    // The total is unknown, hence -1.
    if (request == m_request)
        Q_EMIT Progress(bytes, -1);
}

void TStreamGrabber::OnWaitingForKeyframe(quint64 request)
{
    if (request == m_request)
        Q_EMIT WaitingForKeyframe();
}

std::optional<std::chrono::milliseconds> TStreamGrabber::LongestFetch(const QString&) const
{
    // With the defaults, 30000 + 120000 + 5000 = 155000 ms.
    return Longest(m_idleTimeout, m_keyframeWait);
}

void TStreamGrabber::OnEnded(quint64 request, const TFetchResult& result, const QByteArray& jpeg)
{
    if (request != m_request)
        return;
    // Request, body and callback are cleared before the callback runs, so it may start the next
    // fetch itself.
    m_request = 0;
    const std::shared_ptr<QByteArray> body = std::exchange(m_body, nullptr);
    const TEnded ended = std::exchange(m_ended, {});
    if (!result.Failed && body) {
        // Assigning to an empty body shares the JPEG's bytes instead of copying them. A failed
        // fetch leaves the body as it was.
        if (body->isEmpty())
            *body = jpeg;
        else
            body->append(jpeg);
    }
    if (ended)
        ended(result);
}
