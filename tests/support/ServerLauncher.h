#pragma once

#include <functional>

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// Starts a server no one here wrote (nginx, httpd, ...) on loopback ports it
// binds itself. The ports are drawn at random below the system's range for
// outgoing connections; when one is taken the server cannot bind it and is
// started again on others. Started means the server's own process holds a
// listening socket on every port, so a port some other program answers on is
// never taken for the server's. Stops the server when it goes.
class LaunchedServer
{
public:
    // Writes the server's configuration for these ports; returns its arguments.
    using Configure = std::function<QStringList(const QList<quint16>& ports)>;

    LaunchedServer() = default;
    LaunchedServer(const LaunchedServer&) = delete;
    LaunchedServer& operator=(const LaunchedServer&) = delete;
    ~LaunchedServer() { stop(); }

    // Returns an empty text once the server listens, else what went wrong,
    // with the server's output and the tail of logFile.
    QString start(const QString& program, int portCount, const Configure& configure,
                  const QString& logFile = {}, int attempts = 5, int boundMs = 20000);
    void stop();
    // Starts the server again as the last start() did, on the same ports: a
    // server that went away comes back where its clients look for it. The
    // configure function runs again, so it must hold what it uses by value.
    QString restart();

    QList<quint16> ports() const { return m_ports; }
    quint16 port(int index = 0) const { return m_ports.value(index); }
    QProcess& process() { return m_process; }

private:
    // One try on m_ports; returns an empty text once the server listens.
    QString launch(const QStringList& arguments);

    QProcess m_process;
    QList<quint16> m_ports;
    QString m_program;
    Configure m_configure;
    QString m_logFile;
    int m_boundMs = 20000;
};

// Whether process pid itself holds a listening TCP socket on 127.0.0.1:port.
bool HoldsListeningPort(qint64 pid, quint16 port);

// The nginx binary, or an empty text.
QString FindNginx();

// nginx in one process as the test's user, everything it writes under prefix
// (access.log there records each request). serverBlocks gives the server {}
// blocks for the ports; types maps jpg to image/jpeg.
QString StartNginx(LaunchedServer& server, const QString& prefix, int portCount,
                   const std::function<QString(const QList<quint16>& ports)>& serverBlocks);
