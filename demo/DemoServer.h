#pragma once

#include <QTcpServer>

class QTcpSocket;

// The demo camera: an HTTP/1.0 server on the loopback interface that answers
// GET of a scene's path (/clock.jpg, /harbour.jpg, ...) with a freshly drawn
// picture and GET / with a small page showing them all.
// Every answer closes its connection, as old camera servers did.
class DemoServer : public QTcpServer
{
public:
    // Listens on 127.0.0.1 only; port 0 takes any free one.
    bool start(quint16 port);

private:
    void serve(QTcpSocket* socket);
    QByteArray answer(const QByteArray& requestHead);

    quint64 m_frame = 0;
    int m_connections = 0;
};
