#include "stream/TLiveSession.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QBuffer>
#include <QFileInfo>

#include "core/Work.h"
#include "fetch/SplitAddress.h"
#include "picture/JpegCodec.h"
#include "picture/TJPEGSettings.h"
#include "stream/LibavLog.h"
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
constexpr char kHlsProtocols[] = "http,https,tls,tcp,crypto";
constexpr char kHttpProtocols[] = "http,https,tls,tcp";
// As the keyframe grabber: no single allocation larger than this.
constexpr size_t kMaxAllocation = size_t(256) << 20;
constexpr uint kRtspsPort = 322;
// Real playlists are a few kilobytes; libav keeps every entry of one.
constexpr int64_t kMaxPlaylistBytes = 4 << 20;
// Frame threads hold back a frame per extra thread; only a picture larger
// than full HD, whose decode would not keep up on one thread, gets them.
constexpr int kFrameThreadPixels = 1920 * 1088;
constexpr int kFrameThreads = 2;
constexpr int kSliceThreads = 4;
// The largest picture a frame is made at, whatever the view asks.
constexpr int kMaxSide = 8192;
// How much below the user-interface thread a session's thread runs.
constexpr int kDecodeNice = 5;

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
      m_maker(std::make_unique<TLiveFrameMaker>())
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
    return self->m_aborted || self->PlaylistTooLarge() ||
                   Clock::now().time_since_epoch().count() > self->m_deadline
               ? 1
               : 0;
}

void TLiveSession::Run()
{
    // Below the user-interface thread: a wall of streams decoding at once
    // (their keyframes come together) would otherwise keep it from its
    // events for tens of milliseconds. The decoder's own threads, made on
    // this one, inherit it; the thread ends with the session.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), kDecodeNice);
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

QByteArray TLiveSession::Url() const
{
    if (m_options.Kind != TLiveKind::Rtsps)
        return m_options.Address.toUtf8();
    // libav speaks plain RTSP to the relay; the login goes along.
    const TAddressParts parts = SplitAddress(m_options.Address);
    QString login;
    if (!parts.User.isEmpty() || !parts.Password.isEmpty())
        login = parts.User + (parts.Password.isEmpty() ? QString() : u':' + parts.Password) + u'@';
    return (QStringLiteral("rtsp://") + login +
            QStringLiteral("127.0.0.1:%1").arg(m_relay->LocalPort()) + parts.Path)
        .toUtf8();
}

bool TLiveSession::OpenRelay()
{
    const TAddressParts parts = SplitAddress(m_options.Address);
    bool valid = true;
    const uint port = parts.Port.isEmpty() ? kRtspsPort : parts.Port.toUInt(&valid);
    if (!valid || port == 0 || port > 65535) {
        Fail(StreamFailure::Make(StreamFailure::kHaltStatus,
                                 QStringLiteral("Cannot connect to the stream: no such port"),
                                 THttpFailure::Server));
        return false;
    }
    m_relay = std::make_unique<TTlsRelay>();
    TTlsRelay::TFailure failure = TTlsRelay::TFailure::None;
    const QString problem = m_relay->Start(
        parts.Host, quint16(port), m_options.CertificateAuthorities,
        [this] { return Interrupted(this) != 0; }, &failure);
    if (problem.isEmpty())
        return true;
    if (m_aborted)
        return false;
    if (Interrupted(this) != 0)
        Fail(StreamFailure::NoPicture(m_options.OpenTimeout));
    else
        Fail(StreamFailure::Make(StreamFailure::kHaltStatus, problem,
                                 failure == TTlsRelay::TFailure::Certificate
                                     ? THttpFailure::Certificate
                                     : THttpFailure::Network));
    return false;
}

int TLiveSession::OpenNested(AVFormatContext* context, AVIOContext** io, const char* url, int flags,
                             AVDictionary** options)
{
    auto* self = static_cast<TLiveSession*>(context->opaque);
    // libav's HLS opens playlists and segments with options of its own, not
    // the caller's: each is checked against the certificates here.
    AVDictionary* local = nullptr;
    AVDictionary** used = options != nullptr ? options : &local;
    av_dict_set(used, "tls_verify", "1", 0);
    if (!self->m_options.CertificateAuthorities.isEmpty())
        av_dict_set(used, "ca_file", self->m_options.CertificateAuthorities.toUtf8().constData(),
                    0);
    const int result = self->m_openDefault(context, io, url, flags, used);
    av_dict_free(&local);
    if (result >= 0 && *io != nullptr)
        self->m_opened.push_back({*io});
    return result;
}

int TLiveSession::CloseNested(AVFormatContext* context, AVIOContext* io)
{
    auto* self = static_cast<TLiveSession*>(context->opaque);
    std::erase_if(self->m_opened, [io](const TOpened& opened) { return opened.Io == io; });
    return self->m_closeDefault(context, io);
}

bool TLiveSession::PlaylistTooLarge()
{
    for (TOpened& opened : m_opened) {
        const AVIOContext* io = opened.Io;
        if (!opened.Known && io->bytes_read > 0) {
            // Still the answer's first bytes: a playlist begins so.
            QByteArray start(reinterpret_cast<const char*>(io->buffer),
                             int(std::min<qint64>(io->buf_end - io->buffer, 16)));
            if (start.startsWith("\xEF\xBB\xBF"))
                start.remove(0, 3);
            opened.Known = true;
            opened.Playlist = start.startsWith("#EXTM3U");
        }
        if (opened.Playlist && io->bytes_read > kMaxPlaylistBytes)
            m_oversized = true;
    }
    return m_oversized;
}

int TLiveSession::OpenPlaylist()
{
    // Opened here, not by libav: libav frees its own first playlist's context
    // before closing the connection, which still asks the interrupt, so it
    // must not be one the interrupt looks at. Given to libav as its input, it
    // stays ours to close.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kHlsProtocols, 0);
    av_dict_set(&options, "tls_verify", "1", 0);
    if (!m_options.CertificateAuthorities.isEmpty())
        av_dict_set(&options, "ca_file", m_options.CertificateAuthorities.toUtf8().constData(), 0);
    const int error = avio_open2(&m_playlist, Url().constData(), AVIO_FLAG_READ,
                                 &m_input->interrupt_callback, &options);
    av_dict_free(&options);
    if (error < 0)
        return error;
    m_opened.push_back({m_playlist});
    m_input->pb = m_playlist;
    return 0;
}

void TLiveSession::ClosePlaylist()
{
    if (m_playlist == nullptr)
        return;
    std::erase_if(m_opened, [this](const TOpened& opened) { return opened.Io == m_playlist; });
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
        av_dict_set(&options, "protocol_whitelist", kHlsProtocols, 0);
        av_dict_set(&options, "tls_verify", "1", 0);
        if (!m_options.CertificateAuthorities.isEmpty())
            av_dict_set(&options, "ca_file", m_options.CertificateAuthorities.toUtf8().constData(),
                        0);
        m_input->opaque = this;
        m_openDefault = m_input->io_open;
        m_input->io_open = &TLiveSession::OpenNested;
        m_closeDefault = m_input->io_close2;
        m_input->io_close2 = &TLiveSession::CloseNested;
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
        av_dict_set(&options, "tls_verify", "1", 0);
        if (!m_options.CertificateAuthorities.isEmpty())
            av_dict_set(&options, "ca_file", m_options.CertificateAuthorities.toUtf8().constData(),
                        0);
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
        !log.Find(QLatin1String("461")).isEmpty())
        opened = OpenInput(log, "udp", &error);
    if (!opened) {
        if (m_aborted)
            return false;
        if (m_oversized)
            Fail(StreamFailure::Unusable(QStringLiteral("The stream's playlist is too large")));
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
    m_opened.clear();
    m_maker.reset();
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
            if (m_oversized)
                Fail(StreamFailure::Unusable(QStringLiteral("The stream's playlist is too large")));
            else if (error == AVERROR_EXIT || Interrupted(this) != 0)
                Fail(StreamFailure::NoPicture(m_options.StallTimeout));
            else if (error == AVERROR_EOF)
                Fail(StreamFailure::BrokeOff());
            else
                Fail(StreamFailure::FromLibav(error, log, true, m_password));
            return;
        }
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
            Deliver(m_frame);
            av_frame_unref(m_frame);
        }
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
