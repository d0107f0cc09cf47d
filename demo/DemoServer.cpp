/*
 * Answers loopback HTTP requests with drawn pictures, an HTML page and two kinds of live stream.
 * serve() gathers a socket's request head up to the blank line, then hands it to
 * streamMotionJpeg(), or to answer(), whose reply is written in one go before the socket is
 * closed. When answer() returns nothing, the socket goes into m_waiting and answerWaiting()
 * replies after a later signal from DemoStream. That signal comes from the encoding thread but is
 * queued, so sockets, m_waiting and m_frame stay on the server's thread and need no lock.
 */
#include "demo/DemoServer.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

#include "demo/ClockScene.h"
#include "demo/DemoScenes.h"
#include "demo/DemoStream.h"

namespace {

// Enough for any honest request head; more is refused rather than stored.
constexpr qsizetype kMaxRequestHead = 16 * 1024;
constexpr int kMaxConnections = 64;
constexpr int kIdleTimeoutMs = 10000;
// The live harbour as a motion JPEG camera sends it: ten parts a second on
// one answer, for as long as the viewer reads them.
constexpr char kMotionJpegPath[] = "/harbour.mjpg";
constexpr char kMotionJpegBoundary[] = "orlumenframe";
constexpr int kMotionJpegIntervalMs = 100;
// A viewer that reads slower than the camera sends misses frames instead of
// making the server hold them.
constexpr qint64 kMaxUnsent = 1 << 20;

// Content-Length gives the body's size even when withBody is false, so HEAD gets the headers GET
// would. extra lands between two header lines and so must be empty or whole lines, each ending in
// CR LF.
QByteArray response(int code, const QByteArray& reason, const QByteArray& type,
                    const QByteArray& body, bool withBody, const QByteArray& extra = {})
{
    QByteArray out = "HTTP/1.0 " + QByteArray::number(code) + ' ' + reason + "\r\n";
    out += "Server: orlumen-democam\r\n";
    out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Cache-Control: no-cache, no-store\r\n";
    out += extra;
    out += "Connection: close\r\n\r\n";
    if (withBody)
        out += body;
    return out;
}

QByteArray plain(int code, const QByteArray& reason, bool withBody, const QByteArray& extra = {})
{
    return response(code, reason, "text/plain", QByteArray::number(code) + ' ' + reason + '\n',
                    withBody, extra);
}

// The path of a request target, in origin form or absolute form, without
// query or fragment.
QByteArray targetPath(QByteArray target)
{
    // With the scheme http the marker is found at 4, so the search for the path's slash starts at
    // 7, past the marker's own two. A target with a host but no path becomes the root.
    if (const qsizetype scheme = target.indexOf("://"); scheme > 0 && scheme < 10) {
        const qsizetype slash = target.indexOf('/', scheme + 3);
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    if (const qsizetype end = target.indexOf('?'); end >= 0)
        target.truncate(end);
    if (const qsizetype end = target.indexOf('#'); end >= 0)
        target.truncate(end);
    return target;
}

// The page lists every scene, so a browser shows what the cameras see.
QByteArray homepage()
{
    QByteArray page = "<!DOCTYPE html>\n"
                      "<html><head><meta charset=\"utf-8\">"
                      "<meta http-equiv=\"refresh\" content=\"5\">"
                      "<title>Orlumen demo camera</title></head>\n"
                      "<body style=\"font-family: sans-serif\">"
                      "<h1>Orlumen demo camera</h1>\n"
                      "<p>Pictures drawn afresh for every request, served from this "
                      "computer.</p>\n";
    for (const DemoScene& scene : DemoScenes()) {
        page += "<figure style=\"display: inline-block\"><img src=\"" + QByteArray(scene.path) +
                "\" width=\"320\" height=\"240\" alt=\"" + scene.name + "\"><figcaption>" +
                scene.name + " <code>" + scene.path + "</code></figcaption></figure>\n";
    }
    page += "<p>The harbour as a live HLS stream: <a href=\"" +
            QByteArray(DemoStream::kPlaylistPath) + "\"><code>" + DemoStream::kPlaylistPath +
            "</code></a></p>\n";
    page += "<p>The harbour as a live motion JPEG stream: <a href=\"" +
            QByteArray(kMotionJpegPath) + "\"><code>" + kMotionJpegPath + "</code></a></p>\n";
    page += "</body></html>\n";
    return page;
}

} // namespace

DemoServer::DemoServer()
{
    if (DemoStream::Available()) {
        // kScenePath has to name an entry of DemoScenes(), as the pointer is dereferenced at once.
        // Without an encoder m_stream stays null, and the playlist and segment paths end in 404.
        m_stream = std::make_unique<DemoStream>(*FindDemoScene(DemoStream::kScenePath));
        connect(
            m_stream.get(), &DemoStream::SegmentReady, this, [this] { answerWaiting(); },
            Qt::QueuedConnection);
    }
}

DemoServer::~DemoServer() = default;

bool DemoServer::start(quint16 port)
{
    connect(this, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = nextPendingConnection())
            serve(socket);
    });
    return listen(QHostAddress::LocalHost, port);
}

void DemoServer::serve(QTcpSocket* socket)
{
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this] { --m_connections; });
    // Counted before the check, since the destroyed handler above takes one off for every socket,
    // refused ones too. With 64 open, the next one is aborted.
    ++m_connections;
    if (m_connections > kMaxConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }

    // A peer that never finishes its request does not hold the slot for ever;
    // one watching the live stream holds it while it reads.
    auto streaming = std::make_shared<bool>(false);
    // Fires once, ten seconds after the connection was accepted; arriving data does not put it
    // off, and a request parked in m_waiting is cut off too. With socket as context, the call is
    // dropped if the socket is gone by then.
    QTimer::singleShot(kIdleTimeoutMs, socket, [socket, streaming] {
        if (*streaming)
            return;
        socket->abort();
        socket->deleteLater();
    });

    // Shared by all readyRead calls of this socket, as a head may arrive in several pieces.
    auto head = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, answered, streaming] {
        if (*answered) {
            socket->readAll();
            return;
        }
        *head += socket->read(kMaxRequestHead + 1 - head->size());
        qsizetype end = head->indexOf("\r\n\r\n");
        if (end < 0)
            end = head->indexOf("\n\n");
        // Reading stops at 16385 bytes, one over the limit: 16384 without a blank line still wait
        // for more, 16385 fall through to the 431.
        if (end < 0 && head->size() <= kMaxRequestHead)
            return;
        *answered = true;
        if (end < 0) {
            socket->write(plain(431, "Request Header Fields Too Large", true));
            socket->disconnectFromHost();
            return;
        }
        bool withBody = true;
        // Tested first, since answer() does not know this path and would give 404. A GET sets
        // streaming, which keeps the idle timer from aborting the socket; a HEAD leaves it false.
        if (streamRequested(head->left(end), &withBody)) {
            *streaming = withBody;
            streamMotionJpeg(socket, withBody);
            return;
        }
        const std::optional<QByteArray> reply = answer(head->left(end), &withBody);
        if (!reply) {
            // The socket stays open without a reply; the QPointer turns null should it be deleted
            // before the first segment is ready.
            m_waiting.append({socket, withBody});
            return;
        }
        // disconnectFromHost() closes only after the pending bytes are written, where abort()
        // would drop them.
        socket->write(*reply);
        socket->disconnectFromHost();
    });
}

QByteArray DemoServer::playlistAnswer(const QByteArray& playlist, bool withBody) const
{
    if (playlist.isEmpty())
        return plain(503, "Service Unavailable", withBody);
    return response(200, "OK", "application/vnd.apple.mpegurl", playlist, withBody);
}

void DemoServer::answerWaiting()
{
    const QByteArray playlist = m_stream->Playlist();
    if (playlist.isEmpty() && m_stream->Failure().isEmpty())
        return;
    if (!m_stream->Failure().isEmpty())
        std::fprintf(stderr, "orlumen-democam: the stream stopped: %s\n",
                     qPrintable(m_stream->Failure()));
    // The list is emptied before the first write, so a waiter is answered once and later requests
    // start a fresh list.
    for (const Waiting& waiting : std::exchange(m_waiting, {})) {
        if (!waiting.socket)
            continue;
        waiting.socket->write(playlistAnswer(playlist, waiting.withBody));
        waiting.socket->disconnectFromHost();
    }
}

std::optional<QByteArray> DemoServer::answer(const QByteArray& requestHead, bool* withBody)
{
    // A request of a single line has no line feed left, as serve() cut off the blank line; the
    // whole head is then the request line. trimmed() drops the CR otherwise left at its end.
    const qsizetype lineEnd = requestHead.indexOf('\n');
    const QByteArray line = requestHead.left(lineEnd < 0 ? requestHead.size() : lineEnd).trimmed();
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/"))
        return plain(400, "Bad Request", true);

    const QByteArray& method = parts[0];
    *withBody = method != "HEAD";
    if (method != "GET" && method != "HEAD")
        return plain(405, "Method Not Allowed", true, "Allow: GET, HEAD\r\n");

    const QByteArray path = targetPath(parts[1]);
    if (const DemoScene* scene = FindDemoScene(path)) {
        // m_frame is shared with the motion JPEG viewers, so the numbers one scene is given can
        // skip.
        const QByteArray jpeg =
            ClockScene::encodeJpeg(scene->render(QDateTime::currentDateTime(), ++m_frame));
        if (jpeg.isEmpty())
            return plain(500, "Internal Server Error", *withBody);
        return response(200, "OK", "image/jpeg", jpeg, *withBody);
    }
    if (path == "/")
        return response(200, "OK", "text/html; charset=utf-8", homepage(), *withBody);
    if (m_stream && path == DemoStream::kPlaylistPath) {
        const QByteArray playlist = m_stream->Playlist();
        if (playlist.isEmpty() && m_stream->Failure().isEmpty())
            return std::nullopt;
        return playlistAnswer(playlist, *withBody);
    }
    // A segment no longer kept comes back empty and falls through to the 404.
    if (const std::optional<quint64> sequence = DemoStream::SegmentOf(path); m_stream && sequence) {
        const QByteArray segment = m_stream->Segment(*sequence);
        if (!segment.isEmpty())
            return response(200, "OK", "video/mp2t", segment, *withBody);
    }
    return plain(404, "Not Found", *withBody);
}

bool DemoServer::streamRequested(const QByteArray& requestHead, bool* withBody) const
{
    const qsizetype lineEnd = requestHead.indexOf('\n');
    const QList<QByteArray> parts =
        requestHead.left(lineEnd < 0 ? requestHead.size() : lineEnd).trimmed().split(' ');
    // Malformed lines and other methods are left to answer(), which turns them into 400 or 405.
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/") ||
        (parts[0] != "GET" && parts[0] != "HEAD"))
        return false;
    *withBody = parts[0] == "GET";
    return targetPath(parts[1]) == kMotionJpegPath;
}

void DemoServer::streamMotionJpeg(QTcpSocket* socket, bool withBody)
{
    QByteArray head = "HTTP/1.0 200 OK\r\n"
                      "Server: orlumen-democam\r\n"
                      "Content-Type: multipart/x-mixed-replace;boundary=";
    head += kMotionJpegBoundary;
    head += "\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\n\r\n";
    socket->write(head);
    if (!withBody) {
        socket->disconnectFromHost();
        return;
    }
    const DemoScene* scene = FindDemoScene(DemoStream::kScenePath);
    // Owned by the socket, so the frames end when the viewer disconnects and the socket is
    // deleted.
    auto* frames = new QTimer(socket);
    frames->setTimerType(Qt::PreciseTimer);
    frames->setInterval(kMotionJpegIntervalMs);
    const auto send = [this, socket, scene] {
        // With more than 1048576 bytes unsent the tick is skipped before drawing, so a slow viewer
        // costs no rendering and m_frame does not advance.
        if (socket->bytesToWrite() > kMaxUnsent)
            return;
        const QByteArray jpeg =
            ClockScene::encodeJpeg(scene->render(QDateTime::currentDateTime(), ++m_frame));
        if (jpeg.isEmpty())
            return;
        // The delimiter is the boundary announced in the head with two dashes in front. The part's
        // Content-Length tells the viewer where the picture ends.
        QByteArray part = "--";
        part += kMotionJpegBoundary;
        part +=
            "\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) +
            "\r\n\r\n";
        part += jpeg;
        part += "\r\n";
        socket->write(part);
    };
    connect(frames, &QTimer::timeout, socket, send);
    frames->start();
    // The first picture goes out at once instead of after 100 ms.
    send();
}
