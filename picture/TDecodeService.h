#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include "picture/JpegCodec.h"
#include "picture/TJPEGSettings.h"

class QThreadPool;

// What one decode came to: the picture, or the decoder's message.
struct TDecodeResult
{
    TDecodedPicture Decoded;
    // The picture fitted into the asked size with its aspect kept (fitted
    // decodes only), in the format the screen takes without converting.
    QImage Fitted;
    QString Error;
    bool Ok() const { return Error.isEmpty(); }
};

// Decodes pictures on worker threads for the views that show them: the main
// window and the wall's tiles. A view hands its bytes over and goes on; the
// result comes back on the user-interface thread, queued. A view only ever
// gets the result of its newest request: asking again cancels what it asked
// before, and a result for a view that is gone, or that called Forget()
// after asking, is dropped.
class TDecodeService : public QObject
{
    Q_OBJECT
public:
    using TDone = std::function<void(const TDecodeResult&)>;

    explicit TDecodeService(QObject* parent = nullptr);
    // Cancels what runs and waits only as long as the cancel takes.
    ~TDecodeService() override;

    // The picture as the window's views show it: the whole picture with the
    // view settings (256 colours by default).
    void Decode(QObject* view, QByteArray bytes, const TJPEGSettings& settings, TDone done);
    // Scaled by libjpeg to the smallest size that covers target (device
    // pixels), in full colour, and fitted into target (a wall tile).
    void DecodeFitted(QObject* view, QByteArray bytes, QSize target, qreal ratio, TDone done);
    // Results still on their way to view are dropped; work for it stops.
    void Forget(QObject* view);

    // Decodes handed over and not yet delivered or dropped.
    int Pending() const { return m_pending; }

private:
    struct Client
    {
        // Tells a view from a later one at the same address.
        quint64 Serial = 0;
        // The number of the view's newest request; only its result is wanted.
        quint64 Asked = 0;
        std::shared_ptr<std::atomic<bool>> Cancel;
    };
    using TWork = std::function<TDecodeResult(const std::atomic<bool>&)>;
    void Run(QObject* view, TWork work, TDone done);
    void Deliver(QObject* view, quint64 serial, quint64 number, const TDecodeResult& result,
                 const TDone& done);

    QThreadPool* m_pool = nullptr;
    QHash<QObject*, Client> m_clients;
    int m_pending = 0;
};

// The picture scaled into area (device pixels) with its aspect kept, as RGB32.
QImage FitToArea(const QImage& picture, QSize area, qreal ratio);
