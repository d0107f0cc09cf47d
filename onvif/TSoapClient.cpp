#include "onvif/TSoapClient.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace Onvif {

struct TSoapClient::TPending
{
    std::function<void(const TSoapResult&)> done;
    QByteArray body;
    QTimer timer;
    // Set when we abort the transfer ourselves, so finished reports why.
    TSoapResult::Kind abortedAs = TSoapResult::Kind::Ok;
    bool loginTried = false;
};

TSoapClient::TSoapClient(QObject* parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this))
{
    m_manager->setProxy(QNetworkProxy::NoProxy);
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    connect(m_manager, &QNetworkAccessManager::authenticationRequired, this,
            [this](QNetworkReply* reply, QAuthenticator* authenticator) {
                const auto found = m_pending.find(reply);
                if (found == m_pending.end() || found.value()->loginTried || m_user.isEmpty() ||
                    reply->url().host() != m_loginHost)
                    return;
                found.value()->loginTried = true;
                authenticator->setUser(m_user);
                authenticator->setPassword(m_password);
            });
}

TSoapClient::~TSoapClient()
{
    Abort();
}

void TSoapClient::SetHttpLogin(const QString& loginHost, const QString& user,
                               const QString& password)
{
    m_loginHost = loginHost;
    m_user = user;
    m_password = password;
}

void TSoapClient::SetLogin(const QString& user, const QString& password)
{
    m_soapUser = user;
    m_soapPassword = password;
}

namespace {

bool LoginRefused(const TSoapResult& result)
{
    return result.kind == TSoapResult::Kind::Unauthorized ||
           (result.kind == TSoapResult::Kind::Fault &&
            (result.fault.NotAuthorized() || result.fault.TimeFault()));
}

} // namespace

void TSoapClient::Call(const QUrl& url, const QString& operationNs, const QString& operation,
                       const QString& body, bool authenticated,
                       std::function<void(const TSoapResult&)> done)
{
    const QString action = operationNs + u'/' + operation;
    const bool secure = authenticated && !m_soapUser.isEmpty();
    auto envelope = [this, body, secure] {
        return secure ? Envelope(body, m_soapUser, m_soapPassword, m_offset) : Envelope(body);
    };
    Post(url, action, envelope(),
         [this, url, action, envelope, secure, done = std::move(done)](const TSoapResult& first) {
             // Many devices refuse a token whose time is off by more than a few
             // seconds, some with a time fault, some as a wrong login: either
             // way the device's own clock is asked once and the call made again.
             if (!secure || !LoginRefused(first) || m_clockAsked || !m_clockService.isValid()) {
                 done(first);
                 return;
             }
             m_clockAsked = true;
             const QString clockBody =
                 QStringLiteral("<tds:GetSystemDateAndTime xmlns:tds=\"%1\"/>").arg(Ns::kDevice);
             Post(m_clockService, Ns::kDevice + QStringLiteral("/GetSystemDateAndTime"),
                  Envelope(clockBody),
                  [this, url, action, envelope, first, done](const TSoapResult& clock) {
                      const QDateTime deviceTime = clock.kind == TSoapResult::Kind::Ok
                                                       ? DeviceUtcTime(*clock.envelope)
                                                       : QDateTime();
                      if (!deviceTime.isValid()) {
                          done(first);
                          return;
                      }
                      m_offset =
                          std::chrono::seconds(QDateTime::currentDateTimeUtc().secsTo(deviceTime));
                      Post(url, action, envelope(), done);
                  });
         });
}

void TSoapClient::Post(const QUrl& url, const QString& action, const QByteArray& envelope,
                       std::function<void(const TSoapResult&)> done)
{
    QNetworkRequest request(url);
    request.setHeader(
        QNetworkRequest::ContentTypeHeader,
        QStringLiteral("application/soap+xml; charset=utf-8; action=\"%1\"").arg(action));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = m_manager->post(request, envelope);
    // Qt reads no further ahead of us than this.
    reply->setReadBufferSize(256 * 1024);
    auto pending = std::make_shared<TPending>();
    pending->done = std::move(done);
    m_pending.insert(reply, pending);

    auto abortAs = [reply, raw = pending.get()](TSoapResult::Kind kind) {
        if (raw->abortedAs == TSoapResult::Kind::Ok) {
            raw->abortedAs = kind;
            reply->abort();
        }
    };
    pending->timer.setSingleShot(true);
    connect(&pending->timer, &QTimer::timeout, reply,
            [abortAs] { abortAs(TSoapResult::Kind::NoAnswer); });
    pending->timer.start(m_timeout);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, abortAs] {
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (length > m_maxBytes)
            abortAs(TSoapResult::Kind::TooLarge);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, abortAs, raw = pending.get()] {
        if (raw->abortedAs != TSoapResult::Kind::Ok)
            return;
        // Read as it comes, so an endless answer is stopped at the bound and
        // never held whole.
        const qint64 room = m_maxBytes - raw->body.size();
        raw->body += reply->read(qMax<qint64>(0, room));
        if (reply->bytesAvailable() > 0)
            abortAs(TSoapResult::Kind::TooLarge);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { Finish(reply); });
}

void TSoapClient::Deliver(const std::shared_ptr<TPending>& pending, const TSoapResult& result)
{
    // From the event loop, not from inside the reply's own signal: the one
    // called may well delete whatever owns this client, reply and all.
    const int generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, pending, result] {
            if (generation == m_generation)
                pending->done(result);
        },
        Qt::QueuedConnection);
}

void TSoapClient::Finish(QNetworkReply* reply)
{
    const std::shared_ptr<TPending> pending = m_pending.take(reply);
    reply->deleteLater();
    if (!pending)
        return;
    pending->timer.stop();
    if (pending->abortedAs == TSoapResult::Kind::Ok && reply->bytesAvailable() > 0) {
        const qint64 room = m_maxBytes - pending->body.size();
        pending->body += reply->read(qMax<qint64>(0, room));
        if (reply->bytesAvailable() > 0)
            pending->abortedAs = TSoapResult::Kind::TooLarge;
    }

    TSoapResult result;
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (pending->abortedAs != TSoapResult::Kind::Ok) {
        result.kind = pending->abortedAs;
        Deliver(pending, result);
        return;
    }
    const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    if (!pending->body.isEmpty() && !type.isEmpty() && !type.contains(QLatin1String("xml"))) {
        // A web server that is no camera: its page is not read as XML.
        result.kind = TSoapResult::Kind::NotSoap;
        result.detail = type;
        Deliver(pending, result);
        return;
    }
    if (!pending->body.isEmpty()) {
        QString error;
        std::shared_ptr<const TXmlNode> envelope =
            ParseSafeXml(pending->body, &error, {.maxBytes = m_maxBytes});
        if (!envelope) {
            result.kind = TSoapResult::Kind::Malformed;
            result.detail = error;
            Deliver(pending, result);
            return;
        }
        if (!SoapBody(*envelope)) {
            result.kind = TSoapResult::Kind::NotSoap;
            result.detail = QStringLiteral("the answer is not a SOAP envelope");
            Deliver(pending, result);
            return;
        }
        result.envelope = envelope;
        result.fault = FaultOf(*envelope);
        if (result.fault.isFault) {
            result.kind = TSoapResult::Kind::Fault;
            Deliver(pending, result);
            return;
        }
        if (reply->error() == QNetworkReply::NoError && result.httpStatus == 200) {
            result.kind = TSoapResult::Kind::Ok;
            Deliver(pending, result);
            return;
        }
    }
    switch (reply->error()) {
    case QNetworkReply::NoError:
        result.kind = TSoapResult::Kind::Other;
        result.detail = result.httpStatus ? QStringLiteral("HTTP status %1").arg(result.httpStatus)
                                          : QStringLiteral("an empty answer");
        if (result.httpStatus == 200)
            result.kind = TSoapResult::Kind::Malformed;
        break;
    case QNetworkReply::AuthenticationRequiredError:
        result.kind = TSoapResult::Kind::Unauthorized;
        break;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        result.kind = TSoapResult::Kind::Unreachable;
        result.detail = reply->errorString();
        break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        result.kind = TSoapResult::Kind::NoAnswer;
        break;
    case QNetworkReply::RemoteHostClosedError:
        result.kind =
            pending->body.isEmpty() ? TSoapResult::Kind::NoAnswer : TSoapResult::Kind::Malformed;
        result.detail = reply->errorString();
        break;
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentOperationNotPermittedError:
        result.kind = TSoapResult::Kind::NotSoap;
        result.detail = reply->errorString();
        break;
    default:
        result.kind =
            result.httpStatus == 401 ? TSoapResult::Kind::Unauthorized : TSoapResult::Kind::Other;
        result.detail = reply->errorString();
        break;
    }
    Deliver(pending, result);
}

void TSoapClient::Abort()
{
    ++m_generation;
    const auto pending = std::exchange(m_pending, {});
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
}

QString FailureText(const TSoapResult& result, const QString& label, const QString& operation)
{
    using Kind = TSoapResult::Kind;
    switch (result.kind) {
    case Kind::Ok:
        return QStringLiteral("%1 did not answer %2 as an ONVIF camera does.")
            .arg(label, operation);
    case Kind::Unauthorized:
        return QStringLiteral("%1 did not accept the user name or password.").arg(label);
    case Kind::Fault:
        if (result.fault.NotAuthorized() || result.fault.TimeFault())
            return QStringLiteral("%1 did not accept the user name or password.").arg(label);
        return QStringLiteral("%1 refused %2: %3")
            .arg(label, operation,
                 result.fault.reason.isEmpty() ? result.fault.subcodes : result.fault.reason);
    case Kind::NoAnswer:
        return QStringLiteral("%1 did not answer in time.").arg(label);
    case Kind::Unreachable:
        return QStringLiteral("Could not reach %1: %2").arg(label, result.detail);
    case Kind::TooLarge:
        return QStringLiteral("%1 sent an answer too large to read.").arg(label);
    case Kind::Malformed:
        return QStringLiteral("%1 sent an answer that could not be read: %2.")
            .arg(label, result.detail);
    case Kind::NotSoap:
        return QStringLiteral("%1 does not answer as an ONVIF camera does.").arg(label);
    case Kind::Other:
        break;
    }
    return QStringLiteral("%1 does not answer as an ONVIF camera does (%2).")
        .arg(label, result.detail);
}

} // namespace Onvif
