#pragma once

#include <functional>

#include <QStringList>

// What libav logs on this thread while an object of this class lives there,
// kept instead of printed: libav reports many failures only as a log line
// (a certificate refused, the status an RTSP server answered), and the
// failure texts are built from them. Lines logged on a thread without one
// are dropped, so libav never writes to the program's standard error.
class TLibavLog
{
public:
    TLibavLog();
    ~TLibavLog();
    TLibavLog(const TLibavLog&) = delete;
    TLibavLog& operator=(const TLibavLog&) = delete;

    // The warnings and errors since the last Clear(), oldest first; only the
    // last few are kept.
    const QStringList& Lines() const { return m_lines; }
    void Clear() { m_lines.clear(); }
    // The first kept line containing text, or an empty text.
    QString Find(QLatin1String text) const;

    // Appends one line; the callback calls it.
    void Add(QString line);
    // Also shows the informational lines (not kept) to watch, as they are
    // logged, and the lines of the RTSP answers read: libav tells some of
    // what it does on its own only so.
    // The watch is handed the object that logged the line (libav's own).
    using TWatch = std::function<void(void* context, const QString& line)>;
    void WatchInfo(TWatch watch) { m_watch = std::move(watch); }
    const TWatch& InfoWatch() const { return m_watch; }

private:
    QStringList m_lines;
    TWatch m_watch;
    TLibavLog* m_outer = nullptr;
};
