#include "stream/TStreamSession.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <QRegularExpression>

#include "core/Work.h"
#include "fetch/SplitAddress.h"
#include "stream/LibavLog.h"
#include "stream/NestedOpen.h"
#include "stream/StreamFailure.h"
#include "stream/TKeyframeDecoder.h"
#include "stream/TTlsRelay.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace {

using namespace std::chrono_literals;

// What libav may read before it knows a stream: enough for the headers of
// any stream, little enough that a hostile one cannot make it hold much.
constexpr int64_t kProbeSize = 1 << 20;
constexpr int64_t kAnalyzeDuration = AV_TIME_BASE;
constexpr int kMaxStreams = 32;
// No single libav allocation may be larger: a 100-megapixel picture's planes
// fit, a hostile stream's endless frame does not.
constexpr size_t kMaxAllocation = size_t(256) << 20;
// Keyframes the decoder may fail on in a row before the stream is given up.
constexpr int kMaxFailedKeyframes = 3;
// Frames a refresh run may take to make a whole picture: an intra refresh
// wave runs a keyframe interval, a few seconds.
constexpr int kMaxRefreshFrames = 600;
constexpr auto kProgressInterval = 100ms;
// A kept stream read ahead of its frame rate by more than this waits.
constexpr std::chrono::duration<double> kPaceSlack{0.5};
constexpr double kMaxFrameRate = 60;
constexpr uint kRtspsPort = 322;

// The sessions that run, each a long job of its own. None is waited for: a
// session ends on its own once aborted, and its owner never waits for it.
// The program's end aborts what still runs and drains the work, so libav is
// not torn down under a running call.
class TSessionThreads
{
public:
    void Launch(const std::shared_ptr<TStreamSession>& session, std::function<void()> run)
    {
        {
            const std::lock_guard lock(m_mutex);
            ++m_running;
            std::erase_if(m_sessions, [](const auto& weak) { return weak.expired(); });
            m_sessions.push_back(session);
        }
        Work::RunLong([this, run = std::move(run)] {
            run();
            const std::lock_guard lock(m_mutex);
            --m_running;
            m_idle.notify_all();
        });
    }

    bool Wait(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_mutex);
        return m_idle.wait_for(lock, bound, [this] { return m_running == 0; });
    }

    void AbortAll()
    {
        std::vector<std::weak_ptr<TStreamSession>> sessions;
        {
            const std::lock_guard lock(m_mutex);
            sessions = m_sessions;
        }
        // Works on a copy, so m_mutex is not held while Abort takes the session's own mutex, nor
        // while a session is destroyed because lock() held the last reference to it.
        for (const auto& weak : sessions) {
            if (const auto session = weak.lock())
                session->Abort();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_running = 0;
    std::vector<std::weak_ptr<TStreamSession>> m_sessions;
};

// Never destroyed: a thread still ending after the program's last static
// object is gone may still tell it so.
TSessionThreads& Threads()
{
    static auto* threads = new TSessionThreads;
    return *threads;
}

struct TEndOfProgram
{
    ~TEndOfProgram()
    {
        Threads().AbortAll();
        Work::Drain(2s);
    }
};

void InitLibav()
{
    static std::once_flag done;
    std::call_once(done, [] {
        avformat_network_init();
        av_max_alloc(kMaxAllocation);
        // The executor's own statics are made first, so they are still there
        // when the end below drains it.
        (void)Work::Running();
        static TEndOfProgram end;
    });
}

struct TPacketDeleter
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using TPacket = std::unique_ptr<AVPacket, TPacketDeleter>;

} // namespace

std::shared_ptr<TStreamSession> TStreamSession::Start(TSessionOptions options,
                                                      TSessionEvents events, quint64 request)
{
    InitLibav();
    std::shared_ptr<TStreamSession> session(
        new TStreamSession(std::move(options), std::move(events), request));
    // The thread's closure holds the session, so the object lives until Run has returned, even if
    // the grabber drops it at once.
    Threads().Launch(session, [session] { session->Run(); });
    return session;
}

TStreamSession::TStreamSession(TSessionOptions options, TSessionEvents events, quint64 request)
    : m_options(std::move(options)), m_events(std::move(events)),
      m_password(SplitAddress(m_options.Address).Password), m_address(m_options.Address),
      m_kind(m_options.Kind), m_nested(m_options.CertificateAuthorities), m_request(request),
      m_requestStart(Clock::now())
{
    // A segment or playlist whose certificate failed: libav would go on with
    // the next segment.
    m_nested.OpenFailed = [this] {
        if (!m_log->Find(QLatin1String("certificate")).isEmpty())
            m_refused = true;
    };
    SetDeadline(m_requestStart + m_options.IdleTimeout);
}

TStreamSession::~TStreamSession()
{
    Close();
}

bool TStreamSession::WaitForThreads(std::chrono::milliseconds bound)
{
    return Threads().Wait(bound);
}

bool TStreamSession::Request(quint64 request)
{
    // The lock is the one under which Read decides to close. Either the request is stored before
    // Read looks, and the stream goes on, or m_closing is set already and the caller has to start
    // a new session. Nothing needs waking: Read looks at m_request before each packet.
    const std::lock_guard lock(m_mutex);
    if (m_closing || m_aborted)
        return false;
    m_request = request;
    m_requestStart = Clock::now();
    SetDeadline(m_requestStart + m_options.IdleTimeout);
    return true;
}

void TStreamSession::Abort()
{
    // Set ahead of the lock, because the interrupt callback reads it without one and should stop
    // libav even while another holder keeps the mutex. Clearing the request makes the session end
    // without a report.
    m_aborted = true;
    const std::lock_guard lock(m_mutex);
    m_closing = true;
    m_request = 0;
}

void TStreamSession::SetDeadline(Clock::time_point deadline)
{
    m_deadline = deadline.time_since_epoch().count();
}

bool TStreamSession::Expired() const
{
    return m_refused || m_nested.Oversized() ||
           Clock::now().time_since_epoch().count() > m_deadline;
}

int TStreamSession::Interrupted(void* session)
{
    auto* self = static_cast<TStreamSession*>(session);
    return self->m_aborted || self->m_redirected || self->m_nested.PlaylistTooLarge() ||
                   self->m_frameBound.Exceeded() || self->Expired()
               ? 1
               : 0;
}

void TStreamSession::Run()
{
    TLibavLog log;
    m_log = &log;
    // libav tells that it follows a redirect only in an informational line,
    // just before it connects to the new address with the old login.
    static const QRegularExpression redirect(
        QStringLiteral("^Status ([0-9]+): Redirecting to (.*)$"));
    log.WatchInfo([this](void* context, const QString& line) {
        if (line.startsWith(QLatin1String("line='"))) {
            m_answered = true;
            return;
        }
        const QRegularExpressionMatch match = redirect.match(line);
        if (!match.hasMatch())
            return;
        m_redirectStatus = match.captured(1).toInt();
        m_location = match.captured(2);
        m_redirected = true;
        // libav connects to the new address next, before it asks the
        // interrupt: with no protocol allowed it does not even connect.
        if (context != nullptr && *static_cast<const AVClass**>(context) == avformat_get_class()) {
            auto* input = static_cast<AVFormatContext*>(context);
            av_free(input->protocol_whitelist);
            input->protocol_whitelist = av_strdup("none");
        }
    });
    while (Open(log)) {
        const TReadEnd end = Read(log);
        Close();
        if (end == TReadEnd::Closed)
            return;
    }
    Close();
}

QByteArray TStreamSession::Url() const
{
    // libav speaks plain RTSP to the relay; the login goes along.
    return m_kind == TStreamKind::Rtsps ? m_relay->PlainUrl(m_address) : m_address.toUtf8();
}

bool TStreamSession::OpenRelay()
{
    std::optional<TFetchResult> why;
    m_relay = TTlsRelay::StartFor(
        m_address, m_options.CertificateAuthorities, [this] { return m_aborted || Expired(); },
        &why);
    if (m_relay)
        return true;
    if (why)
        Fail(*why);
    else if (!m_aborted)
        Fail(Interruption());
    return false;
}

AVDictionary* TStreamSession::OpenOptions() const
{
    AVDictionary* options = nullptr;
    if (m_kind == TStreamKind::Hls) {
        // The newest segment: the picture is the stream's present, not its past.
        av_dict_set(&options, "live_start_index", "-1", 0);
        // Each playlist and segment on a connection of its own, so each is
        // counted against its bound alone.
        av_dict_set(&options, "http_persistent", "0", 0);
        av_dict_set(&options, "protocol_whitelist", NestedOpen::kHlsProtocols, 0);
        NestedOpen::SetTlsOptions(&options, m_options.CertificateAuthorities);
    } else {
        av_dict_set(&options, "rtsp_transport", m_udp ? "udp" : "tcp", 0);
        av_dict_set(&options, "protocol_whitelist", m_udp ? "rtsp,tcp,udp,rtp" : "rtsp,tcp", 0);
    }
    return options;
}

int TStreamSession::ReadPlaylist(const QByteArray& url, QByteArray* bytes)
{
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", NestedOpen::kHlsProtocols, 0);
    NestedOpen::SetTlsOptions(&options, m_options.CertificateAuthorities);
    AVIOContext* io = nullptr;
    int error =
        avio_open2(&io, url.constData(), AVIO_FLAG_READ, &m_input->interrupt_callback, &options);
    av_dict_free(&options);
    if (error < 0)
        return error;
    bytes->clear();
    unsigned char chunk[16384];
    while (true) {
        const int read = avio_read(io, chunk, sizeof chunk);
        if (read == AVERROR_EOF || read == 0)
            break;
        if (read < 0) {
            // An answer without a length ends as its connection does, which
            // libav's HTTP reports as an error; libav's own playlist reading
            // takes it as the end, and so does this.
            if (bytes->isEmpty() || read == AVERROR_EXIT)
                error = read;
            break;
        }
        bytes->append(reinterpret_cast<const char*>(chunk), read);
        if (bytes->size() > NestedOpen::kMaxPlaylistBytes) {
            m_nested.SetOversized();
            error = AVERROR_EXIT;
            break;
        }
    }
    avio_closep(&io);
    return error < 0 ? error : 0;
}

QByteArray TStreamSession::PickVariant(const QByteArray& playlist, const QByteArray& url) const
{
    // A master playlist names variants of the same picture; the one taken is
    // the smallest that covers the view, or the largest for a view of any
    // size (or when none covers it).
    struct TVariant
    {
        qint64 Area = 0;
        int Width = 0;
        int Height = 0;
        qint64 Bandwidth = 0;
        QByteArray Uri;
    };
    static const QRegularExpression resolution(QStringLiteral("RESOLUTION=([0-9]+)x([0-9]+)"));
    static const QRegularExpression bandwidth(QStringLiteral("[:,]BANDWIDTH=([0-9]+)"));
    std::vector<TVariant> variants;
    std::optional<TVariant> pending;
    for (QByteArray line : playlist.split('\n')) {
        line = line.trimmed();
        if (line.startsWith("#EXT-X-STREAM-INF:")) {
            const QString attributes = QString::fromUtf8(line);
            TVariant variant;
            const QRegularExpressionMatch size = resolution.match(attributes);
            if (size.hasMatch()) {
                variant.Width = size.captured(1).toInt();
                variant.Height = size.captured(2).toInt();
                variant.Area = qint64(variant.Width) * variant.Height;
            }
            variant.Bandwidth = bandwidth.match(attributes).captured(1).toLongLong();
            pending = variant;
        } else if (pending && !line.isEmpty() && !line.startsWith('#')) {
            pending->Uri = line;
            variants.push_back(*pending);
            pending.reset();
        }
    }
    if (variants.empty())
        return {};
    const auto larger = [](const TVariant& a, const TVariant& b) {
        return std::tie(a.Area, a.Bandwidth) < std::tie(b.Area, b.Bandwidth);
    };
    const TVariant* picked = &*std::max_element(variants.cbegin(), variants.cend(), larger);
    const QSize wanted = m_options.WantedSize;
    if (!wanted.isEmpty()) {
        for (const TVariant& variant : variants) {
            if (variant.Width >= wanted.width() && variant.Height >= wanted.height() &&
                larger(variant, *picked))
                picked = &variant;
        }
    }
    return ResolveReference(url, picked->Uri);
}

QByteArray TStreamSession::ResolveReference(const QByteArray& base, const QByteArray& reference)
{
    if (reference.contains("://"))
        return reference;
    const qsizetype schemeEnd = base.indexOf("://");
    if (schemeEnd < 0)
        return reference;
    if (reference.startsWith("//"))
        return base.left(schemeEnd + 1) + reference;
    const qsizetype pathStart = base.indexOf('/', schemeEnd + 3);
    const QByteArray origin = pathStart < 0 ? base : base.left(pathStart);
    if (reference.startsWith('/'))
        return origin + reference;
    QByteArray path = pathStart < 0 ? QByteArray("/") : base.mid(pathStart);
    const qsizetype query = path.indexOf('?');
    if (query >= 0)
        path.truncate(query);
    return origin + path.left(path.lastIndexOf('/') + 1) + reference;
}

int TStreamSession::ReadMemory(void* session, uint8_t* buffer, int size)
{
    auto* self = static_cast<TStreamSession*>(session);
    const qsizetype left = self->m_playlistBytes.size() - self->m_playlistAt;
    if (left <= 0)
        return AVERROR_EOF;
    const int taken = int(std::min<qsizetype>(left, size));
    std::memcpy(buffer, self->m_playlistBytes.constData() + self->m_playlistAt, size_t(taken));
    self->m_playlistAt += taken;
    return taken;
}

int TStreamSession::OpenPlaylist()
{
    // Read here, whole and bounded, not by libav: a master playlist is
    // answered by the one variant wanted (libav would read a segment of
    // each), and libav takes the media playlist from memory. libav reloads
    // it itself later, through OpenNested.
    QByteArray url = Url();
    QByteArray bytes;
    int error = ReadPlaylist(url, &bytes);
    if (error < 0)
        return error;
    const QByteArray variant = PickVariant(bytes, url);
    if (!variant.isEmpty()) {
        url = variant;
        error = ReadPlaylist(url, &bytes);
        if (error < 0)
            return error;
    }
    m_playlistUrl = url;
    m_playlistBytes = bytes;
    m_playlistAt = 0;
    constexpr int kBufferSize = 16384;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr)
        return AVERROR(ENOMEM);
    m_playlist = avio_alloc_context(buffer, kBufferSize, 0, this, &TStreamSession::ReadMemory,
                                    nullptr, nullptr);
    if (m_playlist == nullptr) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    m_input->pb = m_playlist;
    return 0;
}

void TStreamSession::ClosePlaylist()
{
    if (m_playlist == nullptr)
        return;
    av_freep(&m_playlist->buffer);
    avio_context_free(&m_playlist);
    m_playlistBytes.clear();
}

bool TStreamSession::Open(TLibavLog& log)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_aborted || m_request == 0) {
            m_closing = true;
            return false;
        }
    }
    // Counted per opening: a kept stream opened again starts where the last
    // redirect led.
    m_redirects = 0;
    while (true) {
        log.Clear();
        m_nested.Clear();
        m_redirected = false;
        m_answered = false;
        if (m_kind == TStreamKind::Rtsps && !OpenRelay())
            return false;
        const int error = OpenInput();
        if (error >= 0)
            break;
        m_input = nullptr;
        ClosePlaylist();
        m_relay.reset();
        if (m_aborted)
            return false;
        if (m_redirected) {
            if (!FollowRedirect())
                return false;
            continue;
        }
        if (RefusedTcp(error, log)) {
            m_udp = true;
            continue;
        }
        if (error == AVERROR_EXIT || Expired())
            Fail(Interruption());
        else if (m_kind != TStreamKind::Hls && ClosedByServer(error, log))
            Fail(StreamFailure::Closed());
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
    const AVCodecParameters& parameters = *m_input->streams[m_video]->codecpar;
    const QString problem = TKeyframeDecoder::Unsupported(parameters);
    if (!problem.isEmpty()) {
        Fail(StreamFailure::Unusable(problem));
        return false;
    }
    return true;
}

int TStreamSession::OpenInput()
{
    m_input = avformat_alloc_context();
    if (m_input == nullptr)
        return AVERROR(ENOMEM);
    m_input->interrupt_callback.callback = &TStreamSession::Interrupted;
    m_input->interrupt_callback.opaque = this;
    m_frameBound.PacketRead();
    m_input->probesize = kProbeSize;
    m_input->max_analyze_duration = kAnalyzeDuration;
    m_input->max_streams = kMaxStreams;
    if (m_kind == TStreamKind::Hls) {
        m_nested.Hook(m_input);
    }
    int error = m_kind == TStreamKind::Hls ? OpenPlaylist() : 0;
    if (error >= 0) {
        AVDictionary* options = OpenOptions();
        const AVInputFormat* format =
            av_find_input_format(m_kind == TStreamKind::Hls ? "hls" : "rtsp");
        const QByteArray url = m_kind == TStreamKind::Hls ? m_playlistUrl : Url();
        error = avformat_open_input(&m_input, url.constData(), format, &options);
        av_dict_free(&options);
        // On failure libav has freed the context (but not the playlist).
    } else {
        avformat_free_context(m_input);
    }
    return error;
}

bool TStreamSession::ClosedByServer(int error, const TLibavLog& log) const
{
    // libav tells neither apart from an answer it could not read: an RTSP
    // server that answered nothing, and one that cut the wait for an answer
    // (to PLAY, most often) without a status.
    if (error == AVERROR_INVALIDDATA)
        return !m_answered && log.Lines().isEmpty();
    return error == AVERROR(EPERM) && log.Find(QLatin1String(" failed: ")).isEmpty();
}

bool TStreamSession::RefusedTcp(int error, const TLibavLog& log) const
{
    // Over TLS the media would go in the clear beside it: RTSPS stays on TCP.
    if (m_udp || m_kind != TStreamKind::Rtsp)
        return false;
    // libav gives up TCP on a 461 with "Protocol not supported"; other
    // servers answer the SETUP with a plain refusal.
    return error == AVERROR(EPROTONOSUPPORT) ||
           !log.Find(QLatin1String("method SETUP failed")).isEmpty();
}

bool TStreamSession::FollowRedirect()
{
    m_redirected = false;
    const QString location = std::exchange(m_location, {}).trimmed();
    const auto refuse = [this](const QString& reason) {
        Fail(StreamFailure::Make(m_redirectStatus, reason, THttpFailure::Server));
        return false;
    };
    if (++m_redirects > kMaxRedirects)
        return refuse(QStringLiteral("Too many redirects"));
    for (const QChar c : location) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return refuse(
                QStringLiteral("Redirect refused: the new address holds a control character"));
    }
    const TStreamKind kind = StreamKindOf(location);
    const TAddressParts to = SplitAddress(location);
    if ((kind != TStreamKind::Rtsp && kind != TStreamKind::Rtsps) || to.Host.isEmpty())
        return refuse(QStringLiteral("Redirect refused: the new address names no RTSP stream"));
    if (m_kind == TStreamKind::Rtsps && kind == TStreamKind::Rtsp)
        return refuse(QStringLiteral(
            "Redirect refused: the stream moved from rtsps:// to unencrypted rtsp://"));

    // The login goes only to the scheme, host and port it was written for.
    const TAddressParts own = SplitAddress(m_options.Address);
    const auto portOf = [](const TAddressParts& parts, TStreamKind of) {
        return parts.Port.isEmpty() ? (of == TStreamKind::Rtsps ? kRtspsPort : 554u)
                                    : parts.Port.toUInt();
    };
    const bool sameServer = kind == m_options.Kind &&
                            to.Host.compare(own.Host, Qt::CaseInsensitive) == 0 &&
                            portOf(to, kind) == portOf(own, m_options.Kind);
    QString login;
    if (!to.User.isEmpty() || !to.Password.isEmpty())
        login = to.User + (to.Password.isEmpty() ? QString() : u':' + to.Password) + u'@';
    else if (sameServer && (!own.User.isEmpty() || !own.Password.isEmpty()))
        login = own.User + (own.Password.isEmpty() ? QString() : u':' + own.Password) + u'@';
    m_address = to.Scheme + QStringLiteral("://") + login + to.Host +
                (to.Port.isEmpty() ? QString() : u':' + to.Port) + to.Path;
    m_kind = kind;
    return true;
}

void TStreamSession::Close()
{
    if (m_input != nullptr)
        avformat_close_input(&m_input);
    ClosePlaylist();
    m_nested.Clear();
    m_relay.reset();
    m_video = -1;
}

TStreamSession::TReadEnd TStreamSession::Read(TLibavLog& log)
{
    const TPacket packet(av_packet_alloc());
    const TPacket keyframe(av_packet_alloc());
    if (!packet || !keyframe) {
        Fail(StreamFailure::Unusable(QStringLiteral("Out of memory")));
        return TReadEnd::Closed;
    }
    quint64 connected = 0;
    quint64 keyframes = 0;
    quint64 used = 0;
    int failed = 0;
    qint64 bytes = 0;
    Clock::time_point lastProgress;
    Clock::time_point lastPacket = Clock::now();
    // The request last told as waiting for a keyframe.
    quint64 toldWaiting = 0;
    // While no picture is due: the frames read and since when.
    std::optional<std::pair<double, Clock::time_point>> pace;
    const AVStream& video = *m_input->streams[m_video];
    // The frames a second the stream says it runs at, within what cameras
    // send; the most they send when it says nothing.
    const AVRational declared =
        video.avg_frame_rate.num > 0 ? video.avg_frame_rate : video.r_frame_rate;
    const double frameRate = declared.num > 0 && declared.den > 0
                                 ? std::clamp(av_q2d(declared), 1.0, kMaxFrameRate)
                                 : kMaxFrameRate;
    // A stream whose keyframe alone gives no picture (intra refresh; or a
    // recovery point) is decoded frame by frame from it while a request waits.
    std::unique_ptr<TKeyframeDecoder> refresh;
    int refreshed = 0;

    while (true) {
        quint64 request = 0;
        Clock::time_point started;
        {
            const std::lock_guard lock(m_mutex);
            // Ended by a failure, or told to go.
            if (m_aborted || m_closing)
                return TReadEnd::Closed;
            request = m_request;
            started = m_requestStart;
            if (request == 0) {
                const Clock::time_point now = Clock::now();
                if (now >= m_keepUntil) {
                    m_closing = true;
                    return TReadEnd::Closed;
                }
                SetDeadline(std::min(m_keepUntil, now + m_options.IdleTimeout));
            }
        }
        if (request == 0)
            refresh.reset();
        if (request != 0 && request != connected) {
            connected = request;
            bytes = 0;
            pace.reset();
            log.Clear();
            m_events.Connected(request);
        }

        if (request != 0 && keyframes > used) {
            used = keyframes;
            QByteArray jpeg;
            QString problem;
            switch (TKeyframeDecoder::DecodeShared(*video.codecpar, *keyframe, &jpeg, &problem)) {
            case TKeyframeDecoder::TOutcome::Picture: {
                failed = 0;
                TFetchResult done;
                done.StatusCode = 200;
                done.Reason = m_udp ? QStringLiteral("OK (RTSP over UDP)") : QStringLiteral("OK");
                done.Via = m_udp ? QStringLiteral("RTSP over UDP") : QString();
                Finish(request, done, std::move(jpeg));
                continue;
            }
            case TKeyframeDecoder::TOutcome::Refused:
                Fail(StreamFailure::Unusable(problem));
                return TReadEnd::Closed;
            case TKeyframeDecoder::TOutcome::Damaged:
                // The picture shown stays; the stream stays open for the
                // next keyframe, which the next request takes.
                failed = 0;
                Finish(request, StreamFailure::Unusable(problem), {}, true);
                continue;
            case TKeyframeDecoder::TOutcome::NoPicture:
                if (!refresh) {
                    refresh = std::make_unique<TKeyframeDecoder>();
                    refreshed = 0;
                    if (refresh->OpenRun(*video.codecpar).isEmpty()) {
                        if (Fed(*refresh, request, *keyframe, refreshed)) {
                            refresh.reset();
                            failed = 0;
                        }
                        continue;
                    }
                    refresh.reset();
                }
                if (++failed >= kMaxFailedKeyframes) {
                    Fail(StreamFailure::Unusable(problem));
                    return TReadEnd::Closed;
                }
                continue;
            }
        }

        const int error = av_read_frame(m_input, packet.get());
        if (error < 0) {
            if (m_aborted)
                return TReadEnd::Closed;
            // An interrupted call may give any error on its way out.
            if (error != AVERROR_EXIT && !Expired()) {
                Fail(StreamFailure::FromLibav(error, log, true, m_password));
                return TReadEnd::Closed;
            }
            std::unique_lock lock(m_mutex);
            if (m_request == 0) {
                // Kept long enough, or silent while kept.
                m_closing = true;
                return TReadEnd::Closed;
            }
            const Clock::time_point now = Clock::now();
            if (!m_refused && !m_nested.Oversized() && !m_frameBound.Tripped() &&
                now < m_requestStart + m_options.IdleTimeout && m_request != request)
                return TReadEnd::Reopen;
            lock.unlock();
            // A stream that kept delivering had no keyframe in time; one
            // that fell silent is a time-out.
            if (!m_refused && !m_nested.Oversized() && !m_frameBound.Tripped() &&
                now < lastPacket + m_options.IdleTimeout)
                Fail(StreamFailure::NoKeyframe(m_options.KeyframeWait));
            else
                Fail(Interruption());
            return TReadEnd::Closed;
        }
        m_frameBound.PacketRead();
        const Clock::time_point now = Clock::now();
        lastPacket = now;
        if (request != 0) {
            // Silence ends the wait, a stream that delivers is waited for.
            SetDeadline(std::min(now + m_options.IdleTimeout, started + m_options.KeyframeWait));
            bytes += packet->size;
            if (now - lastProgress >= kProgressInterval) {
                lastProgress = now;
                m_events.Progress(request, bytes);
            }
            if (toldWaiting != request && now - started >= m_options.KeyframeNotice) {
                toldWaiting = request;
                if (m_events.WaitingForKeyframe)
                    m_events.WaitingForKeyframe(request);
            }
        }
        const bool isVideo = packet->stream_index == m_video;
        if (isVideo && refresh && request != 0) {
            if (Fed(*refresh, request, *packet, refreshed)) {
                refresh.reset();
                failed = 0;
            } else if (refreshed > kMaxRefreshFrames) {
                // No whole picture from a refresh run this long: the next
                // keyframe starts another.
                refresh.reset();
                if (++failed >= kMaxFailedKeyframes) {
                    Fail(StreamFailure::Unusable(
                        QStringLiteral("The stream's picture cannot be decoded")));
                    return TReadEnd::Closed;
                }
            }
        }
        if (isVideo && (packet->flags & AV_PKT_FLAG_KEY) != 0) {
            av_packet_unref(keyframe.get());
            av_packet_move_ref(keyframe.get(), packet.get());
            ++keyframes;
        }
        av_packet_unref(packet.get());
        if (request == 0 && isVideo)
            Pace(pace, frameRate);
    }
}

bool TStreamSession::Fed(TKeyframeDecoder& decoder, quint64 request, const AVPacket& packet,
                         int& fed)
{
    ++fed;
    QByteArray jpeg;
    QString problem;
    switch (decoder.Feed(packet, &jpeg, &problem)) {
    case TKeyframeDecoder::TOutcome::Picture: {
        TFetchResult done;
        done.StatusCode = 200;
        done.Reason = m_udp ? QStringLiteral("OK (RTSP over UDP)") : QStringLiteral("OK");
        done.Via = m_udp ? QStringLiteral("RTSP over UDP") : QString();
        Finish(request, done, std::move(jpeg));
        return true;
    }
    case TKeyframeDecoder::TOutcome::Damaged:
        Finish(request, StreamFailure::Unusable(problem), {}, true);
        return true;
    case TKeyframeDecoder::TOutcome::Refused:
        Fail(StreamFailure::Unusable(problem));
        return true;
    case TKeyframeDecoder::TOutcome::NoPicture:
        break;
    }
    return false;
}

void TStreamSession::Pace(std::optional<std::pair<double, Clock::time_point>>& pace, double rate)
{
    // A kept stream is read no faster than it runs: a server that sends as
    // fast as it can (a segment without end, its times going round) costs no
    // more than a camera. Counted in frames, which a server cannot make
    // cheaper by the times it writes on them.
    const Clock::time_point now = Clock::now();
    if (!pace) {
        pace.emplace(0, now);
        return;
    }
    pace->first += 1;
    const double ahead =
        pace->first / rate - std::chrono::duration<double>(now - pace->second).count();
    if (ahead < -kPaceSlack.count()) {
        // Behind (the camera's own pace, or a stall): no credit is saved up.
        pace.emplace(0, now);
        return;
    }
    if (ahead < kPaceSlack.count())
        return;
    const Clock::time_point until =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ahead));
    while (Clock::now() < until) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_aborted || m_request != 0 || Clock::now() >= m_keepUntil)
                return;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 20ms));
    }
}

bool TStreamSession::Finish(quint64 request, const TFetchResult& result, QByteArray jpeg, bool keep)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_aborted || m_request != request)
            return false;
        m_request = 0;
        m_keepUntil = Clock::now() + m_options.KeepOpen;
        if ((result.Failed && !keep) || m_options.KeepOpen.count() <= 0)
            m_closing = true;
    }
    m_events.Ended(request, result, std::move(jpeg));
    return true;
}

TFetchResult TStreamSession::Interruption() const
{
    if (m_nested.Oversized())
        return StreamFailure::Unusable(QStringLiteral("The stream's playlist is too large"));
    if (m_frameBound.Tripped())
        return StreamFailure::FrameTooLarge();
    if (m_refused)
        return StreamFailure::FromLibav(AVERROR(EIO), *m_log, false, m_password);
    return StreamFailure::NoPicture(m_options.IdleTimeout);
}

void TStreamSession::Fail(const TFetchResult& result)
{
    quint64 request = 0;
    {
        const std::lock_guard lock(m_mutex);
        // Closes the session even when no request waits: a kept stream that breaks off ends
        // without a report, and the next Request is turned down. Taking the number out under the
        // lock keeps a request from being told its end twice.
        m_closing = true;
        if (m_aborted)
            return;
        request = std::exchange(m_request, 0);
    }
    if (request != 0)
        m_events.Ended(request, result, {});
}
