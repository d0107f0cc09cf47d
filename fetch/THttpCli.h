#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include "fetch/DigestAuth.h"
#include "fetch/EHttpException.h"
#include "fetch/TPictureSource.h"

// How a download started by THttpCli::Start() ended.
struct THttpResult
{
    bool Failed = false;
    int StatusCode = 0;
    QString Reason;
    THttpFailure Failure = THttpFailure::Server;
    QDateTime LastModified;
};

// The HTTP/1.0 client that downloads a camera's picture. Get() blocks while
// processing the application's events, so anything, another Get() included,
// can run while it waits. Each download has its own identity: an aborted
// one ends at once and nothing of it reaches the program afterwards.
class THttpCli : public TPictureSource
{
    Q_OBJECT

public:
    // A body that grows past this ends the download: a stream, not a picture.
    static constexpr qint64 kMaxBodySize = 64 * 1024 * 1024;
    static constexpr int kMaxRedirects = 20;
    // A download that receives nothing for this long ends: the server is away.
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{30000};
    // The client's own status codes for failures that are not the server's
    // status line: an answer it cannot use, and silence.
    static constexpr int kBadAnswerStatus = 502;
    static constexpr int kNoAnswerStatus = 504;
    // Header lines longer than this end the download.
    static constexpr qsizetype kMaxHeaderLine = 64 * 1024;

    explicit THttpCli(QObject* parent = nullptr);
    ~THttpCli() override;

    // The address as the camera record stores it, in Windows-1252: these are
    // the bytes that go out in the request line, Host and Authorization.
    void setURLBytes(const QByteArray& address) { m_url = address; }
    QByteArray URLBytes() const { return m_url; }
    // The same address as text; it is encoded back to Windows-1252.
    void setURL(const QString& url);
    QString URL() const;
    // Set before every Get(): the download takes the stream over and keeps a
    // share of it only while it may still write into it.
    void setRcvdStream(std::shared_ptr<QByteArray> stream) { m_rcvdStream = std::move(stream); }
    std::shared_ptr<QByteArray> RcvdStream() const { return m_rcvdStream; }
    void setAgent(const QString& agent) { m_agent = agent; }
    QString Agent() const { return m_agent; }
    void setAccept(const QString& accept) { m_accept = accept; }
    QString Accept() const { return m_accept; }

    // Downloads URL into the receive stream. Throws EHttpException when the
    // download ends with status 400 or more, fails or is aborted, and
    // ESocketException for an address without a host.
    void Get();
    // The same download without waiting: returns at once, and ended runs when
    // the download has ended (done, failed or aborted), always from the event
    // loop, never inside a call into the client, and never once the client is
    // gone. Throws at once what Get() throws before it starts waiting.
    void Start(std::function<void(const THttpResult&)> ended);
    // TPictureSource: URL and receive stream set, then Start().
    void Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended) override;
    void Abort() override;

    // Where Digest answers take their client nonce; tests fix it to check
    // known answers. The default draws from the system's random source.
    void setCnonceSource(std::function<QByteArray()> source) { m_cnonce = std::move(source); }

    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }
    std::chrono::milliseconds IdleTimeout() const { return m_idleTimeout; }
    // The reason of a download ended by the idle time-out.
    static QString NoAnswerReason(std::chrono::milliseconds timeout);

    int StatusCode() const { return m_statusCode; }
    QString ReasonPhrase() const { return m_reasonPhrase; }
    qint64 ContentLength() const { return m_contentLength; }
    qint64 RcvdCount() const { return m_rcvdCount; }
    // The final answer's Last-Modified field; invalid when absent or unreadable.
    QDateTime LastModified() const { return m_lastModified; }
    bool Busy() const override { return m_current != nullptr; }

Q_SIGNALS:
    void OnSessionConnected();
    void OnDocData(const char* buffer, int len);

private:
    struct Download;

    // Sets a download up and starts it; Get() and Start() wait differently.
    std::shared_ptr<Download> Begin(std::function<void(const THttpResult&)> ended);
    void StartConnection(const std::shared_ptr<Download>& d);
    void ConnectTo(const std::shared_ptr<Download>& d);
    void OnConnected(const std::shared_ptr<Download>& d);
    void OnReadyRead(const std::shared_ptr<Download>& d);
    void OnSocketError(const std::shared_ptr<Download>& d);
    void OnSocketClosed(const std::shared_ptr<Download>& d);
    // Returns false when the download ended or moved on while handling the chunk.
    bool HandleChunk(const std::shared_ptr<Download>& d, const QByteArray& chunk);
    bool HandleHeaderLine(const std::shared_ptr<Download>& d, const QByteArray& line);
    bool HeaderEnded(const std::shared_ptr<Download>& d);
    bool AnswerDigest(const std::shared_ptr<Download>& d);
    QByteArray AuthorizationFor(Download& d);
    void ReserveBody(const std::shared_ptr<Download>& d);
    // Raw body bytes: chunked decoding and the multipart picture come here.
    bool BodyBytes(const std::shared_ptr<Download>& d, const char* data, qsizetype len);
    bool Content(const std::shared_ptr<Download>& d, const char* data, qsizetype len);
    bool DeliverBody(const std::shared_ptr<Download>& d, const char* data, qsizetype len);
    void FollowRedirect(const std::shared_ptr<Download>& d);
    void CloseConnection(Download& d);
    void Fail(std::shared_ptr<Download> d, int statusCode, const QString& reason,
              THttpFailure failure = THttpFailure::Server);
    void Finish(std::shared_ptr<Download> d, bool failed);
    bool IsCurrent(const std::shared_ptr<Download>& d) const { return m_current == d; }

    QByteArray m_url;
    std::chrono::milliseconds m_idleTimeout = kDefaultIdleTimeout;
    std::function<QByteArray()> m_cnonce = NewDigestCnonce;
    QString m_agent = QStringLiteral("Mozilla/3.0 (compatible)");
    QString m_accept = QStringLiteral("image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*");
    std::shared_ptr<QByteArray> m_rcvdStream;

    int m_statusCode = 0;
    QString m_reasonPhrase;
    qint64 m_contentLength = -1;
    qint64 m_rcvdCount = 0;
    QDateTime m_lastModified;

    // The last Digest challenge of every server ("host:port") that asked for
    // one: later downloads answer it at once, and never send Basic there.
    QHash<QString, TDigestChallenge> m_digest;

    std::shared_ptr<Download> m_current;
};
