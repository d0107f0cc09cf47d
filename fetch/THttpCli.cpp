#include "fetch/THttpCli.h"

#include <utility>

#include <sys/mman.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>

#include "fetch/EHttpException.h"
#include "fetch/ESocketException.h"
#include "fetch/SocketErrors.h"
#include "fetch/SplitAddress.h"

namespace {

constexpr qsizetype kReadBufferSize = 8192;
constexpr qint64 kSocketBufferSize = 64 * 1024;

QString AbortedText()
{
    return QStringLiteral("Connection aborted on request");
}

// CR, LF or NUL in an address would let it add lines of its own to the request.
bool HasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

bool IsHttps(const QString& scheme)
{
    return scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// Returns 0 for a port that no connection can be made to.
quint16 ParsePort(const QString& port, bool tls)
{
    if (port.isEmpty())
        return tls ? 443 : 80;
    bool ok = false;
    const uint value = port.toUInt(&ok);
    return ok && value <= 65535 ? quint16(value) : 0;
}

QString CantConnectText()
{
    return QStringLiteral("can't connect: %1 (Error #%2)").arg(WSocketErrorDesc(10022)).arg(10022);
}

// RFC 3986 dot-segment removal and merging, for a Location that is neither a
// path nor an absolute address.
QString ResolveReference(const QString& basePath, const QString& reference)
{
    QString base = basePath;
    const qsizetype baseQuery = base.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (baseQuery >= 0)
        base.truncate(baseQuery);
    QString ref = reference;
    const qsizetype fragment = ref.indexOf(QLatin1Char('#'));
    if (fragment >= 0)
        ref.truncate(fragment);
    if (ref.isEmpty())
        return basePath.left(basePath.indexOf(QLatin1Char('#')) >= 0
                                 ? basePath.indexOf(QLatin1Char('#'))
                                 : basePath.size());
    if (ref.startsWith(QLatin1Char('?')))
        return base + ref;

    QString merged = base.left(base.lastIndexOf(QLatin1Char('/')) + 1) + ref;
    QString query;
    const qsizetype q = merged.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        query = merged.mid(q);
        merged.truncate(q);
    }
    const QStringList in = merged.split(QLatin1Char('/'));
    QStringList out;
    for (qsizetype i = 1; i < in.size(); ++i) {
        const QString& segment = in.at(i);
        const bool last = i == in.size() - 1;
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            if (segment == QLatin1String("..") && !out.isEmpty())
                out.removeLast();
            if (last)
                out.append(QString());
        } else {
            out.append(segment);
        }
    }
    return QLatin1Char('/') + out.join(QLatin1Char('/')) + query;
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

// One download, from Get() to its end. Its address is its identity: every
// notification checks that it still belongs to the current one.
struct THttpCli::Download
{
    enum class Phase
    {
        Resolving,
        Connecting,
        Handshake,
        Header,
        Body,
        Discard,
        Done
    };

    std::shared_ptr<QByteArray> Buffer;

    // The outcome is kept here: by the time a superseded Get() resumes, the
    // client's own fields describe a newer download.
    bool Ended = false;
    bool Failed = false;
    int StatusCode = 0;
    QString Reason;
    QEventLoop* Loop = nullptr;

    QByteArray HostLine;
    QByteArray AuthorizationLine;
    QString AuthHost;
    quint16 AuthPort = 0;
    bool AuthTls = false;

    QString Host;
    quint16 Port = 0;
    bool Tls = false;
    QString Path;
    QByteArray RequestTarget;
    int Redirects = 0;

    Phase State = Phase::Resolving;
    QByteArray Line;
    bool HasLocation = false;
    QString Location;
    bool Closing = false;
    bool SocketClosed = false;
    bool InRead = false;

    int LookupId = -1;
    QList<QHostAddress> Addresses;
    qsizetype NextAddress = 0;
    QPointer<QTcpSocket> Socket;
    QList<QSslError> SslErrors;
};

THttpCli::THttpCli(QObject* parent) : QObject(parent) {}

THttpCli::~THttpCli()
{
    Abort();
}

void THttpCli::Get()
{
    if (m_current)
        throw EHttpException(QStringLiteral("HTTP component is busy"), 1);

    m_statusCode = 0;
    m_reasonPhrase.clear();
    m_rcvdCount = 0;
    m_contentLength = -1;

    if (HasControlCharacter(m_url)) {
        m_statusCode = 404;
        m_reasonPhrase = QStringLiteral("Invalid address: it holds a control character");
        throw EHttpException(m_reasonPhrase, m_statusCode);
    }

    auto d = std::make_shared<Download>();
    // The download takes the stream, so the client never keeps a buffer alive
    // beyond the download that writes into it.
    d->Buffer = std::exchange(m_rcvdStream, nullptr);
    m_current = d;

    const TAddressParts parts = SplitAddress(m_url);
    if (parts.Host.isEmpty())
        throw ESocketException(QStringLiteral("DNS lookup: invalid host name."));

    d->Host = parts.Host;
    d->Tls = IsHttps(parts.Scheme);
    d->Port = ParsePort(parts.Port, d->Tls);
    d->HostLine = parts.Host.toLatin1();
    d->Path = parts.Path.isEmpty() ? QStringLiteral("/") : parts.Path;
    d->RequestTarget = d->Path.toLatin1();
    if (!parts.User.isEmpty()) {
        const QByteArray credentials = (parts.User + QLatin1Char(':') + parts.Password).toLatin1();
        d->AuthorizationLine = "Authorization: Basic " + credentials.toBase64() + "\r\n";
        d->AuthHost = d->Host;
        d->AuthPort = d->Port;
        d->AuthTls = d->Tls;
    }

    if (d->Port == 0)
        Fail(d, 404, CantConnectText());
    else
        StartConnection(d);

    QEventLoop loop;
    d->Loop = &loop;
    while (!d->Ended) {
        // After QCoreApplication::exit() every exec() returns at once; the
        // download still has to end, so keep handling events by hand.
        if (loop.exec() < 0 && !d->Ended)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    d->Loop = nullptr;
    // Only d from here on: the client may be gone or busy with a newer download.
    if (d->Failed)
        throw EHttpException(d->Reason, d->StatusCode);
}

void THttpCli::Abort()
{
    if (std::shared_ptr<Download> d = m_current)
        Fail(d, 404, AbortedText());
}

void THttpCli::StartConnection(const std::shared_ptr<Download>& d)
{
    d->State = Download::Phase::Resolving;
    d->Line.clear();
    d->HasLocation = false;
    d->Location.clear();
    d->Closing = false;
    d->SocketClosed = false;
    d->SslErrors.clear();
    d->Addresses.clear();
    d->NextAddress = 0;

    if (d->Tls && !QSslSocket::supportsSsl()) {
        Fail(d, 404, QStringLiteral("TLS is not available on this system"));
        return;
    }

    if (IsDottedIPv4(d->Host)) {
        const QHostAddress address(d->Host);
        if (!address.isNull()) {
            d->Addresses.append(address);
            ConnectTo(d);
            return;
        }
    }

    const std::weak_ptr<Download> weak = d;
    d->LookupId = QHostInfo::lookupHost(d->Host, this, [this, weak](const QHostInfo& info) {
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
            Fail(d, 404, QStringLiteral("can't resolve hostname to IP address"));
            return;
        }
        ConnectTo(d);
    });
}

void THttpCli::ConnectTo(const std::shared_ptr<Download>& d)
{
    const QHostAddress address = d->Addresses.at(d->NextAddress++);
    QSslSocket* tlsSocket = d->Tls ? new QSslSocket(this) : nullptr;
    QTcpSocket* socket = tlsSocket ? tlsSocket : new QTcpSocket(this);
    // A small read buffer is reused from piece to piece instead of fresh
    // memory being mapped for every burst the socket reads.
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
    connect(socket, &QAbstractSocket::connected, this, [this, live] {
        if (const auto d = live()) {
            if (d->Tls)
                d->State = Download::Phase::Handshake;
            else
                OnConnected(d);
        }
    });
    if (tlsSocket) {
        connect(tlsSocket, &QSslSocket::encrypted, this, [this, live] {
            if (const auto d = live())
                OnConnected(d);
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
        tlsSocket->connectToHostEncrypted(address.toString(), d->Port, d->Host);
    else
        socket->connectToHost(address, d->Port);
}

void THttpCli::OnConnected(const std::shared_ptr<Download>& d)
{
    d->State = Download::Phase::Header;
    Q_EMIT OnSessionConnected();
    if (!IsCurrent(d) || !d->Socket)
        return;

    QByteArray request = "GET " + d->RequestTarget + " HTTP/1.0\r\n";
    request += "Accept: " + m_accept.toLatin1() + "\r\n";
    request += "User-Agent: " + m_agent.toLatin1() + "\r\n";
    request += "Host: " + d->HostLine + "\r\n";
    // Credentials go only to the server (host and port) they were written
    // for, and never in the clear when they came with a TLS address.
    if (!d->AuthorizationLine.isEmpty() && d->Host.compare(d->AuthHost, Qt::CaseInsensitive) == 0 &&
        d->Port == d->AuthPort && (d->Tls || !d->AuthTls))
        request += d->AuthorizationLine;
    request += "\r\n";
    d->Socket->write(request);
}

void THttpCli::OnReadyRead(const std::shared_ptr<Download>& d)
{
    // A handler of OnDocData may spin an event loop; reading again from in
    // there would hand out later bytes before earlier ones are stored.
    if (d->InRead)
        return;
    d->InRead = true;
    while (IsCurrent(d) && d->Socket && d->Socket->bytesAvailable() > 0) {
        const QByteArray chunk = d->Socket->read(kReadBufferSize);
        if (d->State == Download::Phase::Discard)
            continue;
        if (!HandleChunk(d, chunk))
            break;
        if (d->Closing && IsCurrent(d)) {
            // Status 400 or more: what came with that line is read, nothing more.
            Finish(d, true);
            break;
        }
    }
    d->InRead = false;
    if (IsCurrent(d) && d->SocketClosed)
        Finish(d, false);
}

bool THttpCli::HandleChunk(const std::shared_ptr<Download>& d, const QByteArray& chunk)
{
    qsizetype pos = 0;
    while (pos < chunk.size()) {
        if (d->State == Download::Phase::Body)
            return DeliverBody(d, chunk.constData() + pos, chunk.size() - pos);
        if (d->State == Download::Phase::Discard)
            return true;

        const qsizetype lf = chunk.indexOf('\n', pos);
        const qsizetype end = lf < 0 ? chunk.size() : lf + 1;
        d->Line.append(chunk.constData() + pos, end - pos);
        pos = end;
        if (d->Line.size() > kReadBufferSize || (lf < 0 && d->Line.size() >= kReadBufferSize)) {
            // A header line that does not fit the read buffer stops the reading.
            d->Line.clear();
            d->State = Download::Phase::Discard;
            return true;
        }
        if (lf < 0)
            return true;
        const QByteArray raw = std::exchange(d->Line, QByteArray());
        if (!HandleHeaderLine(d, raw))
            return false;
    }
    return true;
}

bool THttpCli::HandleHeaderLine(const std::shared_ptr<Download>& d, const QByteArray& raw)
{
    QByteArray line = raw;
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);

    if (line.left(6).compare("<HTML>", Qt::CaseInsensitive) == 0) {
        d->State = Download::Phase::Body;
        if (!DeliverBody(d, raw.constData(), raw.size()))
            return false;
    } else if (line.startsWith("HTTP/1.0") || line.startsWith("HTTP/1.1")) {
        m_statusCode = line.mid(9, 3).toInt();
        m_reasonPhrase = QString::fromLatin1(line.mid(13));
    } else if (line.isEmpty()) {
        if (d->HasLocation && m_statusCode < 400) {
            FollowRedirect(d);
            return false;
        }
        d->State = Download::Phase::Body;
        ReserveBody(d);
    } else if (const qsizetype colon = line.indexOf(':'); colon >= 0) {
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 2);
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const qint64 length = value.trimmed().toLongLong(&ok);
            if (ok)
                m_contentLength = length;
        } else if (name.compare("location", Qt::CaseInsensitive) == 0) {
            d->HasLocation = true;
            d->Location = QString::fromLatin1(value);
        }
    }
    if (m_statusCode >= 400)
        d->Closing = true;
    return true;
}

void THttpCli::ReserveBody(const std::shared_ptr<Download>& d)
{
    // Growing a large buffer step by step copies it over and over; the
    // announced length is a good guess, and the cap bounds what it may cost.
    const qint64 wanted = m_rcvdCount + m_contentLength;
    if (d->Buffer && m_contentLength > 0 && wanted <= kMaxBodySize) {
        d->Buffer->reserve(d->Buffer->size() + m_contentLength);
        AdviseHugePages(*d->Buffer);
    }
}

bool THttpCli::DeliverBody(const std::shared_ptr<Download>& d, const char* data, qsizetype len)
{
    if (len <= 0)
        return true;
    if (m_rcvdCount + len > kMaxBodySize) {
        if (d->Buffer)
            *d->Buffer = QByteArray();
        Fail(d, m_statusCode,
             QStringLiteral("Picture too large: the server sent more than %1 MiB")
                 .arg(kMaxBodySize / (1024 * 1024)));
        return false;
    }
    m_rcvdCount += len;
    Q_EMIT OnDocData(data, int(len));
    if (!IsCurrent(d))
        return false;
    if (d->Buffer)
        d->Buffer->append(data, len);
    return true;
}

void THttpCli::FollowRedirect(const std::shared_ptr<Download>& d)
{
    CloseConnection(*d);
    if (d->Redirects >= kMaxRedirects) {
        Fail(d, m_statusCode, QStringLiteral("Too many redirects"));
        return;
    }
    ++d->Redirects;

    const QString value = d->Location;
    if (HasControlCharacter(value)) {
        Fail(d, m_statusCode,
             QStringLiteral("Redirect refused: the new address holds a control character"));
        return;
    }
    if (value.startsWith(QLatin1Char('/'))) {
        d->Path = value;
        d->RequestTarget = value.toLatin1();
    } else if (value.contains(QLatin1String("://"))) {
        const TAddressParts parts = SplitAddress(value);
        if (parts.Host.isEmpty()) {
            Fail(d, m_statusCode,
                 QStringLiteral("Redirect refused: the new address names no host"));
            return;
        }
        d->Host = parts.Host;
        d->Tls = IsHttps(parts.Scheme);
        d->Port = ParsePort(parts.Port, d->Tls);
        d->Path = parts.Path.isEmpty() ? QStringLiteral("/") : parts.Path;
        d->RequestTarget = (parts.Scheme + QLatin1String("://") + parts.Host + d->Path).toLatin1();
        if (d->Port == 0) {
            Fail(d, 404, CantConnectText());
            return;
        }
    } else {
        d->Path = ResolveReference(d->Path, value);
        d->RequestTarget = d->Path.toLatin1();
    }
    StartConnection(d);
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
        Fail(d, 404, QStringLiteral("%1 (Error #%2)").arg(WSocketErrorDesc(number)).arg(number));
        return;
    }
    case Download::Phase::Handshake: {
        QStringList reasons;
        for (const QSslError& error : std::as_const(d->SslErrors))
            reasons.append(error.errorString());
        if (reasons.isEmpty())
            reasons.append(QStringLiteral("the server gave no valid secure answer (%1)")
                               .arg(socket->errorString()));
        Fail(d, 404, QStringLiteral("TLS handshake failed: ") + reasons.join(QLatin1String("; ")));
        return;
    }
    case Download::Phase::Header:
    case Download::Phase::Body:
    case Download::Phase::Discard:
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
        Fail(d, 404, QStringLiteral("TLS handshake failed: the server closed the connection"));
        return;
    default:
        d->SocketClosed = true;
        OnReadyRead(d);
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

void THttpCli::Fail(std::shared_ptr<Download> d, int statusCode, const QString& reason)
{
    if (!IsCurrent(d))
        return;
    m_statusCode = statusCode;
    m_reasonPhrase = reason;
    Finish(std::move(d), true);
}

void THttpCli::Finish(std::shared_ptr<Download> d, bool failed)
{
    if (!IsCurrent(d))
        return;
    CloseConnection(*d);
    d->State = Download::Phase::Done;
    d->Ended = true;
    d->Failed = failed || m_statusCode >= 400;
    d->StatusCode = m_statusCode;
    d->Reason = m_reasonPhrase;
    d->Buffer.reset();
    m_current.reset();
    if (d->Loop)
        d->Loop->quit();
}
