#pragma once

#include "core/Exception.h"

// A failure of the socket layer itself, not of an HTTP exchange.
class ESocketException : public Exception
{
public:
    using Exception::Exception;
};
