#pragma once

#include <QByteArray>

// The GET request the fetcher sends for target to host, extra header lines
// (each ending in CRLF) before the blank line.
inline QByteArray HttpGetRequest(const QByteArray& target, const QByteArray& host = "localhost",
                                 const QByteArray& extra = {})
{
    return "GET " + target +
           " HTTP/1.0\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
           "User-Agent: Mozilla/3.0 (compatible)\r\n"
           "Host: " +
           host + "\r\n" + extra + "\r\n";
}
