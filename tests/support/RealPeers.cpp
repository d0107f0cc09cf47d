#include "tests/support/RealPeers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

RealPeer::RealPeer() = default;

RealPeer::~RealPeer()
{
    stop();
}

QString RealPeer::output()
{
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
    m_output.clear();
    *error = m_server.start(
        program, 1, [&](const QList<quint16>& ports) { return prepare(ports.constFirst()); },
        logFile);
    return error->isEmpty();
}

QString ApachePeer::binary()
{
    for (const char* path : {"/usr/sbin/apache2", "/usr/sbin/httpd"}) {
        if (QFileInfo(QString::fromLatin1(path)).isExecutable())
            return QString::fromLatin1(path);
    }
    return QStandardPaths::findExecutable(QStringLiteral("apache2"));
}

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
                QFile::setPermissions(d, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                             QFileDevice::ExeGroup);
            }
            config += QString(directives).replace(QStringLiteral("%DIR%"), d);
            QFile file(d + QStringLiteral("/apache.conf"));
            if (file.open(QIODevice::WriteOnly))
                file.write(config.toUtf8());
            QFile::remove(d + QStringLiteral("/access.log"));
            return QStringList{QStringLiteral("-X"), QStringLiteral("-f"), file.fileName()};
        },
        error, d + QStringLiteral("/error.log"));
}

bool ApachePeer::startDigestCamera(const QString& picture, const QByteArray& user,
                                   const QByteArray& password, QString* error)
{
    const QString d = dir();
    QFile users(d + QStringLiteral("/htdigest"));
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
