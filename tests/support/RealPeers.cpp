#include "tests/support/RealPeers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

namespace {

constexpr int kAttempts = 20;
constexpr int kStartMs = 20000;

// Whether something listens on the loopback port: read from the kernel's
// table, so a one-client server is not used up by the probe.
bool Listening(quint16 port)
{
    const QString wanted = QStringLiteral(":%1 ").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> f = lines.at(i).simplified().split(' ');
            if (f.size() > 3 && f.at(3) == "0A" &&
                (f.at(1) + ' ').toUpper().endsWith(wanted.toLatin1()))
                return true;
        }
    }
    return false;
}

} // namespace

RealPeer::RealPeer()
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

RealPeer::~RealPeer()
{
    stop();
}

QString RealPeer::output()
{
    m_output += m_process.readAll();
    return QString::fromLocal8Bit(m_output);
}

void RealPeer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool RealPeer::launch(const QString& program, const std::function<QStringList(quint16)>& prepare,
                      QString* error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto port = quint16(20000 + QRandomGenerator::global()->bounded(40000));
        if (Listening(port))
            continue;
        m_output.clear();
        m_process.start(program, prepare(port));
        if (!m_process.waitForStarted(kStartMs)) {
            *error = m_process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(kStartMs);
        while (m_process.state() == QProcess::Running && !Listening(port) &&
               !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            m_process.waitForReadyRead(20);
            m_output += m_process.readAll();
        }
        if (m_process.state() == QProcess::Running && Listening(port)) {
            m_port = port;
            return true;
        }
        stop();
        m_output += m_process.readAll();
        // A port someone else took makes the server give up: try another.
        if (!m_output.contains("in use") && !m_output.contains("Address already"))
            break;
    }
    *error = QStringLiteral("%1 did not start: %2").arg(program, QString::fromLocal8Bit(m_output));
    return false;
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
