#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A loopback HTTP peer for tests: records every request and answers each
// connection with the next scripted reply. A reply can be held back until the
// test releases it, so a download can be caught while it waits.
class ScriptedServer : public QTcpServer
{
public:
    struct Reply
    {
        QByteArray head;     // sent as soon as the request has arrived
        QByteArray tail;     // sent on release() when hold is set, else right after head
        bool hold = false;   // keep the connection open after head until release()
    };

    ScriptedServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                serve(socket);
        });
    }

    QByteArray base() const { return "http://127.0.0.1:" + QByteArray::number(serverPort()); }
    void script(Reply reply) { m_replies.append(std::move(reply)); }
    void script(const QByteArray& bytes) { m_replies.append(Reply{bytes, {}, false}); }

    // Sends the held tail and closes the held connection.
    void release()
    {
        if (m_held) {
            m_held->write(m_heldTail);
            m_held->disconnectFromHost();
        }
        m_held = nullptr;
    }
    bool holding() const { return !m_held.isNull(); }

    QList<QByteArray> requests;

    static QByteArray ok(const QByteArray& body, bool withLength = true)
    {
        QByteArray head = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n";
        if (withLength)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return head + "\r\n" + body;
    }

private:
    void serve(QTcpSocket* socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            QByteArray& request = m_partial[socket];
            request += socket->readAll();
            if (!request.contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            requests.append(request);
            const Reply reply = m_replies.isEmpty() ? Reply{QByteArray("HTTP/1.0 500 No script\r\n\r\n")}
                                                    : m_replies.takeFirst();
            socket->write(reply.head);
            if (reply.hold) {
                m_held = socket;
                m_heldTail = reply.tail;
                return;
            }
            socket->write(reply.tail);
            socket->disconnectFromHost();
        });
    }

    QList<Reply> m_replies;
    QHash<QTcpSocket*, QByteArray> m_partial;
    QPointer<QTcpSocket> m_held;
    QByteArray m_heldTail;
};
