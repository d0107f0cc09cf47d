#pragma once

// What the benchmarks share: medians and percentiles, memory and CPU figures
// of a process, and how late the user-interface thread runs its timers.

#include <algorithm>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <QByteArray>
#include <QEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

// The p-th percentile (0 to 100) of the values, nearest rank; 0 for none.
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank =
        size_t(std::clamp(p / 100.0 * double(values.size()), 1.0, double(values.size())) + 0.5) - 1;
    return values[std::min(rank, values.size() - 1)];
}

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A memory figure of a process from /proc/<pid>/status ("self" for this one),
// such as "VmRSS" or "VmHWM", in MB; -1 when it cannot be read.
inline double ProcStatusMegabytes(const QString& pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = field + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// CPU seconds (user and system) of this process, and of the calling thread.
inline double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A precise timer on the calling (user-interface) thread: how much later than
// due it ran, at worst, since the last Reset(). Whatever holds the thread
// shows up here.
class TLatenessProbe : public QObject
{
public:
    explicit TLatenessProbe(int intervalMs = 1) : m_interval(intervalMs)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const double gap = m_clock.nsecsElapsed() / 1e6;
            m_clock.restart();
            m_worst = std::max(m_worst, gap - m_interval);
        });
        m_clock.start();
        m_timer.start();
    }
    void Reset()
    {
        m_worst = 0;
        m_clock.restart();
    }
    // In ms.
    double Worst() const { return std::max(m_worst, m_clock.nsecsElapsed() / 1e6 - m_interval); }

private:
    int m_interval = 1;
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_worst = 0;
};

// The application, timing every event the user-interface thread handles: the
// longest any one took since the last Reset(), in wall-clock ms and in CPU ms
// of the thread (the CPU figure does not grow when other programs take the
// machine's cores).
template <typename App> class TTimedApplication : public App
{
public:
    using App::App;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (m_depth++ > 0) {
            const bool handled = App::notify(receiver, event);
            --m_depth;
            return handled;
        }
        QElapsedTimer wall;
        wall.start();
        const double cpu = ThreadCpuSeconds();
        // Taken before: the event may delete the receiver.
        const char* receiverClass = receiver->metaObject()->className();
        const int type = int(event->type());
        const bool handled = App::notify(receiver, event);
        m_worstWall = std::max(m_worstWall, wall.nsecsElapsed() / 1e6);
        const double used = (ThreadCpuSeconds() - cpu) * 1000;
        if (used > m_worstCpu) {
            m_worstCpu = used;
            m_worstCpuWhat =
                QStringLiteral("%1, event type %2").arg(QLatin1String(receiverClass)).arg(type);
        }
        --m_depth;
        return handled;
    }
    void Reset()
    {
        m_worstWall = 0;
        m_worstCpu = 0;
        m_worstCpuWhat.clear();
    }
    double WorstWallMs() const { return m_worstWall; }
    double WorstCpuMs() const { return m_worstCpu; }
    // The receiver's class and the event's type of the event that took the
    // most CPU.
    QString WorstCpuWhat() const { return m_worstCpuWhat; }

private:
    int m_depth = 0;
    double m_worstWall = 0;
    double m_worstCpu = 0;
    QString m_worstCpuWhat;
};
