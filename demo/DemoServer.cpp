#include "demo/DemoServer.h"

#include <memory>

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

#include "demo/ClockScene.h"
#include "demo/DemoScenes.h"

namespace {

// Enough for any honest request head; more is refused rather than stored.
constexpr qsizetype kMaxRequestHead = 16 * 1024;
constexpr int kMaxConnections = 64;
constexpr int kIdleTimeoutMs = 10000;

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
    page += "</body></html>\n";
    return page;
}

} // namespace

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
    ++m_connections;
    if (m_connections > kMaxConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }

    // A peer that never finishes its request does not hold the slot for ever.
    QTimer::singleShot(kIdleTimeoutMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });

    auto head = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, answered] {
        if (*answered) {
            socket->readAll();
            return;
        }
        *head += socket->read(kMaxRequestHead + 1 - head->size());
        qsizetype end = head->indexOf("\r\n\r\n");
        if (end < 0)
            end = head->indexOf("\n\n");
        if (end < 0 && head->size() <= kMaxRequestHead)
            return;
        *answered = true;
        socket->write(end < 0 ? plain(431, "Request Header Fields Too Large", true)
                              : answer(head->left(end)));
        socket->disconnectFromHost();
    });
}

QByteArray DemoServer::answer(const QByteArray& requestHead)
{
    const qsizetype lineEnd = requestHead.indexOf('\n');
    const QByteArray line = requestHead.left(lineEnd < 0 ? requestHead.size() : lineEnd).trimmed();
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/"))
        return plain(400, "Bad Request", true);

    const QByteArray& method = parts[0];
    const bool withBody = method != "HEAD";
    if (method != "GET" && method != "HEAD")
        return plain(405, "Method Not Allowed", true, "Allow: GET, HEAD\r\n");

    const QByteArray path = targetPath(parts[1]);
    if (const DemoScene* scene = FindDemoScene(path)) {
        const QByteArray jpeg =
            ClockScene::encodeJpeg(scene->render(QDateTime::currentDateTime(), ++m_frame));
        if (jpeg.isEmpty())
            return plain(500, "Internal Server Error", withBody);
        return response(200, "OK", "image/jpeg", jpeg, withBody);
    }
    if (path == "/")
        return response(200, "OK", "text/html; charset=utf-8", homepage(), withBody);
    return plain(404, "Not Found", withBody);
}
