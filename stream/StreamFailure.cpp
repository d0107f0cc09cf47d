/*
 * Turns the ways a stream can fail into a TFetchResult with a status, a text and a failure class.
 * The named functions each cover one known cause and end in Make(). FromLibav() works the cause
 * out from an error code together with the kept log lines, so it must be called while the log
 * still holds the lines of the failed attempt. Its checks run from the most telling to the least:
 * a certificate line, the error code, a failed host lookup, then a general text. Texts taken from
 * the log have the password masked first.
 */
#include "stream/StreamFailure.h"

#include <cerrno>

#include <QRegularExpression>

#include "stream/FrameBound.h"
#include "stream/LibavLog.h"

extern "C" {
#include <libavutil/error.h>
}

namespace StreamFailure {

namespace {

QString Masked(QString text, const QString& password)
{
    // An empty search text matches at every position, so without this check a stream without a
    // password would get asterisks between all letters.
    if (!password.isEmpty())
        text.replace(password, QStringLiteral("***"));
    return text;
}

// The status and phrase of a server's refusal as libav logs it: RTSP's
// "method DESCRIBE failed: 454 Session Not Found", HTTP's "HTTP error 410 Gone".
bool ServerStatus(const TLibavLog& log, int* status, QString* phrase)
{
    // "HTTP error 410 Gone" gives 410 and "Gone"; the phrase is optional and comes out empty when
    // the line ends after the number. The first digit must be 1 to 5.
    static const QRegularExpression pattern(
        QStringLiteral("(?:failed: |HTTP error )([1-5][0-9][0-9])(?: (.*))?$"));
    // Newest line first, so that the latest refusal wins over one logged earlier, such as by a
    // request that was repeated.
    for (auto line = log.Lines().crbegin(); line != log.Lines().crend(); ++line) {
        const QRegularExpressionMatch match = pattern.match(*line);
        if (match.hasMatch()) {
            *status = match.captured(1).toInt();
            *phrase = match.captured(2).trimmed();
            return true;
        }
    }
    // Neither output has been touched here; the caller fills in a status of its own.
    return false;
}

// Windows Sockets' number for a lookup that found no host, and for the
// connection errors libav reports: what the HTTP client tells too.
constexpr int kHostNotFound = 11001;

// Takes libav's negated errno codes. Zero means no matching number: EPIPE, which FromLibav()
// handles with the others, ends there.
int SocketErrorOf(int error)
{
    switch (error) {
    case AVERROR(ECONNREFUSED):
        return 10061;
    case AVERROR(ECONNRESET):
        return 10054;
    case AVERROR(ETIMEDOUT):
        return 10060;
    case AVERROR(EHOSTUNREACH):
        return 10065;
    case AVERROR(ENETUNREACH):
        return 10051;
    case AVERROR(ENETDOWN):
        return 10050;
    case AVERROR(EHOSTDOWN):
        return 10064;
    default:
        return 0;
    }
}

QString ErrorText(int error)
{
    // For a code it doesn't know, av_strerror() still writes a general text with the number, so
    // the result is not empty.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

} // namespace

// Every result here passes through this, which marks it as failed and as coming from a stream.
// SocketError is not set; FromLibav() adds it afterwards where a connection or lookup failed.
TFetchResult Make(int status, QString reason, THttpFailure failure)
{
    TFetchResult result;
    result.Failed = true;
    result.StatusCode = status;
    result.Reason = std::move(reason);
    result.Failure = failure;
    result.Stream = true;
    return result;
}

TFetchResult Aborted()
{
    return Make(kHaltStatus, QStringLiteral("Connection aborted on request"),
                THttpFailure::Aborted);
}

TFetchResult NoPicture(std::chrono::milliseconds timeout)
{
    // Whole seconds are shown as such, anything else in milliseconds: 30000 reads "30 seconds",
    // 1500 reads "1500 ms".
    const QString reason =
        timeout.count() % 1000 == 0
            ? QStringLiteral("No picture from the stream for %1 seconds")
                  .arg(timeout.count() / 1000)
            : QStringLiteral("No picture from the stream for %1 ms").arg(timeout.count());
    return Make(kNoPictureStatus, reason, THttpFailure::Network);
}

// Shares status and failure class with NoPicture(); only the text tells the two apart.
TFetchResult NoKeyframe(std::chrono::milliseconds wait)
{
    const QString reason =
        wait.count() % 1000 == 0
            ? QStringLiteral("No keyframe from the stream for %1 seconds").arg(wait.count() / 1000)
            : QStringLiteral("No keyframe from the stream for %1 ms").arg(wait.count());
    return Make(kNoPictureStatus, reason, THttpFailure::Network);
}

TFetchResult NoVideo()
{
    return Make(kBadStreamStatus, QStringLiteral("The stream has no video"), THttpFailure::Server);
}

TFetchResult NoStream()
{
    return Make(kBadStreamStatus, QStringLiteral("This address is no stream"),
                THttpFailure::Server);
}

TFetchResult LoginRefused()
{
    return Make(kHaltStatus, QStringLiteral("The stream refused the login"), THttpFailure::Login);
}

TFetchResult BrokeOff()
{
    return Make(kHaltStatus, QStringLiteral("The stream broke off"), THttpFailure::Network);
}

TFetchResult Closed()
{
    return Make(kHaltStatus, QStringLiteral("The stream's server closed the connection"),
                THttpFailure::Network);
}

TFetchResult Certificate(const QString& detail)
{
    return Make(kHaltStatus, QStringLiteral("TLS handshake failed: ") + detail,
                THttpFailure::Certificate);
}

TFetchResult Unusable(const QString& reason)
{
    return Make(kBadStreamStatus, reason, THttpFailure::Server);
}

TFetchResult FrameTooLarge()
{
    // The bound is 32 << 20 bytes, so the shift back gives 32 and the text follows the constant if
    // it changes.
    return Unusable(QStringLiteral("The stream sent a frame larger than %1 MB")
                        .arg(TFrameBound::kMaxFrameBytes >> 20));
}

TFetchResult FromLibav(int error, const TLibavLog& log, bool opened, const QString& password)
{
    // libav's TLS reports a refused certificate as a plain I/O error; only
    // its log says what it was.
    for (const QString& line : log.Lines()) {
        // Comes before the error code is looked at, because the code alone would lead to a general
        // connection text. The oldest line with the word is the one shown.
        if (line.contains(QLatin1String("certificate"), Qt::CaseInsensitive))
            return Certificate(Masked(line, password));
    }

    int status = 0;
    QString phrase;
    switch (error) {
    case AVERROR_HTTP_UNAUTHORIZED:
        return LoginRefused();
    case AVERROR_HTTP_NOT_FOUND:
        return Make(kHaltStatus, QStringLiteral("The stream was not found"), THttpFailure::Server);
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
        // The code names at most a class of refusals, the log the exact number, so the log goes
        // first. Without a logged status, a server error becomes 500 and an unspecified 4xx
        // becomes 400.
        if (!ServerStatus(log, &status, &phrase)) {
            status = error == AVERROR_HTTP_BAD_REQUEST    ? 400
                     : error == AVERROR_HTTP_FORBIDDEN    ? 403
                     : error == AVERROR_HTTP_SERVER_ERROR ? 500
                                                          : 400;
        }
        // The logged number can be more exact than the code, so 401 and 404 are sent to the same
        // results as their own codes above.
        if (status == 401)
            return LoginRefused();
        if (status == 404)
            return Make(kHaltStatus, QStringLiteral("The stream was not found"),
                        THttpFailure::Server);
        // The phrase is the server's own text, hence the masking. Trimming drops the space left at
        // the end when the phrase is empty.
        return Make(
            status,
            Masked(QStringLiteral("The stream's server answered %1 %2").arg(status).arg(phrase),
                   password)
                .trimmed(),
            THttpFailure::Server);
    case AVERROR(ECONNREFUSED):
    case AVERROR(ECONNRESET):
    case AVERROR(ETIMEDOUT):
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
    case AVERROR(ENETDOWN):
    case AVERROR(EHOSTDOWN):
    case AVERROR(EPIPE): {
        // After a successful open the same codes mean a lost connection, not a failed attempt, and
        // no socket number is reported.
        if (opened)
            return BrokeOff();
        TFetchResult failed =
            Make(kHaltStatus, QStringLiteral("Cannot connect to the stream: ") + ErrorText(error),
                 THttpFailure::Network);
        failed.SocketError = SocketErrorOf(error);
        return failed;
    }
    case AVERROR_INVALIDDATA:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
    case AVERROR_EOF:
        // Data libav can't make sense of, or an early end, means before the open that the address
        // holds no stream; afterwards, that a working one stopped.
        return opened ? BrokeOff() : NoStream();
    case AVERROR(ENOMEM):
        return Unusable(QStringLiteral("Out of memory"));
    default:
        break;
    }
    // Reached only by codes the switch doesn't name. A failed lookup is told by its log line, and
    // the result gets the host-not-found number.
    const QString lookup = log.Find(QLatin1String("Failed to resolve hostname"));
    if (!lookup.isEmpty()) {
        TFetchResult failed = Make(kHaltStatus, Masked(lookup, password), THttpFailure::Network);
        failed.SocketError = kHostNotFound;
        return failed;
    }
    if (opened)
        return BrokeOff();
    return Make(kHaltStatus, QStringLiteral("Cannot open the stream: ") + ErrorText(error),
                THttpFailure::Network);
}

} // namespace StreamFailure
