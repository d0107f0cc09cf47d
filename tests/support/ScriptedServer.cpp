/*
 * Plays scripted answers over loopback sockets, plain or TLS. Accepting a peer pairs its socket
 * with a copy of one script, and advance() then runs the steps until one has to wait. Arriving
 * bytes and resume() call advance() again, so the script moves on from where it stopped, while
 * pump() keeps a streaming connection supplied. Connections are known by their index in a list
 * that only grows, so an index stays valid after its socket has closed.
 */
#include "tests/support/ScriptedServer.h"

#include <sys/socket.h>

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>

ScriptedServer::ScriptedServer(QObject* parent) : QTcpServer(parent) {}

// Applies only to connections accepted afterwards, since the certificate is looked at as each one
// arrives.
void ScriptedServer::setTls(const QSslCertificate& certificate, const QSslKey& key)
{
    m_certificate = certificate;
    m_key = key;
}

bool ScriptedServer::listenLoopback()
{
    // Port 0 lets the system pick a free port, so base() is meaningful only after this succeeds.
    return listen(QHostAddress::LocalHost, 0);
}

void ScriptedServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = nullptr;
    if (!m_certificate.isNull()) {
        auto* tls = new QSslSocket(this);
        tls->setSocketDescriptor(descriptor);
        tls->setLocalCertificate(m_certificate);
        tls->setPrivateKey(m_key);
        tls->startServerEncryption();
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
    const int index = int(m_connections.size());
    Connection connection;
    connection.Socket = socket;
    // With two scripts, connections 0, 1 and 2 play scripts 0, 1 and 1. With none, the connection
    // stays open and only records.
    if (!m_scripts.isEmpty())
        connection.Steps = m_scripts.at(std::min<qsizetype>(index, m_scripts.size() - 1));
    m_connections.append(connection);

    // The handlers capture the index, not a reference, because a later append may move the list's
    // elements.
    connect(socket, &QIODevice::readyRead, this, [this, index] {
        Connection& c = m_connections[index];
        c.Received += c.Socket->readAll();
        Q_EMIT bytesReceived(index);
        advance(index);
    });
    connect(socket, &QIODevice::bytesWritten, this, [this, index] { pump(index); });
    // A script that opens with a send must start before the peer has said anything.
    advance(index);
}

void ScriptedServer::resume(int connection)
{
    // The flag stays set until a hold consumes it, so resuming early lets the next hold pass.
    m_connections[connection].Released = true;
    advance(connection);
}

void ScriptedServer::resetConnection(int connection)
{
    // SO_LINGER of zero makes the close a reset, as a crashed server would.
    QTcpSocket* socket = m_connections[connection].Socket;
    const linger hard{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket->abort();
}

bool ScriptedServer::holding() const
{
    for (const Connection& c : m_connections) {
        if (c.Next < c.Steps.size() && c.Steps.at(c.Next).What == Step::Hold && !c.Released &&
            c.Socket->state() == QAbstractSocket::ConnectedState)
            return true;
    }
    return false;
}

void ScriptedServer::release()
{
    for (int i = 0; i < m_connections.size(); ++i) {
        const Connection& c = m_connections.at(i);
        if (c.Next < c.Steps.size() && c.Steps.at(c.Next).What == Step::Hold)
            resume(i);
    }
}

QString ScriptedServer::base() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(serverPort());
}

// Without a length the body ends where the connection closes, so the script needs a close step
// after it.
QByteArray ScriptedServer::ok(const QByteArray& body, bool withLength)
{
    QByteArray head = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n";
    if (withLength)
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

QList<QByteArray> ScriptedServer::requests() const
{
    QList<QByteArray> requests;
    for (const Connection& c : m_connections) {
        if (c.Received.contains("\r\n\r\n"))
            requests.append(c.Received);
    }
    return requests;
}

QByteArray ScriptedServer::received(int connection) const
{
    return connection < m_connections.size() ? m_connections.at(connection).Received : QByteArray();
}

void ScriptedServer::advance(int index)
{
    Connection& c = m_connections[index];
    while (c.Next < c.Steps.size()) {
        const Step& step = c.Steps.at(c.Next);
        switch (step.What) {
        case Step::WaitRequest:
            // Received is never emptied, so the count covers the whole connection: a step with 2
            // waits for the second blank line since it opened.
            if (c.Received.count("\r\n\r\n") < (step.Bytes.isEmpty() ? 1 : step.Bytes.toInt()))
                return;
            break;
        case Step::Send:
            c.Socket->write(step.Bytes);
            break;
        case Step::Hold:
            if (!c.Released)
                return;
            // One resume passes one hold; the next hold waits again.
            c.Released = false;
            break;
        case Step::Close:
            c.Socket->disconnectFromHost();
            break;
        case Step::Reset:
            // Returning skips the increment below, so the step is passed here.
            ++c.Next;
            resetConnection(index);
            return;
        case Step::Stream:
            ++c.Next;
            c.Streaming = true;
            c.Pattern = step.Bytes;
            pump(index);
            return;
        }
        ++c.Next;
    }
}

void ScriptedServer::pump(int index)
{
    Connection& c = m_connections[index];
    if (!c.Streaming || c.Socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Keeps up to about four patterns queued, which bounds memory when the peer reads slowly;
    // bytesWritten calls back here to refill.
    while (c.Socket->bytesToWrite() < 4 * c.Pattern.size()) {
        c.Socket->write(c.Pattern);
        m_streamed += c.Pattern.size();
    }
}
