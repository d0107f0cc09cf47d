#pragma once

#include <atomic>

#include <QtGlobal>

struct AVFormatContext;
class TNestedOpens;

// The memory one unfinished frame may take while libav puts it together: a
// server that sends a frame without end (a NAL unit that never ends, a
// motion JPEG part without its boundary) is cut here, not at libav's own
// allocation cap far above. Asked from the interrupt, on the session's thread.
class TFrameBound
{
public:
    // Far above any frame a camera sends: a 100-megapixel JPEG at a high
    // quality is about half of it, an H.264/H.265 keyframe of 4K a few MB.
    static constexpr qint64 kMaxFrameBytes = qint64(32) << 20;

    // input: where the session keeps the context it reads (null while none
    // is open); nested: what an HLS input opens by itself.
    TFrameBound(AVFormatContext* const* input, const TNestedOpens* nested)
        : m_input(input), m_nested(nested)
    {
    }
    TFrameBound(const TFrameBound&) = delete;
    TFrameBound& operator=(const TFrameBound&) = delete;

    // A packet came out, or an input is being opened: what was read up to
    // here is not part of the next frame.
    void PacketRead();
    // Whether libav holds more of one frame than the bound; once true, it
    // stays true (Tripped()).
    bool Exceeded();
    bool Tripped() const { return m_tripped; }

private:
    qint64 BytesRead() const;

    AVFormatContext* const* const m_input;
    const TNestedOpens* const m_nested;
    qint64 m_atPacket = 0;
    std::atomic<bool> m_tripped{false};
};
