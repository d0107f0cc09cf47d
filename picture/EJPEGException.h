#pragma once

#include "core/Exception.h"

// Every failure of decoding or encoding a picture, with libjpeg's message text.
class EJPEGException : public Exception
{
public:
    using Exception::Exception;
};
