#pragma once

#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "tests/support/ServerLauncher.h"

// Servers no one here wrote, started on loopback as the test's own user, in a
// folder of their own. LaunchedServer picks the port, retries on a taken one
// and decides when the server listens.
class RealPeer
{
public:
    RealPeer();
    virtual ~RealPeer();
    RealPeer(const RealPeer&) = delete;
    RealPeer& operator=(const RealPeer&) = delete;

    quint16 port() const { return m_server.port(); }
    QString dir() const { return m_dir.path(); }
    // The server's own output, for a failure message.
    QString output();
    void stop();

protected:
    // prepare writes what the server needs for that port and returns the
    // arguments to start it with; logFile is quoted when it does not start.
    bool launch(const QString& program, const std::function<QStringList(quint16)>& prepare,
                QString* error, const QString& logFile = {});

private:
    QTemporaryDir m_dir;
    LaunchedServer m_server;
    QByteArray m_output;
};

// Apache httpd in one process (-X), with mod_auth_digest.
class ApachePeer : public RealPeer
{
public:
    static QString binary();
    // directives go into the server configuration; "%DIR%" stands for the
    // server's folder. The document root is dir()/htdocs.
    bool start(const QString& directives, QString* error);
    // Serves picture as /cam/pic.jpg behind Digest, realm "camera", to user.
    bool startDigestCamera(const QString& picture, const QByteArray& user,
                           const QByteArray& password, QString* error);
    // One line per request: "%r %>s".
    QByteArray accessLog() const;
    // A line of an htdigest file, worked out as htdigest does.
    static QByteArray digestUser(const QByteArray& user, const QByteArray& realm,
                                 const QByteArray& password);
};

// ffmpeg serving one motion-JPEG stream (-f mpjpeg -listen 1) of a still
// picture, frame bytes copied unchanged, to one client.
class FfmpegPeer : public RealPeer
{
public:
    static QString binary();
    bool start(const QString& picture, QString* error);
    QString url() const;
};
