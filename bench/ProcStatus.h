#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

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
