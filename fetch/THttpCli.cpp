#include "fetch/THttpCli.h"

#include <algorithm>
#include <utility>

#include <sys/mman.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QElapsedTimer>
#include <QTimer>

#include "core/Cp1252.h"
#include "fetch/AddressCodec.h"
#include "fetch/ESocketException.h"
#include "fetch/SocketErrors.h"

namespace {

constexpr qsizetype kReadBufferSize = THttpAnswerParser::kMaxPiece;
constexpr qint64 kSocketBufferSize = 256 * 1024;
constexpr char kAgent[] = "Mozilla/3.0 (compatible)";
constexpr char kAccept[] = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";

QString AbortedText()
{
    return QStringLiteral("Connection aborted on request");
}

// Windows Sockets' numbers of a failed lookup and of a port no connection can be made to.
constexpr int kHostNotFound = 11001;
constexpr int kInvalidArgument = 10022;

QString CantConnectText()
{
    return QStringLiteral("can't connect: %1 (Error #%2)")
        .arg(WSocketErrorDesc(kInvalidArgument))
        .arg(kInvalidArgument);
}

// Fresh memory is mapped in page by page as the body fills it; for a large
// body that costs more than receiving it. Huge pages take 512 times fewer
// faults. Only a hint: where the system declines, nothing changes.
void AdviseHugePages(QByteArray& buffer)
{
    constexpr quintptr kHugePage = 2 * 1024 * 1024;
    if (buffer.capacity() < qsizetype(2 * kHugePage))
        return;
    const auto start = reinterpret_cast<quintptr>(buffer.data());
    const quintptr first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const quintptr last = (start + quintptr(buffer.capacity())) & ~(kHugePage - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

bool IsDottedIPv4(const QString& host)
{
    static const QRegularExpression dotted(
        QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    return dotted.match(host).hasMatch();
}

} // namespace

// One download, from its start to its end. Its address is its identity: every
// notification checks that it still belongs to the current one.
struct THttpCli::Download
{
    enum class Phase
    {
        Resolving,
        Connecting,
        Handshake,
        Answer,
        Done
    };
    // What the last request carried for a server that asked for Digest.
    enum class DigestSent
    {
        None,
        Remembered, // a challenge kept from an earlier answer
        Fresh       // the answer to this download's own challenge
    };

    std::shared_ptr<QByteArray> Buffer;
    // Told from the event loop once the download has ended.
    TEnded OnEnded;
    THttpFailure Failure = THttpFailure::Server;
    // The socket error that ended the download, when one did.
    int SocketError = 0;
    // Ended by the client's own verdict (Fail), not by the server's status.
    bool OwnFailure = false;
    // Silence for the idle time ends the download: the timer runs from the
    // last time anything was heard, restarted only when it fires early (a
    // download moves thousands of pieces; timers are dearer than a clock).
    std::unique_ptr<QTimer> Idle;
    QElapsedTimer Heard;
    std::chrono::milliseconds IdleTimeout{0};
    THttpAnswerParser Answer;

    // The address's credentials go only to the server it names.
    QByteArray HostLine;
    bool HasUser = false;
    QByteArray User;
    QByteArray Password;
    QString AuthHost;
    quint16 AuthPort = 0;
    bool AuthTls = false;
    DigestSent Digest = DigestSent::None;
    int DigestAnswers = 0;

    TRequestAddress Request;
    int Redirects = 0;

    // Per connection.
    Phase State = Phase::Resolving;
    bool SocketClosed = false;
    int LookupId = -1;
    QList<QHostAddress> Addresses;
    qsizetype NextAddress = 0;
    QPointer<QTcpSocket> Socket;
    QList<QSslError> SslErrors;

    bool CredentialsGoTo() const
    {
        // Credentials go only to the server (host and port) they were written
        // for, and never in the clear when they came with a TLS address.
        return HasUser && Request.Host.compare(AuthHost, Qt::CaseInsensitive) == 0 &&
               Request.Port == AuthPort && (Request.Tls || !AuthTls);
    }
    QString ServerKey() const
    {
        return Request.Host.toLower() + QLatin1Char(':') + QString::number(Request.Port);
    }
};

THttpCli::THttpCli(QObject* parent) : TPictureSource(parent) {}

THttpCli::~THttpCli()
{
    if (m_current)
        m_current->OnEnded = nullptr;
    Abort();
}

QString THttpCli::NoAnswerReason(std::chrono::milliseconds timeout)
{
    if (timeout.count() % 1000 == 0)
        return QStringLiteral("No answer from the server for %1 seconds")
            .arg(timeout.count() / 1000);
    return QStringLiteral("No answer from the server for %1 ms").arg(timeout.count());
}

void THttpCli::Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended)
{
    if (m_current)
        throw EHttpException(QStringLiteral("HTTP component is busy"), 1);

    // The download takes the body, so the client never keeps a buffer alive
    // beyond the download that writes into it, nor after a refused start.
    std::shared_ptr<QByteArray> buffer = std::move(body);
    m_statusCode = 0;
    m_reasonPhrase.clear();
    m_rcvdCount = 0;
    m_contentLength = -1;
    m_lastModified = QDateTime();

    // The record's bytes, one character each, as the parts are split.
    const QString url = QString::fromLatin1(ToCp1252(address));
    if (HasControlCharacter(url)) {
        m_statusCode = 404;
        m_reasonPhrase = QStringLiteral("Invalid address: it holds a control character");
        throw EHttpException(m_reasonPhrase, m_statusCode);
    }
    const TAddressParts parts = SplitAddress(url);
    if (parts.Host.isEmpty())
        throw ESocketException(QStringLiteral("DNS lookup: invalid host name."));

    auto d = std::make_shared<Download>();
    d->Buffer = std::move(buffer);
    d->OnEnded = std::move(ended);
    d->Request = RequestAddressOf(parts);
    d->HostLine = parts.Host.toLatin1();
    if (!parts.User.isEmpty()) {
        d->HasUser = true;
        d->User = parts.User.toLatin1();
        d->Password = parts.Password.toLatin1();
        d->AuthHost = d->Request.Host;
        d->AuthPort = d->Request.Port;
        d->AuthTls = d->Request.Tls;
    }
    m_current = d;

    // Silence for the idle time ends the download, whatever it waits for.
    d->Idle = std::make_unique<QTimer>();
    d->Idle->setSingleShot(true);
    d->IdleTimeout = m_idleTimeout;
    const std::weak_ptr<Download> weak = d;
    const std::chrono::milliseconds timeout = m_idleTimeout;
    connect(d->Idle.get(), &QTimer::timeout, this, [this, weak, timeout] {
        const std::shared_ptr<Download> d = weak.lock();
        if (!d)
            return;
        const std::chrono::milliseconds silent(d->Heard.elapsed());
        if (silent < timeout) {
            d->Idle->start(timeout - silent);
            return;
        }
        Fail(d, kNoAnswerStatus, NoAnswerReason(timeout), THttpFailure::Network);
    });

    if (d->Request.Port == 0) {
        d->SocketError = kInvalidArgument;
        Fail(d, 404, CantConnectText());
    } else {
        StartConnection(d);
    }
}

void THttpCli::Heard(Download& d)
{
    d.Heard.start();
    d.Idle->start(d.IdleTimeout);
}

void THttpCli::Abort()
{
    if (std::shared_ptr<Download> d = m_current)
        Fail(d, 404, AbortedText(), THttpFailure::Aborted);
}

void THttpCli::StartConnection(const std::shared_ptr<Download>& d)
{
    d->State = Download::Phase::Resolving;
    d->SocketClosed = false;
    d->SslErrors.clear();
    d->Addresses.clear();
    d->NextAddress = 0;
    d->Answer.NextAnswer(d->CredentialsGoTo());
    TakeFigures(*d);
    Heard(*d);

    if (d->Request.Tls && !QSslSocket::supportsSsl()) {
        Fail(d, 404, QStringLiteral("TLS is not available on this system"));
        return;
    }

    const QString& host = d->Request.Host;
    if (IsDottedIPv4(host)) {
        const QHostAddress address(host);
        if (!address.isNull()) {
            d->Addresses.append(address);
            ConnectTo(d);
            return;
        }
    }

    const std::weak_ptr<Download> weak = d;
    d->LookupId = QHostInfo::lookupHost(host, this, [this, weak](const QHostInfo& info) {
        const std::shared_ptr<Download> d = weak.lock();
        if (!d || !IsCurrent(d) || d->State != Download::Phase::Resolving)
            return;
        d->LookupId = -1;
        // The program always spoke IPv4; v6 addresses are tried after it.
        for (const QHostAddress& address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                d->Addresses.append(address);
        }
        for (const QHostAddress& address : info.addresses()) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol)
                d->Addresses.append(address);
        }
        if (info.error() != QHostInfo::NoError || d->Addresses.isEmpty()) {
            d->SocketError = kHostNotFound;
            Fail(d, 404, QStringLiteral("can't resolve hostname to IP address"),
                 THttpFailure::Network);
            return;
        }
        ConnectTo(d);
    });
}

void THttpCli::ConnectTo(const std::shared_ptr<Download>& d)
{
    const QHostAddress address = d->Addresses.at(d->NextAddress++);
    QSslSocket* tlsSocket = d->Request.Tls ? new QSslSocket(this) : nullptr;
    QTcpSocket* socket = tlsSocket ? tlsSocket : new QTcpSocket(this);
    // A bounded read buffer: a picture's worth at a time (few reads and
    // wake-ups), never the whole burst of a stream mapped at once.
    socket->setReadBufferSize(kSocketBufferSize);
    d->Socket = socket;
    d->State = Download::Phase::Connecting;

    // Every notification checks that it still belongs to the current
    // connection of the current download.
    const std::weak_ptr<Download> weak = d;
    auto live = [this, weak, socket]() -> std::shared_ptr<Download> {
        std::shared_ptr<Download> d = weak.lock();
        return d && IsCurrent(d) && d->Socket == socket ? d : nullptr;
    };
    connect(socket, &QAbstractSocket::connected, this, [this, live, socket] {
        if (const auto d = live()) {
            // A server that vanishes without a word is found out by the
            // system even while the client waits in silence.
            socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
            Heard(*d);
            if (d->Request.Tls)
                d->State = Download::Phase::Handshake;
            else
                OnConnected(d);
        }
    });
    if (tlsSocket) {
        connect(tlsSocket, &QSslSocket::encrypted, this, [this, live] {
            if (const auto d = live()) {
                Heard(*d);
                OnConnected(d);
            }
        });
        connect(tlsSocket, &QSslSocket::sslErrors, this, [live](const QList<QSslError>& errors) {
            if (const auto d = live())
                d->SslErrors = errors;
        });
    }
    connect(socket, &QIODevice::readyRead, this, [this, live] {
        if (const auto d = live())
            OnReadyRead(d);
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, live] {
        if (const auto d = live())
            OnSocketError(d);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, live] {
        if (const auto d = live())
            OnSocketClosed(d);
    });

    if (tlsSocket)
        tlsSocket->connectToHostEncrypted(address.toString(), d->Request.Port, d->Request.Host);
    else
        socket->connectToHost(address, d->Request.Port);
}

QByteArray THttpCli::AuthorizationFor(Download& d)
{
    if (!d.CredentialsGoTo())
        return {};
    const auto known = m_digest.find(d.ServerKey());
    if (known == m_digest.end()) {
        d.Digest = Download::DigestSent::None;
        return "Authorization: Basic " + (d.User + ':' + d.Password).toBase64() + "\r\n";
    }
    // Once a server asked for Digest the password never crosses in the clear.
    TDigestChallenge& challenge = known.value();
    ++challenge.Count;
    if (d.Digest == Download::DigestSent::None)
        d.Digest = Download::DigestSent::Remembered;
    return "Authorization: " +
           DigestAuthorization(challenge, d.User, d.Password, "GET", d.Request.Target,
                               challenge.Count, m_cnonce()) +
           "\r\n";
}

void THttpCli::OnConnected(const std::shared_ptr<Download>& d)
{
    d->State = Download::Phase::Answer;
    Q_EMIT Connected();
    if (!IsCurrent(d) || !d->Socket)
        return;

    QByteArray request = "GET " + d->Request.Target + " HTTP/1.0\r\n";
    request += QByteArray("Accept: ") + kAccept + "\r\n";
    request += QByteArray("User-Agent: ") + kAgent + "\r\n";
    request += "Host: " + d->HostLine + "\r\n";
    request += AuthorizationFor(*d);
    request += "\r\n";
    d->Socket->write(request);
}

void THttpCli::OnReadyRead(const std::shared_ptr<Download>& d)
{
    // Read into the stack, not a fresh array per piece: a picture comes in
    // dozens of pieces, each of which would cost an allocation and its free.
    char buffer[kReadBufferSize];
    while (IsCurrent(d) && d->Socket && d->Socket->bytesAvailable() > 0) {
        const qint64 got = d->Socket->read(buffer, kReadBufferSize);
        if (got <= 0)
            break;
        d->Heard.start();
        if (!TakeAnswer(d, QByteArrayView(buffer, qsizetype(got))))
            return;
        if (d->Answer.ReadNoMore()) {
            // Status 400 or more: what came with that line is read, nothing more.
            Finish(d, true);
            return;
        }
    }
    if (IsCurrent(d) && d->SocketClosed)
        AnswerEnded(d, d->Answer.Closed());
}

bool THttpCli::TakeAnswer(const std::shared_ptr<Download>& d, QByteArrayView chunk)
{
    using TStep = THttpAnswerParser::TStep;
    qsizetype pos = 0;
    for (;;) {
        qsizetype used = 0;
        const TStep step = d->Answer.Feed(chunk.constData() + pos, chunk.size() - pos, &used);
        pos += used;
        // The header's figures are settled once the body flows; only the
        // length may still come (the picture found in a multipart stream).
        if (step == TStep::Body)
            m_contentLength = d->Answer.ContentLength();
        else
            TakeFigures(*d);
        switch (step) {
        case TStep::More:
            if (pos >= chunk.size())
                return true;
            break;
        case TStep::HeaderDone:
            if (!HeaderDone(d))
                return false;
            break;
        case TStep::Body:
            if (!Deliver(d, d->Answer.Piece()))
                return false;
            break;
        case TStep::Complete:
        case TStep::Failed:
            AnswerEnded(d, step);
            return false;
        }
    }
}

bool THttpCli::HeaderDone(const std::shared_ptr<Download>& d)
{
    const THttpAnswerParser& answer = d->Answer;
    const int status = answer.StatusCode();
    if (status == 401 && d->CredentialsGoTo() && AnswerDigest(d))
        return false;
    if (answer.HasLocation() && status < 400) {
        FollowRedirect(d);
        return false;
    }
    if (status >= 200 && status < 300 && answer.IsPlaylist()) {
        // A stream's playlist, not a picture: its body is of no use here.
        Finish(d, false, true);
        return false;
    }
    if (answer.PlainBody())
        ReserveBody(d);
    return true;
}

bool THttpCli::Deliver(const std::shared_ptr<Download>& d, QByteArrayView piece)
{
    if (piece.isEmpty())
        return true;
    m_rcvdCount += piece.size();
    // Told before the piece is stored: a listener that aborts keeps it out.
    Q_EMIT Progress(m_rcvdCount, m_contentLength);
    if (!IsCurrent(d))
        return false;
    if (d->Buffer)
        d->Buffer->append(piece);
    return true;
}

void THttpCli::AnswerEnded(const std::shared_ptr<Download>& d, THttpAnswerParser::TStep step)
{
    const THttpAnswerParser& answer = d->Answer;
    if (step == THttpAnswerParser::TStep::Complete) {
        Finish(d, false);
        return;
    }
    if (answer.BodyTooLarge() && d->Buffer)
        *d->Buffer = QByteArray();
    Fail(d, answer.ErrorStatus(), answer.ErrorText());
}

bool THttpCli::AnswerDigest(const std::shared_ptr<Download>& d)
{
    TDigestChallenge challenge;
    if (!ParseDigestChallenge(d->Answer.Challenges(), &challenge))
        return false;
    // The answer to a fresh challenge was refused: the credentials are wrong,
    // unless the server only says its nonce went stale. The count bounds a
    // server that calls every nonce stale.
    if (d->Digest == Download::DigestSent::Fresh && !challenge.Stale)
        return false;
    if (d->DigestAnswers >= 3)
        return false;
    ++d->DigestAnswers;
    m_digest.insert(d->ServerKey(), challenge);
    d->Digest = Download::DigestSent::Fresh;
    CloseConnection(*d);
    StartConnection(d);
    return true;
}

void THttpCli::ReserveBody(const std::shared_ptr<Download>& d)
{
    // Growing a large buffer step by step copies it over and over; the
    // announced length is a good guess, and the cap bounds what it may cost.
    const qint64 wanted = m_rcvdCount + m_contentLength;
    if (d->Buffer && m_contentLength > 0 && wanted <= kMaxBodySize) {
        QByteArray& body = *d->Buffer;
        const qint64 needed = body.size() + m_contentLength;
        if (body.capacity() < needed) {
            // An empty buffer handed in to be reused holds nothing worth
            // copying over to the larger one.
            if (body.isEmpty())
                body = QByteArray();
            // An eighth over: the next picture, often a little larger than
            // this one, fits the same memory when the buffer is reused.
            body.reserve(qsizetype(std::min(needed + needed / 8, kMaxBodySize)));
        }
        AdviseHugePages(body);
    }
}

void THttpCli::FollowRedirect(const std::shared_ptr<Download>& d)
{
    CloseConnection(*d);
    if (d->Redirects >= kMaxRedirects) {
        Fail(d, m_statusCode, QStringLiteral("Too many redirects"));
        return;
    }
    ++d->Redirects;
    const QString refused = FollowLocation(d->Answer.Location(), &d->Request);
    if (!refused.isEmpty()) {
        Fail(d, m_statusCode, refused);
        return;
    }
    if (d->Request.Port == 0) {
        d->SocketError = kInvalidArgument;
        Fail(d, 404, CantConnectText());
        return;
    }
    StartConnection(d);
}

void THttpCli::TakeFigures(const Download& d)
{
    m_statusCode = d.Answer.StatusCode();
    m_reasonPhrase = d.Answer.ReasonPhrase();
    m_contentLength = d.Answer.ContentLength();
    m_lastModified = d.Answer.LastModified();
    m_multipart = d.Answer.IsMultipart();
}

void THttpCli::OnSocketError(const std::shared_ptr<Download>& d)
{
    QTcpSocket* socket = d->Socket;
    switch (d->State) {
    case Download::Phase::Resolving:
    case Download::Phase::Connecting: {
        const QAbstractSocket::SocketError error = socket->error();
        const QString detail = socket->errorString();
        if (d->NextAddress < d->Addresses.size()) {
            CloseConnection(*d);
            ConnectTo(d);
            return;
        }
        const int number = WSocketErrorNumber(error, detail);
        d->SocketError = number;
        Fail(d, 404, QStringLiteral("%1 (Error #%2)").arg(WSocketErrorDesc(number)).arg(number),
             THttpFailure::Network);
        return;
    }
    case Download::Phase::Handshake: {
        QStringList reasons;
        for (const QSslError& error : std::as_const(d->SslErrors))
            reasons.append(error.errorString());
        const bool certificate = !reasons.isEmpty();
        if (reasons.isEmpty())
            reasons.append(QStringLiteral("the server gave no valid secure answer (%1)")
                               .arg(socket->errorString()));
        Fail(d, 404, QStringLiteral("TLS handshake failed: ") + reasons.join(QLatin1String("; ")),
             certificate ? THttpFailure::Certificate : THttpFailure::Network);
        return;
    }
    case Download::Phase::Answer:
        // A broken connection ends the download with what has arrived.
        OnSocketClosed(d);
        return;
    case Download::Phase::Done:
        return;
    }
}

void THttpCli::OnSocketClosed(const std::shared_ptr<Download>& d)
{
    switch (d->State) {
    case Download::Phase::Resolving:
    case Download::Phase::Connecting:
        OnSocketError(d);
        return;
    case Download::Phase::Handshake:
        Fail(d, 404, QStringLiteral("TLS handshake failed: the server closed the connection"),
             THttpFailure::Network);
        return;
    case Download::Phase::Answer:
        d->SocketClosed = true;
        OnReadyRead(d);
        return;
    case Download::Phase::Done:
        return;
    }
}

void THttpCli::CloseConnection(Download& d)
{
    if (d.LookupId >= 0) {
        QHostInfo::abortHostLookup(d.LookupId);
        d.LookupId = -1;
    }
    if (QTcpSocket* socket = d.Socket) {
        d.Socket = nullptr;
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
}

void THttpCli::Fail(std::shared_ptr<Download> d, int statusCode, const QString& reason,
                    THttpFailure failure)
{
    if (!IsCurrent(d))
        return;
    m_statusCode = statusCode;
    m_reasonPhrase = reason;
    d->Failure = failure;
    d->OwnFailure = true;
    Finish(std::move(d), true);
}

void THttpCli::Finish(std::shared_ptr<Download> d, bool failed, bool streamAddress)
{
    if (!IsCurrent(d))
        return;
    CloseConnection(*d);
    d->Idle->stop();
    d->State = Download::Phase::Done;
    d->Buffer.reset();
    m_current.reset();
    TFetchResult result;
    result.Failed = failed || m_statusCode >= 400;
    result.StatusCode = m_statusCode;
    result.Reason = m_reasonPhrase;
    result.Failure = d->Failure;
    result.SocketError = d->SocketError;
    // An answer whose status says it failed, told as the server gave it.
    result.ServerAnswer = !d->OwnFailure && m_statusCode >= 400;
    result.LastModified = m_lastModified;
    result.StreamAddress = streamAddress;
    if (d->OnEnded) {
        QMetaObject::invokeMethod(
            this, [ended = std::exchange(d->OnEnded, nullptr), result] { ended(result); },
            Qt::QueuedConnection);
    }
}
