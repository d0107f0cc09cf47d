/*
 * Encodes a scene in real time and keeps its newest segments in memory for an HLS player.
 * Playlist() starts the thread that runs Encode(); there each picture passes through one
 * long-lived Encoder into a SegmentWriter made anew for each segment, and Publish() stores the
 * finished bytes. The mutex guards what that thread shares with its callers: the segments, the
 * running and stopping flags, the failure text and the time of the last request. SegmentReady() is
 * emitted after the mutex is released, for a failure as well as for a new segment.
 */
#include "demo/DemoStream.h"

#include <functional>
#include <memory>

#include <QDateTime>
#include <QImage>

#include "demo/DemoScenes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whole milliseconds: 1000 / 5 gives 200. A rate that does not divide 1000 would make the pictures
// run slightly fast.
constexpr auto kFrameTime = std::chrono::milliseconds(1000 / DemoStream::kFramesPerSecond);
// Nobody has asked for so long: nobody watches.
constexpr auto kIdleTime = 30s;
// Five are kept though three are listed, so a player holding a slightly older playlist can still
// fetch what it names.
constexpr size_t kKeptSegments = DemoStream::kListedSegments + 2;

const AVCodec* H264Encoder()
{
    // A software encoder that needs no device.
    for (const char* name : {"libx264", "libopenh264"}) {
        if (const AVCodec* codec = avcodec_find_encoder_by_name(name))
            return codec;
    }
    return nullptr;
}

// The H.264 encoder and the scaler that feeds it.
class Encoder
{
public:
    // These calls accept null pointers, so an Open() that failed halfway is released here too.
    ~Encoder()
    {
        sws_freeContext(m_scale);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_codec);
    }

    // Returns an empty text on success, else the reason. It must succeed before Encode() is
    // called.
    QString Open(QSize size)
    {
        const AVCodec* codec = H264Encoder();
        if (codec == nullptr)
            return QStringLiteral("no H.264 encoder");
        m_codec = avcodec_alloc_context3(codec);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (m_codec == nullptr || m_frame == nullptr || m_packet == nullptr)
            return QStringLiteral("out of memory");
        m_codec->width = size.width();
        m_codec->height = size.height();
        m_codec->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick is one frame, so the frame number can serve directly as the pts.
        m_codec->time_base = {1, DemoStream::kFramesPerSecond};
        m_codec->framerate = {DemoStream::kFramesPerSecond, 1};
        m_codec->gop_size = DemoStream::kFramesPerSecond;
        // With no B-frames, one thread and the zero-latency tuning, libx264 hands out a picture's
        // packet at once. Encode() depends on this: the encoder is not drained at the end of a
        // segment, and a delayed packet would land in the next one.
        m_codec->max_b_frames = 0;
        m_codec->thread_count = 1;
        // The results are ignored, so an encoder without these options still opens with its own
        // settings.
        av_opt_set(m_codec->priv_data, "preset", "veryfast", 0);
        av_opt_set(m_codec->priv_data, "tune", "zerolatency", 0);
        if (avcodec_open2(m_codec, codec, nullptr) < 0)
            return QStringLiteral("cannot open the H.264 encoder");
        // The buffer is sized from these three fields, so they have to be set before it is
        // allocated.
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = size.width();
        m_frame->height = size.height();
        if (av_frame_get_buffer(m_frame, 0) < 0)
            return QStringLiteral("out of memory");
        m_scale = sws_getContext(size.width(), size.height(), AV_PIX_FMT_BGRA, size.width(),
                                 size.height(), AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                 nullptr);
        return m_scale == nullptr ? QStringLiteral("cannot convert the pictures") : QString();
    }

    const AVCodecContext* Codec() const { return m_codec; }

    // Encodes one picture; each packet that comes out goes to write.
    bool Encode(const QImage& picture, int64_t pts, bool keyframe,
                const std::function<bool(AVPacket*)>& write)
    {
        // On a little-endian machine RGB32 lies in memory as B, G, R and a filler byte, which is
        // the layout the scaler was told to expect.
        const QImage bgra = picture.convertToFormat(QImage::Format_RGB32);
        // The scaler was set up for one fixed size. The encoder may still hold the previous
        // picture's buffer, and making the frame writable gives it a new one in that case.
        if (bgra.size() != QSize(m_codec->width, m_codec->height) ||
            av_frame_make_writable(m_frame) < 0)
            return false;
        const uint8_t* planes[1] = {bgra.constBits()};
        const int strides[1] = {int(bgra.bytesPerLine())};
        sws_scale(m_scale, planes, strides, 0, bgra.height(), m_frame->data, m_frame->linesize);
        m_frame->pts = pts;
        // Every segment begins with a keyframe.
        m_frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(m_codec, m_frame) < 0)
            return false;
        while (avcodec_receive_packet(m_codec, m_packet) == 0) {
            const bool written = write(m_packet);
            // Released before the result is looked at, so the packet can be reused after a failed
            // write as well.
            av_packet_unref(m_packet);
            if (!written)
                return false;
        }
        return true;
    }

private:
    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwsContext* m_scale = nullptr;
};

// One MPEG-TS segment written into memory.
class SegmentWriter
{
public:
    ~SegmentWriter()
    {
        if (m_mux != nullptr) {
            // The buffer is freed through pb because libavformat may have replaced the one passed
            // in, and freeing the context does not free its buffer.
            if (m_mux->pb != nullptr)
                av_freep(&m_mux->pb->buffer);
            avio_context_free(&m_mux->pb);
            avformat_free_context(m_mux);
        }
    }

    bool Open(const AVCodecContext& codec)
    {
        if (avformat_alloc_output_context2(&m_mux, nullptr, "mpegts", nullptr) < 0)
            return false;
        m_stream = avformat_new_stream(m_mux, nullptr);
        constexpr int kBufferSize = 64 * 1024;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
        if (m_stream == nullptr || buffer == nullptr ||
            avcodec_parameters_from_context(m_stream->codecpar, &codec) < 0) {
            // Until the I/O context has taken it, the buffer belongs to this method and is freed
            // by hand; afterwards the destructor does it.
            av_free(buffer);
            return false;
        }
        m_stream->time_base = codec.time_base;
        // Writing the header may change the stream's time base, so the codec's is remembered for
        // Write(). MPEG-TS counts in 1/90000 s, which turns frame 1 of 5 per second into 18000.
        m_codecTimeBase = codec.time_base;
        // The context keeps the address of m_bytes, so an opened writer must stay where it is in
        // memory.
        m_mux->pb = avio_alloc_context(buffer, kBufferSize, 1, &m_bytes, nullptr, &Append, nullptr);
        if (m_mux->pb == nullptr) {
            av_free(buffer);
            return false;
        }
        return avformat_write_header(m_mux, nullptr) >= 0;
    }

    bool Write(AVPacket* packet)
    {
        av_packet_rescale_ts(packet, m_codecTimeBase, m_stream->time_base);
        packet->stream_index = m_stream->index;
        return av_write_frame(m_mux, packet) >= 0;
    }

    QByteArray Finish()
    {
        if (av_write_trailer(m_mux) < 0)
            return {};
        // Up to 64 KiB may still sit in the I/O buffer and would be missing from the segment
        // without this flush.
        avio_flush(m_mux->pb);
        return m_bytes;
    }

private:
    static int Append(void* bytes, uint8_t* data, int size)
    {
        static_cast<QByteArray*>(bytes)->append(reinterpret_cast<const char*>(data), size);
        return size;
    }

    AVFormatContext* m_mux = nullptr;
    AVStream* m_stream = nullptr;
    AVRational m_codecTimeBase{1, 1};
    QByteArray m_bytes;
};

} // namespace

// Holds the scene by reference, so the scene must outlive the stream. The log level set here
// applies to the whole process.
DemoStream::DemoStream(const DemoScene& scene, QObject* parent) : QObject(parent), m_scene(scene)
{
    // The encoder's statistics are nobody's business here.
    av_log_set_level(AV_LOG_ERROR);
}

DemoStream::~DemoStream()
{
    {
        // Setting the flag under the mutex keeps the thread from missing the wake-up between
        // testing the flag and going to sleep.
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // A thread that has already ended on its own is still joinable, and destroying it unjoined
    // would terminate the program.
    if (m_thread.joinable())
        m_thread.join();
}

bool DemoStream::Available()
{
    return H264Encoder() != nullptr;
}

QByteArray DemoStream::Playlist()
{
    std::unique_lock lock(m_mutex);
    m_lastRequest = Clock::now();
    if (!m_running && m_failure.isEmpty()) {
        // The stream a viewer left behind is over: start a fresh one.
        m_segments.clear();
        // Set before the lock is dropped, so that a second call does not start another thread.
        // m_nextSequence is not reset, so segment numbers keep rising after a restart.
        m_running = true;
        lock.unlock();
        if (m_thread.joinable())
            m_thread.join();
        m_thread = std::thread([this] { Encode(); });
        return {};
    }
    if (m_segments.empty())
        return {};
    const size_t listed = std::min(m_segments.size(), size_t(kListedSegments));
    // With segments 7 to 11 kept, first is 2 and the playlist lists 9, 10 and 11, with 9 as its
    // media sequence.
    const size_t first = m_segments.size() - listed;
    QByteArray playlist =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" +
        QByteArray::number(kFramesPerSegment / kFramesPerSecond) +
        "\n#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(m_segments[first].Sequence) + '\n';
    for (size_t i = first; i < m_segments.size(); ++i) {
        playlist +=
            "#EXTINF:" + QByteArray::number(double(kFramesPerSegment) / kFramesPerSecond, 'f', 3) +
            ",\n" + SegmentName(m_segments[i].Sequence) + '\n';
    }
    return playlist;
}

QByteArray DemoStream::SegmentName(quint64 sequence)
{
    // Skipping the slash and cutting ".m3u8" gives "harbour-12.ts", a relative name that the
    // player resolves beside the playlist.
    return QByteArray(kPlaylistPath + 1).chopped(5) + '-' + QByteArray::number(sequence) + ".ts";
}

std::optional<quint64> DemoStream::SegmentOf(QByteArrayView path)
{
    // For "/harbour-12.ts" the prefix takes 9 of 14 characters and the ending 3, leaving "12". The
    // prefix ends in '-', so it cannot overlap ".ts"; an empty or non-numeric middle gives
    // nullopt.
    const QByteArray prefix = QByteArray(kPlaylistPath).chopped(5) + '-';
    if (!path.startsWith(prefix) || !path.endsWith(".ts"))
        return std::nullopt;
    bool ok = false;
    const quint64 sequence =
        path.sliced(prefix.size(), path.size() - prefix.size() - 3).toULongLong(&ok);
    return ok ? std::optional(sequence) : std::nullopt;
}

QByteArray DemoStream::Segment(quint64 sequence)
{
    const std::lock_guard lock(m_mutex);
    m_lastRequest = Clock::now();
    for (const StoredSegment& segment : m_segments) {
        if (segment.Sequence == sequence)
            return segment.Bytes;
    }
    return {};
}

QString DemoStream::Failure() const
{
    const std::lock_guard lock(m_mutex);
    return m_failure;
}

void DemoStream::Publish(QByteArray bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        m_segments.push_back({m_nextSequence++, std::move(bytes)});
        while (m_segments.size() > kKeptSegments)
            m_segments.pop_front();
    }
    // The mutex is not recursive: emitting under it would deadlock a directly connected slot that
    // calls Playlist().
    Q_EMIT SegmentReady();
}

void DemoStream::Fail(const QString& why)
{
    {
        const std::lock_guard lock(m_mutex);
        // Nothing clears this text again, so Playlist() does not restart a stream that has failed.
        m_failure = why;
        m_running = false;
    }
    Q_EMIT SegmentReady();
}

void DemoStream::Encode()
{
    // Drawn just to learn the picture size; it is not encoded.
    const QImage first = m_scene.render(QDateTime::currentDateTime(), 0);
    Encoder encoder;
    if (const QString problem = encoder.Open(first.size()); !problem.isEmpty()) {
        Fail(problem);
        return;
    }
    // The first segment is drawn at once, for the two seconds before now, so
    // the first viewer waits for no more than its encoding.
    const QDateTime began =
        QDateTime::currentDateTime().addMSecs(-qint64(kFramesPerSegment - 1) * kFrameTime.count());
    // The start lies 9 frames of 200 ms, or 1800 ms, in the past, so frame 9 shows the present
    // moment.
    const Clock::time_point start = Clock::now();
    std::unique_ptr<SegmentWriter> segment;
    for (int64_t frame = 0;; ++frame) {
        {
            std::unique_lock lock(m_mutex);
            // Frames 0 to 9 do not wait; frame 10 is due 200 ms after start, frame 11 after 400
            // ms. Deadlines count from the fixed start, so delays do not add up and a late thread
            // catches up.
            if (frame >= kFramesPerSegment)
                m_wake.wait_until(lock, start + (frame - kFramesPerSegment + 1) * kFrameTime,
                                  [this] { return m_stopping; });
            if (m_stopping)
                return;
            if (Clock::now() - m_lastRequest > kIdleTime) {
                m_running = false;
                return;
            }
        }
        // True for frames 0, 10, 20 and so on. The same flag opens a writer and forces the
        // keyframe that lets a player begin at this segment.
        const bool starts = frame % kFramesPerSegment == 0;
        if (starts) {
            segment = std::make_unique<SegmentWriter>();
            if (!segment->Open(*encoder.Codec())) {
                Fail(QStringLiteral("cannot write MPEG-TS"));
                return;
            }
        }
        const QImage picture =
            m_scene.render(began.addMSecs(frame * kFrameTime.count()), quint64(frame));
        if (!encoder.Encode(picture, frame, starts,
                            [&](AVPacket* packet) { return segment->Write(packet); })) {
            Fail(QStringLiteral("cannot encode the scene"));
            return;
        }
        // Frames 9, 19, 29 and so on complete a segment.
        if ((frame + 1) % kFramesPerSegment == 0) {
            QByteArray bytes = segment->Finish();
            segment.reset();
            if (bytes.isEmpty()) {
                Fail(QStringLiteral("cannot write MPEG-TS"));
                return;
            }
            Publish(std::move(bytes));
        }
    }
}
