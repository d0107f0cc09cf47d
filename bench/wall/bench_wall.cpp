// The camera wall under load: the program's own main window opens its wall on
// the cameras of bench_wall_server (healthy ones with latency of its making,
// dripping and silent ones beside them), runs for a warm-up and a measured
// span, and prints four figures, each with its goal:
//  - punctuality of the healthy cameras: the share of fetches that started
//    within 1 s of falling due. Judged from the server's log (the server's
//    clock): a camera falls due its refresh interval after its previous
//    picture was sent; a camera that was due before the end and never came
//    counts as late.
//  - CPU per picture: the process's CPU time (every thread) per tile picture
//    decoded during the span, against plain libjpeg decoding the same files
//    at the same scale on a thread of this process during the same span.
//  - the worst lateness of a 1-second timer on the user-interface thread, with
//    the longest event the thread handled (in wall-clock and CPU time).
//  - the resident set at the end of the span, with where it goes.
//
// Usage: bench_wall --list FILE --pictures DIR --log FILE [--refresh S]
//                   [--warmup S] [--seconds S] [--size WxH]
// FILE holds "kind URL" lines (bench_wall_server's list); DIR holds the
// pic-NN.jpg files served; the log is the server's, written as
// "$msec $request_time $status $request_uri".

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "app/TMainForm.h"
#include "bench/BenchSupport.h"
#include "bench/BenchWall.h"
#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "picture/JpegCodec.h"
#include "wall/TCameraWall.h"
#include "wall/TDownloadSlots.h"
#include "wall/TWallTile.h"

namespace {

double NowSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Plain libjpeg: the file decoded to RGB rows at scale n/8, as the tiles ask.
size_t PlainDecode(const QByteArray& jpeg, int scaleNumerator, std::vector<unsigned char>& rows)
{
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = static_cast<unsigned>(scaleNumerator);
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const size_t stride = size_t(cinfo.output_width) * 3;
    rows.resize(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rows.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return rows.size();
}

struct Request
{
    double Start = 0;
    double End = 0;
};

struct Punctuality
{
    int Fetches = 0;
    int OnTime = 0;
    double Worst = 0;
};

// Reads "$msec $request_time $status $request_uri" lines and judges every fetch that
// fell due inside [from, to).
Punctuality JudgeLog(const QString& path, double from, double to, int refresh)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    QHash<QByteArray, std::vector<Request>> byCamera;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 4 || f[2] != "200")
            continue;
        const double end = f[0].toDouble();
        byCamera[f[3]].push_back({end - f[1].toDouble(), end});
    }
    Punctuality p;
    for (auto it = byCamera.begin(); it != byCamera.end(); ++it) {
        std::vector<Request>& requests = it.value();
        std::sort(requests.begin(), requests.end(),
                  [](const Request& a, const Request& b) { return a.Start < b.Start; });
        for (size_t i = 0; i < requests.size(); ++i) {
            const double due = requests[i].End + refresh;
            if (due < from || due >= to)
                continue;
            ++p.Fetches;
            // The next fetch, or none yet: then it is late by the time left.
            const double late = i + 1 < requests.size() ? requests[i + 1].Start - due : to - due;
            if (late <= 1.0)
                ++p.OnTime;
            p.Worst = std::max(p.Worst, late);
        }
    }
    return p;
}

const char* Verdict(bool met)
{
    return met ? "goal met" : "GOAL MISSED";
}

} // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    TTimedApplication<QApplication> app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions(
        {{"list", "the cameras: kind and address a line", "file"},
         {"pictures", "folder of the pic-NN.jpg served", "dir"},
         {"log", "the server's log", "file"},
         {"refresh", "refresh interval", "seconds", "5"},
         {"warmup", "warm-up", "seconds", "15"},
         {"seconds", "measured span", "seconds", "60"},
         {"size", "wall window size", "WxH", "1600x900"},
         {"keep", "keep the pictures to look back (on, as shipped) or not", "on|off", "on"}});
    parser.process(app);
    const QDir pictures(parser.value("pictures"));
    const QStringList files = pictures.entryList({"pic-*.jpg"}, QDir::Files, QDir::Name);
    QFile listFile(parser.value("list"));
    if (files.isEmpty() || parser.value("log").isEmpty() || !listFile.open(QIODevice::ReadOnly))
        qFatal("needs --list, --pictures with pic-NN.jpg files and --log");
    const int refresh = parser.value("refresh").toInt();
    const int warmup = parser.value("warmup").toInt();
    const int seconds = parser.value("seconds").toInt();
    const QStringList size = parser.value("size").split('x');

    // The catalogue: one camera per line of the list, in one group.
    QTemporaryDir camsRoot;
    const QString cams = camsRoot.filePath(QStringLiteral("cams"));
    QDir().mkpath(cams);
    QHash<QString, int> kinds;
    int cameras = 0;
    for (const QByteArray& line : listFile.readAll().split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(' ');
        if (f.size() != 2)
            continue;
        ++kinds[QString::fromLatin1(f[0])];
        TCamera camera;
        camera.CameraTitle = RecordText(QStringLiteral("cam %1").arg(cameras++, 3, 10, QChar('0')));
        camera.ImageAddress = RecordText(QString::fromLatin1(f[1]));
        camera.GroupName = RecordText(QStringLiteral("Wall"));
        camera.RefreshRate = refresh;
        SaveCamera(cams, camera);
    }
    if (cameras == 0)
        qFatal("no cameras in %s", qPrintable(listFile.fileName()));

    // Kept pictures go to a folder of the run's own, as everything else does.
    SetKeepPictures(parser.value("keep") != QLatin1String("off"));
    TMainForm form(QString(), cams, camsRoot.filePath(QStringLiteral("history")));
    TCameraWall* wall =
        OpenBenchWall(form, QSize(size.value(0).toInt(), size.value(1).toInt()), cameras);

    bool measuring = false;
    int pictures_ = 0;
    for (TWallTile* tile : wall->Tiles())
        QObject::connect(tile, &TWallTile::PictureDecoded, &app, [&] {
            if (measuring)
                ++pictures_;
        });

    // The user-interface thread's own 1-second timer.
    double worstTick = 0;
    QElapsedTimer tickClock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1000);
    // What ran on the thread between the worst tick's due time and its
    // running: one long event, or many back to back.
    QString worstTickEvents;
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        const double late = tickClock.nsecsElapsed() / 1e6 - 1000;
        if (measuring && late > worstTick) {
            worstTick = late;
            const qint64 now = app.Now();
            worstTickEvents = app.EventsBetween(now - qint64(late * 1e6), now);
        }
        tickClock.restart();
    });

    // The plain decodes run on a thread of their own all through the span,
    // a picture every 50 ms, so both sides meet the same machine; their CPU
    // time is taken out of the program's.
    std::vector<QByteArray> jpegs;
    double jpegBytes = 0;
    for (const QString& file : files) {
        QFile f(pictures.filePath(file));
        if (!f.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(file));
        jpegs.push_back(f.readAll());
        jpegBytes += double(jpegs.back().size());
    }
    std::atomic<bool> stopPlain{false};
    std::thread plain;
    double plainCpu = 0;       // the decodes alone
    double plainThreadCpu = 0; // the whole thread
    int plainDecodes = 0;
    int scaleNumerator = 8;
    QSize fullSize;

    double from = 0, cpuFrom = 0, uiFrom = 0, to = 0, cpu = 0, ui = 0, rss = 0;
    // The picture store's lane keeps every picture (--keep): program work, but
    // none a plain decode does, so it is shown apart.
    double historyFrom = 0, history = 0;
    double shownPictures = 0;
    double longestEvent = 0, longestEventCpu = 0;
    int mostHeld = 0, mostCounted = 0, socketBound = 0, globalLimit = 0;
    qint64 longestWait = 0;
    QString longestEventWhat;
    struct mallinfo2 heap
    {
    };
    QTimer::singleShot(warmup * 1000, &app, [&] {
        // The scale the tiles decode at: the one their decodes ask for (they
        // keep only the picture fitted from it).
        const TWallTile* shown = nullptr;
        for (TWallTile* tile : wall->Tiles())
            if (!tile->Picture().isNull())
                shown = tile;
        fullSize = QImageReader(pictures.filePath(files.first())).size();
        if (!shown || !fullSize.isValid())
            qFatal("no tile showed a picture during the warm-up");
        scaleNumerator = ScaleNumeratorFor(fullSize, shown->PictureKind().Target);

        measuring = true;
        app.Reset();
        wall->Slots().ResetFigures();
        from = NowSeconds();
        cpuFrom = CpuSeconds();
        uiFrom = ThreadCpuSeconds();
        historyFrom = NamedThreadsCpuSeconds("history");
        tickClock.start();
        tick.start();
        plain = std::thread([&] {
            std::vector<unsigned char> rows;
            double decoding = 0;
            int decodes = 0;
            for (size_t i = 0; !stopPlain; i = (i + 1) % jpegs.size()) {
                const double before = ThreadCpuSeconds();
                if (PlainDecode(jpegs[i], scaleNumerator, rows) == 0)
                    qFatal("plain decode gave nothing");
                decoding += ThreadCpuSeconds() - before;
                ++decodes;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            plainDecodes = decodes;
            plainCpu = decoding;
            plainThreadCpu = ThreadCpuSeconds();
        });
    });
    QTimer::singleShot((warmup + seconds) * 1000, &app, [&] {
        measuring = false;
        stopPlain = true;
        plain.join();
        to = NowSeconds();
        cpu = CpuSeconds() - cpuFrom - plainThreadCpu;
        ui = ThreadCpuSeconds() - uiFrom;
        history = NamedThreadsCpuSeconds("history") - historyFrom;
        rss = ProcStatusMegabytes(QStringLiteral("self"), "VmRSS");
        longestEvent = app.WorstWallMs();
        longestEventCpu = app.WorstCpuMs();
        longestEventWhat = app.WorstCpuWhat();
        heap = mallinfo2();
        mostHeld = wall->Slots().MostHeld();
        mostCounted = wall->Slots().MostCounted();
        socketBound = wall->Slots().SocketLimit();
        longestWait = wall->Slots().LongestWait();
        globalLimit = wall->Slots().Limits().Global;
        for (TWallTile* tile : wall->Tiles())
            shownPictures += double(tile->Picture().sizeInBytes());
        app.quit();
    });
    QApplication::exec();
    wall->close();
    const double plainPer = plainDecodes > 0 ? plainCpu / plainDecodes : 0;

    const Punctuality p = JudgeLog(parser.value("log"), from, to, refresh);
    const double share = p.Fetches > 0 ? 100.0 * p.OnTime / p.Fetches : 0;
    const double programPer = pictures_ > 0 ? cpu / pictures_ : 0;
    const double cpuRatio = plainPer > 0 ? programPer / plainPer : 0;
    constexpr double kMB = 1024.0 * 1024.0;
    std::printf("wall: %d cameras (%d healthy, %d dripping, %d silent), %dx%d pictures decoded at "
                "%d/8, refresh %d s, %d s measured after %d s warm-up\n",
                cameras, kinds.value("healthy"), kinds.value("dripping"), kinds.value("silent"),
                fullSize.width(), fullSize.height(), scaleNumerator, refresh, seconds, warmup);
    std::printf("wall punctuality: %d of %d fetches of healthy cameras within 1 s of falling due "
                "(%.1f %%), worst %.2f s late, goal 99 %%, ratio %.3f, %s\n",
                p.OnTime, p.Fetches, share, p.Worst, share / 99.0, Verdict(share >= 99.0));
    std::printf("wall cpu per picture: program %.2f ms (%d pictures; user-interface thread "
                "%.2f ms, workers %.2f ms of which the picture store's lane %.2f ms), plain "
                "libjpeg %.2f ms, ratio %.2f, goal 1.15, %s\n",
                programPer * 1e3, pictures_, pictures_ > 0 ? ui / pictures_ * 1e3 : 0,
                pictures_ > 0 ? (cpu - ui) / pictures_ * 1e3 : 0,
                pictures_ > 0 ? history / pictures_ * 1e3 : 0, plainPer * 1e3, cpuRatio,
                Verdict(pictures_ > 0 && cpuRatio <= 1.15));
    // The thread's CPU time in the longest event tells the program's own
    // holding up of the thread from other programs taking the cores.
    std::printf("wall ui timer: worst %.1f ms late, goal 20 ms, ratio %.2f, %s; the longest "
                "event %.1f ms, the costliest %.1f ms of the thread's CPU (%s)\n",
                worstTick, worstTick / 20.0, Verdict(worstTick <= 20.0), longestEvent,
                longestEventCpu, qPrintable(longestEventWhat));
    std::printf("wall ui timer, its worst lateness: %s\n", qPrintable(worstTickEvents));
    std::printf("wall rss: %.1f MB at the end, goal 200 MB, ratio %.2f, %s\n", rss, rss / 200.0,
                Verdict(rss <= 200.0));
    // Whether the download slots held anyone back during the span.
    std::printf("wall slots: at most %d downloads held (socket bound %d), at most %d moving bytes "
                "(limit %d), the longest wait for a place %lld ms\n",
                mostHeld, socketBound, mostCounted, globalLimit,
                static_cast<long long>(longestWait));
    std::printf("wall memory: heap in use %.1f MB (%.1f MB of it mapped alone), free but kept "
                "%.1f MB; the tiles' pictures %.1f MB; a served JPEG %.0f KB on average\n",
                double(heap.uordblks + heap.hblkhd) / kMB, double(heap.hblkhd) / kMB,
                double(heap.fordblks) / kMB, shownPictures / kMB, jpegBytes / jpegs.size() / 1024);
    std::fflush(stdout);
    return 0;
}
