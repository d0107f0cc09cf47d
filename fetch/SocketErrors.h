#pragma once

#include <QAbstractSocket>
#include <QString>

// The text of a socket error number, numbered as Windows Sockets numbers them.
QString WSocketErrorDesc(int number);

// The Windows Sockets number closest to a Qt socket error. The detail text
// tells the unreachable kinds apart, which Qt reports as one error.
int WSocketErrorNumber(QAbstractSocket::SocketError error, const QString& detail = QString());
