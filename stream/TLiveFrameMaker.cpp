#include "stream/TLiveFrameMaker.h"

#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// libswscale's converters write 8 pixels at a time (16 to be safe).
constexpr int kRowPixels = 16;
constexpr qsizetype kBytesPerPixel = 4;
// Scaled down this many times or more, a frame is point sampled.
constexpr int kPointFrom = 3;
// A frame in the slot, one on screen, one being made, one spare.
constexpr size_t kBuffersKept = 4;

bool IsJpegRange(int format)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
        return true;
    default:
        return false;
    }
}

// The picture formats libswscale reads as full range.
bool FullRange(const AVFrame& frame)
{
    return IsJpegRange(frame.format) || frame.color_range == AVCOL_RANGE_JPEG;
}

bool IsYuv(int format)
{
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(AVPixelFormat(format));
    return descriptor != nullptr && descriptor->nb_components >= 3 &&
           (descriptor->flags &
            (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) == 0;
}

} // namespace

// The memory of a session's pictures, given out as QImages and taken back
// when the last copy of one goes (on whichever thread that is): every frame
// of a stream has the same size, so a few buffers serve them all, and the
// pages are not faulted in anew for each frame.
class TLiveFramePool : public std::enable_shared_from_this<TLiveFramePool>
{
public:
    ~TLiveFramePool()
    {
        for (uchar* buffer : m_free)
            av_free(buffer);
    }

    QImage Make(QSize size)
    {
        const qsizetype stride =
            qsizetype((size.width() + kRowPixels - 1) / kRowPixels * kRowPixels) * kBytesPerPixel;
        const qsizetype bytes = stride * size.height();
        uchar* buffer = nullptr;
        {
            const std::lock_guard lock(m_mutex);
            if (bytes != m_bytes) {
                for (uchar* old : m_free)
                    av_free(old);
                m_free.clear();
                m_bytes = bytes;
            }
            if (!m_free.empty()) {
                buffer = m_free.back();
                m_free.pop_back();
            }
        }
        if (buffer == nullptr)
            buffer = static_cast<uchar*>(av_malloc(size_t(bytes)));
        if (buffer == nullptr)
            return {};
        auto* lease = new TLease{shared_from_this(), buffer, bytes};
        QImage picture(buffer, size.width(), size.height(), stride, QImage::Format_RGB32,
                       &TLiveFramePool::Return, lease);
        // A picture not made never calls back.
        if (picture.isNull())
            Return(lease);
        return picture;
    }

private:
    struct TLease
    {
        std::shared_ptr<TLiveFramePool> Pool;
        uchar* Buffer;
        qsizetype Bytes;
    };

    static void Return(void* info)
    {
        const std::unique_ptr<TLease> lease(static_cast<TLease*>(info));
        lease->Pool->Give(lease->Buffer, lease->Bytes);
    }

    void Give(uchar* buffer, qsizetype bytes)
    {
        {
            const std::lock_guard lock(m_mutex);
            if (bytes == m_bytes && m_free.size() < kBuffersKept) {
                m_free.push_back(buffer);
                return;
            }
        }
        av_free(buffer);
    }

    std::mutex m_mutex;
    std::vector<uchar*> m_free;
    qsizetype m_bytes = 0;
};

TLiveFrameMaker::TLiveFrameMaker() : m_pool(std::make_shared<TLiveFramePool>()) {}

TLiveFrameMaker::~TLiveFrameMaker()
{
    sws_freeContext(m_shrink);
    sws_freeContext(m_convert);
    av_frame_free(&m_small);
}

QSize TLiveFrameMaker::Drawn(QSize fitted)
{
    if (fitted.width() > 1)
        fitted.setWidth(fitted.width() & ~1);
    return fitted;
}

QImage TLiveFrameMaker::Make(const AVFrame& frame, QSize fitted)
{
    const QSize size = Drawn(fitted);
    if (size.isEmpty() || frame.width <= 0 || frame.height <= 0)
        return {};
    const AVFrame* source = &frame;
    if (IsYuv(frame.format) && (size.width() < frame.width || size.height() < frame.height)) {
        // Scaled in YCbCr, its range kept as it is: the conversion below
        // reads the range the stream declared.
        const AVPixelFormat small =
            IsJpegRange(frame.format) ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        if (m_small == nullptr)
            m_small = av_frame_alloc();
        if (m_small == nullptr)
            return {};
        if (m_small->width != size.width() || m_small->height != size.height() ||
            m_small->format != small) {
            av_frame_unref(m_small);
            m_small->width = size.width();
            m_small->height = size.height();
            m_small->format = small;
            if (av_frame_get_buffer(m_small, 64) < 0) {
                av_frame_unref(m_small);
                return {};
            }
        }
        // Fast bilinear blends the two source pixels nearest each one made
        // and skips the rest: from a third of the size down it skips most of
        // them, as point sampling does, at half again the cost.
        const bool far =
            size.width() * kPointFrom <= frame.width && size.height() * kPointFrom <= frame.height;
        m_shrink = sws_getCachedContext(
            m_shrink, frame.width, frame.height, AVPixelFormat(frame.format), size.width(),
            size.height(), small, far ? SWS_POINT : SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (m_shrink == nullptr)
            return {};
        sws_scale(m_shrink, frame.data, frame.linesize, 0, frame.height, m_small->data,
                  m_small->linesize);
        m_small->colorspace = frame.colorspace;
        m_small->color_range = frame.color_range;
        source = m_small;
    }
    QImage picture = m_pool->Make(size);
    if (picture.isNull())
        return {};
    // Fast bilinear: the view is mostly smaller than the stream, and what
    // was not scaled down above is converted as it is.
    SwsContext* const before = m_convert;
    m_convert = sws_getCachedContext(m_convert, source->width, source->height,
                                     AVPixelFormat(source->format), size.width(), size.height(),
                                     AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (m_convert == nullptr)
        return {};
    // The colour tables are worked out again only when the colours change.
    const int colourspace = frame.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    const bool full = FullRange(frame);
    const TColours colours{
        colourspace, full, source->format, {source->width, source->height}, size};
    if (m_convert != before || colours != m_colours) {
        m_colours = colours;
        sws_setColorspaceDetails(m_convert, sws_getCoefficients(colourspace), full ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    uint8_t* planes[4] = {picture.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(picture.bytesPerLine()), 0, 0, 0};
    sws_scale(m_convert, source->data, source->linesize, 0, source->height, planes, strides);
    return picture;
}

bool TLiveFrameMaker::FullRangeOf(const AVFrame& frame)
{
    return FullRange(frame);
}
