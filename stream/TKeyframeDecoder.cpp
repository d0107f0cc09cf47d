#include "stream/TKeyframeDecoder.h"

#include <QBuffer>
#include <QImage>

#include "picture/EJPEGException.h"
#include "picture/JpegCodec.h"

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

} // namespace

TKeyframeDecoder::TKeyframeDecoder() : m_frame(av_frame_alloc()) {}

TKeyframeDecoder::~TKeyframeDecoder()
{
    sws_freeContext(m_scale);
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
    m_codec->max_pixels = kMaxPicturePixels;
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
    if (avcodec_send_packet(m_codec, &keyframe) < 0)
        return TOutcome::NoPicture;
    avcodec_send_packet(m_codec, nullptr);
    if (avcodec_receive_frame(m_codec, m_frame) < 0)
        return TOutcome::NoPicture;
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
    const int width = frame.width;
    const int height = frame.height;
    QImage picture(width, height, QImage::Format_RGB888);
    if (width <= 0 || height <= 0 || picture.isNull()) {
        *error = CannotDecodeText();
        return {};
    }
    m_scale = sws_getCachedContext(m_scale, width, height, AVPixelFormat(frame.format), width,
                                   height, AV_PIX_FMT_RGB24, SWS_BILINEAR | SWS_ACCURATE_RND,
                                   nullptr, nullptr, nullptr);
    if (m_scale == nullptr) {
        *error = QStringLiteral("The stream's pixel format (%1) is not supported")
                     .arg(QString::fromUtf8(av_get_pix_fmt_name(AVPixelFormat(frame.format))));
        return {};
    }
    // The matrix and range the stream declares (BT.601 when it declares none).
    const int* matrix = sws_getCoefficients(
        frame.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : int(frame.colorspace));
    sws_setColorspaceDetails(m_scale, matrix, IsFullRange(frame) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    uint8_t* planes[4] = {picture.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(picture.bytesPerLine()), 0, 0, 0};
    if (sws_scale(m_scale, frame.data, frame.linesize, 0, height, planes, strides) != height) {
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
