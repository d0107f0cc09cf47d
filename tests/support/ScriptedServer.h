#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class QTcpSocket;

// A loopback server that plays one script per connection: wait for the
// request, send bytes, hold until the test resumes it, close or reset. It
// records every byte each connection received. The one scripted server of the
// tests, HTTP and HTTPS alike.
class ScriptedServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Step
    {
        enum Kind
        {
            WaitRequest,
            Send,
            Hold,
            Close,
            Reset,
            Stream
        };
        Kind What = Send;
        QByteArray Bytes;
    };
    using Script = QList<Step>;

    static Step waitRequest() { return {Step::WaitRequest, {}}; }
    // Waits for the connection's n-th request head (RTSP asks many times
    // over one connection).
    static Step waitRequest(int n) { return {Step::WaitRequest, QByteArray::number(n)}; }
    static Step send(QByteArray bytes) { return {Step::Send, std::move(bytes)}; }
    static Step hold() { return {Step::Hold, {}}; }
    static Step close() { return {Step::Close, {}}; }
    static Step reset() { return {Step::Reset, {}}; }
    // Sends the pattern over and over while the peer keeps reading.
    static Step stream(QByteArray pattern) { return {Step::Stream, std::move(pattern)}; }

    // The common answer: wait for the request, send the response, close.
    static Script answer(const QByteArray& response)
    {
        return {waitRequest(), send(response), close()};
    }
    // Sends head, holds the connection open until resumed, then sends tail and closes.
    static Script answerHeld(const QByteArray& head, const QByteArray& tail = {})
    {
        return {waitRequest(), send(head), hold(), send(tail), close()};
    }
    // A 200 answer carrying a JPEG body, with or without its length.
    static QByteArray ok(const QByteArray& body, bool withLength = true);

    explicit ScriptedServer(QObject* parent = nullptr);

    // With a certificate the server speaks TLS.
    void setTls(const QSslCertificate& certificate, const QSslKey& key);
    bool listenLoopback();
    quint16 port() const { return serverPort(); }

    // Connection n plays script n; later connections replay the last one.
    void addScript(const Script& script) { m_scripts.append(script); }
    void resume(int connection);
    void resetConnection(int connection);
    // Whether some connection waits at a hold step, and resuming every such one.
    bool holding() const;
    void release();
    // "http://127.0.0.1:<port>", to put a path after.
    QString base() const;

    int connectionCount() const { return int(m_connections.size()); }
    QByteArray received(int connection) const;
    // What every connection that sent a whole request head received, in order.
    QList<QByteArray> requests() const;
    qint64 streamedBytes() const { return m_streamed; }

Q_SIGNALS:
    void bytesReceived(int connection);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection
    {
        QTcpSocket* Socket = nullptr;
        Script Steps;
        int Next = 0;
        QByteArray Received;
        bool Released = false;
        bool Streaming = false;
        QByteArray Pattern;
    };

    void advance(int connection);
    void pump(int connection);

    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<Script> m_scripts;
    QList<Connection> m_connections;
    qint64 m_streamed = 0;
};
