#include "stream/LibavLog.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr qsizetype kKeptLines = 16;

thread_local TLibavLog* t_current = nullptr;

void Callback(void* context, int level, const char* format, va_list arguments)
{
    if (t_current == nullptr)
        return;
    if (level > AV_LOG_WARNING) {
        // To the watch: what libav says it does, and the lines of an RTSP
        // answer it read (traced, so asked for by their form, unformatted).
        if (!t_current->InfoWatch() ||
            (level > AV_LOG_INFO && std::strncmp(format, "line='", 6) != 0))
            return;
    }
    char line[1024];
    // Without the "[name @ address]" prefix: the texts are for people.
    int printPrefix = 0;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &printPrefix);
    if (level > AV_LOG_WARNING)
        t_current->InfoWatch()(context, QString::fromUtf8(line).trimmed());
    else
        t_current->Add(QString::fromUtf8(line).trimmed());
}

} // namespace

TLibavLog::TLibavLog() : m_outer(t_current)
{
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(Callback); });
    t_current = this;
}

TLibavLog::~TLibavLog()
{
    // Objects on one thread must be destroyed in reverse order of creation, or t_current would
    // point to a dead one.
    t_current = m_outer;
}

QString TLibavLog::Find(QLatin1String text) const
{
    for (const QString& line : m_lines) {
        if (line.contains(text, Qt::CaseInsensitive))
            return line;
    }
    return {};
}

void TLibavLog::Add(QString line)
{
    if (line.isEmpty())
        return;
    // The oldest line makes room for the seventeenth.
    if (m_lines.size() >= kKeptLines)
        m_lines.removeFirst();
    m_lines.append(std::move(line));
}
