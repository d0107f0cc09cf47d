#include "fetch/THttpCli.h"

#include <cstring>
#include <utility>

#include <sys/mman.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QTimeZone>
#include <QTimer>

#include "fetch/ChunkedDecoder.h"
#include "fetch/EHttpException.h"
#include "fetch/MultipartPicture.h"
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

// Windows-1252 differs from Latin-1 only in 0x80-0x9F; the five bytes it
// leaves undefined stand for the C1 controls of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QByteArray ToCp1252(const QString& text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const char32_t code : text.toUcs4()) {
        char byte = '?';
        if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) {
            byte = char(code);
        } else {
            for (int i = 0; i < 32; ++i) {
                if (kCp1252High[i] == code)
                    byte = char(0x80 + i);
            }
        }
        out += byte;
    }
    return out;
}

QString FromCp1252(const QByteArray& bytes)
{
    QString out(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out[i] = QChar(byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : char16_t(byte));
    }
    return out;
}

// Inside the client an address is held as Latin-1 text: one character per
// stored byte, so toLatin1() gives the very bytes back.
QByteArray Bytes(const QString& latin1)
{
    return latin1.toLatin1();
}

// A blank or other byte that may not stand in a request target would end the
// target early or be refused; it goes out percent-encoded. Bytes of 0x80 and
// above are the record's own and go out as they are.
QByteArray EncodeTarget(const QByteArray& target)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(target.size());
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || std::strchr("\"<>\\^`{|}", c)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// RFC 3986: a reference is absolute only when it starts with a scheme.
bool IsAbsoluteReference(const QString& reference)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    return scheme.match(reference).hasMatch();
}

// An HTTP date in the preferred form, or in either obsolete one.
QDateTime ParseHttpDate(const QByteArray& value)
{
    const QString text = QString::fromLatin1(value).simplified();
    const QLocale c = QLocale::c();
    for (const char* format : {"ddd, dd MMM yyyy HH:mm:ss 'GMT'", "dddd, dd-MMM-yy HH:mm:ss 'GMT'",
                               "ddd MMM d HH:mm:ss yyyy"}) {
        QDateTime time = c.toDateTime(text, QLatin1String(format));
        if (time.isValid()) {
            if (time.date().year() < 1970 && QLatin1String(format).contains(QLatin1String("-yy ")))
                time = time.addYears(100);
            return QDateTime(time.date(), time.time(), QTimeZone::utc());
        }
    }
    return {};
}

QString ClosedWithoutAnswerText()
{
    return QStringLiteral("The server closed the connection without answering");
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

    // The outcome is kept here: by the time a superseded Get() resumes, the
    // client's own fields describe a newer download.
    bool Ended = false;
    bool Failed = false;
    int StatusCode = 0;
    QString Reason;
    THttpFailure Failure = THttpFailure::Server;
    QEventLoop* Loop = nullptr;
    // Start()'s caller, told once the download has ended.
    std::function<void(const THttpResult&)> OnEnded;
    std::unique_ptr<QTimer> Idle;

    QByteArray HostLine;
    bool HasUser = false;
    QByteArray User;
    QByteArray Password;
    QString AuthHost;
    quint16 AuthPort = 0;
    bool AuthTls = false;
    DigestSent Digest = DigestSent::None;
    int DigestAnswers = 0;

    QString Host;
    quint16 Port = 0;
    bool Tls = false;
    QString Path;
    QByteArray RequestTarget;
    int Redirects = 0;

    // Per connection.
    Phase State = Phase::Resolving;
    qint64 ConnectionBytes = 0;
    QByteArray Line;
    bool HasLocation = false;
    QString Location;
    QByteArray ContentType;
    bool Chunked = false;
    QList<QByteArray> Challenges;
    bool Closing = false;
    bool SocketClosed = false;
    bool InRead = false;
    qint64 RawBody = 0;
    std::unique_ptr<TChunkedDecoder> Dechunk;
    std::unique_ptr<TMultipartPicture> Multipart;

    int LookupId = -1;
    QList<QHostAddress> Addresses;
    qsizetype NextAddress = 0;
    QPointer<QTcpSocket> Socket;
    QList<QSslError> SslErrors;

    bool CredentialsGoTo() const
    {
        // Credentials go only to the server (host and port) they were written
        // for, and never in the clear when they came with a TLS address.
        return HasUser && Host.compare(AuthHost, Qt::CaseInsensitive) == 0 && Port == AuthPort &&
               (Tls || !AuthTls);
    }
    QString ServerKey() const { return Host.toLower() + QLatin1Char(':') + QString::number(Port); }
};

THttpCli::THttpCli(QObject* parent) : TPictureSource(parent)
{
    connect(this, &THttpCli::OnSessionConnected, this, &TPictureSource::Connected);
    connect(this, &THttpCli::OnDocData, this,
            [this] { Q_EMIT Progress(m_rcvdCount, m_contentLength); });
}

THttpCli::~THttpCli()
{
    Abort();
}

void THttpCli::setURL(const QString& url)
{
    m_url = ToCp1252(url);
}

QString THttpCli::URL() const
{
    return FromCp1252(m_url);
}

QString THttpCli::NoAnswerReason(std::chrono::milliseconds timeout)
{
    if (timeout.count() % 1000 == 0)
        return QStringLiteral("No answer from the server for %1 seconds")
            .arg(timeout.count() / 1000);
    return QStringLiteral("No answer from the server for %1 ms").arg(timeout.count());
}

void THttpCli::Get()
{
    const std::shared_ptr<Download> d = Begin(nullptr);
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
        throw EHttpException(d->Reason, d->StatusCode, d->Failure);
}

void THttpCli::Start(std::function<void(const THttpResult&)> ended)
{
    Begin(std::move(ended));
}

void THttpCli::Fetch(const QString& address, std::shared_ptr<QByteArray> body, TEnded ended)
{
    setURL(address);
    setRcvdStream(std::move(body));
    Start([ended = std::move(ended)](const THttpResult& r) {
        TFetchResult result;
        result.Failed = r.Failed;
        result.StatusCode = r.StatusCode;
        result.Reason = r.Reason;
        result.Failure = r.Failure;
        result.LastModified = r.LastModified;
        ended(result);
    });
}

std::shared_ptr<THttpCli::Download> THttpCli::Begin(std::function<void(const THttpResult&)> ended)
{
    if (m_current)
        throw EHttpException(QStringLiteral("HTTP component is busy"), 1);

    m_statusCode = 0;
    m_reasonPhrase.clear();
    m_rcvdCount = 0;
    m_contentLength = -1;
    m_lastModified = QDateTime();

    const QString url = QString::fromLatin1(m_url);
    if (HasControlCharacter(url)) {
        m_statusCode = 404;
        m_reasonPhrase = QStringLiteral("Invalid address: it holds a control character");
        throw EHttpException(m_reasonPhrase, m_statusCode);
    }

    auto d = std::make_shared<Download>();
    // The download takes the stream, so the client never keeps a buffer alive
    // beyond the download that writes into it.
    d->Buffer = std::exchange(m_rcvdStream, nullptr);
    m_current = d;

    const TAddressParts parts = SplitAddress(url);
    if (parts.Host.isEmpty())
        throw ESocketException(QStringLiteral("DNS lookup: invalid host name."));

    d->Host = parts.Host;
    d->Tls = IsHttps(parts.Scheme);
    d->Port = ParsePort(parts.Port, d->Tls);
    d->HostLine = Bytes(parts.Host);
    d->Path = parts.Path.isEmpty() ? QStringLiteral("/") : parts.Path;
    d->RequestTarget = EncodeTarget(Bytes(d->Path));
    if (!parts.User.isEmpty()) {
        d->HasUser = true;
        d->User = Bytes(parts.User);
        d->Password = Bytes(parts.Password);
        d->AuthHost = d->Host;
        d->AuthPort = d->Port;
        d->AuthTls = d->Tls;
    }

    // Silence for the idle time ends the download, whatever it waits for.
    d->Idle = std::make_unique<QTimer>();
    d->Idle->setSingleShot(true);
    d->Idle->setInterval(m_idleTimeout);
    const std::weak_ptr<Download> weak = d;
    const std::chrono::milliseconds timeout = m_idleTimeout;
    connect(d->Idle.get(), &QTimer::timeout, this, [this, weak, timeout] {
        if (const std::shared_ptr<Download> d = weak.lock())
            Fail(d, kNoAnswerStatus, NoAnswerReason(timeout), THttpFailure::Network);
    });

    d->OnEnded = std::move(ended);
    if (d->Port == 0)
        Fail(d, 404, CantConnectText());
    else
        StartConnection(d);
    return d;
}

void THttpCli::Abort()
{
    if (std::shared_ptr<Download> d = m_current)
        Fail(d, 404, AbortedText(), THttpFailure::Aborted);
}

void THttpCli::StartConnection(const std::shared_ptr<Download>& d)
{
    d->State = Download::Phase::Resolving;
    d->ConnectionBytes = 0;
    d->Line.clear();
    d->HasLocation = false;
    d->Location.clear();
    d->ContentType.clear();
    d->Chunked = false;
    d->Challenges.clear();
    d->Closing = false;
    d->SocketClosed = false;
    d->RawBody = 0;
    d->Dechunk.reset();
    d->Multipart.reset();
    d->SslErrors.clear();
    d->Addresses.clear();
    d->NextAddress = 0;
    m_lastModified = QDateTime();
    d->Idle->start();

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
    connect(socket, &QAbstractSocket::connected, this, [this, live, socket] {
        if (const auto d = live()) {
            // A server that vanishes without a word is found out by the
            // system even while the client waits in silence.
            socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
            d->Idle->start();
            if (d->Tls)
                d->State = Download::Phase::Handshake;
            else
                OnConnected(d);
        }
    });
    if (tlsSocket) {
        connect(tlsSocket, &QSslSocket::encrypted, this, [this, live] {
            if (const auto d = live()) {
                d->Idle->start();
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
        tlsSocket->connectToHostEncrypted(address.toString(), d->Port, d->Host);
    else
        socket->connectToHost(address, d->Port);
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
           DigestAuthorization(challenge, d.User, d.Password, "GET", d.RequestTarget,
                               challenge.Count, m_cnonce()) +
           "\r\n";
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
    request += AuthorizationFor(*d);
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
        d->ConnectionBytes += chunk.size();
        d->Idle->start();
        if (!HandleChunk(d, chunk))
            break;
        if (d->Closing && IsCurrent(d)) {
            // Status 400 or more: what came with that line is read, nothing more.
            Finish(d, true);
            break;
        }
    }
    d->InRead = false;
    if (IsCurrent(d) && d->SocketClosed) {
        if (d->ConnectionBytes == 0)
            Fail(d, kBadAnswerStatus, ClosedWithoutAnswerText());
        else if (d->Multipart && m_statusCode < 400)
            Fail(d, kBadAnswerStatus, QStringLiteral("The stream ended before a whole picture"));
        else
            Finish(d, false);
    }
}

bool THttpCli::HandleChunk(const std::shared_ptr<Download>& d, const QByteArray& chunk)
{
    qsizetype pos = 0;
    while (pos < chunk.size()) {
        if (d->State == Download::Phase::Body)
            return BodyBytes(d, chunk.constData() + pos, chunk.size() - pos);

        const qsizetype lf = chunk.indexOf('\n', pos);
        const qsizetype end = lf < 0 ? chunk.size() : lf + 1;
        d->Line.append(chunk.constData() + pos, end - pos);
        pos = end;
        if (d->Line.size() > kMaxHeaderLine || (lf < 0 && d->Line.size() >= kMaxHeaderLine)) {
            d->Line.clear();
            Fail(d, kBadAnswerStatus, QStringLiteral("Header line longer than 64 KiB"));
            return false;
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
        d->Chunked = false;
        if (!BodyBytes(d, raw.constData(), raw.size()))
            return false;
    } else if (line.startsWith("HTTP/1.0") || line.startsWith("HTTP/1.1")) {
        m_statusCode = line.mid(9, 3).toInt();
        m_reasonPhrase = QString::fromLatin1(line.mid(13));
    } else if (line.isEmpty()) {
        return HeaderEnded(d);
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
        } else if (name.compare("content-type", Qt::CaseInsensitive) == 0) {
            d->ContentType = value.trimmed();
        } else if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
            d->Chunked = value.trimmed().toLower().endsWith("chunked");
        } else if (name.compare("www-authenticate", Qt::CaseInsensitive) == 0) {
            if (d->Challenges.size() < 16)
                d->Challenges.append(line.mid(colon + 1).trimmed());
        } else if (name.compare("last-modified", Qt::CaseInsensitive) == 0) {
            m_lastModified = ParseHttpDate(value);
        }
    }
    // A 401 to an address with a user name is read to the header's end: it
    // may carry a Digest challenge to answer.
    if (m_statusCode >= 400 && !(m_statusCode == 401 && d->CredentialsGoTo()) &&
        d->State == Download::Phase::Header)
        d->Closing = true;
    else if (m_statusCode >= 400 && d->State == Download::Phase::Body)
        d->Closing = true;
    return true;
}

bool THttpCli::HeaderEnded(const std::shared_ptr<Download>& d)
{
    if (m_statusCode == 401 && d->CredentialsGoTo() && AnswerDigest(d))
        return false;
    if (d->HasLocation && m_statusCode < 400) {
        FollowRedirect(d);
        return false;
    }
    d->State = Download::Phase::Body;
    if (m_statusCode >= 400)
        d->Closing = true;
    if (d->Chunked)
        d->Dechunk = std::make_unique<TChunkedDecoder>();
    if (m_statusCode < 400) {
        const QByteArray boundary = TMultipartPicture::BoundaryOf(d->ContentType);
        if (!boundary.isEmpty())
            d->Multipart = std::make_unique<TMultipartPicture>(boundary);
    }
    if (!d->Chunked && !d->Multipart)
        ReserveBody(d);
    return true;
}

bool THttpCli::AnswerDigest(const std::shared_ptr<Download>& d)
{
    TDigestChallenge challenge;
    if (!ParseDigestChallenge(d->Challenges, &challenge))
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
        d->Buffer->reserve(d->Buffer->size() + m_contentLength);
        AdviseHugePages(*d->Buffer);
    }
}

bool THttpCli::BodyBytes(const std::shared_ptr<Download>& d, const char* data, qsizetype len)
{
    if (len <= 0)
        return true;
    if (d->RawBody + len > kMaxBodySize) {
        if (d->Buffer)
            *d->Buffer = QByteArray();
        Fail(d, m_statusCode,
             QStringLiteral("Picture too large: the server sent more than %1 MiB")
                 .arg(kMaxBodySize / (1024 * 1024)));
        return false;
    }
    d->RawBody += len;
    if (!d->Dechunk)
        return Content(d, data, len);

    QByteArray decoded;
    qsizetype used = 0;
    const TChunkedDecoder::Result result = d->Dechunk->Feed(data, len, decoded, &used);
    // Never more than was read, so pieces stay within the read size. What
    // came before a malformed line is handed on like a body cut short.
    if (!Content(d, decoded.constData(), decoded.size()))
        return false;
    if (result == TChunkedDecoder::Result::Error) {
        Fail(d, kBadAnswerStatus, d->Dechunk->Error());
        return false;
    }
    if (result == TChunkedDecoder::Result::Done) {
        Finish(d, false);
        return false;
    }
    return true;
}

bool THttpCli::Content(const std::shared_ptr<Download>& d, const char* data, qsizetype len)
{
    if (len <= 0)
        return true;
    if (!d->Multipart)
        return DeliverBody(d, data, len);

    const TMultipartPicture::Result result = d->Multipart->Feed(data, len);
    if (result == TMultipartPicture::Result::Error) {
        Fail(d, kBadAnswerStatus, d->Multipart->Error());
        return false;
    }
    if (result == TMultipartPicture::Result::More)
        return true;

    // The first whole picture is the answer: it is handed on as a body
    // would be, and the stream is left.
    const QByteArray picture = d->Multipart->Picture();
    d->Multipart.reset();
    CloseConnection(*d);
    m_contentLength = picture.size();
    for (qsizetype pos = 0; pos < picture.size(); pos += kReadBufferSize) {
        if (!DeliverBody(d, picture.constData() + pos,
                         std::min<qsizetype>(kReadBufferSize, picture.size() - pos)))
            return false;
    }
    Finish(d, false);
    return false;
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
        d->RequestTarget = EncodeTarget(Bytes(value));
    } else if (IsAbsoluteReference(value)) {
        const TAddressParts parts = SplitAddress(value);
        if (parts.Host.isEmpty() || parts.Scheme.isEmpty()) {
            Fail(d, m_statusCode,
                 QStringLiteral("Redirect refused: the new address names no host"));
            return;
        }
        d->Host = parts.Host;
        d->Tls = IsHttps(parts.Scheme);
        d->Port = ParsePort(parts.Port, d->Tls);
        d->Path = parts.Path.isEmpty() ? QStringLiteral("/") : parts.Path;
        d->RequestTarget =
            Bytes(parts.Scheme + QLatin1String("://") + parts.Host) + EncodeTarget(Bytes(d->Path));
        if (d->Port == 0) {
            Fail(d, 404, CantConnectText());
            return;
        }
    } else {
        d->Path = ResolveReference(d->Path, value);
        d->RequestTarget = EncodeTarget(Bytes(d->Path));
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
    case Download::Phase::Header:
    case Download::Phase::Body:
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

void THttpCli::Fail(std::shared_ptr<Download> d, int statusCode, const QString& reason,
                    THttpFailure failure)
{
    if (!IsCurrent(d))
        return;
    m_statusCode = statusCode;
    m_reasonPhrase = reason;
    d->Failure = failure;
    Finish(std::move(d), true);
}

void THttpCli::Finish(std::shared_ptr<Download> d, bool failed)
{
    if (!IsCurrent(d))
        return;
    CloseConnection(*d);
    if (d->Idle)
        d->Idle->stop();
    d->State = Download::Phase::Done;
    d->Ended = true;
    d->Failed = failed || m_statusCode >= 400;
    d->StatusCode = m_statusCode;
    d->Reason = m_reasonPhrase;
    d->Buffer.reset();
    m_current.reset();
    if (d->Loop)
        d->Loop->quit();
    if (d->OnEnded) {
        const THttpResult result{d->Failed, d->StatusCode, d->Reason, d->Failure, m_lastModified};
        // A timer, not a posted call: it fires in whatever loop runs then.
        QTimer::singleShot(0, this,
                           [ended = std::exchange(d->OnEnded, nullptr), result] { ended(result); });
    }
}
