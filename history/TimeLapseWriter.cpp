#include "history/TimeLapseWriter.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QThread>

#include "core/Work.h"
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

QString ErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The file being written: unnamed until it is complete, then given its name
// in one step, so an older file of that name is replaced only by a whole one.
// Unlike QSaveFile it does not wait for the disk at the end: a video that a
// power cut catches can be made again from the kept pictures.
class TOutputFile
{
public:
    explicit TOutputFile(QString path) : m_path(std::move(path)) {}
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;
    ~TOutputFile()
    {
        // After a successful Commit there is neither a descriptor nor a temporary name, so nothing
        // happens here. Before that, closing an unnamed file is enough to free it, while a named
        // one must be unlinked as well.
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_temporary.isEmpty())
            ::unlink(QFile::encodeName(m_temporary).constData());
    }

    // Throws ETimeLapseError when the file cannot be made.
    void Open()
    {
        const QByteArray folder = QFile::encodeName(QFileInfo(m_path).absolutePath());
        // Readable too: the MP4 muxer reads its file again to put the index first.
        m_fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (m_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: a name of its own meanwhile.
            m_temporary = UniqueName();
            m_fd = ::open(QFile::encodeName(m_temporary).constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (m_fd < 0)
                m_temporary.clear();
        }
        if (m_fd < 0)
            throw ETimeLapseError(QStringLiteral("Cannot create file %1: %2")
                                      .arg(QDir::toNativeSeparators(m_path), ErrorText(errno)));
    }

    int Write(const uint8_t* data, int size)
    {
        int left = size;
        // The system may take part of the data: if 100000 of 262144 bytes are written, the loop
        // goes on with the remaining 162144. An interrupted call is repeated, and a write of
        // nothing counts as an I/O error, so the loop cannot spin.
        while (left > 0) {
            const ssize_t written = ::write(m_fd, data, size_t(left));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_error = written < 0 ? errno : EIO;
                return AVERROR(m_error);
            }
            data += written;
            left -= int(written);
        }
        return size;
    }

    int64_t Seek(int64_t offset, int whence)
    {
        // libav asks for the file size through the same callback; the write position must not move
        // then.
        if (whence == AVSEEK_SIZE) {
            struct stat status
            {
            };
            return ::fstat(m_fd, &status) == 0 ? int64_t(status.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(m_fd, off_t(offset), whence);
        return at < 0 ? AVERROR(errno) : int64_t(at);
    }

    // Reads at offset without moving the writing position.
    int ReadAt(int64_t offset, uint8_t* data, int size) const
    {
        for (;;) {
            const ssize_t got = ::pread(m_fd, data, size_t(size), off_t(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return AVERROR(errno);
            return got == 0 ? AVERROR_EOF : int(got);
        }
    }

    // Why the first failed write failed; empty when none did.
    QString Error() const { return m_error != 0 ? ErrorText(m_error) : QString(); }

    // Gives the complete file its name. Throws ETimeLapseError.
    void Commit()
    {
        // An unnamed file first needs a temporary name, because linkat refuses to replace an
        // existing file and rename does replace one.
        if (m_temporary.isEmpty()) {
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
            int error = 0;
            // A name already taken leads to another try, up to 100; other errors would only repeat
            // and end the loop.
            for (int attempt = 0; attempt < 100 && m_temporary.isEmpty(); ++attempt) {
                const QString name = UniqueName();
                // The /proc entry is a link to the open file; AT_SYMLINK_FOLLOW makes linkat name
                // the file itself instead of that link.
                if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD,
                             QFile::encodeName(name).constData(), AT_SYMLINK_FOLLOW) == 0)
                    m_temporary = name;
                else if ((error = errno) != EEXIST)
                    break;
            }
            if (m_temporary.isEmpty())
                Fail(error);
        }
        // Closing can still report a failed write, so it comes before the rename, while an older
        // file is untouched. m_fd is reset before the check, or the destructor would close the
        // descriptor a second time if Fail throws.
        const int closed = ::close(m_fd);
        m_fd = -1;
        if (closed != 0)
            Fail(errno);
        if (::rename(QFile::encodeName(m_temporary).constData(),
                     QFile::encodeName(m_path).constData()) != 0)
            Fail(errno);
        // The temporary name no longer exists, so the destructor has nothing to unlink. If the
        // rename failed, the name is still set and the file is removed.
        m_temporary.clear();
    }

private:
    QString UniqueName() const
    {
        // Six digits, padded with zeros: 42 turns clip.mkv into clip.mkv.000042.part, in the same
        // folder.
        return QStringLiteral("%1.%2.part")
            .arg(m_path)
            .arg(QRandomGenerator::global()->bounded(1000000), 6, 10, QLatin1Char('0'));
    }

    [[noreturn]] void Fail(int error) const
    {
        throw ETimeLapseError(QStringLiteral("Cannot write %1: %2")
                                  .arg(QDir::toNativeSeparators(m_path), ErrorText(error)));
    }

    QString m_path;
    QString m_temporary;
    int m_fd = -1;
    int m_error = 0;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
// The signature has to match the callback type of avio_alloc_context, whose data is const from
// libavformat 61 on.
int WriteToFile(void* opaque, const uint8_t* data, int size)
#else
int WriteToFile(void* opaque, uint8_t* data, int size)
#endif
{
    return static_cast<TOutputFile*>(opaque)->Write(data, size);
}

int64_t SeekInFile(void* opaque, int64_t offset, int whence)
{
    // AVSEEK_FORCE is a hint for libav that lseek would reject as part of whence.
    return static_cast<TOutputFile*>(opaque)->Seek(offset, whence & ~AVSEEK_FORCE);
}

// The MP4 muxer's second pass reads back what it wrote: a reader of the same
// file with a position of its own.
struct TFileReader
{
    const TOutputFile* File = nullptr;
    int64_t Position = 0;
};

int ReadFromFile(void* opaque, uint8_t* data, int size)
{
    auto* reader = static_cast<TFileReader*>(opaque);
    const int got = reader->File->ReadAt(reader->Position, data, size);
    if (got > 0)
        reader->Position += got;
    return got;
}

int64_t SeekReader(void* opaque, int64_t offset, int whence)
{
    auto* reader = static_cast<TFileReader*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        reader->Position = offset;
        return offset;
    case SEEK_CUR:
        reader->Position += offset;
        return reader->Position;
    case AVSEEK_SIZE:
    case SEEK_END: {
        const int64_t size = const_cast<TOutputFile*>(reader->File)->Seek(0, AVSEEK_SIZE);
        if (size < 0 || (whence & ~AVSEEK_FORCE) == AVSEEK_SIZE)
            return size;
        reader->Position = size + offset;
        return reader->Position;
    }
    default:
        return AVERROR(EINVAL);
    }
}

int OpenAgain(AVFormatContext* context, AVIOContext** io, const char*, int flags, AVDictionary**)
{
    if (flags & AVIO_FLAG_WRITE)
        return AVERROR(EPERM);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    auto* reader = new TFileReader{static_cast<const TOutputFile*>(context->opaque), 0};
    *io = buffer ? avio_alloc_context(buffer, kIoBufferSize, 0, reader, ReadFromFile, nullptr,
                                      SeekReader)
                 : nullptr;
    if (!*io) {
        av_free(buffer);
        delete reader;
        return AVERROR(ENOMEM);
    }
    return 0;
}

int CloseAgain(AVFormatContext*, AVIOContext* io)
{
    delete static_cast<TFileReader*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return 0;
}

struct FormatFree
{
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct IoFree
{
    void operator()(AVIOContext* io) const
    {
        // The buffer is taken from the context, not from the pointer first allocated, as libav may
        // have replaced it; freeing the context does not free it.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct PacketFree
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct CodecFree
{
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FrameFree
{
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScaleFree
{
    void operator()(SwsContext* scale) const { sws_freeContext(scale); }
};

bool IsStandalone(uchar marker)
{
    // These markers have no length field after them, so the scan steps over just their two bytes.
    return marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7);
}

// A picture's bytes; empty when it is gone, no regular file or too big.
QByteArray ReadFrame(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray bytes;
    struct stat status
    {
    };
    // The size is checked on the open descriptor, so it belongs to the very file that is read.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kMaxFrameBytes) {
        bytes.resize(qsizetype(status.st_size));
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (got < 0 && errno == EINTR)
                continue;
            // The file may have become shorter since its size was taken; what was read so far is
            // kept.
            if (got <= 0)
                break;
            done += got;
        }
        bytes.truncate(done);
    }
    ::close(fd);
    return bytes;
}

} // namespace

namespace {

struct TJpegLayout
{
    QSize Size;
    qsizetype ScanStart = -1; // where the first scan's data begins
};

// Walks a JPEG's markers up to its first scan.
TJpegLayout InspectJpeg(const QByteArray& jpeg)
{
    TJpegLayout layout;
    const auto* bytes = reinterpret_cast<const uchar*>(jpeg.constData());
    const qsizetype size = jpeg.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return layout;
    qsizetype at = 2;
    while (at + 1 < size) {
        if (bytes[at] != 0xFF)
            return layout;
        while (at + 1 < size && bytes[at + 1] == 0xFF)
            ++at; // fill bytes
        if (at + 1 >= size)
            return layout;
        const uchar marker = bytes[at + 1];
        at += 2;
        if (IsStandalone(marker))
            continue;
        if (marker == 0xD9 || at + 2 > size)
            return layout;
        const int length = bytes[at] << 8 | bytes[at + 1];
        if (length < 2 || at + length > size)
            return layout;
        if (marker == 0xDA) {
            if (layout.Size.isValid())
                layout.ScanStart = at + length;
            return layout;
        }
        const bool frameHeader =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader && !layout.Size.isValid()) {
            if (length < 7)
                return layout;
            const int height = bytes[at + 3] << 8 | bytes[at + 4];
            const int width = bytes[at + 5] << 8 | bytes[at + 6];
            if (width <= 0 || height <= 0)
                return layout;
            layout.Size = QSize(width, height);
        }
        at += length;
    }
    return layout;
}

// Whether an end-of-picture marker comes after from; looked for from the
// end, where a whole picture has it.
bool EndsAfter(const QByteArray& jpeg, qsizetype from)
{
    const auto* bytes = reinterpret_cast<const uchar*>(jpeg.constData());
    for (qsizetype at = jpeg.size() - 2; at >= from; --at) {
        if (bytes[at] == 0xFF && bytes[at + 1] == 0xD9)
            return true;
    }
    return false;
}

// Why a picture cannot be a frame; empty when it can. In the scan data a 0xFF
// is always followed by 0x00 or a restart marker, so an end-of-picture marker
// after the scan's start is the end of a whole picture.
QString Unusable(const QByteArray& jpeg, const TJpegLayout& layout)
{
    if (jpeg.isEmpty())
        return QStringLiteral("empty");
    if (!layout.Size.isValid())
        return QStringLiteral("not a JPEG");
    if (layout.ScanStart < 0 || !EndsAfter(jpeg, layout.ScanStart))
        return QStringLiteral("cut short");
    return {};
}

// A picture's frame size from its first bytes: a few kilobytes hold the
// frame header unless large metadata comes before it.
QSize FrameSizeOfFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray head;
    QSize size;
    for (qsizetype want = 4096; !size.isValid() && want <= kMaxFrameBytes; want *= 8) {
        const qsizetype had = head.size();
        head.resize(want);
        const ssize_t got = ::pread(fd, head.data() + had, size_t(want - had), off_t(had));
        head.truncate(had + std::max<ssize_t>(got, 0));
        size = JpegFrameSize(head);
        if (got < want - had)
            break; // the whole file is read
    }
    ::close(fd);
    return size;
}

// Opens libav's output on file, in the format asked for.
struct TMuxer
{
    std::unique_ptr<AVFormatContext, FormatFree> Context;
    std::unique_ptr<AVIOContext, IoFree> Io;
};

TMuxer OpenMuxer(const char* format, TOutputFile& file, const QString& shownName)
{
    const auto failed = [&](const QString& why) {
        return ETimeLapseError(QStringLiteral("Cannot write %1: %2").arg(shownName, why));
    };
    TMuxer muxer;
    AVFormatContext* rawContext = nullptr;
    avformat_alloc_output_context2(&rawContext, nullptr, format, nullptr);
    muxer.Context.reset(rawContext);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!muxer.Context || !buffer) {
        av_free(buffer);
        throw failed(QStringLiteral("out of memory"));
    }
    muxer.Io.reset(
        avio_alloc_context(buffer, kIoBufferSize, 1, &file, nullptr, WriteToFile, SeekInFile));
    if (!muxer.Io) {
        av_free(buffer);
        throw failed(QStringLiteral("out of memory"));
    }
    muxer.Context->pb = muxer.Io.get();
    muxer.Context->opaque = &file;
    muxer.Context->io_open = OpenAgain;
    muxer.Context->io_close2 = CloseAgain;
    muxer.Context->url = av_strdup("");
    // Whole buffers go to the file, not a system call per picture: the muxer
    // marks a flush point after each one.
    muxer.Io->min_packet_size = kIoBufferSize;
    return muxer;
}

// The time written into a frame: white on a dark box, straight into the
// luma plane (the box's chroma made grey).
void StampTime(AVFrame& frame, qint64 utcMsecs)
{
    const QString text =
        QDateTime::fromMSecsSinceEpoch(utcMsecs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QFont font;
    font.setPixelSize(std::clamp(frame.height / 24, 10, 96));
    const QFontMetrics metrics(font);
    const int margin = std::max(2, font.pixelSize() / 4);
    const int width = std::min(metrics.horizontalAdvance(text) + 2 * margin, frame.width) & ~1;
    const int height = std::min(metrics.height() + 2 * margin, frame.height) & ~1;
    if (width <= 0 || height <= 0)
        return;
    QImage mask(width, height, QImage::Format_Grayscale8);
    mask.fill(0);
    {
        QPainter painter(&mask);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(mask.rect(), Qt::AlignCenter, text);
    }
    // A frame too small for the margin gets the box in its very corner.
    const int left = std::max(0, frame.width - width - margin) & ~1;
    const int top = std::max(0, frame.height - height - margin) & ~1;
    for (int y = 0; y < height; ++y) {
        const uchar* from = mask.constScanLine(y);
        uint8_t* to = frame.data[0] + (top + y) * frame.linesize[0] + left;
        for (int x = 0; x < width; ++x)
            to[x] = uint8_t(16 + from[x] * 219 / 255);
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < height / 2; ++y)
            std::memset(frame.data[plane] + (top / 2 + y) * frame.linesize[plane] + left / 2, 128,
                        size_t(width / 2));
    }
}

// Why the picture at path cannot be a frame, its bytes read into bytes;
// empty when it can.
QString ReadPicture(const QString& path, QByteArray* bytes)
{
    *bytes = ReadFrame(path);
    if (bytes->isEmpty()) {
        struct stat status
        {
        };
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            return QStringLiteral("gone");
        return status.st_size > kMaxFrameBytes ? QStringLiteral("too big")
                                               : QStringLiteral("empty");
    }
    return Unusable(*bytes, InspectJpeg(*bytes));
}

// Decodes a kept picture with libavcodec and fits it into a frame of the
// video's size. One for each picture decoded at the same time: libav's
// contexts are for one thread at a time.
class TFrameMaker
{
public:
    explicit TFrameMaker(QSize size)
    {
        const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        m_decoder.reset(decoder ? avcodec_alloc_context3(decoder) : nullptr);
        m_picture.reset(av_frame_alloc());
        m_frame.reset(av_frame_alloc());
        m_packet.reset(av_packet_alloc());
        if (!m_decoder || !m_picture || !m_frame || !m_packet ||
            avcodec_open2(m_decoder.get(), decoder, nullptr) < 0)
            return;
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = size.width();
        m_frame->height = size.height();
        m_ok = av_frame_get_buffer(m_frame.get(), 0) >= 0;
    }

    bool Ok() const { return m_ok; }
    AVFrame& Frame() { return *m_frame; }

    // Why the picture at path cannot be a frame; empty when Frame() holds it.
    QString Make(const QString& path)
    {
        QByteArray jpeg;
        const QString why = ReadPicture(path, &jpeg);
        if (!why.isEmpty())
            return why;
        av_packet_unref(m_packet.get());
        m_packet->data = reinterpret_cast<uint8_t*>(jpeg.data());
        m_packet->size = int(jpeg.size());
        const int sent = avcodec_send_packet(m_decoder.get(), m_packet.get());
        m_packet->data = nullptr;
        m_packet->size = 0;
        av_frame_unref(m_picture.get());
        if (sent < 0 || avcodec_receive_frame(m_decoder.get(), m_picture.get()) < 0)
            return QStringLiteral("cannot be decoded");
        // The encoder may still hold the last frame made here.
        if (av_frame_make_writable(m_frame.get()) < 0 || !Fit(*m_picture))
            return QStringLiteral("cannot be scaled");
        return {};
    }

private:
    // Scales the picture to fit the frame, keeping its shape, centred on black.
    bool Fit(const AVFrame& picture)
    {
        const int width = m_frame->width;
        const int height = m_frame->height;
        int fitWidth = width;
        int fitHeight = height;
        if (qint64(picture.width) * height > qint64(picture.height) * width)
            fitHeight = int(qint64(picture.height) * width / picture.width);
        else
            fitWidth = int(qint64(picture.width) * height / picture.height);
        fitWidth = std::max(2, fitWidth & ~1);
        fitHeight = std::max(2, fitHeight & ~1);
        if (fitWidth != width || fitHeight != height) {
            for (int y = 0; y < height; ++y)
                std::memset(m_frame->data[0] + y * m_frame->linesize[0], 16, size_t(width));
            for (int plane = 1; plane <= 2; ++plane) {
                for (int y = 0; y < height / 2; ++y)
                    std::memset(m_frame->data[plane] + y * m_frame->linesize[plane], 128,
                                size_t(width / 2));
            }
        }
        // JPEG's YCbCr is full range; the libav names with a J say so.
        auto format = AVPixelFormat(picture.format);
        bool fullRange = picture.color_range == AVCOL_RANGE_JPEG;
        switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            format = AV_PIX_FMT_YUV420P;
            fullRange = true;
            break;
        case AV_PIX_FMT_YUVJ422P:
            format = AV_PIX_FMT_YUV422P;
            fullRange = true;
            break;
        case AV_PIX_FMT_YUVJ444P:
            format = AV_PIX_FMT_YUV444P;
            fullRange = true;
            break;
        case AV_PIX_FMT_YUVJ440P:
            format = AV_PIX_FMT_YUV440P;
            fullRange = true;
            break;
        default:
            break;
        }
        // The ranges are set before the scaler picks its way of working: set
        // afterwards, a same-size conversion would copy full range as limited.
        const std::array<int, 6> wanted{picture.width, picture.height, int(format),
                                        fitWidth,      fitHeight,      fullRange ? 1 : 0};
        if (!m_scale || wanted != m_scaleFor) {
            m_scale.reset(sws_alloc_context());
            if (!m_scale)
                return false;
            av_opt_set_int(m_scale.get(), "srcw", picture.width, 0);
            av_opt_set_int(m_scale.get(), "srch", picture.height, 0);
            av_opt_set_int(m_scale.get(), "src_format", format, 0);
            av_opt_set_int(m_scale.get(), "src_range", fullRange ? 1 : 0, 0);
            av_opt_set_int(m_scale.get(), "dstw", fitWidth, 0);
            av_opt_set_int(m_scale.get(), "dsth", fitHeight, 0);
            av_opt_set_int(m_scale.get(), "dst_format", AV_PIX_FMT_YUV420P, 0);
            av_opt_set_int(m_scale.get(), "dst_range", 0, 0);
            av_opt_set_int(m_scale.get(), "sws_flags", SWS_BICUBIC, 0);
            if (sws_init_context(m_scale.get(), nullptr, nullptr) < 0) {
                m_scale.reset();
                return false;
            }
            m_scaleFor = wanted;
        }
        const int left = (width - fitWidth) / 2 & ~1;
        const int top = (height - fitHeight) / 2 & ~1;
        uint8_t* planes[4] = {
            m_frame->data[0] + top * m_frame->linesize[0] + left,
            m_frame->data[1] + top / 2 * m_frame->linesize[1] + left / 2,
            m_frame->data[2] + top / 2 * m_frame->linesize[2] + left / 2,
            nullptr,
        };
        sws_scale(m_scale.get(), picture.data, picture.linesize, 0, picture.height, planes,
                  m_frame->linesize);
        return true;
    }

    bool m_ok = false;
    std::unique_ptr<AVCodecContext, CodecFree> m_decoder;
    std::unique_ptr<AVFrame, FrameFree> m_picture;
    std::unique_ptr<AVFrame, FrameFree> m_frame;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    std::unique_ptr<SwsContext, ScaleFree> m_scale;
    std::array<int, 6> m_scaleFor{};
};

// A frame maker and the state of the job that uses it.
struct TDecodeSlot
{
    explicit TDecodeSlot(QSize size) : Maker(size) {}
    TFrameMaker Maker;
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Ended = true;
    QString Why;
};

// Says the slot's job ended when the job goes, whether it ran or was dropped
// unrun (the pool drops what has not begun at the program's end).
struct TSlotTicket
{
    std::shared_ptr<TDecodeSlot> Slot;
    bool Ran = false;
    ~TSlotTicket()
    {
        const std::lock_guard lock(Slot->Mutex);
        if (!Ran)
            Slot->Why = QStringLiteral("not decoded");
        Slot->Ended = true;
        Slot->Changed.notify_all();
    }
};

// The pictures decoded a few at a time on the shared pool, handed on in
// their order: one thread alone would keep the encoder waiting.
class TFramePipeline
{
public:
    TFramePipeline(const QStringList& pictures, QSize size) : m_pictures(pictures)
    {
        const int slots = std::clamp(QThread::idealThreadCount() / 2, 2, 8);
        for (int i = 0; i < slots; ++i) {
            m_slots.push_back(std::make_shared<TDecodeSlot>(size));
            if (!m_slots.back()->Maker.Ok())
                throw std::bad_alloc();
        }
        for (qsizetype index = 0; index < qsizetype(m_slots.size()); ++index)
            Start(index);
    }
    TFramePipeline(const TFramePipeline&) = delete;
    TFramePipeline& operator=(const TFramePipeline&) = delete;

    // Waits for the picture at index (asked for in order); false when cancel
    // came first. Why() then says why it is no frame, if it is none.
    bool Wait(qsizetype index, const std::function<bool()>& cancelled)
    {
        TDecodeSlot& slot = *m_slots.at(size_t(index % qsizetype(m_slots.size())));
        std::unique_lock lock(slot.Mutex);
        while (!slot.Ended) {
            slot.Changed.wait_for(lock, std::chrono::milliseconds(50));
            if (cancelled())
                return false;
        }
        m_why = slot.Why;
        return true;
    }
    const QString& Why() const { return m_why; }
    AVFrame& Frame(qsizetype index)
    {
        return m_slots.at(size_t(index % qsizetype(m_slots.size())))->Maker.Frame();
    }

    // The frame of index is used up: its slot goes on with a later picture.
    void Done(qsizetype index) { Start(index + qsizetype(m_slots.size())); }

private:
    void Start(qsizetype index)
    {
        if (index >= m_pictures.size())
            return;
        const std::shared_ptr<TDecodeSlot>& slot =
            m_slots.at(size_t(index % qsizetype(m_slots.size())));
        {
            const std::lock_guard lock(slot->Mutex);
            slot->Ended = false;
            slot->Why.clear();
        }
        auto ticket = std::make_shared<TSlotTicket>();
        ticket->Slot = slot;
        Work::Run([ticket, path = m_pictures.at(index)] {
            QString why = ticket->Slot->Maker.Make(path);
            const std::lock_guard lock(ticket->Slot->Mutex);
            ticket->Slot->Why = std::move(why);
            ticket->Ran = true;
        });
    }

    const QStringList& m_pictures;
    std::vector<std::shared_ptr<TDecodeSlot>> m_slots;
    QString m_why;
};

// Encodes frames as H.264 into the muxer's one stream.
class TH264Encoder
{
public:
    TH264Encoder(AVFormatContext& muxer, QSize size, int fps, const QString& shownName)
        : m_muxer(muxer), m_shownName(shownName)
    {
        const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
        if (!encoder)
            encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!encoder)
            throw Failed(QStringLiteral("this FFmpeg has no H.264 encoder"));
        m_encoder.reset(avcodec_alloc_context3(encoder));
        m_packet.reset(av_packet_alloc());
        if (!m_encoder || !m_packet)
            throw Failed(QStringLiteral("out of memory"));

        m_encoder->width = size.width();
        m_encoder->height = size.height();
        m_encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        m_encoder->color_range = AVCOL_RANGE_MPEG;
        m_encoder->time_base = {1, fps};
        m_encoder->framerate = {fps, 1};
        m_encoder->sample_aspect_ratio = {1, 1};
        // x264's own threads, as many as it finds cores for (libavcodec's
        // default is one).
        m_encoder->thread_count = 0;
        if (muxer.oformat->flags & AVFMT_GLOBALHEADER)
            m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "veryfast", 0);
        av_dict_set_int(&options, "crf", kTimeLapseCrf, 0);
        const int opened = avcodec_open2(m_encoder.get(), encoder, &options);
        av_dict_free(&options);
        Check(opened);

        m_stream = avformat_new_stream(&muxer, nullptr);
        if (!m_stream)
            throw Failed(QStringLiteral("out of memory"));
        m_stream->time_base = m_encoder->time_base;
        m_stream->avg_frame_rate = {fps, 1};
        Check(avcodec_parameters_from_context(m_stream->codecpar, m_encoder.get()));
    }

    // Encodes frame as the one at index.
    void Encode(AVFrame& frame, int64_t index)
    {
        frame.pts = index;
        Check(avcodec_send_frame(m_encoder.get(), &frame));
        Drain();
    }

    void Finish()
    {
        Check(avcodec_send_frame(m_encoder.get(), nullptr));
        Drain();
    }

private:
    ETimeLapseError Failed(const QString& why) const
    {
        return ETimeLapseError(QStringLiteral("Cannot write %1: %2").arg(m_shownName, why));
    }

    void Check(int result) const
    {
        if (result < 0) {
            const auto* file = static_cast<const TOutputFile*>(m_muxer.opaque);
            throw Failed(file && !file->Error().isEmpty() ? file->Error() : AvErrorText(result));
        }
    }

    void Drain()
    {
        for (;;) {
            const int result = avcodec_receive_packet(m_encoder.get(), m_packet.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return;
            Check(result);
            m_packet->stream_index = m_stream->index;
            av_packet_rescale_ts(m_packet.get(), m_encoder->time_base, m_stream->time_base);
            Check(av_interleaved_write_frame(&m_muxer, m_packet.get()));
        }
    }

    AVFormatContext& m_muxer;
    QString m_shownName;
    std::unique_ptr<AVCodecContext, CodecFree> m_encoder;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    AVStream* m_stream = nullptr;
};

void Skip(TTimeLapseOutcome& outcome, const QString& file, const QString& reason)
{
    ++outcome.Skipped;
    if (outcome.SkippedPictures.size() < kNamedSkips)
        outcome.SkippedPictures.append({file, reason});
}

} // namespace

QSize JpegFrameSize(const QByteArray& jpeg)
{
    return InspectJpeg(jpeg).Size;
}

std::optional<TTimeLapseFormat> TimeLapseFormatFor(const QString& file)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == QLatin1String("mp4"))
        return TTimeLapseFormat::Mp4;
    if (suffix == QLatin1String("mkv"))
        return TTimeLapseFormat::Matroska;
    return std::nullopt;
}

QString OfferedTimeLapseFormats()
{
    return QStringLiteral("MP4 (H.264) (.mp4) or Matroska MJPEG (.mkv)");
}

QString SkippedSummary(const TTimeLapseOutcome& outcome)
{
    if (outcome.Skipped == 0)
        return {};
    QStringList named;
    for (const TSkippedPicture& skipped : outcome.SkippedPictures)
        named.append(
            QStringLiteral("%1 (%2)").arg(QDir::toNativeSeparators(skipped.File), skipped.Reason));
    QString text = outcome.Skipped == 1
                       ? QStringLiteral("1 picture could not go in: ")
                       : QStringLiteral("%1 pictures could not go in: ").arg(outcome.Skipped);
    text += named.join(QStringLiteral(", "));
    if (outcome.Skipped > named.size())
        text += QStringLiteral(" and %1 more").arg(outcome.Skipped - named.size());
    return text + u'.';
}

TTimeLapseOutcome WriteTimeLapse(const QStringList& pictures, const QString& out, int fps,
                                 const TTimeLapseProgress& progress,
                                 const std::atomic<bool>* cancel, const QList<qint64>& stampTimes)
{
    TTimeLapseOutcome outcome;
    const QString shownName = QDir::toNativeSeparators(out);
    const std::optional<TTimeLapseFormat> format = TimeLapseFormatFor(out);
    if (!format)
        throw ETimeLapseError(QStringLiteral("Cannot write %1: a time-lapse is written as %2.")
                                  .arg(shownName, OfferedTimeLapseFormats()));
    if (fps <= 0)
        throw ETimeLapseError(QStringLiteral("The frame rate must be at least 1."));
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    const bool stamp = *format == TTimeLapseFormat::Mp4 && stampTimes.size() == pictures.size();
    // What x264 and the muxer tell at the info level is not for the user; the
    // program's own libav log takes warnings and errors only, too.
    if (av_log_get_level() > AV_LOG_WARNING)
        av_log_set_level(AV_LOG_WARNING);

    // The track takes the largest width and height of all: a camera that
    // changed its size midway is shown whole.
    QSize size;
    for (const QString& picture : pictures) {
        if (cancelled()) {
            outcome.Cancelled = true;
            return outcome;
        }
        size = size.expandedTo(FrameSizeOfFile(picture));
    }
    if (size.isEmpty())
        throw ETimeLapseError(QStringLiteral("There is no picture to write to %1.").arg(shownName));
    if (*format == TTimeLapseFormat::Mp4)
        size = QSize(std::max(2, size.width() & ~1), std::max(2, size.height() & ~1));
    outcome.Size = size;

    TOutputFile file(out);
    file.Open();
    const auto failed = [&](const QString& why) {
        return ETimeLapseError(QStringLiteral("Cannot write %1: %2").arg(shownName, why));
    };
    TMuxer muxer =
        OpenMuxer(*format == TTimeLapseFormat::Mp4 ? "mp4" : "matroska", file, shownName);
    AVFormatContext* context = muxer.Context.get();

    std::unique_ptr<TH264Encoder> encoder;
    AVStream* stream = nullptr;
    const AVRational frameTime{1, fps};
    if (*format == TTimeLapseFormat::Mp4) {
        encoder = std::make_unique<TH264Encoder>(*context, size, fps, shownName);
    } else {
        stream = avformat_new_stream(context, nullptr);
        if (!stream)
            throw failed(QStringLiteral("out of memory"));
        stream->time_base = frameTime;
        stream->avg_frame_rate = {fps, 1};
        stream->r_frame_rate = {fps, 1};
        stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
        stream->codecpar->width = size.width();
        stream->codecpar->height = size.height();
    }
    AVDictionary* options = nullptr;
    if (encoder)
        av_dict_set(&options, "movflags", "+faststart", 0);
    int result = avformat_write_header(context, &options);
    av_dict_free(&options);
    if (result < 0)
        throw failed(file.Error().isEmpty() ? AvErrorText(result) : file.Error());

    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet)
        throw failed(QStringLiteral("out of memory"));
    const qsizetype total = pictures.size();
    std::unique_ptr<TFramePipeline> frames;
    if (encoder)
        frames = std::make_unique<TFramePipeline>(pictures, size);
    for (qsizetype index = 0; index < total; ++index) {
        if (cancelled() || (frames && !frames->Wait(index, cancelled))) {
            outcome.Cancelled = true;
            return outcome; // the unnamed file goes with it
        }
        const QString& path = pictures.at(index);
        QByteArray frame;
        const QString why = frames ? frames->Why() : ReadPicture(path, &frame);
        if (!why.isEmpty()) {
            Skip(outcome, path, why);
        } else if (encoder) {
            if (stamp)
                StampTime(frames->Frame(index), stampTimes.at(index));
            encoder->Encode(frames->Frame(index), outcome.Frames);
            ++outcome.Frames;
        } else {
            av_packet_unref(packet.get());
            packet->data = reinterpret_cast<uint8_t*>(frame.data());
            packet->size = int(frame.size());
            packet->stream_index = stream->index;
            packet->pts = packet->dts = outcome.Frames;
            packet->duration = 1;
            packet->flags |= AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(packet.get(), frameTime, stream->time_base);
            result = av_write_frame(context, packet.get());
            packet->data = nullptr;
            packet->size = 0;
            if (result < 0)
                throw failed(file.Error().isEmpty() ? AvErrorText(result) : file.Error());
            ++outcome.Frames;
        }
        if (frames)
            frames->Done(index);
        if (progress)
            progress(index + 1, total);
    }
    if (outcome.Frames == 0)
        throw ETimeLapseError(QStringLiteral("There is no picture to write to %1.").arg(shownName));
    if (encoder)
        encoder->Finish();
    result = av_write_trailer(context);
    if (result >= 0)
        avio_flush(muxer.Io.get());
    if (result < 0 || muxer.Io->error < 0)
        throw failed(!file.Error().isEmpty() ? file.Error()
                                             : AvErrorText(result < 0 ? result : muxer.Io->error));
    file.Commit();
    return outcome;
}
