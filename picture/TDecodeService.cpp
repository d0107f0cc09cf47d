/*
 * Runs JPEG decodes on a thread pool and passes each outcome back to the thread the service lives
 * in. A request goes through Run, which cancels the view's earlier work, numbers the request and
 * starts a worker. The worker uses only its captured values and its cancel flag, then queues a
 * call that ends in Deliver. The client table and the pending count have no lock, so requests and
 * Forget belong on the service's own thread.
 */
#include "picture/TDecodeService.h"

#include <QThread>
#include <QThreadPool>

#include "picture/EJPEGException.h"

namespace {

quint64 NextSerial()
{
    static quint64 serial = 0;
    return ++serial;
}

} // namespace

TDecodeService::TDecodeService(QObject* parent) : QObject(parent), m_pool(new QThreadPool(this))
{
    m_pool->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
}

TDecodeService::~TDecodeService()
{
    // Workers call back through this object, so it has to outlive them: raise the flags first,
    // then wait.
    for (const Client& client : std::as_const(m_clients))
        client.Cancel->store(true);
    m_pool->waitForDone();
}

void TDecodeService::Decode(QObject* view, QByteArray bytes, const TJPEGSettings& settings,
                            TDone done)
{
    Run(
        view,
        [bytes = std::move(bytes), settings](const std::atomic<bool>& cancel) {
            TDecodeResult result;
            // An exception must not leave a pool thread, so failures travel back as text in Error.
            try {
                result.Decoded = DecodeJpeg(bytes, settings, {}, &cancel);
            } catch (const EJPEGException& error) {
                result.Error = error.message();
            } catch (const std::bad_alloc&) {
                result.Error = QStringLiteral("Insufficient memory (case 0)");
            }
            return result;
        },
        std::move(done));
}

void TDecodeService::DecodeFitted(QObject* view, QByteArray bytes, QSize target, qreal ratio,
                                  TDone done)
{
    Run(
        view,
        [bytes = std::move(bytes), target, ratio](const std::atomic<bool>& cancel) {
            TDecodeResult result;
            result.Decoded.picture = DecodeScaled(bytes, target, &result.Error, &cancel);
            // The smooth scaling is done here on the worker, which spares the receiving thread.
            if (result.Ok())
                result.Fitted = FitToArea(result.Decoded.picture, target, ratio);
            return result;
        },
        std::move(done));
}

void TDecodeService::Forget(QObject* view)
{
    const auto it = m_clients.find(view);
    if (it == m_clients.end())
        return;
    // The flag stops work still running; the new number turns away a result already queued.
    it->Cancel->store(true);
    it->Cancel = std::make_shared<std::atomic<bool>>(false);
    ++it->Asked;
}

void TDecodeService::Run(QObject* view, TWork work, TDone done)
{
    auto it = m_clients.find(view);
    if (it == m_clients.end()) {
        it = m_clients.insert(view,
                              Client{NextSerial(), 0, std::make_shared<std::atomic<bool>>(false)});
        // Connected once per entry. Erasing it gives a later view at the same address a new
        // serial.
        connect(view, &QObject::destroyed, this, [this, view] {
            if (const auto gone = m_clients.find(view); gone != m_clients.end()) {
                gone->Cancel->store(true);
                m_clients.erase(gone);
            }
        });
    }
    // Only the newest picture of a view is wanted: older work stops.
    it->Cancel->store(true);
    // A new flag, not the old one reset: the older worker still holds its own and must keep seeing
    // true.
    it->Cancel = std::make_shared<std::atomic<bool>>(false);
    const quint64 number = ++it->Asked;
    const quint64 serial = it->Serial;
    ++m_pending;
    m_pool->start([this, view, serial, number, cancel = it->Cancel, work = std::move(work),
                   done = std::move(done)]() mutable {
        TDecodeResult result = work(*cancel);
        QMetaObject::invokeMethod(
            this,
            [this, view, serial, number, result = std::move(result), done = std::move(done)] {
                // Cancelled work reports back too, so the count falls even for results that
                // Deliver drops.
                --m_pending;
                Deliver(view, serial, number, result, done);
            },
            Qt::QueuedConnection);
    });
}

// After requests 4 and 5, result 4 finds Asked at 5 and is dropped. Numbers restart with each
// entry, so the serial tells two views' first requests apart.
void TDecodeService::Deliver(QObject* view, quint64 serial, quint64 number,
                             const TDecodeResult& result, const TDone& done)
{
    const auto it = m_clients.constFind(view);
    if (it == m_clients.constEnd() || it->Serial != serial || it->Asked != number)
        return;
    done(result);
}

// The ratio changes only the size at which the result is drawn: 800 x 600 fitted into 200 x 200
// gives 200 x 150 pixels, drawn as 100 x 75 at ratio 2.
QImage FitToArea(const QImage& picture, QSize area, qreal ratio)
{
    if (picture.isNull())
        return QImage();
    QImage fitted =
        picture.convertToFormat(QImage::Format_RGB32)
            .scaled(area.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    fitted.setDevicePixelRatio(ratio);
    return fitted;
}
