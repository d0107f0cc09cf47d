#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QString>

#include "fetch/DigestAuth.h"
#include "fetch/EHttpException.h"
#include "fetch/HttpAnswerParser.h"
#include "fetch/TPictureSource.h"

// The HTTP/1.0 client that downloads a camera's picture: one download at a
// time, started and told of its end later. Each download has its own
// identity: an aborted one ends at once and nothing of it reaches the program
// afterwards.
class THttpCli : public TPictureSource
{
    Q_OBJECT

public:
    static constexpr qint64 kMaxBodySize = THttpAnswerParser::kMaxBodySize;
    static constexpr int kMaxRedirects = 20;
    // A download that receives nothing for this long ends: the server is away.
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{30000};
    // The client's own status codes for failures that are not the server's
    // status line: an answer it cannot use, and silence.
    static constexpr int kBadAnswerStatus = THttpAnswerParser::kBadAnswerStatus;
    static constexpr int kNoAnswerStatus = 504;

    explicit THttpCli(QObject* parent = nullptr);
    ~THttpCli() override;

    // Downloads address into body (appended; the download keeps a share of
    // body only while it may still write into it). The address is encoded
    // back to Windows-1252, the bytes the camera record stores: these go out
    // in the request line, Host and Authorization. Throws EHttpException (1)
    // when busy, (404) for an address holding a control character, and
    // ESocketException for an address without a host; nothing is left busy
    // then and ended never runs. Connected() comes for every connection, again
    // after each redirect.
    void Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended) override;
    // Ends the running download at once with 404 "Connection aborted on
    // request"; harmless when idle.
    void Abort() override;
    bool Busy() const override { return m_current != nullptr; }

    // Where Digest answers take their client nonce; tests fix it to check
    // known answers. The default draws from the system's random source.
    void setCnonceSource(std::function<QByteArray()> source) { m_cnonce = std::move(source); }

    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }
    std::chrono::milliseconds IdleTimeout() const { return m_idleTimeout; }
    // The reason of a download ended by the idle time-out.
    static QString NoAnswerReason(std::chrono::milliseconds timeout);

    // The answer is a motion JPEG stream (multipart/x-mixed-replace).
    bool Multipart() const { return m_multipart; }

private:
    struct Download;

    void StartConnection(const std::shared_ptr<Download>& d);
    // Something was heard: the silence counts from now.
    void Heard(Download& d);
    void ConnectTo(const std::shared_ptr<Download>& d);
    void OnConnected(const std::shared_ptr<Download>& d);
    void OnReadyRead(const std::shared_ptr<Download>& d);
    void OnSocketError(const std::shared_ptr<Download>& d);
    void OnSocketClosed(const std::shared_ptr<Download>& d);
    // Each returns false when the download ended or moved on.
    bool TakeAnswer(const std::shared_ptr<Download>& d, QByteArrayView chunk);
    bool HeaderDone(const std::shared_ptr<Download>& d);
    bool Deliver(const std::shared_ptr<Download>& d, QByteArrayView piece);
    void AnswerEnded(const std::shared_ptr<Download>& d, THttpAnswerParser::TStep step);
    bool AnswerDigest(const std::shared_ptr<Download>& d);
    QByteArray AuthorizationFor(Download& d);
    void ReserveBody(const std::shared_ptr<Download>& d);
    void FollowRedirect(const std::shared_ptr<Download>& d);
    void TakeFigures(const Download& d);
    void CloseConnection(Download& d);
    void Fail(std::shared_ptr<Download> d, int statusCode, const QString& reason,
              THttpFailure failure = THttpFailure::Server);
    void Finish(std::shared_ptr<Download> d, bool failed, bool streamAddress = false);
    bool IsCurrent(const std::shared_ptr<Download>& d) const { return m_current == d; }

    std::chrono::milliseconds m_idleTimeout = kDefaultIdleTimeout;
    std::function<QByteArray()> m_cnonce = NewDigestCnonce;

    int m_statusCode = 0;
    QString m_reasonPhrase;
    qint64 m_contentLength = -1;
    qint64 m_rcvdCount = 0;
    QDateTime m_lastModified;
    bool m_multipart = false;

    // The last Digest challenge of every server ("host:port") that asked for
    // one: later downloads answer it at once, and never send Basic there.
    QHash<QString, TDigestChallenge> m_digest;

    std::shared_ptr<Download> m_current;
};
