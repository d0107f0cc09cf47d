#pragma once

#include <QString>

// What kind of stream an address names, judged by its form alone.
enum class TStreamKind
{
    None,  // a picture address for the HTTP client
    Rtsp,  // rtsp://
    Rtsps, // rtsps://: RTSP over TLS
    Hls    // http:// or https:// whose path ends in .m3u8
};

TStreamKind StreamKindOf(const QString& address);

// Whether the stream grabber, not the HTTP client, fetches this address.
inline bool IsStreamAddress(const QString& address)
{
    return StreamKindOf(address) != TStreamKind::None;
}
