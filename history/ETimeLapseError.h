#pragma once

#include "core/Exception.h"

// A time-lapse could not be written; the text says what and why.
class ETimeLapseError : public Exception
{
public:
    using Exception::Exception;
};
