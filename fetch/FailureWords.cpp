/*
 * Turns a failed fetch into words a user can read. FailureWords() picks one cause, testing from
 * the most specific field of the result to the least, and returns a clause without capital or full
 * stop. FailureSentence() and CameraFailureText() wrap that clause, so a new cause needs wording
 * only once, and it must read well after a colon.
 */
#include "fetch/FailureWords.h"

#include "fetch/SocketErrors.h"
#include "fetch/TPictureSource.h"

namespace {

// A text of the program's own as the rest of a sentence: its first letter in
// lower case, unless the word is an abbreviation ("TLS", "HTTP").
QString AsClause(QString text)
{
    // "Host not found." becomes "host not found"; "TLS failed." keeps its capitals, as its second
    // letter is upper case too.
    while (text.endsWith(u'.'))
        text.chop(1);
    if (text.size() >= 2 && text.at(0).isUpper() && !text.at(1).isUpper())
        text[0] = text.at(0).toLower();
    return text;
}

QString SocketWords(int number, const QString& host)
{
    switch (number) {
    case 10061:
        return QStringLiteral("the connection was refused");
    case 11001:
    case 11002:
    case 11004:
        return host.isEmpty() ? QStringLiteral("its server's name is unknown")
                              : QStringLiteral("the name %1 is unknown").arg(host);
    case 10060:
        return QStringLiteral("the connection timed out");
    case 10065:
        return QStringLiteral("no route leads to its server");
    case 10051:
        return QStringLiteral("the network cannot reach its server");
    case 10050:
        return QStringLiteral("the network is down");
    case 10064:
        return QStringLiteral("its server is down");
    case 10054:
        return QStringLiteral("the server reset the connection");
    case 10013:
        return QStringLiteral("the system does not allow the connection");
    case 10022:
        return QStringLiteral("its address names no port a connection can be made to");
    default:
        // The whole description is lowered here, abbreviations included, unlike in AsClause().
        return QStringLiteral("the connection failed (%1)").arg(WSocketErrorDesc(number).toLower());
    }
}

QString ServerWords(int status, const QString& reason)
{
    // The server's reason goes in last, so a "%1" inside it is not taken for a place to fill. 503
    // without a reason gives just "503".
    const QString answer = reason.isEmpty() ? QString::number(status)
                                            : QStringLiteral("%1 %2").arg(status).arg(reason);
    switch (status) {
    case 404:
    case 410:
        return QStringLiteral("the server has no picture at that address");
    case 401:
    case 407:
        return QStringLiteral("the server refused the login");
    case 403:
        return QStringLiteral("the server does not let anyone fetch that picture");
    default:
        break;
    }
    if (status >= 500)
        return QStringLiteral("the server reported an error (%1)").arg(answer);
    return QStringLiteral("the server refused the request (%1)").arg(answer);
}

} // namespace

QString FailureWords(const TFetchResult& failure, const QString& host)
{
    // Tested first, so a stopped fetch reads as stopped even if the result also carries a socket
    // error or a status.
    if (failure.Failure == THttpFailure::Aborted)
        return QStringLiteral("fetching was stopped");
    if (failure.SocketError != 0)
        return SocketWords(failure.SocketError, host);
    if (failure.ServerAnswer)
        return ServerWords(failure.StatusCode, failure.Reason);
    // Reached only when the result holds no server answer; a 401 or 407 answer gets the same words
    // from ServerWords().
    if (failure.Failure == THttpFailure::Login)
        return QStringLiteral("the server refused the login");
    if (failure.Failure == THttpFailure::Certificate) {
        QString detail = failure.Reason;
        // Must match the start of the reason exactly, case included, or the prefix stays inside
        // the brackets.
        const QLatin1String handshake("TLS handshake failed: ");
        if (detail.startsWith(handshake))
            detail = detail.mid(handshake.size());
        return QStringLiteral("its certificate is not one this system trusts (%1)")
            .arg(AsClause(detail));
    }
    // The source's own texts are words already.
    return AsClause(failure.Reason);
}

QString FailureSentence(const TFetchResult& failure, const QString& host)
{
    QString sentence = FailureWords(failure, host) + u'.';
    // The full stop added above means there is a first character even when the reason was empty.
    sentence[0] = sentence.at(0).toUpper();
    return sentence;
}

QString CameraFailureText(const QString& title, const TFetchResult& failure, const QString& host)
{
    const QString words = FailureWords(failure, host);
    // The failure kind decides, not the socket number: a timeout of kind Network gives "Harbour is
    // offline: the connection timed out", a 404 of kind Server "Harbour: the server has no picture
    // at that address".
    if (failure.Failure == THttpFailure::Network)
        return QStringLiteral("%1 is offline: %2").arg(title, words);
    return QStringLiteral("%1: %2").arg(title, words);
}
