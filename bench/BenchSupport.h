#pragma once

// What the benchmarks share: medians and percentiles, memory and CPU figures
// of a process, and how late the user-interface thread runs its timers.

#include <algorithm>
#include <array>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <QByteArray>
#include <QDir>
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

// CPU seconds so far of this process's threads named name (their comm), from
// the scheduler's nanosecond count; a thread that ended is not counted.
inline double NamedThreadsCpuSeconds(const QByteArray& name)
{
    double seconds = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile schedstat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            seconds += schedstat.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return seconds;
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
        const qint64 start = m_clock.nsecsElapsed();
        const double cpu = ThreadCpuSeconds();
        // Taken before: the event may delete the receiver.
        const char* receiverClass = receiver->metaObject()->className();
        const int type = int(event->type());
        // A timer is known by whom it works for.
        const QObject* owner = type == QEvent::Timer ? receiver->parent() : nullptr;
        const char* ownerClass = owner ? owner->metaObject()->className() : nullptr;
        const bool handled = App::notify(receiver, event);
        const qint64 end = m_clock.nsecsElapsed();
        const double wallMs = double(end - start) / 1e6;
        m_worstWall = std::max(m_worstWall, wallMs);
        m_marks[m_next++ % m_marks.size()] = {start, end, receiverClass, ownerClass, type};
        // The thread's CPU clock is a system call, and its reads count against
        // the program. One thread's CPU time cannot exceed the wall time it
        // spanned, so an event shorter than the worst CPU so far cannot be the
        // new worst: its second read is skipped, the result is the same.
        if (wallMs <= m_worstCpu) {
            --m_depth;
            return handled;
        }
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
    // Now on the clock the events are marked on, in ns.
    qint64 Now() const { return m_clock.nsecsElapsed(); }
    // The events that ran (in part) from from to to (Now() values), as far as
    // the last few hundred reach: how many, their wall time, and the longest
    // few with the receiver's class and the event's type.
    QString EventsBetween(qint64 from, qint64 to) const
    {
        std::vector<TMark> in;
        for (const TMark& mark : m_marks)
            if (mark.Class && mark.End > from && mark.Start < to)
                in.push_back(mark);
        std::sort(in.begin(), in.end(),
                  [](const TMark& a, const TMark& b) { return a.End - a.Start > b.End - b.Start; });
        double total = 0;
        for (const TMark& mark : in)
            total += double(std::min(mark.End, to) - std::max(mark.Start, from)) / 1e6;
        QString text = QStringLiteral("%1 events, %2 ms of the %3 ms")
                           .arg(in.size())
                           .arg(total, 0, 'f', 1)
                           .arg(double(to - from) / 1e6, 0, 'f', 1);
        for (size_t i = 0; i < std::min<size_t>(in.size(), 4); ++i)
            text += QStringLiteral("; %1 ms %2%3 event type %4")
                        .arg(double(in[i].End - in[i].Start) / 1e6, 0, 'f', 1)
                        .arg(QLatin1String(in[i].Class))
                        .arg(in[i].Owner ? QStringLiteral(" of ") + QLatin1String(in[i].Owner)
                                         : QString())
                        .arg(in[i].Type);
        return text;
    }
    double WorstWallMs() const { return m_worstWall; }
    double WorstCpuMs() const { return m_worstCpu; }
    // The receiver's class and the event's type of the event that took the
    // most CPU.
    QString WorstCpuWhat() const { return m_worstCpuWhat; }

private:
    struct TMark
    {
        qint64 Start = 0;
        qint64 End = 0;
        const char* Class = nullptr;
        const char* Owner = nullptr;
        int Type = 0;
    };
    QElapsedTimer m_clock = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
    std::array<TMark, 512> m_marks{};
    size_t m_next = 0;
    int m_depth = 0;
    double m_worstWall = 0;
    double m_worstCpu = 0;
    QString m_worstCpuWhat;
};
