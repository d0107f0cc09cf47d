#pragma once

#include <QString>

// The parts of a camera address. Parts the address does not name stay empty.
struct TAddressParts
{
    QString Scheme;
    QString User;
    QString Password;
    QString Host;
    QString Port;
    QString Path;
};

// Splits an address the way the HTTP client reads it: no trimming, no
// unescaping, nothing checked.
TAddressParts SplitAddress(const QString& address);
