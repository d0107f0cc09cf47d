/*
 * Runs picture decodes as background work and hands each result to the client that asked, unless a
 * newer request has replaced it. Decode gives each request a number and a cancel flag shared with
 * the running work, and the completion handler checks both serial and number against the client
 * table before calling done. DecodeFor does the decoding itself and touches no service state.
 */
#include "picture/TDecodeService.h"

#include <algorithm>
#include <utility>

#include "core/Work.h"
#include "picture/EJPEGException.h"

namespace {

quint64 NextSerial()
{
    // A plain counter, not atomic, so it relies on Decode being called from one thread.
    static quint64 serial = 0;
    return ++serial;
}

} // namespace

TDecodeService::TDecodeService(QObject* parent) : QObject(parent) {}

TDecodeService::~TDecodeService()
{
    // Running decodes see the flag at their next rows and end; their results
    // are posted to this service and dropped with it.
    for (const Client& client : std::as_const(m_clients))
        client.Cancel->store(true);
}

TDecodeResult DecodeFor(const QByteArray& bytes, const TPictureRequest& request,
                        const std::atomic<bool>* cancel)
{
    TDecodeResult result;
    if (request.Kind == TPictureRequest::TKind::Fitted) {
        result.Decoded.picture = DecodeScaled(bytes, request.Target, &result.Error, cancel);
        if (result.Ok())
            result.Fitted = FitToArea(result.Decoded.picture, request.Target, request.Ratio);
        return result;
    }
    // DecodeJpeg reports failure by throwing, where DecodeScaled fills Error itself; both end up
    // as text in the result.
    try {
        result.Decoded = DecodeJpeg(bytes, request.Settings, {}, cancel);
    } catch (const EJPEGException& error) {
        result.Error = error.message();
    } catch (const std::bad_alloc&) {
        result.Error = QStringLiteral("Insufficient memory (case 0)");
    }
    return result;
}

void TDecodeService::Decode(QObject* client, QByteArray bytes, const TPictureRequest& request,
                            TDone done)
{
    auto it = m_clients.find(client);
    if (it == m_clients.end()) {
        it = m_clients.insert(client,
                              Client{NextSerial(), 0, std::make_shared<std::atomic<bool>>(false)});
        // Connected once per client: Forget keeps the entry, so a later request finds it and does
        // not connect again.
        connect(client, &QObject::destroyed, this, [this, client] {
            if (const auto gone = m_clients.find(client); gone != m_clients.end()) {
                gone->Cancel->store(true);
                m_clients.erase(gone);
            }
        });
    }
    // Only the newest picture of a client is wanted: older work stops.
    it->Cancel->store(true);
    // A new flag rather than the old one cleared: work still holding the old one must go on seeing
    // it set.
    it->Cancel = std::make_shared<std::atomic<bool>>(false);
    const quint64 number = ++it->Asked;
    const quint64 serial = it->Serial;
    ++m_pending;
    Work::Run(
        this,
        [bytes = std::move(bytes), request, cancel = it->Cancel] {
            Work::GiveWayToInterface();
            return DecodeFor(bytes, request, cancel.get());
        },
        [this, client, serial, number, done = std::move(done)](const TDecodeResult& result) {
            // Counted down before the check, so dropped results leave Pending() too. If a client
            // asks twice, Asked is 2 and the result numbered 1 is dropped, even when its decode
            // finished before it saw the flag.
            --m_pending;
            const auto it = m_clients.constFind(client);
            if (it == m_clients.constEnd() || it->Serial != serial || it->Asked != number)
                return;
            done(result);
        });
}

void TDecodeService::Forget(QObject* client)
{
    const auto it = m_clients.find(client);
    if (it == m_clients.end())
        return;
    it->Cancel->store(true);
    it->Cancel = std::make_shared<std::atomic<bool>>(false);
    // A result already finished no longer matches this number, so the handler drops it.
    ++it->Asked;
}

QImage FitToArea(const QImage& picture, QSize area, qreal ratio)
{
    if (picture.isNull())
        return QImage();
    // An area of zero width or height is raised to one pixel. A 1600 x 1200 picture in a 400 x 400
    // area becomes 400 x 300.
    QImage fitted =
        picture.convertToFormat(QImage::Format_RGB32)
            .scaled(area.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    fitted.setDevicePixelRatio(ratio);
    return fitted;
}
