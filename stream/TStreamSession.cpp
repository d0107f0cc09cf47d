/*
 * Reads one network stream with libav on a thread of its own and answers numbered requests with
 * JPEGs of its keyframes. Run opens the stream, reads it and closes it, and goes round again only
 * when a kept stream ran out just as a new request came. The owner reaches the session through
 * Request and Abort, which share the request number and the closing and aborted flags with the
 * thread under m_mutex. While libav waits, its interrupt callback looks at the abort flag and the
 * deadline. Finish and Fail clear the request number before they report, so a request is told its
 * end at most once.
 */
#include "stream/TStreamSession.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "fetch/SplitAddress.h"
#include "stream/LibavLog.h"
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
// AV_TIME_BASE is 1,000,000 and the unit is the microsecond, so this is one second of stream.
constexpr int64_t kAnalyzeDuration = AV_TIME_BASE;
constexpr int kMaxStreams = 32;
// A playlist may name any address; it may not make us read a file.
constexpr char kHlsProtocols[] = "http,https,tls,tcp,crypto";
// No single libav allocation may be larger: a 100-megapixel picture's planes
// fit, a hostile stream's endless frame does not.
constexpr size_t kMaxAllocation = size_t(256) << 20;
// Keyframes the decoder may fail on in a row before the stream is given up.
constexpr int kMaxFailedKeyframes = 3;
// At most about ten reports a second, as the grabber queues a call on its own thread for each.
constexpr auto kProgressInterval = 100ms;
// The registered port for RTSPS, taken when the address names none.
constexpr uint kRtspsPort = 322;
// libav's HLS keeps every entry of a playlist, some twenty times the
// playlist's size in memory; real playlists are a few kilobytes, a long
// recording's a megabyte.
constexpr int64_t kMaxPlaylistBytes = 4 << 20;

// The threads sessions run on. They are not joined: a session ends on its
// own once aborted, and its owner never waits for it. The program's end
// aborts what still runs and waits a moment for it, so libav is not torn
// down under a running call.
class TSessionThreads
{
public:
    void Launch(const std::shared_ptr<TStreamSession>& session, std::function<void()> run)
    {
        {
            const std::lock_guard lock(m_mutex);
            // Counted before the thread starts, so a Wait called straight after Launch already
            // waits for it. The list is cleared of ended sessions at each launch, which keeps it
            // from growing with every stream opened.
            ++m_running;
            std::erase_if(m_sessions, [](const auto& weak) { return weak.expired(); });
            m_sessions.push_back(session);
        }
        std::thread([this, run = std::move(run)] {
            run();
            const std::lock_guard lock(m_mutex);
            // Run has closed its stream before it returns, so a count of 0 means that no launched
            // session still has one open.
            --m_running;
            m_idle.notify_all();
        }).detach();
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
        // The abort must come first: it makes the interrupt callbacks return 1, which brings
        // blocked libav calls back. Threads still running after two seconds are left to
        // themselves.
        Threads().AbortAll();
        Threads().Wait(2s);
    }
};

void InitLibav()
{
    static std::once_flag done;
    // av_max_alloc sets a limit for the whole process, so it is set once, before the first
    // session's thread starts. Made in here, the end-of-program object exists only in a program
    // that has started a session.
    std::call_once(done, [] {
        avformat_network_init();
        av_max_alloc(kMaxAllocation);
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
      m_password(SplitAddress(m_options.Address).Password), m_request(request),
      m_requestStart(Clock::now())
{
    // Set before the thread exists, so connecting counts against the first request's time as well.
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
    // A refused certificate and an oversized playlist count as expired, so libav is stopped at its
    // next wait instead of trying further addresses until the deadline.
    return m_refused || m_oversized || Clock::now().time_since_epoch().count() > m_deadline;
}

int TStreamSession::Interrupted(void* session)
{
    auto* self = static_cast<TStreamSession*>(session);
    // libav asks this again and again while it waits, on the thread that made the call, and 1
    // makes it give up. PlaylistTooLarge stands before Expired because it may set the flag that
    // Expired reads.
    return self->m_aborted || self->PlaylistTooLarge() || self->Expired() ? 1 : 0;
}

bool TStreamSession::PlaylistTooLarge()
{
    for (TOpened& opened : m_opened) {
        const AVIOContext* io = opened.Io;
        // Each connection is judged once, while its first bytes still lie in the buffer. Sixteen
        // are more than enough: 3 for a byte order mark and 7 for the tag.
        if (!opened.Known && io->bytes_read > 0) {
            // Still the first bytes of the answer: a playlist begins so.
            QByteArray start(reinterpret_cast<const char*>(io->buffer),
                             int(std::min<qint64>(io->buf_end - io->buffer, 16)));
            if (start.startsWith("\xEF\xBB\xBF"))
                start.remove(0, 3);
            opened.Known = true;
            opened.Playlist = start.startsWith("#EXTM3U");
        }
        // The bound is 4,194,304 bytes for each playlist by itself. A connection that did not
        // begin as a playlist, such as a video segment, is not held to it.
        if (opened.Playlist && io->bytes_read > kMaxPlaylistBytes)
            m_oversized = true;
    }
    return m_oversized;
}

void TStreamSession::Run()
{
    TLibavLog log;
    // Points into this stack frame, so it is valid only while Run runs; OpenNested and
    // Interruption, which use it, are reached from here.
    m_log = &log;
    while (Open(log)) {
        const TReadEnd end = Read(log);
        Close();
        if (end == TReadEnd::Closed)
            return;
    }
    Close();
}

// For RTSPS the relay must have been started, since its port goes into the result. The login is
// put together from what is there: a password without a user gives a colon, the password and the
// at sign, and with neither the at sign is left out too.
QByteArray TStreamSession::Url() const
{
    if (m_options.Kind != TStreamKind::Rtsps)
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

bool TStreamSession::OpenRelay()
{
    const TAddressParts parts = SplitAddress(m_options.Address);
    bool valid = true;
    // toUInt clears valid for text that is no number. The range is checked before the port is cast
    // to 16 bits, where 65858 would silently become 322.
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
        [this] { return m_aborted || Expired(); }, &failure);
    if (problem.isEmpty())
        return true;
    if (m_aborted)
        return false;
    // Asked before the relay's own problem is looked at: a start given up at the deadline is told
    // as a time-out, not as whatever the relay met on its way out. After an abort nothing is told
    // at all.
    if (Expired())
        Fail(Interruption());
    else
        Fail(StreamFailure::Make(StreamFailure::kHaltStatus, problem,
                                 failure == TTlsRelay::TFailure::Certificate
                                     ? THttpFailure::Certificate
                                     : THttpFailure::Network));
    return false;
}

// The caller owns the dictionary and frees it after the open, which takes out the entries it knows
// and leaves the others.
AVDictionary* TStreamSession::OpenOptions() const
{
    AVDictionary* options = nullptr;
    if (m_options.Kind == TStreamKind::Hls) {
        // The newest segment: the picture is the stream's present, not its past.
        av_dict_set(&options, "live_start_index", "-1", 0);
        // Each playlist and segment on a connection of its own, so each is
        // counted against its bound alone.
        av_dict_set(&options, "http_persistent", "0", 0);
        av_dict_set(&options, "protocol_whitelist", kHlsProtocols, 0);
        av_dict_set(&options, "tls_verify", "1", 0);
        if (!m_options.CertificateAuthorities.isEmpty())
            av_dict_set(&options, "ca_file", m_options.CertificateAuthorities.toUtf8().constData(),
                        0);
    } else {
        // Over TCP the media travels inside the RTSP connection, which for RTSPS is the one
        // through the relay; UDP packets would go past it.
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
        av_dict_set(&options, "protocol_whitelist", "rtsp,tcp", 0);
    }
    return options;
}

int TStreamSession::OpenNested(AVFormatContext* context, AVIOContext** io, const char* url,
                               int flags, AVDictionary** options)
{
    auto* self = static_cast<TStreamSession*>(context->opaque);
    // libav's HLS demuxer opens playlists and segments with options of its
    // own, not the caller's: without this only the first playlist would
    // have its certificate checked.
    AVDictionary* local = nullptr;
    // libav may pass no dictionary, and then local takes the entries. Only local is freed below; a
    // dictionary that was passed in stays its caller's.
    AVDictionary** used = options != nullptr ? options : &local;
    av_dict_set(used, "tls_verify", "1", 0);
    if (!self->m_options.CertificateAuthorities.isEmpty())
        av_dict_set(used, "ca_file", self->m_options.CertificateAuthorities.toUtf8().constData(),
                    0);
    const int result = self->m_openDefault(context, io, url, flags, used);
    av_dict_free(&local);
    // The demuxer may carry on after a playlist or segment that failed to open. The flag stops it
    // at its next wait, and Interruption then tells the certificate's failure instead of a
    // time-out.
    if (result < 0 && !self->m_log->Find(QLatin1String("certificate")).isEmpty())
        self->m_refused = true;
    if (result >= 0 && *io != nullptr)
        self->m_opened.push_back({*io});
    return result;
}

int TStreamSession::CloseNested(AVFormatContext* context, AVIOContext* io)
{
    auto* self = static_cast<TStreamSession*>(context->opaque);
    // Must come before the close, which frees the context: the interrupt callback may run during
    // the close and walks this list.
    std::erase_if(self->m_opened, [io](const TOpened& opened) { return opened.Io == io; });
    return self->m_closeDefault(context, io);
}

int TStreamSession::OpenPlaylist()
{
    // Opened here, not by libav: libav frees the first playlist's context
    // before closing its connection, which still calls the interrupt, so it
    // must not be one the interrupt looks at. Handed to libav as the input's
    // own, it stays ours to close.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kHlsProtocols, 0);
    av_dict_set(&options, "tls_verify", "1", 0);
    if (!m_options.CertificateAuthorities.isEmpty())
        av_dict_set(&options, "ca_file", m_options.CertificateAuthorities.toUtf8().constData(), 0);
    // Given the same interrupt callback as the input, so the deadline and an abort hold for this
    // first connection too. On failure m_playlist is left null, and ClosePlaylist has nothing to
    // do.
    const int error = avio_open2(&m_playlist, Url().constData(), AVIO_FLAG_READ,
                                 &m_input->interrupt_callback, &options);
    av_dict_free(&options);
    if (error < 0)
        return error;
    m_opened.push_back({m_playlist});
    m_input->pb = m_playlist;
    return 0;
}

void TStreamSession::ClosePlaylist()
{
    if (m_playlist == nullptr)
        return;
    std::erase_if(m_opened, [this](const TOpened& opened) { return opened.Io == m_playlist; });
    avio_closep(&m_playlist);
}

bool TStreamSession::Open(TLibavLog& log)
{
    log.Clear();
    m_opened.clear();
    {
        // Asked before anything connects. Setting m_closing under the same lock makes a later
        // Request return false, so no request is left with a session that is about to end.
        const std::lock_guard lock(m_mutex);
        if (m_aborted || m_request == 0) {
            m_closing = true;
            return false;
        }
    }
    if (m_options.Kind == TStreamKind::Rtsps && !OpenRelay())
        return false;
    m_input = avformat_alloc_context();
    if (m_input == nullptr) {
        Fail(StreamFailure::Unusable(QStringLiteral("Out of memory")));
        return false;
    }
    m_input->interrupt_callback.callback = &TStreamSession::Interrupted;
    m_input->interrupt_callback.opaque = this;
    m_input->probesize = kProbeSize;
    m_input->max_analyze_duration = kAnalyzeDuration;
    m_input->max_streams = kMaxStreams;
    if (m_options.Kind == TStreamKind::Hls) {
        // The hooks go in before the demuxer opens anything, and libav's own functions are saved
        // first because the hooks call them to do the work. They are static, and opaque is how
        // they find this session.
        m_input->opaque = this;
        m_openDefault = m_input->io_open;
        m_input->io_open = &TStreamSession::OpenNested;
        m_closeDefault = m_input->io_close2;
        m_input->io_close2 = &TStreamSession::CloseNested;
    }
    int error = m_options.Kind == TStreamKind::Hls ? OpenPlaylist() : 0;
    if (error >= 0) {
        AVDictionary* options = OpenOptions();
        // Naming the demuxer keeps libav from guessing another from the address or the data.
        const AVInputFormat* format =
            av_find_input_format(m_options.Kind == TStreamKind::Hls ? "hls" : "rtsp");
        error = avformat_open_input(&m_input, Url().constData(), format, &options);
        av_dict_free(&options);
        // On failure libav has freed the context (but not the playlist).
    } else {
        avformat_free_context(m_input);
    }
    if (error < 0) {
        // After a failed playlist the pointer still holds the freed context. Without the null, the
        // Close that Run calls next would free it again.
        m_input = nullptr;
        ClosePlaylist();
        if (m_aborted)
            return false;
        // An interrupted libav call may return other codes than AVERROR_EXIT, so the session's own
        // state is asked as well before the code is taken for the cause.
        if (error == AVERROR_EXIT || Expired())
            Fail(Interruption());
        else
            Fail(StreamFailure::FromLibav(error, log, false, m_password));
        return false;
    }

    m_video = av_find_best_stream(m_input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m_video < 0) {
        Fail(StreamFailure::NoVideo());
        return false;
    }
    // Sound and further videos are dropped inside the demuxer. Read still compares the stream
    // index, as a stream libav adds later would have the default setting.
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

void TStreamSession::Close()
{
    // The input goes first: its nested connections close through CloseNested, and an RTSP input
    // may still send its farewell through the relay, which therefore goes last. Each step leaves
    // its member empty, so the destructor can call this again after Run has.
    if (m_input != nullptr)
        avformat_close_input(&m_input);
    ClosePlaylist();
    m_opened.clear();
    m_relay.reset();
    m_video = -1;
}

TStreamSession::TReadEnd TStreamSession::Read(TLibavLog& log)
{
    const TPacket packet(av_packet_alloc());
    // The newest keyframe is held apart from the packet being read, also while no request waits,
    // so a request on a kept stream can be answered without waiting for the next one.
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

    while (true) {
        quint64 request = 0;
        {
            const std::lock_guard lock(m_mutex);
            if (m_aborted)
                return TReadEnd::Closed;
            request = m_request;
            if (request == 0) {
                const Clock::time_point now = Clock::now();
                if (now >= m_keepUntil) {
                    m_closing = true;
                    return TReadEnd::Closed;
                }
                // With no request waiting, the nearer of two ends counts. One second after a
                // picture, with 6 s of keeping and a time-out of 30 s, the deadline is 5 s away;
                // with 60 s of keeping it would be 30 s, renewed at each packet.
                SetDeadline(std::min(m_keepUntil, now + m_options.IdleTimeout));
            }
        }
        if (request != 0 && request != connected) {
            connected = request;
            bytes = 0;
            // Messages from an earlier request on the same stream must not explain a failure of
            // this one.
            log.Clear();
            m_events.Connected(request);
        }

        if (request != 0 && keyframes > used) {
            // With five keyframes read and three used, the fifth is decoded and the fourth
            // skipped. Marked as used before the decode, one that gives no picture is not tried
            // twice: the loop goes on to read the next.
            used = keyframes;
            QByteArray jpeg;
            QString problem;
            switch (TKeyframeDecoder::DecodeShared(*m_input->streams[m_video]->codecpar, *keyframe,
                                                   &jpeg, &problem)) {
            case TKeyframeDecoder::TOutcome::Picture: {
                failed = 0;
                TFetchResult done;
                done.StatusCode = 200;
                done.Reason = QStringLiteral("OK");
                Finish(request, done, std::move(jpeg));
                continue;
            }
            case TKeyframeDecoder::TOutcome::Refused:
                Fail(StreamFailure::Unusable(problem));
                return TReadEnd::Closed;
            case TKeyframeDecoder::TOutcome::NoPicture:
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
            // The deadline that struck was the kept stream's, and a request came in just before
            // the lock was taken. Its own time has hardly begun, so the interrupted input is
            // opened anew for it rather than the request failing.
            if (!m_refused && !m_oversized && Clock::now() < m_requestStart + m_options.IdleTimeout)
                return TReadEnd::Reopen;
            // Fail takes the same mutex.
            lock.unlock();
            Fail(Interruption());
            return TReadEnd::Closed;
        }
        if (request != 0) {
            bytes += packet->size;
            const Clock::time_point now = Clock::now();
            if (now - lastProgress >= kProgressInterval) {
                lastProgress = now;
                m_events.Progress(request, bytes);
            }
        }
        if (packet->stream_index == m_video && (packet->flags & AV_PKT_FLAG_KEY) != 0) {
            // av_packet_move_ref overwrites its target without freeing it, so the older keyframe
            // is released first. The move leaves packet blank, and the unref below is then
            // harmless.
            av_packet_unref(keyframe.get());
            av_packet_move_ref(keyframe.get(), packet.get());
            ++keyframes;
        }
        av_packet_unref(packet.get());
    }
}

bool TStreamSession::Finish(quint64 request, const TFetchResult& result, QByteArray jpeg)
{
    {
        const std::lock_guard lock(m_mutex);
        // The decode ran without the lock, so the request may have been aborted meanwhile; its
        // picture is then dropped.
        if (m_aborted || m_request != request)
            return false;
        m_request = 0;
        // Keeping or closing is settled before Ended is called, since the owner may answer that
        // with the next Request at once.
        m_keepUntil = Clock::now() + m_options.KeepOpen;
        if (result.Failed || m_options.KeepOpen.count() <= 0)
            m_closing = true;
    }
    // Called without the lock, so a handler may call Request or Abort, which both take it.
    m_events.Ended(request, result, std::move(jpeg));
    return true;
}

// Finds the cause behind an interrupted call: the two flags first, as they also make Expired true,
// and silence only when neither is set. For a refusal the code is a general I/O error, and the
// detail has to come from the log.
TFetchResult TStreamSession::Interruption() const
{
    if (m_oversized)
        return StreamFailure::Unusable(QStringLiteral("The stream's playlist is too large"));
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
