#pragma once

#include <QByteArray>
#include <QString>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

// Turns single keyframes of one video stream into JPEG pictures: the decoder
// skips everything but keyframes, each keyframe is decoded on its own and
// encoded by libjpeg-turbo (quality 85, full colour). A stream in JPEG's own
// colours (BT.601, or none declared) goes as 4:2:0 YCbCr straight into the
// JPEG, libswscale only bringing it to full range; one in other colours
// (BT.709, ...) goes through RGB in the colours it declares.
//
// Streams decode on a few threads they share (DecodeShared), each keyframe
// with a decoder of its own: the memory a decode takes stays with those
// threads and serves the next picture of any stream, instead of every
// stream's thread keeping a picture's worth of its own.
class TKeyframeDecoder
{
public:
    static constexpr int kJpegQuality = 85;

    enum class TOutcome
    {
        Picture,
        NoPicture, // this packet gave no picture; a later keyframe may
        Damaged,   // the decoder found the picture damaged; a later keyframe may do
        Refused    // the picture is one the program refuses (too large)
    };

    // Why a stream with these parameters cannot be decoded, or an empty text.
    static QString Unsupported(const AVCodecParameters& parameters);
    // Decodes keyframe on a shared decode thread and waits for it; on
    // Picture, jpeg holds the picture.
    static TOutcome DecodeShared(const AVCodecParameters& parameters, const AVPacket& keyframe,
                                 QByteArray* jpeg, QString* error);

    TKeyframeDecoder();
    ~TKeyframeDecoder();
    TKeyframeDecoder(const TKeyframeDecoder&) = delete;
    TKeyframeDecoder& operator=(const TKeyframeDecoder&) = delete;

    // Returns an empty text when the stream's codec can be decoded, else why not.
    QString Open(const AVCodecParameters& parameters);
    // Decodes one keyframe packet on this thread; on Picture, jpeg holds the
    // picture.
    TOutcome Decode(const AVPacket& keyframe, QByteArray* jpeg, QString* error);

    // A stream that refreshes its picture bit by bit (intra refresh, or one
    // joined between its keyframes) gives a whole picture only after a run
    // of frames: OpenRun decodes every frame, and Feed takes them one at a
    // time, from a keyframe (a recovery point) on, until the decoder has
    // the whole picture.
    QString OpenRun(const AVCodecParameters& parameters);
    TOutcome Feed(const AVPacket& packet, QByteArray* jpeg, QString* error);

private:
    // Turns the frame received into the picture.
    TOutcome TakeFrame(QByteArray* jpeg, QString* error);
    QByteArray Encode(const AVFrame& frame, QString* error);
    QByteArray EncodeThroughRgb(const AVFrame& frame, QString* error);

    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
};
