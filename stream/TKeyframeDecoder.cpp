#include "stream/TKeyframeDecoder.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <QBuffer>
#include <QImage>

#include "core/Work.h"
#include "picture/EJPEGException.h"
#include "picture/JpegCodec.h"
#include "stream/YuvJpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

QString CannotDecodeText()
{
    return QStringLiteral("The stream's picture cannot be decoded");
}

// What libav's rounding of a picture's width (to 64 samples) may add to a
// picture of the program's largest size, up to 65536 rows high.
constexpr int64_t kAlignmentSlack = int64_t(64) * 65536;

QString DamagedText()
{
    return QStringLiteral("The stream's picture was damaged");
}

// libav's deprecated full-range formats say their range by their name only.
bool IsFullRange(const AVFrame& frame)
{
    switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return frame.color_range == AVCOL_RANGE_JPEG;
    }
}

// Whether the picture's YCbCr means what JPEG's does: BT.601, the matrix
// everything assumes when a stream declares none.
bool InJpegColours(const AVFrame& frame)
{
    switch (frame.colorspace) {
    case AVCOL_SPC_UNSPECIFIED:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return true;
    default:
        return false;
    }
}

// What a decode thread keeps from one picture to the next: the scaler and
// the full-range planes, padded to whole JPEG blocks.
struct TScratch
{
    ~TScratch() { sws_freeContext(Scale); }
    SwsContext* Scale = nullptr;
    std::vector<uint8_t> Yuv;
};

thread_local TScratch t_scratch;

// The lanes streams decode on, two: a keyframe takes 15 to 50 ms there
// (1080p), and every further thread would keep a set of buffers of its own
// (glibc gives each thread memory of its own, and each keeps its scratch).
// Never destroyed: a session may still wait for its decode while static
// objects go at the end.
TWorkLane& DecodeLane()
{
    static TWorkLane* lanes[2] = {new TWorkLane, new TWorkLane};
    return lanes[0]->Pending() <= lanes[1]->Pending() ? *lanes[0] : *lanes[1];
}

} // namespace

QString TKeyframeDecoder::Unsupported(const AVCodecParameters& parameters)
{
    // The video cameras send: what the README names.
    switch (parameters.codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MJPEG:
        if (avcodec_find_decoder(parameters.codec_id) != nullptr)
            return {};
        break;
    default:
        break;
    }
    return QStringLiteral("The stream's video format (%1) is not supported")
        .arg(QString::fromUtf8(avcodec_get_name(parameters.codec_id)));
}

TKeyframeDecoder::TOutcome TKeyframeDecoder::DecodeShared(const AVCodecParameters& parameters,
                                                          const AVPacket& keyframe,
                                                          QByteArray* jpeg, QString* error)
{
    TOutcome outcome = TOutcome::NoPicture;
    *error = CannotDecodeText();
    // Waited for below, so the job may use what lives here. A job dropped
    // unbegun (the lane's end) breaks the promise, which ends the wait too.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    DecodeLane().Queue([&, done] {
        TKeyframeDecoder decoder;
        *error = decoder.Open(parameters);
        if (error->isEmpty())
            outcome = decoder.Decode(keyframe, jpeg, error);
        done->set_value();
    });
    ended.wait();
    return outcome;
}

TKeyframeDecoder::TKeyframeDecoder() : m_frame(av_frame_alloc()) {}

TKeyframeDecoder::~TKeyframeDecoder()
{
    av_frame_free(&m_frame);
    avcodec_free_context(&m_codec);
}

QString TKeyframeDecoder::Open(const AVCodecParameters& parameters)
{
    avcodec_free_context(&m_codec);
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr)
        return QStringLiteral("The stream's video format (%1) is not supported")
            .arg(QString::fromUtf8(avcodec_get_name(parameters.codec_id)));
    m_codec = avcodec_alloc_context3(codec);
    if (m_codec == nullptr || m_frame == nullptr ||
        avcodec_parameters_to_context(m_codec, &parameters) < 0)
        return QStringLiteral("Out of memory");
    // One keyframe at a time on this thread: no decoder threads, nothing
    // decoded but keyframes, nothing larger than the JPEG decoder takes.
    m_codec->thread_count = 1;
    m_codec->skip_frame = AVDISCARD_NONKEY;
    // The program's cap on what the picture declares, before anything is
    // decoded; libav checks it against the picture's width rounded up for
    // its own alignment (64), so that much more is let through here and the
    // picture itself is checked below.
    m_codec->max_pixels = kMaxPicturePixels + kAlignmentSlack;
    if (avcodec_open2(m_codec, codec, nullptr) < 0)
        return QStringLiteral("The stream's video format (%1) is not supported")
            .arg(QString::fromUtf8(codec->name));
    return {};
}

TKeyframeDecoder::TOutcome TKeyframeDecoder::Decode(const AVPacket& keyframe, QByteArray* jpeg,
                                                    QString* error)
{
    *error = CannotDecodeText();
    if (m_codec == nullptr)
        return TOutcome::NoPicture;
    // Every keyframe on its own: the decoder is drained after each, so its
    // picture comes out at once instead of after the frames that follow it.
    avcodec_flush_buffers(m_codec);
    const int sent = avcodec_send_packet(m_codec, &keyframe);
    if (sent == AVERROR_INVALIDDATA) {
        *error = DamagedText();
        return TOutcome::Damaged;
    }
    if (sent < 0)
        return TOutcome::NoPicture;
    avcodec_send_packet(m_codec, nullptr);
    const int received = avcodec_receive_frame(m_codec, m_frame);
    if (received == AVERROR_INVALIDDATA) {
        *error = DamagedText();
        return TOutcome::Damaged;
    }
    if (received < 0)
        return TOutcome::NoPicture;
    return TakeFrame(jpeg, error);
}

QString TKeyframeDecoder::OpenRun(const AVCodecParameters& parameters)
{
    // Every frame counts, and the frames before the picture is whole refer
    // to ones never seen: those are the decoder's to skip, not errors.
    avcodec_free_context(&m_codec);
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr)
        return CannotDecodeText();
    m_codec = avcodec_alloc_context3(codec);
    if (m_codec == nullptr || m_frame == nullptr ||
        avcodec_parameters_to_context(m_codec, &parameters) < 0)
        return QStringLiteral("Out of memory");
    m_codec->thread_count = 1;
    m_codec->max_pixels = kMaxPicturePixels + kAlignmentSlack;
    if (avcodec_open2(m_codec, codec, nullptr) < 0)
        return CannotDecodeText();
    return {};
}

TKeyframeDecoder::TOutcome TKeyframeDecoder::Feed(const AVPacket& packet, QByteArray* jpeg,
                                                  QString* error)
{
    *error = CannotDecodeText();
    if (m_codec == nullptr)
        return TOutcome::NoPicture;
    if (avcodec_send_packet(m_codec, &packet) < 0)
        return TOutcome::NoPicture;
    // The decoder gives frames only once its picture is whole.
    if (avcodec_receive_frame(m_codec, m_frame) < 0)
        return TOutcome::NoPicture;
    return TakeFrame(jpeg, error);
}

TKeyframeDecoder::TOutcome TKeyframeDecoder::TakeFrame(QByteArray* jpeg, QString* error)
{
    if (m_frame->decode_error_flags != 0 || (m_frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        av_frame_unref(m_frame);
        *error = DamagedText();
        return TOutcome::Damaged;
    }
    const qint64 pixels = qint64(m_frame->width) * m_frame->height;
    if (pixels > kMaxPicturePixels) {
        av_frame_unref(m_frame);
        *error = QStringLiteral("The stream's picture is larger than 100 megapixels");
        return TOutcome::Refused;
    }
    *jpeg = Encode(*m_frame, error);
    av_frame_unref(m_frame);
    if (jpeg->isEmpty())
        return TOutcome::NoPicture;
    error->clear();
    return TOutcome::Picture;
}

QByteArray TKeyframeDecoder::Encode(const AVFrame& frame, QString* error)
{
    if (!InJpegColours(frame))
        return EncodeThroughRgb(frame, error);
    const int width = frame.width;
    const int height = frame.height;
    // Whole blocks: 16 x 16 luma, 8 x 8 chroma samples.
    const int paddedWidth = (width + 15) & ~15;
    const int paddedHeight = (height + 15) & ~15;
    const size_t lumaSize = size_t(paddedWidth) * size_t(paddedHeight);
    std::vector<uint8_t>& yuv = t_scratch.Yuv;
    yuv.resize(lumaSize + lumaSize / 2);
    uint8_t* planes[4] = {yuv.data(), yuv.data() + lumaSize, yuv.data() + lumaSize + lumaSize / 4,
                          nullptr};
    int strides[4] = {paddedWidth, paddedWidth / 2, paddedWidth / 2, 0};

    SwsContext*& scale = t_scratch.Scale;
    scale = sws_getCachedContext(scale, width, height, AVPixelFormat(frame.format), width, height,
                                 AV_PIX_FMT_YUVJ420P, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr,
                                 nullptr, nullptr);
    if (scale == nullptr)
        return EncodeThroughRgb(frame, error);
    const int* matrix = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(scale, matrix, IsFullRange(frame) ? 1 : 0, matrix, 1, 0, 1 << 16,
                             1 << 16);
    if (sws_scale(scale, frame.data, frame.linesize, 0, height, planes, strides) != height) {
        *error = CannotDecodeText();
        return {};
    }
    // The padding repeats the edges, as libjpeg's own would: blocks across
    // the edge then hold nothing that rings into the picture.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const int sizes[3][2] = {
        {width, height}, {chromaWidth, chromaHeight}, {chromaWidth, chromaHeight}};
    for (int plane = 0; plane < 3; ++plane) {
        const int planeWidth = sizes[plane][0];
        const int planeHeight = sizes[plane][1];
        const int stride = strides[plane];
        const int rows = plane == 0 ? paddedHeight : paddedHeight / 2;
        for (int y = 0; y < planeHeight; ++y) {
            uint8_t* row = planes[plane] + ptrdiff_t(y) * stride;
            std::fill(row + planeWidth, row + stride, row[planeWidth - 1]);
        }
        for (int y = planeHeight; y < rows; ++y)
            std::copy_n(planes[plane] + ptrdiff_t(planeHeight - 1) * stride, stride,
                        planes[plane] + ptrdiff_t(y) * stride);
    }

    TYuvPicture picture;
    for (int plane = 0; plane < 3; ++plane) {
        picture.Planes[plane] = planes[plane];
        picture.Strides[plane] = strides[plane];
    }
    picture.Width = width;
    picture.Height = height;
    return EncodeYuvJpeg(picture, kJpegQuality, error);
}

QByteArray TKeyframeDecoder::EncodeThroughRgb(const AVFrame& frame, QString* error)
{
    const int width = frame.width;
    const int height = frame.height;
    QImage picture(width, height, QImage::Format_RGB888);
    if (width <= 0 || height <= 0 || picture.isNull()) {
        *error = CannotDecodeText();
        return {};
    }
    SwsContext*& scale = t_scratch.Scale;
    scale = sws_getCachedContext(scale, width, height, AVPixelFormat(frame.format), width, height,
                                 AV_PIX_FMT_RGB24, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr,
                                 nullptr, nullptr);
    if (scale == nullptr) {
        *error = QStringLiteral("The stream's pixel format (%1) is not supported")
                     .arg(QString::fromUtf8(av_get_pix_fmt_name(AVPixelFormat(frame.format))));
        return {};
    }
    // The matrix and range the stream declares (BT.601 when it declares none).
    const int* matrix = sws_getCoefficients(
        frame.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : int(frame.colorspace));
    sws_setColorspaceDetails(scale, matrix, IsFullRange(frame) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    uint8_t* planes[4] = {picture.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(picture.bytesPerLine()), 0, 0, 0};
    if (sws_scale(scale, frame.data, frame.linesize, 0, height, planes, strides) != height) {
        *error = CannotDecodeText();
        return {};
    }

    TJPEGSettings settings;
    settings.NumOfColors = TNumOfColors::TrueColor;
    settings.Quality = kJpegQuality;
    // Without Huffman optimisation: a second pass over the picture that
    // costs more than the tenth of the size it saves is worth here.
    settings.FastProcessing = true;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    try {
        EncodeJpeg(picture, QSize(), settings, buffer, {});
    } catch (const EJPEGException& failure) {
        *error = failure.message();
        return {};
    }
    return jpeg;
}
