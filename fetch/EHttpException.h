#pragma once

#include "core/Exception.h"

// A download that failed: the message is the reason phrase, the error code the
// status code (or 1 for a client that was already busy).
class EHttpException : public Exception
{
public:
    EHttpException(QString reason, int errorCode)
        : Exception(std::move(reason)), m_errorCode(errorCode)
    {
    }
    int ErrorCode() const { return m_errorCode; }

private:
    int m_errorCode = 0;
};
