#pragma once

#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QProcess>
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
    // Starts the server again on its port, as it was started.
    bool restart(QString* error);
    // Ends the server at once, as a crash would (SIGKILL).
    void kill();
    // Stops the server's process where it is (SIGSTOP), or lets it go on:
    // its sockets stay open and say nothing.
    void freeze(bool frozen);

protected:
    // Sends the server's process a signal.
    void signal(int number);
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

// GStreamer's RTSP server (tests/support/rtsp_server.py, run by the system
// /usr/bin/python3) serving one stream at /stream.
class RtspPeer : public RealPeer
{
public:
    // Why the server cannot run here (python3-gi or gir1.2-gst-rtsp-server-1.0
    // missing), or an empty text.
    static QString missing();
    // arguments are the script's options but --port, e.g. {"--codec", "h265"}.
    bool start(const QStringList& arguments, QString* error);
    // rtsp://[login@]127.0.0.1:port/stream
    QString url(const QString& login = {}) const;
    // Makes the live camera send a keyframe now (SIGUSR1).
    void keyframe();
    // How many "client connected" lines the server has printed.
    int clientsConnected();
    int clientsClosed();
};

// A live HLS stream as ffmpeg writes it (-f hls, a rolling playlist of
// one-second MPEG-TS segments of a test pattern), served by nginx on one
// port over HTTP and on two over HTTPS: one with a certificate of the test
// authority, one with a self-signed certificate.
class HlsPeer
{
public:
    HlsPeer();
    ~HlsPeer();
    HlsPeer(const HlsPeer&) = delete;
    HlsPeer& operator=(const HlsPeer&) = delete;

    // Starts ffmpeg and nginx; certificates is a folder MakeTestCertificates()
    // filled. segmentBase, when given, is put before every segment's name in
    // the playlist ("https://127.0.0.1:%1/" takes the self-signed port).
    // Returns once the playlist names two segments.
    bool start(const QString& certificates, QString* error, const QString& segmentBase = {});
    // nginx alone, serving dir() as start() does, without a stream.
    bool startServer(const QString& certificates, QString* error);
    QString httpUrl(const QString& file = QStringLiteral("live.m3u8")) const;
    QString httpsUrl(const QString& file = QStringLiteral("live.m3u8")) const;
    QString selfSignedUrl(const QString& file = QStringLiteral("live.m3u8")) const;
    // The folder nginx serves; files put there are served too.
    QString dir() const;

private:
    bool startStream(const QString& segmentBase, QString* error);

    QTemporaryDir m_dir;
    LaunchedServer m_nginx;
    QProcess m_ffmpeg;
};
