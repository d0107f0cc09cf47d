#include "stream/FrameBound.h"

#include <algorithm>

#include "stream/NestedOpen.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

qint64 TFrameBound::BytesRead() const
{
    const AVFormatContext* input = *m_input;
    if (input == nullptr)
        return 0;
    qint64 read = input->pb != nullptr ? input->pb->bytes_read : 0;
    if (m_nested != nullptr)
        read += m_nested->BytesRead();
    return read;
}

void TFrameBound::PacketRead()
{
    m_atPacket = BytesRead();
}

bool TFrameBound::Exceeded()
{
    if (m_tripped)
        return true;
    const AVFormatContext* input = *m_input;
    if (input == nullptr)
        return false;
    // What came through the byte stream since the last packet (motion JPEG,
    // HLS segments): one frame's at the most. A segment closed since then
    // takes its count along, which errs on the side of reading on.
    bool over = BytesRead() - m_atPacket > kMaxFrameBytes;
    // RTSP hands libav's parser each RTP payload; what the parser has taken
    // since the last whole frame it made is the unfinished frame.
    for (unsigned i = 0; !over && i < input->nb_streams; ++i) {
        const AVCodecParserContext* parser = av_stream_get_parser(input->streams[i]);
        if (parser != nullptr)
            over = parser->cur_offset - parser->next_frame_offset > kMaxFrameBytes;
    }
    if (over)
        m_tripped = true;
    return over;
}
