#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QImage>

// One decoded frame of a live stream, made for the view that shows it.
struct TLiveFrame
{
    // At the view's size (the aspect kept), Format_RGB32, full colour.
    QImage Picture;
    // The stream's own JPEG of this frame (motion JPEG only).
    QByteArray Jpeg;
    // Counts the session's decoded frames, dropped ones included.
    quint64 Number = 0;
    std::chrono::steady_clock::time_point Decoded;
};

// The hand-over between a live session's thread and the view: it holds at
// most one frame. The newest frame always wins: a frame not yet taken when
// the next one comes is dropped, so nothing queues and the view never shows
// the past while the present waits behind it.
class TLiveFrameSlot
{
public:
    // Returns true when the slot was empty: whoever takes frames has to be
    // told, once, that there is one. A frame put over another needs no
    // telling, the first telling is still on its way.
    bool Put(TLiveFrame frame)
    {
        const std::lock_guard lock(m_mutex);
        const bool wasEmpty = !m_frame.has_value();
        if (!wasEmpty)
            ++m_dropped;
        m_frame = std::move(frame);
        return wasEmpty;
    }

    std::optional<TLiveFrame> Take()
    {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_frame, std::nullopt);
    }

    // Frames replaced before they were taken.
    quint64 Dropped() const
    {
        const std::lock_guard lock(m_mutex);
        return m_dropped;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<TLiveFrame> m_frame;
    quint64 m_dropped = 0;
};
