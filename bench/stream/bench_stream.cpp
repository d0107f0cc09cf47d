// Stream cameras: the stream grabber against the ffmpeg command people run for
// a still of an RTSP camera, both against the same server in the same run.
//  - first picture from a cold start: a new grabber's first fetch against
//    `ffmpeg -rtsp_transport tcp -i URL -frames:v 1 -f image2pipe -`, taking
//    turns, p50 and p95 of the wall time;
//  - CPU per picture: the process's CPU time (every thread) from the fetch to
//    the end of its worker, against the ffmpeg process's own;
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

// The ffmpeg command, its picture thrown away.
Outcome Ffmpeg(const QString& url)
{
    Outcome outcome;
    const QByteArray address = url.toUtf8();
    const char* arguments[] = {"ffmpeg",
                               "-nostdin",
                               "-loglevel",
                               "error",
                               "-rtsp_transport",
                               "tcp",
                               "-i",
                               address.constData(),
                               "-frames:v",
                               "1",
                               "-f",
                               "image2pipe",
                               "-",
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "ffmpeg", &actions, nullptr, const_cast<char**>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        outcome.reason = QStringLiteral("ffmpeg did not start");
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
        outcome.reason = QStringLiteral("ffmpeg failed");
    return outcome;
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

    std::vector<double> grabberSeconds, ffmpegSeconds, grabberCpu, ffmpegCpu;
    for (int i = 0; i < tries; ++i) {
        // A moment anywhere in a keyframe interval, as a viewer comes.
        QEventLoop pause;
        QTimer::singleShot(QRandomGenerator::global()->bounded(1000), &pause, &QEventLoop::quit);
        pause.exec();
        TStreamGrabber grabber;
        grabber.setKeepOpen(0ms);
        const Outcome grabbed = Grab(grabber, url, true);
        const Outcome ran = Ffmpeg(url);
        if (!grabbed.ok || !ran.ok) {
            std::printf("stream first picture: try %d failed: %s %s\n", i,
                        qPrintable(grabbed.reason), qPrintable(ran.reason));
            return 1;
        }
        grabberSeconds.push_back(grabbed.seconds);
        ffmpegSeconds.push_back(ran.seconds);
        grabberCpu.push_back(grabbed.cpu);
        ffmpegCpu.push_back(ran.cpu);
    }
    for (const auto& [share, name, goal] :
         {std::tuple{50.0, "p50", 0.6}, std::tuple{95.0, "p95", 1.0}}) {
        const double ours = Percentile(grabberSeconds, share);
        const double theirs = Percentile(ffmpegSeconds, share);
        std::printf("stream first picture %s over %d tries: grabber %.3f s, ffmpeg %.3f s, "
                    "ratio %.2f, goal %.1f, %s\n",
                    name, tries, ours, theirs, ours / theirs, goal, Met(ours / theirs <= goal));
    }
    const double ourCpu = Percentile(grabberCpu, 50);
    const double theirCpu = Percentile(ffmpegCpu, 50);
    std::printf("stream cpu per picture (median): grabber %.1f ms, ffmpeg %.1f ms, ratio %.2f, "
                "goal 0.5, %s\n",
                ourCpu * 1000, theirCpu * 1000, ourCpu / theirCpu, Met(ourCpu / theirCpu <= 0.5));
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
