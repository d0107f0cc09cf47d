// Feeds arbitrary bytes, in pieces of arbitrary sizes, to the HTTP client as a
// server's answer over a real loopback connection.
//
// Input: byte 0 says how many of the next bytes (0 to 7) give piece sizes
// (1 to 256 bytes each, used in turn, at most 64 pieces); the rest is the
// answer. Every connection, redirects and Digest answers included, gets the
// same answer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "core/Exception.h"
#include "fetch/THttpCli.h"

namespace {

// A download that has not ended by then is stopped; only an answer that sends
// the client elsewhere (a redirect to another host) should ever take this long.
constexpr int kWatchdogMs = 3000;
constexpr qsizetype kMaxPieces = 64;

struct Answer
{
    QByteArray Bytes;
    std::vector<int> Pieces;
};

QCoreApplication* g_app = nullptr;
QTcpServer* g_server = nullptr;
Answer g_answer;
QList<QPointer<QTcpSocket>> g_peers;

void SendFrom(QPointer<QTcpSocket> peer, qsizetype pos, size_t piece)
{
    if (!peer || peer->state() != QAbstractSocket::ConnectedState)
        return;
    if (pos >= g_answer.Bytes.size()) {
        peer->disconnectFromHost();
        return;
    }
    // At most kMaxPieces pieces, so a long answer in tiny pieces stays quick.
    const qsizetype least = (g_answer.Bytes.size() + kMaxPieces - 1) / kMaxPieces;
    const qsizetype len =
        g_answer.Pieces.empty()
            ? g_answer.Bytes.size()
            : std::max<qsizetype>(least, g_answer.Pieces[piece % g_answer.Pieces.size()]);
    peer->write(g_answer.Bytes.mid(pos, len));
    peer->flush();
    // Queued, so the client gets a chance to read each piece on its own.
    QTimer::singleShot(0, peer, [peer, pos, len, piece] { SendFrom(peer, pos + len, piece + 1); });
}

void OnConnection()
{
    while (QTcpSocket* peer = g_server->nextPendingConnection()) {
        g_peers.append(peer);
        auto request = std::make_shared<QByteArray>();
        QObject::connect(peer, &QIODevice::readyRead, peer, [peer, request] {
            const bool started = request->contains("\r\n\r\n");
            request->append(peer->readAll());
            if (!started && request->contains("\r\n\r\n"))
                SendFrom(peer, 0, 0);
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g_app = new QCoreApplication(*argc, *argv);
    g_server = new QTcpServer;
    if (!g_server->listen(QHostAddress::LocalHost))
        std::abort();
    QObject::connect(g_server, &QTcpServer::newConnection, &OnConnection);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t count = std::min<size_t>(data[0] % 8, size - 1);
    g_answer.Pieces.clear();
    for (size_t i = 0; i < count; ++i)
        g_answer.Pieces.push_back(1 + data[1 + i]);
    g_answer.Bytes =
        QByteArray(reinterpret_cast<const char*>(data) + 1 + count, qsizetype(size - 1 - count));

    QByteArray delivered;
    auto stream = std::make_shared<QByteArray>();
    {
        THttpCli client;
        // A user name, so a Digest challenge is answered on the next connection.
        client.setURL(
            QStringLiteral("http://cam:pw@127.0.0.1:%1/cam.jpg").arg(g_server->serverPort()));
        client.setIdleTimeout(std::chrono::milliseconds(kWatchdogMs / 2));
        client.setRcvdStream(stream);
        QObject::connect(&client, &THttpCli::OnDocData, [&delivered](const char* p, int len) {
            if (len <= 0)
                std::abort();
            delivered.append(p, len);
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, &client, &THttpCli::Abort);
        watchdog.start(kWatchdogMs);
        try {
            client.Get();
        } catch (const Exception&) {
        }
        if (client.Busy() || client.RcvdStream())
            std::abort();
        // What the program was told about is what was stored, and is counted.
        if (*stream != delivered || client.RcvdCount() != delivered.size())
            std::abort();
    }

    for (const QPointer<QTcpSocket>& peer : std::as_const(g_peers)) {
        if (peer) {
            peer->abort();
            delete peer.data();
        }
    }
    g_peers.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return 0;
}
