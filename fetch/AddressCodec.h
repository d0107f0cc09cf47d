#pragma once

#include <QByteArray>
#include <QString>

#include "fetch/SplitAddress.h"

// Where one request of a download goes. Text is held as Latin-1, one character
// per byte of the camera record, so toLatin1() gives the very bytes back.
struct TRequestAddress
{
    QString Host;
    // 0 when the address names a port no connection can be made to.
    quint16 Port = 0;
    bool Tls = false;
    // The path the target was made from: relative references resolve against it.
    QString Path;
    // The request target as it goes out in the request line.
    QByteArray Target;
};

// The first request for an address: its host, at the port it names or else 80
// (443 for https); its path, or "/".
TRequestAddress RequestAddressOf(const TAddressParts& parts);

// Moves request to where a Location value sends it: a path on the same server,
// an absolute address, or a reference resolved against the current path.
// Returns why the value is refused, or an empty text; request is unchanged then.
QString FollowLocation(const QString& location, TRequestAddress* request);

// CR, LF or NUL in an address would let it add lines of its own to the request.
bool HasControlCharacter(const QString& text);
