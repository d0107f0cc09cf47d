#include "stream/TLiveSession.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include <QBuffer>
#include <QFileInfo>

#include "core/Work.h"
#include "fetch/SplitAddress.h"
#include "picture/JpegCodec.h"
#include "picture/TJPEGSettings.h"
#include "stream/LibavLog.h"
#include "stream/NestedOpen.h"
#include "stream/StreamAddress.h"
#include "stream/StreamFailure.h"
#include "stream/TLiveFrameMaker.h"
#include "stream/TTlsRelay.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace std::chrono_literals;

// A live stream is known by its first packets: a small probe starts it
// sooner. RTSP's SDP and HLS's segments declare their codecs anyway.
constexpr int64_t kProbeSize = 32 * 1024;
constexpr int kMaxStreams = 32;
constexpr char kHttpProtocols[] = "http,https,tls,tcp";
// As the keyframe grabber: no single allocation larger than this.
constexpr size_t kMaxAllocation = size_t(256) << 20;
// Frame threads hold back a frame per extra thread; only a picture larger
// than full HD, whose decode would not keep up on one thread, gets them.
constexpr int kFrameThreadPixels = 1920 * 1088;
constexpr int kFrameThreads = 2;
constexpr int kSliceThreads = 4;
// The largest picture a frame is made at, whatever the view asks.
constexpr int kMaxSide = 8192;

void InitLibav()
{
    static std::once_flag done;
    std::call_once(done, [] {
        avformat_network_init();
        av_max_alloc(kMaxAllocation);
    });
}

// Hardware surfaces when the decoder offers them and a device is open; the
// software format otherwise, so a stream the device cannot take still plays.
AVPixelFormat ChooseFormat(AVCodecContext* codec, const AVPixelFormat* formats)
{
    if (codec->hw_device_ctx != nullptr) {
        for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
            if (*format == AV_PIX_FMT_VAAPI)
                return *format;
        }
    }
    for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; ++format) {
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*format);
        if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0)
            return *format;
    }
    return AV_PIX_FMT_NONE;
}

struct TPacketDeleter
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

} // namespace

std::shared_ptr<TLiveSession> TLiveSession::Start(TLiveOptions options, TLiveEvents events)
{
    InitLibav();
    std::shared_ptr<TLiveSession> session(new TLiveSession(std::move(options), std::move(events)));
    Work::RunLong([session] { session->Run(); });
    return session;
}

TLiveSession::TLiveSession(TLiveOptions options, TLiveEvents events)
    : m_options(std::move(options)), m_events(std::move(events)),
      m_password(SplitAddress(m_options.Address).Password),
      m_nested(m_options.CertificateAuthorities), m_maker(std::make_unique<TLiveFrameMaker>())
{
}

TLiveSession::~TLiveSession()
{
    Close();
}

bool TLiveSession::KindOf(const QString& address, TLiveKind* kind)
{
    switch (StreamKindOf(address)) {
    case TStreamKind::Rtsp:
        *kind = TLiveKind::Rtsp;
        return true;
    case TStreamKind::Rtsps:
        *kind = TLiveKind::Rtsps;
        return true;
    case TStreamKind::Hls:
        *kind = TLiveKind::Hls;
        return true;
    case TStreamKind::None:
        break;
    }
    return false;
}

QString TLiveSession::HardwareDeviceFor(const QString& configured)
{
    if (!configured.isEmpty())
        return configured;
    const QString fromEnvironment = qEnvironmentVariable("ORLUMEN_VAAPI_DEVICE");
    return fromEnvironment.isEmpty() ? QStringLiteral("/dev/dri/renderD128") : fromEnvironment;
}

void TLiveSession::SetViewSize(QSize size)
{
    const std::lock_guard lock(m_sizeMutex);
    m_viewSize = size;
}

void TLiveSession::Arm(std::chrono::milliseconds timeout)
{
    m_deadline = (Clock::now() + timeout).time_since_epoch().count();
}

int TLiveSession::Interrupted(void* session)
{
    auto* self = static_cast<TLiveSession*>(session);
    return self->m_aborted || self->m_nested.PlaylistTooLarge() || self->m_frameBound.Exceeded() ||
                   Clock::now().time_since_epoch().count() > self->m_deadline
               ? 1
               : 0;
}

void TLiveSession::Run()
{
    // A wall of streams decoding at once (their keyframes come together)
    // would otherwise keep the user-interface thread from its events for tens
    // of milliseconds. The thread ends with the session.
    Work::GiveWayToInterface();
    TLibavLog log;
    if (Open(log))
        Play(log);
    Close();
}

void TLiveSession::Fail(const TFetchResult& why)
{
    if (!m_aborted && m_events.Ended)
        m_events.Ended(why);
}

void TLiveSession::Damage()
{
    if (std::exchange(m_damaged, true) || m_aborted || !m_events.Damaged)
        return;
    m_events.Damaged(QStringLiteral("Waiting for a keyframe: the stream's picture was damaged"));
}

QByteArray TLiveSession::Url() const
{
    // libav speaks plain RTSP to the relay; the login goes along.
    return m_options.Kind == TLiveKind::Rtsps ? m_relay->PlainUrl(m_options.Address)
                                              : m_options.Address.toUtf8();
}

bool TLiveSession::OpenRelay()
{
    std::optional<TFetchResult> why;
    m_relay = TTlsRelay::StartFor(
        m_options.Address, m_options.CertificateAuthorities,
        [this] { return Interrupted(this) != 0; }, &why);
    if (m_relay)
        return true;
    if (why)
        Fail(*why);
    else if (!m_aborted)
        Fail(StreamFailure::NoPicture(m_options.OpenTimeout));
    return false;
}

int TLiveSession::OpenPlaylist()
{
    // Opened here, not by libav: libav frees its own first playlist's context
    // before closing the connection, which still asks the interrupt, so it
    // must not be one the interrupt looks at. Given to libav as its input, it
    // stays ours to close.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", NestedOpen::kHlsProtocols, 0);
    NestedOpen::SetTlsOptions(&options, m_options.CertificateAuthorities);
    const int error = avio_open2(&m_playlist, Url().constData(), AVIO_FLAG_READ,
                                 &m_input->interrupt_callback, &options);
    av_dict_free(&options);
    if (error < 0)
        return error;
    m_nested.Watch(m_playlist);
    m_input->pb = m_playlist;
    return 0;
}

void TLiveSession::ClosePlaylist()
{
    if (m_playlist == nullptr)
        return;
    m_nested.Forget(m_playlist);
    avio_closep(&m_playlist);
}

bool TLiveSession::OpenInput(TLibavLog& log, const char* rtspTransport, int* error)
{
    log.Clear();
    m_input = avformat_alloc_context();
    if (m_input == nullptr) {
        *error = AVERROR(ENOMEM);
        return false;
    }
    m_input->interrupt_callback.callback = &TLiveSession::Interrupted;
    m_input->interrupt_callback.opaque = this;
    m_frameBound.PacketRead();
    m_input->probesize = kProbeSize;
    m_input->max_analyze_duration = 0;
    m_input->max_streams = kMaxStreams;
    // No buffering in the demuxer: each packet goes on as it comes.
    m_input->flags |= AVFMT_FLAG_NOBUFFER;

    AVDictionary* options = nullptr;
    const AVInputFormat* format = nullptr;
    switch (m_options.Kind) {
    case TLiveKind::Rtsp:
    case TLiveKind::Rtsps:
        format = av_find_input_format("rtsp");
        av_dict_set(&options, "rtsp_transport", rtspTransport, 0);
        av_dict_set(&options, "protocol_whitelist",
                    qstrcmp(rtspTransport, "udp") == 0 ? "rtsp,tcp,udp,rtp" : "rtsp,tcp", 0);
        // No reordering queue: a late packet is a lost one.
        av_dict_set(&options, "reorder_queue_size", "0", 0);
        break;
    case TLiveKind::Hls:
        format = av_find_input_format("hls");
        // The live edge: the newest segment, not the playlist's oldest.
        av_dict_set(&options, "live_start_index", "-1", 0);
        av_dict_set(&options, "protocol_whitelist", NestedOpen::kHlsProtocols, 0);
        NestedOpen::SetTlsOptions(&options, m_options.CertificateAuthorities);
        m_nested.Hook(m_input);
        if (const int opened = OpenPlaylist(); opened < 0) {
            av_dict_free(&options);
            avformat_free_context(m_input);
            m_input = nullptr;
            *error = opened;
            return false;
        }
        break;
    case TLiveKind::Mjpeg:
        format = av_find_input_format("mpjpeg");
        av_dict_set(&options, "protocol_whitelist", kHttpProtocols, 0);
        NestedOpen::SetTlsOptions(&options, m_options.CertificateAuthorities);
        // The camera program's own words, as the HTTP client sends them.
        av_dict_set(&options, "user_agent", "Mozilla/3.0 (compatible)", 0);
        break;
    }
    *error = avformat_open_input(&m_input, Url().constData(), format, &options);
    av_dict_free(&options);
    if (*error < 0) {
        // libav has freed the context (but not the playlist).
        m_input = nullptr;
        ClosePlaylist();
        return false;
    }
    return true;
}

bool TLiveSession::Open(TLibavLog& log)
{
    Arm(m_options.OpenTimeout);
    if (m_options.Kind == TLiveKind::Rtsps && !OpenRelay())
        return false;
    int error = 0;
    bool opened = OpenInput(log, "tcp", &error);
    // A server that offers no interleaved transport answers 461: UDP then.
    if (!opened && !m_aborted && error != AVERROR_EXIT && m_options.Kind == TLiveKind::Rtsp &&
        !log.Find(QLatin1String("461")).isEmpty()) {
        opened = OpenInput(log, "udp", &error);
        m_udp = opened;
    }
    if (!opened) {
        if (m_aborted)
            return false;
        if (m_nested.Oversized())
            Fail(StreamFailure::Unusable(QStringLiteral("The stream's playlist is too large")));
        else if (m_frameBound.Tripped())
            Fail(StreamFailure::FrameTooLarge());
        else if (error == AVERROR_EXIT || Interrupted(this) != 0)
            Fail(StreamFailure::NoPicture(m_options.OpenTimeout));
        else
            Fail(StreamFailure::FromLibav(error, log, false, m_password));
        return false;
    }
    m_video = av_find_best_stream(m_input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m_video < 0) {
        Fail(StreamFailure::NoVideo());
        return false;
    }
    for (unsigned i = 0; i < m_input->nb_streams; ++i)
        m_input->streams[i]->discard = int(i) == m_video ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    // Motion JPEG parts go to the program's own JPEG decoder.
    if (m_options.Kind != TLiveKind::Mjpeg && !OpenDecoder(true)) {
        Fail(StreamFailure::Unusable(QStringLiteral("The stream's video cannot be decoded")));
        return false;
    }
    if (m_events.Opened)
        m_events.Opened(m_hardware);
    return true;
}

bool TLiveSession::OpenDecoder(bool tryHardware)
{
    if (m_codec != nullptr)
        avcodec_free_context(&m_codec);
    av_buffer_unref(&m_device);
    m_hardware = false;
    const AVCodecParameters& parameters = *m_input->streams[m_video]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
    if (decoder == nullptr)
        return false;
    m_codec = avcodec_alloc_context3(decoder);
    if (m_codec == nullptr || avcodec_parameters_to_context(m_codec, &parameters) < 0)
        return false;
    const bool large = parameters.width * parameters.height > kFrameThreadPixels;
    if (large) {
        m_codec->thread_type = FF_THREAD_FRAME;
        m_codec->thread_count = kFrameThreads;
    } else {
        // Low delay turns frame threads off: each frame comes out as soon
        // as its packet went in.
        m_codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
        m_codec->thread_type = FF_THREAD_SLICE;
        m_codec->thread_count =
            int(std::clamp(std::thread::hardware_concurrency(), 1U, unsigned(kSliceThreads)));
    }
    // H.264's shortcuts that still decode every conforming stream right.
    if (parameters.codec_id == AV_CODEC_ID_H264)
        m_codec->flags2 |= AV_CODEC_FLAG2_FAST;
    m_codec->get_format = &ChooseFormat;

    const QString device = HardwareDeviceFor(m_options.HardwareDevice);
    if (tryHardware && device != QLatin1String("none") && QFileInfo::exists(device)) {
        // A device that does not open, or a driver that cannot take the
        // codec, leaves decoding to the processor without a word.
        if (av_hwdevice_ctx_create(&m_device, AV_HWDEVICE_TYPE_VAAPI,
                                   device.toLocal8Bit().constData(), nullptr, 0) >= 0) {
            m_codec->hw_device_ctx = av_buffer_ref(m_device);
            m_hardware = m_codec->hw_device_ctx != nullptr;
        }
    }
    if (avcodec_open2(m_codec, decoder, nullptr) < 0) {
        if (m_hardware)
            return OpenDecoder(false);
        return false;
    }
    return true;
}

void TLiveSession::Close()
{
    if (m_codec != nullptr)
        avcodec_free_context(&m_codec);
    av_buffer_unref(&m_device);
    if (m_input != nullptr)
        avformat_close_input(&m_input);
    ClosePlaylist();
    m_nested.Clear();
    m_maker.reset();
    m_paced = false;
    av_frame_free(&m_frame);
    av_frame_free(&m_transferred);
    m_relay.reset();
}

void TLiveSession::Play(TLibavLog& log)
{
    const std::unique_ptr<AVPacket, TPacketDeleter> packet(av_packet_alloc());
    m_frame = av_frame_alloc();
    m_transferred = av_frame_alloc();
    if (!packet || m_frame == nullptr || m_transferred == nullptr) {
        Fail(StreamFailure::Unusable(QStringLiteral("Out of memory")));
        return;
    }
    int failedInRow = 0;
    while (!m_aborted) {
        Arm(m_options.StallTimeout);
        const int error = av_read_frame(m_input, packet.get());
        if (m_aborted)
            return;
        if (error < 0) {
            if (m_nested.Oversized())
                Fail(StreamFailure::Unusable(QStringLiteral("The stream's playlist is too large")));
            else if (m_frameBound.Tripped())
                Fail(StreamFailure::FrameTooLarge());
            else if (error == AVERROR_EXIT || Interrupted(this) != 0)
                Fail(StreamFailure::NoPicture(m_options.StallTimeout));
            else if (error == AVERROR_EOF)
                Fail(StreamFailure::BrokeOff());
            else
                Fail(StreamFailure::FromLibav(error, log, true, m_password));
            return;
        }
        m_frameBound.PacketRead();
        if (packet->stream_index != m_video) {
            av_packet_unref(packet.get());
            continue;
        }
        if (m_options.Kind == TLiveKind::Mjpeg) {
            DeliverJpeg(*packet);
            av_packet_unref(packet.get());
            continue;
        }
        int sent = avcodec_send_packet(m_codec, packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            // A device that takes the stream's parameters but not its
            // pictures: the processor takes over from the next keyframe.
            if (m_hardware) {
                if (!OpenDecoder(false)) {
                    Fail(StreamFailure::Unusable(
                        QStringLiteral("The stream's video cannot be decoded")));
                    return;
                }
                continue;
            }
            Damage();
            // A damaged packet now and then is a lossy network's; a stream
            // of nothing but is no stream.
            if (++failedInRow > 250) {
                Fail(StreamFailure::Unusable(
                    QStringLiteral("The stream's video cannot be decoded")));
                return;
            }
            continue;
        }
        while (!m_aborted) {
            const int received = avcodec_receive_frame(m_codec, m_frame);
            if (received < 0)
                break;
            failedInRow = 0;
            // libav conceals what it could not decode (a frame after a lost
            // reference, one without its parameter set): such a frame is
            // not shown as a picture.
            if (m_frame->decode_error_flags != 0 || (m_frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                Damage();
                av_frame_unref(m_frame);
                continue;
            }
            m_damaged = false;
            if (m_options.Kind == TLiveKind::Hls)
                Pace(*m_frame);
            if (m_aborted)
                return;
            Deliver(m_frame);
            av_frame_unref(m_frame);
        }
    }
}

// A playlist's segment arrives whole and decodes in one burst; shown as it
// decodes, a viewer would see only each burst's last frame. Each frame waits
// for its own time, as a player shows it. A frame far behind (after a stall)
// or far ahead (timestamps that jump) starts the count anew instead.
void TLiveSession::Pace(const AVFrame& frame)
{
    using namespace std::chrono;
    const int64_t stamp = frame.best_effort_timestamp;
    if (stamp == AV_NOPTS_VALUE)
        return;
    const microseconds media{
        av_rescale_q(stamp, m_input->streams[m_video]->time_base, AVRational{1, 1000000})};
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = m_paceDue + (media - m_paceMedia);
    if (!m_paced || due < now - 1s || due > now + 2s) {
        m_paced = true;
        m_paceMedia = media;
        m_paceDue = now;
        return;
    }
    m_paceMedia = media;
    m_paceDue = due;
    // In short steps, so that an abort ends the wait at once.
    while (!m_aborted) {
        const Clock::duration left = due - Clock::now();
        if (left <= Clock::duration::zero())
            break;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, 20ms));
    }
}

QSize TLiveSession::Fit(QSize source) const
{
    QSize view;
    {
        const std::lock_guard lock(m_sizeMutex);
        view = m_viewSize;
    }
    if (source.isEmpty())
        return {};
    QSize fitted = view.isEmpty() ? source : source.scaled(view, Qt::KeepAspectRatio);
    fitted = fitted.boundedTo({kMaxSide, kMaxSide}).expandedTo({1, 1});
    return fitted;
}

void TLiveSession::Deliver(AVFrame* decoded)
{
    const quint64 number = ++m_decoded;
    // Not shown and no still asked for: nothing to copy out or convert.
    if (!m_visible && !m_wantStill)
        return;
    const AVFrame* frame = decoded;
    if (decoded->format == AV_PIX_FMT_VAAPI) {
        av_frame_unref(m_transferred);
        if (av_hwframe_transfer_data(m_transferred, decoded, 0) < 0)
            return;
        frame = m_transferred;
    }
    if (m_wantStill.exchange(false))
        MakeStill(*frame);
    if (!m_visible)
        return;
    QImage picture = m_maker->Make(*frame, Fit({frame->width, frame->height}));
    if (picture.isNull())
        return;
    TLiveFrame made{std::move(picture), {}, number, Clock::now()};
    if (m_slot.Put(std::move(made)) && m_events.FrameReady && !m_aborted)
        m_events.FrameReady();
}

void TLiveSession::MakeStill(const AVFrame& frame)
{
    QImage whole(frame.width, frame.height, QImage::Format_RGB888);
    if (whole.isNull())
        return;
    SwsContext* scaler =
        sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), frame.width,
                       frame.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (scaler == nullptr)
        return;
    const int colourspace = frame.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    sws_setColorspaceDetails(scaler, sws_getCoefficients(colourspace),
                             TLiveFrameMaker::FullRangeOf(frame) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    uint8_t* planes[4] = {whole.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(whole.bytesPerLine()), 0, 0, 0};
    sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
    sws_freeContext(scaler);
    TJPEGSettings settings;
    settings.Quality = m_options.StillQuality;
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    try {
        EncodeJpeg(whole, {}, settings, out, {});
    } catch (const std::exception&) {
        return;
    }
    if (!m_aborted && m_events.Still)
        m_events.Still(std::move(jpeg));
}

void TLiveSession::DeliverJpeg(const AVPacket& packet)
{
    const quint64 number = ++m_decoded;
    QByteArray jpeg(reinterpret_cast<const char*>(packet.data), packet.size);
    if (m_wantStill.exchange(false) && !m_aborted && m_events.Still)
        m_events.Still(jpeg);
    if (!m_visible)
        return;
    QSize view;
    {
        const std::lock_guard lock(m_sizeMutex);
        view = m_viewSize;
    }
    QImage picture;
    if (view.isEmpty()) {
        TJPEGSettings colour;
        colour.NumOfColors = TNumOfColors::TrueColor;
        try {
            picture = DecodeJpeg(jpeg, colour, {}, &m_aborted).picture;
        } catch (const std::exception&) {
            return;
        }
    } else {
        // libjpeg's DCT scaling does most of the way to the view's size.
        QString error;
        picture = DecodeScaled(jpeg, view, &error, &m_aborted);
    }
    if (picture.isNull())
        return;
    const QSize size = Fit(picture.size());
    if (size != picture.size())
        picture = picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    picture = std::move(picture).convertToFormat(QImage::Format_RGB32);
    TLiveFrame made{std::move(picture), std::move(jpeg), number, Clock::now()};
    if (m_slot.Put(std::move(made)) && m_events.FrameReady && !m_aborted)
        m_events.FrameReady();
}
