/*
 * Runs real servers on loopback ports for tests to fetch from: Apache, ffmpeg, a GStreamer RTSP
 * script and nginx. The Apache, ffmpeg and RTSP peers go through launch(), each giving it a
 * callback that turns a port into the program's arguments and, for Apache, writes the
 * configuration too. HlsPeer works differently: nginx serves a folder into which a separate ffmpeg
 * writes a live playlist, so startServer() must come before startStream(). The start methods
 * return false on failure and leave the reason in error.
 */
#include "tests/support/RealPeers.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <csignal>

#include <sys/types.h>
#include <unistd.h>

#include "tests/support/Process.h"

RealPeer::RealPeer() = default;

RealPeer::~RealPeer()
{
    stop();
}

QString RealPeer::output()
{
    // Reading empties the process's buffer, so the text is collected here and every call returns
    // the whole output since launch().
    m_output += m_server.process().readAll();
    return QString::fromLocal8Bit(m_output);
}

void RealPeer::stop()
{
    m_server.stop();
}

bool RealPeer::launch(const QString& program, const std::function<QStringList(quint16)>& prepare,
                      QString* error, const QString& logFile)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // Counts taken from output() would otherwise include an earlier launch.
    m_output.clear();
    *error = m_server.start(
        program, 1, [prepare](const QList<quint16>& ports) { return prepare(ports.constFirst()); },
        logFile);
    return error->isEmpty();
}

QString ApachePeer::binary()
{
    // Looked up by full path first, since an ordinary user's PATH often lacks /usr/sbin. The
    // result is empty when no Apache is found.
    for (const char* path : {"/usr/sbin/apache2", "/usr/sbin/httpd"}) {
        if (QFileInfo(QString::fromLatin1(path)).isExecutable())
            return QString::fromLatin1(path);
    }
    return QStandardPaths::findExecutable(QStringLiteral("apache2"));
}

// One line of an htdigest file: user "ann" in realm "camera" gives "ann:camera:", the 32 hex
// digits of the MD5 of "ann:camera:" plus the password, and a newline. The realm is part of the
// hash, so it must equal the AuthName in the configuration.
QByteArray ApachePeer::digestUser(const QByteArray& user, const QByteArray& realm,
                                  const QByteArray& password)
{
    return user + ':' + realm + ':' +
           QCryptographicHash::hash(user + ':' + realm + ':' + password, QCryptographicHash::Md5)
               .toHex() +
           '\n';
}

bool ApachePeer::start(const QString& directives, QString* error)
{
    const QString d = dir();
    QDir(d).mkpath(QStringLiteral("htdocs"));
    const QString modules = QStringLiteral("/usr/lib/apache2/modules");
    return launch(
        binary(),
        [&](quint16 port) {
            // The process id, locks and logs all go to the peer's own folder, so no system folder
            // has to be writable. The "%r %>s" of the log format passes through arg() untouched,
            // as its markers are digits.
            QString config = QStringLiteral(R"(ServerRoot %1
LoadModule mpm_prefork_module %2/mod_mpm_prefork.so
LoadModule authn_core_module %2/mod_authn_core.so
LoadModule authn_file_module %2/mod_authn_file.so
LoadModule authz_core_module %2/mod_authz_core.so
LoadModule authz_user_module %2/mod_authz_user.so
LoadModule auth_digest_module %2/mod_auth_digest.so
ServerName localhost
Listen 127.0.0.1:%3
PidFile %1/apache.pid
Mutex file:%1 default
DefaultRuntimeDir %1
ErrorLog %1/error.log
LogFormat "%r %>s" plain
CustomLog %1/access.log plain
DocumentRoot %1/htdocs
)")
                                 .arg(d, modules)
                                 .arg(port);
            // Started as root, Apache serves as nobody: the folder must be
            // readable to it. As anyone else it stays who it is.
            if (::geteuid() == 0) {
                config += QStringLiteral("User nobody\nGroup nogroup\n");
                // Mode 0755: group and others may list and enter the folder, but only the owner
                // may write.
                QFile::setPermissions(d, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                             QFileDevice::ExeGroup);
            }
            // Added after the arg() calls, so percent signs in the directives are left alone
            // except for %DIR%. The copy is needed because replace() changes the string in place.
            config += QString(directives).replace(QStringLiteral("%DIR%"), d);
            // Closed when the callback returns, so the configuration is fully on disk before
            // Apache is started with it.
            QFile file(d + QStringLiteral("/apache.conf"));
            if (file.open(QIODevice::WriteOnly))
                file.write(config.toUtf8());
            // Makes accessLog() show this start's requests alone.
            QFile::remove(d + QStringLiteral("/access.log"));
            // -X keeps Apache as one process in the foreground, so signals sent to the child reach
            // the server itself.
            return QStringList{QStringLiteral("-X"), QStringLiteral("-f"), file.fileName()};
        },
        error, d + QStringLiteral("/error.log"));
}

bool ApachePeer::startDigestCamera(const QString& picture, const QByteArray& user,
                                   const QByteArray& password, QString* error)
{
    const QString d = dir();
    QFile users(d + QStringLiteral("/htdigest"));
    // Stops at the first step that fails. QFile::copy() does not overwrite, so a second call for
    // the same folder ends here with an error.
    if (!QDir(d).mkpath(QStringLiteral("htdocs/cam")) ||
        !QFile::copy(picture, d + QStringLiteral("/htdocs/cam/pic.jpg")) ||
        !users.open(QIODevice::WriteOnly) ||
        users.write(digestUser(user, "camera", password)) < 0 || !users.flush()) {
        *error = QStringLiteral("cannot prepare %1").arg(d);
        return false;
    }
    users.close();
    return start(QStringLiteral(R"(<Directory %DIR%/htdocs/cam>
  AuthType Digest
  AuthName "camera"
  AuthDigestProvider file
  AuthUserFile %DIR%/htdigest
  Require valid-user
</Directory>
)"),
                 error);
}

// One line per request with its final status, such as "GET /cam/pic.jpg HTTP/1.0 401" for a
// refused login. Empty when the log cannot be opened.
QByteArray ApachePeer::accessLog() const
{
    QFile file(dir() + QStringLiteral("/access.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString FfmpegPeer::binary()
{
    return QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

bool FfmpegPeer::start(const QString& picture, QString* error)
{
    return launch(
        binary(),
        [&](quint16 port) {
            // -loop repeats the picture, -re paces it in real time and "copy" sends the JPEG data
            // without encoding it again. The boundary named in the content type has to match the
            // one the mpjpeg format writes, which is "ffmpeg" by default. With -listen 1 the
            // server takes a single client.
            return QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                               QStringLiteral("error"), QStringLiteral("-re"),
                               QStringLiteral("-loop"), QStringLiteral("1"), QStringLiteral("-i"),
                               picture, QStringLiteral("-c:v"), QStringLiteral("copy"),
                               QStringLiteral("-f"), QStringLiteral("mpjpeg"),
                               // ffmpeg's server says application/octet-stream
                               // unless told; cameras say this.
                               QStringLiteral("-content_type"),
                               QStringLiteral("multipart/x-mixed-replace;boundary=ffmpeg"),
                               QStringLiteral("-listen"), QStringLiteral("1"),
                               QStringLiteral("http://127.0.0.1:%1/stream.mjpg").arg(port)};
        },
        error);
}

QString FfmpegPeer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/stream.mjpg").arg(port());
}

bool RealPeer::restart(QString* error)
{
    // Unlike launch(), this keeps the earlier output, so counts taken from output() run on across
    // the restart.
    m_output += m_server.process().readAll();
    *error = m_server.restart();
    return error->isEmpty();
}

void RealPeer::kill()
{
    QProcess& process = m_server.process();
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
    // Read once the process has ended, so its last words are included.
    m_output += process.readAll();
}

void RealPeer::freeze(bool frozen)
{
    // A stopped process keeps its connections open but answers nothing, like a server that hangs.
    // While it is stopped SIGTERM stays pending, but SIGKILL still works.
    signal(frozen ? SIGSTOP : SIGCONT);
}

void RealPeer::signal(int number)
{
    const qint64 pid = m_server.process().processId();
    // The id is 0 when nothing runs, and ::kill() with 0 would signal the test's own process
    // group.
    if (pid > 0)
        ::kill(pid_t(pid), number);
}

namespace {

const QString kSystemPython = QStringLiteral("/usr/bin/python3");

QString RtspScript()
{
    return QStringLiteral(TESTSUPPORT_DIR "/rtsp_server.py");
}

} // namespace

QString RtspPeer::missing()
{
    // Importing the library shows whether it is installed without starting a server. An
    // interpreter that does not start gives exit code -1 and so is reported as missing too.
    const ProcessRun run =
        RunProcess(kSystemPython,
                   {QStringLiteral("-c"),
                    QStringLiteral("import gi; gi.require_version('GstRtspServer', '1.0'); "
                                   "from gi.repository import GstRtspServer")},
                   {{}, QProcessEnvironment::systemEnvironment(), 30000});
    if (run.exitCode == 0)
        return {};
    return QStringLiteral("GStreamer's RTSP server is not installed (tools/install-deps test "
                          "installs python3-gi and gir1.2-gst-rtsp-server-1.0): %1")
        .arg(run.err);
}

bool RtspPeer::start(const QStringList& arguments, QString* error)
{
    return launch(
        kSystemPython,
        [arguments](quint16 port) {
            return QStringList{RtspScript(), QStringLiteral("--port"), QString::number(port)} +
                   arguments;
        },
        error);
}

QString RtspPeer::url(const QString& login) const
{
    // Login "ann:pw" puts "ann:pw@" before the host, and an empty one leaves out the @ as well.
    // The text goes in as it is, so reserved characters must already be percent-encoded.
    const QString user = login.isEmpty() ? QString() : login + QLatin1Char('@');
    return QStringLiteral("rtsp://") + user + QStringLiteral("127.0.0.1:%1/stream").arg(port());
}

void RtspPeer::keyframe()
{
    // Returns before the script has acted on it. SIGUSR1 ends a process that has no handler for
    // it, so the script must be ready by then.
    signal(SIGUSR1);
}

int RtspPeer::clientsConnected()
{
    // A running total, not the clients there now: 3 connected and 1 closed leave 2.
    return int(output().count(QLatin1String("client connected")));
}

int RtspPeer::clientsClosed()
{
    return int(output().count(QLatin1String("client closed")));
}

HlsPeer::HlsPeer() = default;

HlsPeer::~HlsPeer()
{
    // ffmpeg keeps writing segments into the temporary folder, so it has to be gone before the
    // members are destroyed.
    if (m_ffmpeg.state() != QProcess::NotRunning) {
        m_ffmpeg.kill();
        m_ffmpeg.waitForFinished(5000);
    }
}

QString HlsPeer::dir() const
{
    // A folder below the temporary one, so nginx's own files beside it are not served.
    return m_dir.path() + QStringLiteral("/www");
}

bool HlsPeer::start(const QString& certificates, QString* error, const QString& segmentBase)
{
    // The stream needs the folder startServer() makes and, with a segment base, one of its ports.
    // A server that fails leaves its own error and no ffmpeg is started.
    return startServer(certificates, error) && startStream(segmentBase, error);
}

bool HlsPeer::startServer(const QString& certificates, QString* error)
{
    if (!m_dir.isValid() || !QDir().mkpath(dir())) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString www = dir();
    *error = StartNginx(
        m_nginx, m_dir.path() + QStringLiteral("/nginx"), 3, [&](const QList<quint16>& ports) {
            const QString types =
                QStringLiteral("types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; "
                               "text/html html; image/jpeg jpg; }");
            const QString plain = QStringLiteral("server { listen 127.0.0.1:%1; root %2; %3 }\n")
                                      .arg(ports.at(0))
                                      .arg(www, types);
            // The last four markers are filled in one call, so a percent sign in a path is not
            // taken for a marker. With certificates in /c, the name "self" gives /c/self.crt and
            // /c/self.key.
            const QString tls =
                QStringLiteral("server { listen 127.0.0.1:%1 ssl; root %2; %3\n"
                               "  ssl_certificate %4/%5.crt; ssl_certificate_key %4/%5.key; }\n");
            // Port 0 is plain HTTP, port 1 uses the "localhost" certificate and port 2 the "self"
            // one; the URL methods below rely on this order. All three serve the same folder.
            return plain +
                   tls.arg(ports.at(1)).arg(www, types, certificates, QStringLiteral("localhost")) +
                   tls.arg(ports.at(2)).arg(www, types, certificates, QStringLiteral("self"));
        });
    return error->isEmpty();
}

bool HlsPeer::startStream(const QString& segmentBase, QString* error)
{
    const QString www = dir();
    // Segments can be cut only at key frames: one every 10 frames at 10 frames a second allows the
    // one-second segments asked for. The playlist lists the last four, and older files are deleted
    // as the stream runs on.
    QStringList arguments{QStringLiteral("-nostdin"),
                          QStringLiteral("-loglevel"),
                          QStringLiteral("error"),
                          QStringLiteral("-re"),
                          QStringLiteral("-f"),
                          QStringLiteral("lavfi"),
                          QStringLiteral("-i"),
                          QStringLiteral("testsrc2=size=160x120:rate=10"),
                          QStringLiteral("-c:v"),
                          QStringLiteral("libx264"),
                          QStringLiteral("-preset"),
                          QStringLiteral("ultrafast"),
                          QStringLiteral("-g"),
                          QStringLiteral("10"),
                          QStringLiteral("-pix_fmt"),
                          QStringLiteral("yuv420p"),
                          QStringLiteral("-f"),
                          QStringLiteral("hls"),
                          QStringLiteral("-hls_time"),
                          QStringLiteral("1"),
                          QStringLiteral("-hls_list_size"),
                          QStringLiteral("4"),
                          QStringLiteral("-hls_flags"),
                          QStringLiteral("delete_segments")};
    // A %1 in the base becomes the port with the "self" certificate, so the playlist can come from
    // one server and its segments from another. Without a base the segment names are relative and
    // load from wherever the playlist did.
    if (!segmentBase.isEmpty())
        arguments << QStringLiteral("-hls_base_url") << segmentBase.arg(m_nginx.port(2));
    arguments << www + QStringLiteral("/live.m3u8");
    // Puts ffmpeg's error output into the readAll() of the failure message below.
    m_ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    m_ffmpeg.start(FfmpegPeer::binary(), arguments);
    if (!m_ffmpeg.waitForStarted(20000)) {
        *error = QStringLiteral("ffmpeg did not start: %1").arg(m_ffmpeg.errorString());
        return false;
    }
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && m_ffmpeg.state() == QProcess::Running) {
        QFile playlist(www + QStringLiteral("/live.m3u8"));
        // Each segment has one #EXTINF line, so this waits for two finished segments, about two
        // seconds of video.
        if (playlist.open(QIODevice::ReadOnly) && playlist.readAll().count("#EXTINF") >= 2)
            return true;
        // Serves as a 50 ms pause that ends early if ffmpeg exits.
        m_ffmpeg.waitForFinished(50);
    }
    *error = QStringLiteral("ffmpeg wrote no playlist: %1")
                 .arg(QString::fromLocal8Bit(m_ffmpeg.readAll()));
    return false;
}

QString HlsPeer::httpUrl(const QString& file) const
{
    // The file name goes in last, so percent-encoded characters in it are not replaced by arg().
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_nginx.port(0)).arg(file);
}

QString HlsPeer::httpsUrl(const QString& file) const
{
    return QStringLiteral("https://127.0.0.1:%1/%2").arg(m_nginx.port(1)).arg(file);
}

QString HlsPeer::selfSignedUrl(const QString& file) const
{
    return QStringLiteral("https://127.0.0.1:%1/%2").arg(m_nginx.port(2)).arg(file);
}
