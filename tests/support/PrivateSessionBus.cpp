/*
 * Runs a dbus-daemon on a socket in a temporary folder and, on request, a Python script that joins
 * that bus, both as child processes. Start() has to come first: it reads the address the daemon
 * prints, and StartServices() passes that address to the script through its environment. The
 * script is given the path of a log file, which Calls() reads back as lines of JSON. Both start
 * methods return an empty string on success, else the reason as text.
 */
#include "tests/support/PrivateSessionBus.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

namespace {

// Applies to the wait for the process and again to the wait for its first line, so the two
// together can take 40 seconds.
constexpr int kStartBoundMs = 20000;

// Reads one line of a process's standard output within the bound.
QByteArray ReadLine(QProcess& process, const QDeadlineTimer& deadline)
{
    // Buffered output is checked before the process state, so a line written just before the
    // process ended is still returned.
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return {};
        // At least 1 ms, as the deadline may pass between the check and here. Part of a line also
        // ends this wait, hence the loop.
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return process.readLine().trimmed();
}

void StopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // Five seconds to end by itself, then a forced end, with a second wait so that the process is
    // reaped.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

PrivateSessionBus::~PrivateSessionBus()
{
    Stop();
}

QString PrivateSessionBus::Start()
{
    if (!m_dir.isValid())
        return QStringLiteral("no temporary folder: %1").arg(m_dir.errorString());
    const QString config = m_dir.filePath(QStringLiteral("session.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write %1: %2").arg(config, file.errorString());
    // unix:dir lets the daemon choose the socket's name in the folder, so the address is known
    // only once it is printed.
    file.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n"
                       "  <type>session</type>\n"
                       "  <listen>unix:dir=%1</listen>\n"
                       "  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n"
                       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                       "    <allow eavesdrop=\"true\"/>\n"
                       "    <allow own=\"*\"/>\n"
                       "  </policy>\n"
                       "</busconfig>\n")
            .arg(m_dir.path())
            .toUtf8());
    file.close();

    // --nofork keeps the daemon itself as the child, so StopProcess() reaches it; --print-address
    // writes the line read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    if (!m_daemon.waitForStarted(kStartBoundMs))
        return QStringLiteral("dbus-daemon did not start (tools/install-deps test installs it): %1")
            .arg(m_daemon.errorString());
    m_address = QString::fromUtf8(ReadLine(m_daemon, QDeadlineTimer(kStartBoundMs)));
    if (m_address.isEmpty())
        return QStringLiteral("dbus-daemon gave no address: %1")
            .arg(QString::fromLocal8Bit(m_daemon.readAllStandardError()));
    return {};
}

QString PrivateSessionBus::StartServices(const Services& services)
{
    // QProcess cannot start again while running, and the old script must be gone before its log is
    // removed.
    StopServices();
    // Each start's log begins empty.
    QFile::remove(LogPath());
    QStringList arguments{QStringLiteral(DESKTOP_SERVICES_SCRIPT), QStringLiteral("--log"),
                          LogPath()};
    if (services.markup)
        arguments << QStringLiteral("--markup");
    if (services.defer)
        arguments << QStringLiteral("--defer");
    if (!services.only.isEmpty())
        arguments << QStringLiteral("--only") << services.only;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    m_services.setProcessEnvironment(env);
    // Keeps warnings off standard output, whose first line must be exactly "ready".
    m_services.setProcessChannelMode(QProcess::SeparateChannels);
    // The system's Python, which has python3-dbus; not one on the PATH.
    m_services.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!m_services.waitForStarted(kStartBoundMs))
        return QStringLiteral("/usr/bin/python3 did not start: %1").arg(m_services.errorString());
    if (ReadLine(m_services, QDeadlineTimer(kStartBoundMs)) != "ready") {
        StopProcess(m_services);
        return QStringLiteral("the desktop services did not start (tools/install-deps test "
                              "installs python3-dbus and python3-gi):\n%1")
            .arg(QString::fromLocal8Bit(m_services.readAllStandardError()));
    }
    return {};
}

void PrivateSessionBus::StopServices()
{
    StopProcess(m_services);
}

void PrivateSessionBus::Stop()
{
    StopServices();
    StopProcess(m_daemon);
}

QList<QJsonObject> PrivateSessionBus::Calls(const QString& method) const
{
    QList<QJsonObject> calls;
    QFile file(LogPath());
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A line being written has no end yet.
        if (!line.endsWith('\n'))
            break;
        // A line that is no JSON object gives an empty one, which is kept only when no method was
        // asked for.
        const QJsonObject call = QJsonDocument::fromJson(line).object();
        if (method.isEmpty() || call.value(QStringLiteral("method")).toString() == method)
            calls.append(call);
    }
    return calls;
}
