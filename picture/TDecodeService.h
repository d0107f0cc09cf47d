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

// The kind of picture a view asks for: the whole picture decoded with its
// settings (the main window's 256-colour pair, the clipboard's full colour),
// or a full-colour picture scaled by libjpeg to cover a target size and fitted
// into it (a wall tile).
struct TPictureRequest
{
    enum class TKind
    {
        Whole,
        Fitted
    };
    TKind Kind = TKind::Whole;
    TJPEGSettings Settings;
    // Fitted: the area in device pixels, and the device pixel ratio.
    QSize Target;
    qreal Ratio = 1.0;

    static TPictureRequest Whole(const TJPEGSettings& settings)
    {
        return {TKind::Whole, settings, QSize(), 1.0};
    }
    static TPictureRequest Fitted(QSize target, qreal ratio)
    {
        return {TKind::Fitted, TJPEGSettings(), target, ratio};
    }
};

// What one decode came to: the picture, or the decoder's message.
struct TDecodeResult
{
    TDecodedPicture Decoded;
    // The picture fitted into the asked size with its aspect kept (fitted
    // requests only), in the format the screen takes without converting.
    QImage Fitted;
    QString Error;
    bool Ok() const { return Error.isEmpty(); }
};

// Decodes pictures off the user-interface thread (core/Work.h) for whoever
// shows them. A client hands its bytes over and goes on; the result comes back
// on the user-interface thread. A client only ever gets the result of its
// newest request: asking again cancels what it asked before, and a result for
// a client that is gone, or that called Forget() after asking, is dropped.
class TDecodeService : public QObject
{
    Q_OBJECT
public:
    using TDone = std::function<void(const TDecodeResult&)>;

    explicit TDecodeService(QObject* parent = nullptr);
    // Tells what runs to stop; nothing waits for it.
    ~TDecodeService() override;

    void Decode(QObject* client, QByteArray bytes, const TPictureRequest& request, TDone done);
    // Results still on their way to client are dropped; work for it stops.
    void Forget(QObject* client);

    // Decodes handed over and not yet delivered or dropped.
    int Pending() const { return m_pending; }

private:
    struct Client
    {
        // Tells a client from a later one at the same address.
        quint64 Serial = 0;
        // The number of the client's newest request; only its result is wanted.
        quint64 Asked = 0;
        std::shared_ptr<std::atomic<bool>> Cancel;
    };

    QHash<QObject*, Client> m_clients;
    int m_pending = 0;
};

// What a request comes to for bytes (runs on any thread).
TDecodeResult DecodeFor(const QByteArray& bytes, const TPictureRequest& request,
                        const std::atomic<bool>* cancel = nullptr);

// The picture scaled into area (device pixels) with its aspect kept, as RGB32.
QImage FitToArea(const QImage& picture, QSize area, qreal ratio);
