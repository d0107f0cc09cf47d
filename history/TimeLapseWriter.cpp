/*
 * Puts JPEG pictures, bytes unchanged, one after another into the video track of a Matroska file.
 * WriteTimeLapse finds the first picture whose size can be read, sets up libavformat for that
 * size, then hands over one packet per picture; ReadFrame and JpegFrameSize decide which are
 * skipped and counted. The muxer's output reaches TOutputFile through the WriteToFile and
 * SeekInFile callbacks. That file must be opened before the header is written and committed after
 * the trailer and the flush. Errors are thrown as ETimeLapseError, and leaving before Commit, by
 * error or by cancelling, drops what was written.
 */
#include "history/TimeLapseWriter.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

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
        // The file is made in the target's own folder, because linking and renaming work only
        // within one file system.
        const QByteArray folder = QFile::encodeName(QFileInfo(m_path).absolutePath());
        m_fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (m_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: a name of its own meanwhile.
            m_temporary = UniqueName();
            m_fd = ::open(QFile::encodeName(m_temporary).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            // O_EXCL refused the name or it could not be made, so it is not this object's file and
            // the destructor must not unlink it.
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

// Does not free the context's pb, which belongs to the separate IoFree owner.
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

// Walks from segment to segment up to the frame header and reads the size there, without decoding
// the picture. An invalid size means the bytes cannot be used as a frame.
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
        // The image data or the end came before a frame header, so there is no size to find.
        if (marker == 0xD9 || marker == 0xDA || at + 2 > size)
            return {};
        // The length includes its own two bytes: less than 2 is malformed, and adding it to at
        // leads to the next marker.
        const int length = bytes[at] << 8 | bytes[at + 1];
        if (length < 2 || at + length > size)
            return {};
        // The three markers left out lie in the same range but start other kinds of segment.
        const bool frameHeader =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            // The size fields end at the seventh byte of the segment. For 00 11 08 01 E0 02 80 the
            // height is 01 E0, 480, and the width 02 80, 640.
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
    // Without a flag the export cannot be cancelled. Relaxed order is enough, as no other data is
    // passed along with the flag.
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };

    // The track takes the size of the first picture that can be read.
    qsizetype first = 0;
    QByteArray frame;
    QSize size;
    // first ends one past the picture found. If pictures 0 and 1 are unreadable and 2 is good,
    // Skipped is 2 and first is 3; frame keeps the bytes of picture 2.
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

    // Made once there is something to write, so a list without a usable picture creates no file.
    // It is declared before io, which holds its address, and so outlives it.
    TOutputFile file(out);
    file.Open();
    const auto failed = [&](const QString& why) {
        return ETimeLapseError(QStringLiteral("Cannot write %1: %2").arg(shownName, why));
    };

    AVFormatContext* rawContext = nullptr;
    avformat_alloc_output_context2(&rawContext, nullptr, "matroska", nullptr);
    const std::unique_ptr<AVFormatContext, FormatFree> context(rawContext);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!context || !buffer) {
        // Until io exists nothing else owns the buffer, so both early exits free it by hand.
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
    // Whole buffers go to the file, not a system call per picture: the muxer
    // marks a flush point after each one.
    io->min_packet_size = kIoBufferSize;

    AVStream* stream = avformat_new_stream(context.get(), nullptr);
    if (!stream)
        throw failed(QStringLiteral("out of memory"));
    // One tick is one picture: at 25 a second, picture 50 starts at 2 seconds.
    const AVRational frameTime{1, fps};
    stream->time_base = frameTime;
    stream->avg_frame_rate = {fps, 1};
    stream->r_frame_rate = {fps, 1};
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    stream->codecpar->width = size.width();
    stream->codecpar->height = size.height();
    int result = avformat_write_header(context.get(), nullptr);
    // The file's own error, such as a full disk, says more than the code libav returns for it, so
    // it goes first.
    if (result < 0)
        throw failed(file.Error().isEmpty() ? AvErrorText(result) : file.Error());

    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet)
        throw failed(QStringLiteral("out of memory"));
    const qsizetype total = pictures.size();
    // Starts with the picture already in frame, so it is not read twice; reading resumes at first.
    for (qsizetype index = first - 1; index < total; ++index) {
        if (cancelled()) {
            outcome.Cancelled = true;
            return outcome; // the unnamed file goes with it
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
        // The packet borrows the bytes of frame, which must stay unchanged until av_write_frame
        // returns. The pointer is cleared afterwards because frame is reused for the next picture.
        packet->data = reinterpret_cast<uint8_t*>(frame.data());
        packet->size = int(frame.size());
        packet->stream_index = stream->index;
        // Counts written pictures, not list positions, so a skipped one leaves no gap: if picture
        // 1 of 0, 1 and 2 is bad, picture 2 gets time 1.
        packet->pts = packet->dts = outcome.Frames;
        packet->duration = 1;
        // A JPEG needs no other picture to be decoded, so playback can start at each one.
        packet->flags |= AV_PKT_FLAG_KEY;
        // Writing the header may have changed the stream's time base. With 1/1000, picture 50 at
        // 25 a second goes from 50 to 2000.
        av_packet_rescale_ts(packet.get(), frameTime, stream->time_base);
        result = av_write_frame(context.get(), packet.get());
        packet->data = nullptr;
        packet->size = 0;
        if (result < 0)
            throw failed(file.Error().isEmpty() ? AvErrorText(result) : file.Error());
        ++outcome.Frames;
        if (progress)
            progress(index + 1, total);
    }
    result = av_write_trailer(context.get());
    // The end of the video may still be in the buffer. A write that fails during the flush shows
    // up in io->error, not in result, so both are checked before the file gets its name.
    if (result >= 0)
        avio_flush(io.get());
    if (result < 0 || io->error < 0)
        throw failed(!file.Error().isEmpty() ? file.Error()
                                             : AvErrorText(result < 0 ? result : io->error));
    file.Commit();
    return outcome;
}
