#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include "onvif/SafeXml.h"
#include "onvif/Soap.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace Onvif {

struct TSoapResult
{
    enum class Kind
    {
        Ok,
        Fault,        // a SOAP fault; see fault
        Unauthorized, // HTTP 401 without a SOAP fault
        NoAnswer,     // nothing (or not all) within the time
        Unreachable,  // refused, no route, unknown host
        TooLarge,
        Malformed, // not XML, or XML refused (a DTD, an entity, too deep)
        NotSoap,   // an answer, but no SOAP one (a web page, a 404)
        Other      // any other HTTP failure; see detail
    };

    Kind kind = Kind::Other;
    QString detail;
    int httpStatus = 0;
    std::shared_ptr<const TXmlNode> envelope;
    TFault fault;
};

// What a failed exchange means, in words for the user: label names the
// device, operation the call that failed.
QString FailureText(const TSoapResult& result, const QString& label, const QString& operation);

// SOAP 1.2 over HTTP POST: one answer at most maxBytes long (the transfer is
// aborted as soon as it grows beyond), a whole exchange within timeout, no
// redirect followed, no proxy, and an HTTP login only for the host it is given for.
class TSoapClient : public QObject
{
public:
    explicit TSoapClient(QObject* parent = nullptr);
    ~TSoapClient() override;

    void SetTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds Timeout() const { return m_timeout; }
    void SetMaxBytes(qsizetype maxBytes) { m_maxBytes = maxBytes; }
    // An HTTP Digest or Basic challenge from loginHost is answered with this login;
    // one from anywhere else is not.
    void SetHttpLogin(const QString& loginHost, const QString& user, const QString& password);

    // The WS-Security login of Call, and where Call asks the device's clock
    // when the login is refused: once, unauthenticated, and then the call is
    // made again with the device's time in its token.
    void SetLogin(const QString& user, const QString& password);
    void SetClockService(const QUrl& url) { m_clockService = url; }
    std::chrono::seconds ClockOffset() const { return m_offset; }

    // One ONVIF operation: body is the operation's element (declaring its own
    // namespaces); the action is operationNs/operation.
    void Call(const QUrl& url, const QString& operationNs, const QString& operation,
              const QString& body, bool authenticated,
              std::function<void(const TSoapResult&)> done);

    // done runs once, from the event loop (never from inside a network
    // signal, so it may delete this client), unless Abort comes first.
    void Post(const QUrl& url, const QString& action, const QByteArray& envelope,
              std::function<void(const TSoapResult&)> done);
    void Abort();

private:
    struct TPending;
    void Finish(QNetworkReply* reply);
    void Deliver(const std::shared_ptr<TPending>& pending, const TSoapResult& result);

    QNetworkAccessManager* m_manager = nullptr;
    std::chrono::milliseconds m_timeout{10000};
    qsizetype m_maxBytes = 1024 * 1024;
    QString m_loginHost, m_user, m_password;
    QString m_soapUser, m_soapPassword;
    QUrl m_clockService;
    std::chrono::seconds m_offset{0};
    bool m_clockAsked = false;
    int m_generation = 0; // Abort drops every answer not yet handed over
    QHash<QNetworkReply*, std::shared_ptr<TPending>> m_pending;
};

} // namespace Onvif
