#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QPointer>
#include <QTcpServer>

class DemoStream;
class QTcpSocket;

// The demo camera: an HTTP/1.0 server on the loopback interface that answers
// GET of a scene's path (/clock.jpg, /harbour.jpg, ...) with a freshly drawn
// picture, GET of /harbour.m3u8 and its segments with a live HLS stream of
// the harbour, GET of /harbour.mjpg with the harbour as a motion JPEG stream
// (multipart/x-mixed-replace, 10 frames a second), and GET / with a small
// page showing them all. Every answer closes its connection, as old camera
// servers did.
class DemoServer : public QTcpServer
{
public:
    DemoServer();
    ~DemoServer() override;

    // Listens on 127.0.0.1 only; port 0 takes any free one.
    bool start(quint16 port);

private:
    struct Waiting
    {
        QPointer<QTcpSocket> socket;
        bool withBody = true;
    };

    void serve(QTcpSocket* socket);
    // The answer, or nothing when the stream's first segment is still being
    // made: the request waits for it.
    std::optional<QByteArray> answer(const QByteArray& requestHead, bool* withBody);
    // Whether the request is for the motion JPEG stream, which is answered
    // part by part rather than at once.
    bool streamRequested(const QByteArray& requestHead, bool* withBody) const;
    void streamMotionJpeg(QTcpSocket* socket, bool withBody);
    QByteArray playlistAnswer(const QByteArray& playlist, bool withBody) const;
    void answerWaiting();

    quint64 m_frame = 0;
    int m_connections = 0;
    std::unique_ptr<DemoStream> m_stream;
    QList<Waiting> m_waiting;
};
