// Stream cameras: the stream grabber against the commands people run for a
// still of an RTSP camera, all against the same server in the same run.
//  - first picture from a cold start: a new grabber's first fetch against
//    `ffmpeg -rtsp_transport tcp -i URL -frames:v 1 -f image2pipe -`, the same
//    tuned (-fflags nobuffer -probesize 32 -analyzeduration 0) and GStreamer
//    (`gst-launch-1.0 rtspsrc ! decodebin ! identity eos-after=2 ! fakesink`,
//    and the same taking only keyframes into the decoder),
//    taking turns, p50 and p95 of the wall time, beside the best peer and
//    the keyframe floor (half the keyframe interval, --keyframe-interval);
//  - CPU per picture: the process's CPU time (every thread) from the fetch to
//    the end of its worker, against each peer process's own;
//  - a stream kept open between pictures against one opened per picture, a
//    picture every so many seconds (each of --intervals): the time from
//    asking to the picture, and the CPU per picture including the reading in
//    between;
//  - with --cameras N: N grabbers each fetching every --interval seconds for
//    --seconds on the user-interface thread: the share of pictures that came
//    within 1 s of falling due (each camera's first picture, which opens its
//    stream, not counted), the worst lateness of a 1 s timer on the same
//    thread, and the resident set. (The wall itself is measured by bench/wall.)
//
// Usage: bench_stream --url URL [--tries N] [--intervals S,S...] [--pictures N]
//        [--keyframe-interval S]
//        bench_stream --url URL --cameras N [--interval S] [--seconds S] [--keep-open MS]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <tuple>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "stream/TStreamGrabber.h"
#include "stream/TStreamSession.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const char* Met(bool met)
{
    return met ? "goal met" : "goal missed";
}

struct Outcome
{
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    QString reason;
};

// One fetch by the grabber, waited for here (a benchmark may nest a loop).
Outcome Grab(TStreamGrabber& grabber, const QString& url, bool waitForWorker)
{
    Outcome outcome;
    auto body = std::make_shared<QByteArray>();
    QEventLoop loop;
    const double cpu = CpuSeconds();
    QElapsedTimer clock;
    clock.start();
    grabber.Fetch(url, body, [&](const TFetchResult& result) {
        outcome.seconds = double(clock.nsecsElapsed()) / 1e9;
        outcome.ok = !result.Failed && !body->isEmpty();
        outcome.reason = result.Reason;
        loop.quit();
    });
    QTimer::singleShot(60s, &loop, &QEventLoop::quit);
    loop.exec();
    if (waitForWorker)
        TStreamSession::WaitForThreads(10s);
    outcome.cpu = CpuSeconds() - cpu;
    return outcome;
}

// A peer's command for one picture, its picture thrown away.
Outcome Spawn(const std::vector<QByteArray>& command)
{
    Outcome outcome;
    std::vector<char*> arguments;
    for (const QByteArray& argument : command)
        arguments.push_back(const_cast<char*>(argument.constData()));
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        outcome.reason = QStringLiteral("%1 did not start").arg(arguments[0]);
        return outcome;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    outcome.seconds = double(clock.nsecsElapsed()) / 1e9;
    outcome.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!outcome.ok)
        outcome.reason = QStringLiteral("%1 failed").arg(arguments[0]);
    return outcome;
}

struct Peer
{
    const char* Name;
    std::vector<QByteArray> Command;
    std::vector<double> Seconds;
    std::vector<double> Cpu;
};

// The commands people run for a still of an RTSP camera: ffmpeg as usually
// given, ffmpeg tuned for a quick first picture, and GStreamer's decoder
// taking its first picture (identity lets one buffer through, then ends),
// once as it comes and once from a keyframe on (the server's stream is H.264).
std::vector<Peer> Peers(const QString& url)
{
    const QByteArray address = url.toUtf8();
    std::vector<Peer> peers;
    peers.push_back({"ffmpeg",
                     {"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                      address, "-frames:v", "1", "-f", "image2pipe", "-"},
                     {},
                     {}});
    peers.push_back({"ffmpeg tuned",
                     {"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                      "-fflags", "nobuffer", "-probesize", "32", "-analyzeduration", "0", "-i",
                      address, "-frames:v", "1", "-f", "image2pipe", "-"},
                     {},
                     {}});
    peers.push_back(
        {"gstreamer",
         {"gst-launch-1.0", "-q", "rtspsrc", "location=" + address, "protocols=tcp", "latency=0",
          "!", "decodebin", "!", "identity", "eos-after=2", "!", "fakesink"},
         {},
         {}});
    // The same waiting for a keyframe, as a still needs: without it the
    // decoder hands on its first frame from wherever the client joined.
    peers.push_back({"gstreamer keyframe",
                     {"gst-launch-1.0",
                      "-q",
                      "rtspsrc",
                      "location=" + address,
                      "protocols=tcp",
                      "latency=0",
                      "!",
                      "rtph264depay",
                      "!",
                      "h264parse",
                      "!",
                      "identity",
                      "drop-buffer-flags=delta-unit",
                      "!",
                      "decodebin",
                      "!",
                      "identity",
                      "eos-after=2",
                      "!",
                      "fakesink"},
                     {},
                     {}});
    return peers;
}

// A picture every interval from one grabber: the time from asking to the
// picture, and the CPU of the whole span per picture.
void Periodic(const QString& url, std::chrono::milliseconds keepOpen, int pictures,
              std::chrono::milliseconds interval, const char* name)
{
    TStreamGrabber grabber;
    grabber.setKeepOpen(keepOpen);
    // The first picture opens the stream either way; the span starts after it.
    Grab(grabber, url, false);
    std::vector<double> waits;
    const double cpu = CpuSeconds();
    for (int i = 0; i < pictures; ++i) {
        QEventLoop pause;
        QTimer::singleShot(interval, &pause, &QEventLoop::quit);
        pause.exec();
        const Outcome outcome = Grab(grabber, url, false);
        if (!outcome.ok) {
            std::printf("stream %s: failed: %s\n", name, qPrintable(outcome.reason));
            return;
        }
        waits.push_back(outcome.seconds);
    }
    const double perPicture = (CpuSeconds() - cpu) / pictures;
    grabber.Abort();
    TStreamSession::WaitForThreads(10s);
    std::printf("stream %s, a picture every %.0f s: picture after %.3f s (p50), %.3f s (p95); "
                "cpu %.1f ms per picture; rss %.1f MB\n",
                name, double(interval.count()) / 1000, Percentile(waits, 50), Percentile(waits, 95),
                perPicture * 1000, ProcStatusMegabytes(QStringLiteral("self"), "VmRSS"));
    std::fflush(stdout);
}

// N grabbers on this thread, each fetching every interval.
void Cameras(const QString& url, int count, std::chrono::milliseconds interval,
             std::chrono::milliseconds keepOpen, int seconds)
{
    struct Camera
    {
        std::unique_ptr<TStreamGrabber> grabber;
        QElapsedTimer due;
        int pictures = 0;
    };
    std::vector<Camera> cameras{size_t(count)};
    int onTime = 0;
    int late = 0;
    int failed = 0;
    QElapsedTimer span;
    span.start();
    bool measuring = true;
    std::function<void(Camera&)> fetch = [&](Camera& camera) {
        camera.due.start();
        auto body = std::make_shared<QByteArray>();
        camera.grabber->Fetch(url, body, [&, body, c = &camera](const TFetchResult& result) {
            if (!measuring)
                return;
            // The first picture opens the stream: the steady state is measured.
            const bool counted = c->pictures++ > 0;
            if (counted && result.Failed)
                ++failed;
            else if (counted && c->due.elapsed() <= 1000)
                ++onTime;
            else if (counted)
                ++late;
            QTimer::singleShot(std::max<qint64>(0, interval.count() - c->due.elapsed()),
                               c->grabber.get(), [&, c] {
                                   if (measuring)
                                       fetch(*c);
                               });
        });
    };
    for (int i = 0; i < count; ++i) {
        cameras[size_t(i)].grabber = std::make_unique<TStreamGrabber>();
        cameras[size_t(i)].grabber->setKeepOpen(keepOpen);
        // Spread over the interval as a wall's tiles are.
        QTimer::singleShot(interval * i / count, cameras[size_t(i)].grabber.get(),
                           [&, i] { fetch(cameras[size_t(i)]); });
    }
    qint64 worstLate = 0;
    QElapsedTimer tick;
    tick.start();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        worstLate = std::max<qint64>(worstLate, tick.elapsed() - 1000);
        tick.restart();
    });
    timer.start(1000);
    QEventLoop loop;
    QTimer::singleShot(std::chrono::seconds(seconds), &loop, &QEventLoop::quit);
    loop.exec();
    measuring = false;
    const double rss = ProcStatusMegabytes(QStringLiteral("self"), "VmRSS");
    const int total = onTime + late + failed;
    std::printf("stream %d cameras every %.0f s, %s (grabbers on one thread, no wall): %d of %d "
                "pictures within 1 s of falling due (%.1f %%), %d failed; ui timer worst %lld "
                "ms late; rss %.1f MB\n",
                count, double(interval.count()) / 1000,
                keepOpen.count() > 0 ? "streams kept open" : "a stream per picture", onTime, total,
                total ? 100.0 * onTime / total : 0.0, failed, static_cast<long long>(worstLate),
                rss);
    std::fflush(stdout);
    cameras.clear();
    TStreamSession::WaitForThreads(10s);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Each figure as soon as it is known, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCommandLineParser parser;
    parser.addOptions({{"url", "The RTSP stream.", "url"},
                       {"tries", "Cold starts on each side.", "n", "20"},
                       {"interval", "Seconds between a camera's pictures.", "s", "5"},
                       {"intervals", "Seconds between pictures, kept or not.", "list", "1,5,10"},
                       {"pictures", "Pictures per way of keeping the stream.", "n", "8"},
                       {"cameras", "Grabbers fetching at once.", "n", "0"},
                       {"keyframe-interval", "Seconds between the stream's keyframes.", "s", "1"},
                       {"seconds", "Span of the cameras' run.", "s", "60"},
                       {"keep-open", "Milliseconds the cameras keep their streams open.", "ms",
                        QString::number(TStreamGrabber::kDefaultKeepOpen.count())}});
    parser.process(app);
    const QString url = parser.value("url");
    const int tries = parser.value("tries").toInt();
    const auto interval = std::chrono::milliseconds(parser.value("interval").toInt() * 1000);

    if (parser.value("cameras").toInt() > 0) {
        Cameras(url, parser.value("cameras").toInt(), interval,
                std::chrono::milliseconds(parser.value("keep-open").toInt()),
                parser.value("seconds").toInt());
        return 0;
    }

    std::vector<double> grabberSeconds, grabberCpu;
    std::vector<Peer> peers = Peers(url);
    for (int i = 0; i < tries; ++i) {
        // A moment anywhere in a keyframe interval, as a viewer comes.
        QEventLoop pause;
        QTimer::singleShot(QRandomGenerator::global()->bounded(1000), &pause, &QEventLoop::quit);
        pause.exec();
        TStreamGrabber grabber;
        grabber.setKeepOpen(0ms);
        const Outcome grabbed = Grab(grabber, url, true);
        if (!grabbed.ok) {
            std::printf("stream first picture: try %d failed: %s\n", i, qPrintable(grabbed.reason));
            return 1;
        }
        grabberSeconds.push_back(grabbed.seconds);
        grabberCpu.push_back(grabbed.cpu);
        for (Peer& peer : peers) {
            const Outcome ran = Spawn(peer.Command);
            if (!ran.ok) {
                std::printf("stream first picture: try %d failed: %s\n", i, qPrintable(ran.reason));
                return 1;
            }
            peer.Seconds.push_back(ran.seconds);
            peer.Cpu.push_back(ran.cpu);
        }
    }
    // A viewer who comes at any moment waits half a keyframe interval for
    // the next one at the median: no client can be quicker than that.
    const double floor = parser.value("keyframe-interval").toDouble() / 2;
    for (const auto& [share, name, goal] :
         {std::tuple{50.0, "p50", 0.6}, std::tuple{95.0, "p95", 1.0}}) {
        const double ours = Percentile(grabberSeconds, share);
        std::printf("stream first picture %s over %d tries: grabber %.3f s", name, tries, ours);
        const Peer* best = nullptr;
        for (const Peer& peer : peers) {
            const double theirs = Percentile(peer.Seconds, share);
            std::printf(", %s %.3f s", peer.Name, theirs);
            if (best == nullptr || theirs < Percentile(best->Seconds, share))
                best = &peer;
        }
        const double theirs = Percentile(best->Seconds, share);
        const double plain = Percentile(peers.front().Seconds, share);
        std::printf("; best peer %s: grabber %.3f s beside %.3f s (ratio %.2f); against plain "
                    "ffmpeg ratio %.2f, goal %.1f, %s",
                    best->Name, ours, theirs, ours / theirs, ours / plain, goal,
                    Met(ours / plain <= goal));
        if (share == 50.0)
            std::printf("; keyframe floor %.3f s (half the %.1f s keyframe interval)", floor,
                        floor * 2);
        std::printf("\n");
    }
    const double ourCpu = Percentile(grabberCpu, 50);
    std::printf("stream cpu per picture (median): grabber %.1f ms", ourCpu * 1000);
    const Peer* frugal = nullptr;
    for (const Peer& peer : peers) {
        std::printf(", %s %.1f ms", peer.Name, Percentile(peer.Cpu, 50) * 1000);
        if (frugal == nullptr || Percentile(peer.Cpu, 50) < Percentile(frugal->Cpu, 50))
            frugal = &peer;
    }
    const double theirCpu = Percentile(frugal->Cpu, 50);
    const double plainCpu = Percentile(peers.front().Cpu, 50);
    std::printf("; best peer %s: grabber %.1f ms beside %.1f ms (ratio %.2f); against plain "
                "ffmpeg ratio %.2f, goal 0.5, %s\n",
                frugal->Name, ourCpu * 1000, theirCpu * 1000, ourCpu / theirCpu, ourCpu / plainCpu,
                Met(ourCpu / plainCpu <= 0.5));
    std::fflush(stdout);

    const int pictures = parser.value("pictures").toInt();
    const QStringList intervals = parser.value("intervals").split(u',', Qt::SkipEmptyParts);
    for (const QString& seconds : intervals) {
        const auto every = std::chrono::milliseconds(seconds.toInt() * 1000);
        Periodic(url, 0ms, pictures, every, "opened per picture");
        Periodic(url, 60s, pictures, every, "kept open");
    }
    return 0;
}
