#pragma once

#include "core/Exception.h"

// What kind of failure ended a download, so a caller can tell whether trying
// again later may help.
enum class THttpFailure
{
    Server,      // the server's answer: status 400 or more, too large, malformed...
    Network,     // the network or the server being away: lookup, refused, timed out...
    Certificate, // a TLS certificate that failed verification
    Login,       // a login the server refused: asking again cannot help
    Aborted      // THttpCli::Abort()
};

// A download that failed: the message is the reason phrase, the error code the
// status code (or 1 for a client that was already busy).
class EHttpException : public Exception
{
public:
    EHttpException(QString reason, int errorCode, THttpFailure failure = THttpFailure::Server)
        : Exception(std::move(reason)), m_errorCode(errorCode), m_failure(failure)
    {
    }
    int ErrorCode() const { return m_errorCode; }
    THttpFailure Failure() const { return m_failure; }

private:
    int m_errorCode = 0;
    THttpFailure m_failure = THttpFailure::Server;
};
