/*
 * Runs a server program as a child process and reports it started only when /proc shows that this
 * very process listens on the chosen ports. start() draws ports, has the caller's function write a
 * configuration for them and passes the arguments to launch(), which polls until the server
 * listens, exits or runs out of time. A failure text containing "in use" leads to another try with
 * fresh ports. restart() reuses what start() stored. StartNginx() builds on this with a generated
 * configuration.
 */
#include "tests/support/ServerLauncher.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

namespace {

// Below Linux's default range for outgoing ports (32768 and up), so no
// client connection of a parallel test holds one of them.
constexpr int kLowestPort = 20000;
constexpr int kHighestPort = 32767;

// Draws again on a duplicate, since two listeners of one server cannot share an address and port.
// The range holds 12768 ports, so a larger count would never finish. bounded() excludes its upper
// limit, hence the + 1 that keeps 32767 in reach.
QList<quint16> RandomPorts(int count)
{
    QList<quint16> ports;
    while (ports.size() < count) {
        const auto port =
            quint16(QRandomGenerator::global()->bounded(kLowestPort, kHighestPort + 1));
        if (!ports.contains(port))
            ports.append(port);
    }
    return ports;
}

QByteArray Tail(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    if (file.size() > 4000)
        file.seek(file.size() - 4000);
    return file.readAll();
}

} // namespace

bool HoldsListeningPort(qint64 pid, quint16 port)
{
    // /proc/<pid>/net/tcp lists the namespace's sockets; the process's own
    // descriptors tell which of them it holds.
    QFile table(QStringLiteral("/proc/%1/net/tcp").arg(pid));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local =
        "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QSet<QString> inodes;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() > 9 && fields.at(1) == local && fields.at(3) == "0A")
            inodes.insert(QStringLiteral("socket:[%1]").arg(QString::fromLatin1(fields.at(9))));
    }
    if (inodes.isEmpty())
        return false;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // The links point to names such as "socket:[123]", which do not exist as files. QDir::System
    // makes the listing include such broken links. symLinkTarget() puts a folder in front of the
    // name, so only the part after the last slash is compared.
    const QStringList entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : entries) {
        if (inodes.contains(QFileInfo(fds.filePath(fd)).symLinkTarget().section(u'/', -1)))
            return true;
    }
    return false;
}

QString LaunchedServer::start(const QString& program, int portCount, const Configure& configure,
                              const QString& logFile, int attempts, int boundMs)
{
    m_program = program;
    m_configure = configure;
    m_logFile = logFile;
    m_boundMs = boundMs;
    QString failure;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Ends the server of an earlier start() or try before its ports are replaced, as m_process
        // can run only one program at a time.
        stop();
        m_ports = RandomPorts(portCount);
        failure = launch(configure(m_ports));
        // Only a port another program holds is worth another try.
        if (failure.isEmpty() || !failure.contains(QLatin1String("in use")))
            break;
    }
    return failure;
}

QString LaunchedServer::restart()
{
    if (!m_configure)
        return QStringLiteral("the server was never started");
    // The old process must be gone first, or it would still hold the ports. There is no second try
    // here: a port taken in the meantime is a failure.
    stop();
    return launch(m_configure(m_ports));
}

QString LaunchedServer::launch(const QStringList& arguments)
{
    // Empties the log so that the failure text quotes this run only. An old "in use" line would
    // otherwise make start() try again for the wrong reason.
    if (!m_logFile.isEmpty())
        QFile::resize(m_logFile, 0);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(m_program, arguments);
    if (!m_process.waitForStarted(m_boundMs))
        return QStringLiteral("%1 did not start: %2").arg(m_program, m_process.errorString());

    const QDeadlineTimer deadline(m_boundMs);
    // An exit ends the wait early, so a server that fails to bind and quits does not cost the
    // whole limit. The limit counts anew from here, after the time spent on waitForStarted().
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        bool listening = true;
        for (quint16 port : std::as_const(m_ports))
            listening = listening && HoldsListeningPort(m_process.processId(), port);
        if (listening)
            return {};
        // Serves as the pause between two checks: it returns after 20 ms, or sooner if the process
        // ends.
        m_process.waitForFinished(20);
    }
    const QByteArray output = m_process.readAll() + Tail(m_logFile);
    const QString failure = QStringLiteral("%1 %2 did not listen on ports %3 within %4 ms:\n%5")
                                .arg(m_program, arguments.join(u' '))
                                .arg([this] {
                                    QStringList list;
                                    for (quint16 port : std::as_const(m_ports))
                                        list << QString::number(port);
                                    return list.join(u',');
                                }())
                                .arg(m_boundMs)
                                .arg(QString::fromLocal8Bit(output));
    stop();
    return failure;
}

// Returns after at most about ten seconds, five for each signal. A process halted by SIGSTOP does
// not act on SIGTERM, but SIGKILL ends it all the same.
void LaunchedServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString FindNginx()
{
    const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (!nginx.isEmpty())
        return nginx;
    // The sbin folders are often not in an ordinary user's PATH.
    return QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
}

QString StartNginx(LaunchedServer& server, const QString& prefix, int portCount,
                   const std::function<QString(const QList<quint16>& ports)>& serverBlocks)
{
    const QString nginx = FindNginx();
    if (nginx.isEmpty())
        return QStringLiteral(
            "nginx is not installed (tools/install-deps test installs nginx-light)");
    if (!QDir().mkpath(prefix))
        return QStringLiteral("cannot make %1").arg(prefix);
    const QString config = prefix + QStringLiteral("/nginx.conf");
    const QString errorLog = prefix + QStringLiteral("/error.log");
    // The configuration is written anew for each try, with that try's ports. "daemon off" and
    // "master_process off" keep the listening sockets in the process that was started, the one
    // whose pid launch() checks. The temporary paths lie under prefix because the built-in ones
    // may not be writable for this user. The error log is handed to start() as well, so that a
    // failed bind recorded there is seen as "in use".
    return server.start(
        nginx, portCount,
        [&](const QList<quint16>& ports) {
            // One process, as the user running the test: the files it
            // serves may sit in a folder only that user can read.
            const QString text = QStringLiteral("daemon off;\n"
                                                "master_process off;\n"
                                                "worker_processes 1;\n"
                                                "pid %1/nginx.pid;\n"
                                                "error_log %1/error.log;\n"
                                                "events { worker_connections 64; }\n"
                                                "http {\n"
                                                "    access_log %1/access.log;\n"
                                                "    client_body_temp_path %1/tmp-body;\n"
                                                "    proxy_temp_path %1/tmp-proxy;\n"
                                                "    fastcgi_temp_path %1/tmp-fastcgi;\n"
                                                "    uwsgi_temp_path %1/tmp-uwsgi;\n"
                                                "    scgi_temp_path %1/tmp-scgi;\n"
                                                "    types { image/jpeg jpg; }\n"
                                                "%2\n"
                                                "}\n")
                                     .arg(prefix, serverBlocks(ports));
            QFile file(config);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(text.toUtf8());
            return QStringList{QStringLiteral("-p"), prefix,  QStringLiteral("-c"), config,
                               QStringLiteral("-e"), errorLog};
        },
        errorLog);
}
