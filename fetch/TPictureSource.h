#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include "fetch/EHttpException.h"

// How one fetch of a picture ended.
struct TFetchResult
{
    bool Failed = false;
    // The server's status, or the source's own for what is not a status line
    // (404 for a failed lookup or connection and for an abort, 502 for an
    // answer it cannot use, 504 for silence).
    int StatusCode = 0;
    QString Reason;
    THttpFailure Failure = THttpFailure::Server;
    // The socket error that ended the name lookup or the connection, as
    // Windows Sockets numbers them (10061 refused, 11001 host not found);
    // 0 when none did.
    int SocketError = 0;
    // StatusCode and Reason are the server's own answer (its status line),
    // not words of the source.
    bool ServerAnswer = false;
    // The stream grabber's failure, whose status code is its own.
    bool Stream = false;
    // The server's Last-Modified; invalid when it sent none.
    QDateTime LastModified;
    // The answer was a stream's playlist, not a picture: the address is a
    // stream camera's and is to be fetched as one.
    bool StreamAddress = false;
    // How the picture came when the user may want to know: "RTSP over UDP"
    // for a stream server that offers no TCP; empty otherwise.
    QString Via;
};

// Where a camera's pictures come from: the HTTP client for picture addresses,
// the stream grabber for RTSP and HLS. A source fetches one picture at a time;
// the fetch cycle picks the source by the address and knows nothing else of it.
class TPictureSource : public QObject
{
    Q_OBJECT
public:
    using TEnded = std::function<void(const TFetchResult&)>;

    using QObject::QObject;

    // Fetches one picture of address into body (appended; the source keeps a
    // share of body only while it may still write into it). ended runs exactly
    // once, later, from the event loop: never inside Fetch() or Abort(), and
    // never once the source is gone. Throws at once, before anything starts,
    // EHttpException for an address no fetch can be made of and
    // ESocketException for an address without a host; nothing is left busy then.
    virtual void Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended) = 0;
    // Ends the running fetch at once; ended reports it as aborted. Harmless
    // when idle.
    virtual void Abort() = 0;
    virtual bool Busy() const = 0;
    // How long one fetch of address may rightly take, when longer than the
    // fetch cycle's own deadline allows (a stream waited for its keyframe);
    // none, the default, leaves the deadline to the cycle.
    virtual std::optional<std::chrono::milliseconds> LongestFetch(const QString& /*address*/) const
    {
        return std::nullopt;
    }

Q_SIGNALS:
    // The connection stands and the request is on its way.
    void Connected();
    // A piece arrived; total is -1 when not announced.
    void Progress(qint64 received, qint64 total);
    // The stream delivers but has sent no keyframe for a while: the picture
    // comes with the next one.
    void WaitingForKeyframe();
    // The running fetch turned out to be one LongestFetch() allows longer
    // (a picture's address that answered with a stream's playlist).
    void FetchLengthened();
};
