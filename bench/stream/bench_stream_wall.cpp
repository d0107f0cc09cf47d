// Stream cameras on the wall: the program's own main window opens its wall on
// N cameras that all name one RTSP stream (a server started by
// bench/stream/run), runs a warm-up and a measured span, and prints:
//  - punctuality: the share of pictures that arrived within 1 s of falling
//    due, a camera falling due its refresh interval after its previous
//    picture arrived (so the fetch's own time counts against it); a camera
//    due before the end whose picture never came counts as late;
//  - the worst lateness of a 1-second timer on the user-interface thread,
//    with the longest event the thread handled;
//  - the resident set at the end of the span.
//
// Usage: bench_stream_wall --url URL [--cameras N] [--refresh S] [--warmup S]
//                          [--seconds S] [--size WxH]

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/TMainForm.h"
#include "bench/BenchSupport.h"
#include "bench/BenchWall.h"
#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "fetch/TFetchCycle.h"
#include "wall/TCameraWall.h"
#include "wall/TWallTile.h"

namespace {

const char* Verdict(bool met)
{
    return met ? "goal met" : "GOAL MISSED";
}

} // namespace

int main(int argc, char* argv[])
{
    TTimedApplication<QApplication> app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"url", "the stream every camera names", "url"},
                       {"cameras", "how many cameras", "n", "16"},
                       {"refresh", "refresh interval", "seconds", "5"},
                       {"warmup", "warm-up", "seconds", "15"},
                       {"seconds", "measured span", "seconds", "60"},
                       {"size", "wall window size", "WxH", "1600x900"}});
    parser.process(app);
    if (parser.value("url").isEmpty())
        qFatal("needs --url");
    const int cameras = parser.value("cameras").toInt();
    const int refresh = parser.value("refresh").toInt();
    const int warmup = parser.value("warmup").toInt();
    const int seconds = parser.value("seconds").toInt();
    const QStringList size = parser.value("size").split('x');

    QTemporaryDir camsRoot;
    const QString cams = camsRoot.filePath(QStringLiteral("cams"));
    for (int i = 0; i < cameras; ++i) {
        TCamera camera;
        camera.CameraTitle = RecordText(QStringLiteral("stream %1").arg(i, 2, 10, QChar('0')));
        camera.ImageAddress = RecordText(parser.value("url"));
        camera.GroupName = RecordText(QStringLiteral("Streams"));
        camera.RefreshRate = refresh;
        SaveCamera(cams, camera);
    }
    // As shipped: the pictures are kept to look back, here in the run's own folder.
    SetKeepPictures(true);
    TMainForm form(QString(), cams, camsRoot.filePath(QStringLiteral("history")));
    TCameraWall* wall =
        OpenBenchWall(form, QSize(size.value(0).toInt(), size.value(1).toInt()), cameras);

    QElapsedTimer clock;
    clock.start();
    QHash<TWallTile*, std::vector<double>> arrivals;
    int failures = 0;
    bool measuring = false;
    for (TWallTile* tile : wall->Tiles()) {
        QObject::connect(&tile->Cycle(), &TFetchCycle::PictureArrived, &app,
                         [&, tile] { arrivals[tile].push_back(clock.nsecsElapsed() / 1e9); });
        QObject::connect(&tile->Cycle(), &TFetchCycle::FetchFailed, &app, [&] {
            if (measuring)
                ++failures;
        });
    }

    // The user-interface thread's own 1-second timer.
    TLatenessProbe tick(1000);

    double from = 0, to = 0, cpuFrom = 0, cpu = 0, rss = 0, longestEvent = 0, worstTick = 0;
    QString longestWhat;
    QTimer::singleShot(warmup * 1000, &app, [&] {
        measuring = true;
        app.Reset();
        from = clock.nsecsElapsed() / 1e9;
        cpuFrom = CpuSeconds();
        tick.Reset();
    });
    QTimer::singleShot((warmup + seconds) * 1000, &app, [&] {
        measuring = false;
        to = clock.nsecsElapsed() / 1e9;
        cpu = CpuSeconds() - cpuFrom;
        worstTick = tick.Worst();
        rss = ProcStatusMegabytes(QStringLiteral("self"), "VmRSS");
        longestEvent = app.WorstWallMs();
        longestWhat = app.WorstCpuWhat();
        app.quit();
    });
    QApplication::exec();
    wall->close();

    int due = 0, onTime = 0, pictures = 0;
    double worst = 0;
    for (const std::vector<double>& times : std::as_const(arrivals)) {
        for (size_t i = 0; i < times.size(); ++i) {
            if (times[i] >= from && times[i] < to)
                ++pictures;
            const double falls = times[i] + refresh;
            if (falls < from || falls >= to)
                continue;
            ++due;
            const double late = (i + 1 < times.size() ? times[i + 1] : to) - falls;
            onTime += late <= 1.0 ? 1 : 0;
            worst = std::max(worst, late);
        }
    }
    const double share = due > 0 ? 100.0 * onTime / due : 0;
    std::printf("stream wall: %d RTSP cameras every %d s on the real wall, %d s measured after "
                "%d s warm-up; %d pictures, %d failed fetches, cpu %.1f ms per picture\n",
                cameras, refresh, seconds, warmup, pictures, failures,
                pictures > 0 ? cpu / pictures * 1e3 : 0.0);
    std::printf("stream wall punctuality: %d of %d pictures within 1 s of falling due (%.1f %%), "
                "worst %.2f s late, goal 99 %%, %s\n",
                onTime, due, share, worst, Verdict(due > 0 && share >= 99.0));
    std::printf("stream wall ui timer: worst %.1f ms late, goal 20 ms, %s; the longest event "
                "%.1f ms (%s)\n",
                worstTick, Verdict(worstTick <= 20.0), longestEvent, qPrintable(longestWhat));
    std::printf("stream wall rss: %.1f MB, goal 300 MB, %s\n", rss, Verdict(rss <= 300.0));
    return 0;
}
