#include "history/TimeLapseWriter.h"

#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "history/ETimeLapseError.h"

namespace {

constexpr int kIoBufferSize = 256 * 1024;

// A libav error code as text.
QString AvErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

// libavformat writes through the save file, so the finished file replaces
// its name in one step and an unfinished one never shows.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
int WriteToFile(void* opaque, const uint8_t* data, int size)
#else
int WriteToFile(void* opaque, uint8_t* data, int size)
#endif
{
    auto* file = static_cast<QSaveFile*>(opaque);
    return file->write(reinterpret_cast<const char*>(data), size) == size ? size : AVERROR(EIO);
}

int64_t SeekInFile(void* opaque, int64_t offset, int whence)
{
    auto* file = static_cast<QSaveFile*>(opaque);
    qint64 position = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return file->size();
    case SEEK_SET:
        position = offset;
        break;
    case SEEK_CUR:
        position = file->pos() + offset;
        break;
    case SEEK_END:
        position = file->size() + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    return position >= 0 && file->seek(position) ? position : AVERROR(EIO);
}

struct FormatFree
{
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct IoFree
{
    void operator()(AVIOContext* io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct PacketFree
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

bool IsStandalone(uchar marker)
{
    return marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7);
}

QByteArray ReadFrame(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFrameBytes)
        return {};
    return file.readAll();
}

} // namespace

QSize JpegFrameSize(const QByteArray& jpeg)
{
    const auto* bytes = reinterpret_cast<const uchar*>(jpeg.constData());
    const qsizetype size = jpeg.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return {};
    qsizetype at = 2;
    while (at + 1 < size) {
        if (bytes[at] != 0xFF)
            return {};
        while (at + 1 < size && bytes[at + 1] == 0xFF)
            ++at; // fill bytes
        if (at + 1 >= size)
            return {};
        const uchar marker = bytes[at + 1];
        at += 2;
        if (IsStandalone(marker))
            continue;
        if (marker == 0xD9 || marker == 0xDA || at + 2 > size)
            return {};
        const int length = bytes[at] << 8 | bytes[at + 1];
        if (length < 2 || at + length > size)
            return {};
        const bool frameHeader =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            if (length < 7)
                return {};
            const int height = bytes[at + 3] << 8 | bytes[at + 4];
            const int width = bytes[at + 5] << 8 | bytes[at + 6];
            return width > 0 && height > 0 ? QSize(width, height) : QSize();
        }
        at += length;
    }
    return {};
}

TTimeLapseOutcome WriteTimeLapse(const QStringList& pictures, const QString& out, int fps,
                                 const TTimeLapseProgress& progress,
                                 const std::atomic<bool>* cancel)
{
    TTimeLapseOutcome outcome;
    const QString shownName = QDir::toNativeSeparators(out);
    if (fps <= 0)
        throw ETimeLapseError(QStringLiteral("The frame rate must be at least 1."));
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };

    // The track takes the size of the first picture that can be read.
    qsizetype first = 0;
    QByteArray frame;
    QSize size;
    for (; first < pictures.size() && !size.isValid(); ++first) {
        if (cancelled()) {
            outcome.Cancelled = true;
            return outcome;
        }
        frame = ReadFrame(pictures.at(first));
        size = JpegFrameSize(frame);
        if (!size.isValid())
            ++outcome.Skipped;
    }
    if (!size.isValid())
        throw ETimeLapseError(QStringLiteral("There is no picture to write to %1.").arg(shownName));

    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly))
        throw ETimeLapseError(
            QStringLiteral("Cannot create file %1: %2").arg(shownName, file.errorString()));
    const auto failed = [&](const QString& why) {
        return ETimeLapseError(QStringLiteral("Cannot write %1: %2").arg(shownName, why));
    };

    AVFormatContext* rawContext = nullptr;
    avformat_alloc_output_context2(&rawContext, nullptr, "matroska", nullptr);
    const std::unique_ptr<AVFormatContext, FormatFree> context(rawContext);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!context || !buffer) {
        av_free(buffer);
        throw failed(QStringLiteral("out of memory"));
    }
    const std::unique_ptr<AVIOContext, IoFree> io(
        avio_alloc_context(buffer, kIoBufferSize, 1, &file, nullptr, WriteToFile, SeekInFile));
    if (!io) {
        av_free(buffer);
        throw failed(QStringLiteral("out of memory"));
    }
    context->pb = io.get();

    AVStream* stream = avformat_new_stream(context.get(), nullptr);
    if (!stream)
        throw failed(QStringLiteral("out of memory"));
    const AVRational frameTime{1, fps};
    stream->time_base = frameTime;
    stream->avg_frame_rate = {fps, 1};
    stream->r_frame_rate = {fps, 1};
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    stream->codecpar->width = size.width();
    stream->codecpar->height = size.height();
    int result = avformat_write_header(context.get(), nullptr);
    if (result < 0)
        throw failed(AvErrorText(result));

    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet)
        throw failed(QStringLiteral("out of memory"));
    const qsizetype total = pictures.size();
    for (qsizetype index = first - 1; index < total; ++index) {
        if (cancelled()) {
            outcome.Cancelled = true;
            return outcome; // the save file goes unused
        }
        if (index >= first) {
            frame = ReadFrame(pictures.at(index));
            if (!JpegFrameSize(frame).isValid()) {
                ++outcome.Skipped;
                if (progress)
                    progress(index + 1, total);
                continue;
            }
        }
        av_packet_unref(packet.get());
        packet->data = reinterpret_cast<uint8_t*>(frame.data());
        packet->size = int(frame.size());
        packet->stream_index = stream->index;
        packet->pts = packet->dts = outcome.Frames;
        packet->duration = 1;
        packet->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet.get(), frameTime, stream->time_base);
        result = av_write_frame(context.get(), packet.get());
        packet->data = nullptr;
        packet->size = 0;
        if (result < 0)
            throw failed(file.error() != QFileDevice::NoError ? file.errorString()
                                                              : AvErrorText(result));
        ++outcome.Frames;
        if (progress)
            progress(index + 1, total);
    }
    result = av_write_trailer(context.get());
    if (result >= 0)
        avio_flush(io.get());
    if (result < 0 || io->error < 0)
        throw failed(file.error() != QFileDevice::NoError
                         ? file.errorString()
                         : AvErrorText(result < 0 ? result : io->error));
    if (!file.commit())
        throw failed(file.errorString());
    return outcome;
}
