// Figures for the kept pictures; see run. Modes:
//   layout DAY [COUNT]    hard-links DAY/numbered/N.jpg (or NNNNN.jpg) into
//                         DAY/history as kept, one every 5 s
//   measure DAY ORLUMEN [export|positions|keeping|closing...]   prints the figures
//   mp4 DAY ORLUMEN COUNT [ROUNDS]   the MP4 export of COUNT pictures against
//                         ffmpeg's libx264 on the same files

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include "history/HistoryPaths.h"
#include "history/HistoryScan.h"
#include "history/THistoryStore.h"
#include "history/TPictureFrame.h"
#include "history/TLookBackWindow.h"
#include "history/TTimeLine.h"
#include "history/TimeLapseWriter.h"
#include "picture/JpegCodec.h"

namespace {

// One day at a picture each 5 s: 86,400 / 5 = 17,280. The last one lies 17,279 * 5000 = 86,395,000
// ms after kDayStart, so the whole set stays within one UTC day.
constexpr int kPictures = 17280;
constexpr qint64 kDayStart = 1772323200000; // 2026-03-01T00:00Z
constexpr qint64 kEvery = 5000;
// Layout files the pictures under this key, and the exports and the look-back window ask for it
// again, so a folder laid out under another key has to be laid out anew.
const QString kKey = QStringLiteral("Bench");

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: for 4 values that is index 2, the third smallest. An empty list gives 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Nearest rank, without interpolation: for 200 values and a share of 0.95 the rank is ceil(190) =
// 190, so index 189. The share must be above 0, since the rank is counted from 1; the min keeps a
// share above 1 on the last value.
double Percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0
                          : values[std::min(values.size() - 1,
                                            size_t(std::ceil(share * double(values.size())) - 1))];
}

// Hard links give the history its files without a second copy of the bytes, so both folders must
// be on one file system. The first failure ends the run with 1, and links made before it stay.
int Layout(const QString& day, int count)
{
    const QString history = day + QStringLiteral("/history");
    // The first file decides the naming for the whole folder: with 00001.jpg there, i = 0 reads
    // 00001.jpg and i = 41 reads 00042.jpg; otherwise they are 1.jpg and 42.jpg. A folder must not
    // mix the two.
    const bool padded = QFileInfo::exists(day + QStringLiteral("/numbered/00001.jpg"));
    for (int i = 0; i < count; ++i) {
        const QString to = PicturePath(history, kKey, kDayStart + i * kEvery);
        QDir().mkpath(QFileInfo(to).path());
        const QString from =
            padded
                ? QStringLiteral("%1/numbered/%2.jpg").arg(day).arg(i + 1, 5, 10, QLatin1Char('0'))
                : QStringLiteral("%1/numbered/%2.jpg").arg(day).arg(i + 1);
        // link() refuses a name that exists, so a second layout over the same history stops here
        // at its first picture.
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
            std::fprintf(stderr, "cannot link %s\n", qPrintable(to));
            return 1;
        }
    }
    return 0;
}

// Wall time from before the start of the program until it has ended, so process start counts for
// both sides of a comparison. A program that can't start, exits with an error or runs past ten
// minutes gives -1, with its error output printed.
double RunMs(const QString& program, const QStringList& arguments)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

void Export(const QString& day, const QString& orlumen)
{
    const QString out = day + QStringLiteral("/out");
    QDir().mkpath(out);
    std::vector<double> ours;
    std::vector<double> peer;
    // Taken in turns, so both sides meet the same cache and load.
    // Each writes a new file, as a user's export would.
    for (int round = 0; round < 5; ++round) {
        QFile::remove(out + "/orlumen.mkv");
        QFile::remove(out + "/ffmpeg.mkv");
        ours.push_back(
            RunMs(orlumen, {"--history-folder", day + "/history", "--cams-folder", day + "/cams",
                            "--export-timelapse", kKey, out + "/orlumen.mkv"}));
        // The pattern %d asks for unpadded names counted up by one (1.jpg, 2.jpg), so this figure
        // needs the folder in that form. With -c copy the JPEG data goes into the file as it is,
        // without a new encode.
        peer.push_back(RunMs(QStringLiteral("ffmpeg"),
                             {"-v", "error", "-y", "-framerate", "30", "-i",
                              day + "/numbered/%d.jpg", "-c", "copy", out + "/ffmpeg.mkv"}));
    }
    // Five rounds, so the median is the third fastest. A ratio of 1.2 still meets the goal: 600 ms
    // against 500 ms passes.
    const double o = Median(ours);
    const double f = Median(peer);
    std::printf("history export %d pictures 640x480: orlumen --export-timelapse %.0f ms, ffmpeg "
                "-c copy %.0f ms, ratio %.2f, goal 1.2, %s\n",
                kPictures, o, f, o / f, o / f <= 1.2 ? "goal met" : "goal missed");
    std::fflush(stdout);
    QFile::remove(out + "/orlumen.mkv");
    QFile::remove(out + "/ffmpeg.mkv");
}

// The H.264 export of a day against ffmpeg on the same JPEG files, both
// libx264 at its veryfast preset and CRF 23, yuv420p, the index first.
void Mp4(const QString& day, const QString& orlumen, int count, int rounds)
{
    const QString out = day + QStringLiteral("/out");
    QDir().mkpath(out);
    const QString ours = out + QStringLiteral("/orlumen.mp4");
    const QString theirs = out + QStringLiteral("/ffmpeg.mp4");
    std::vector<double> ourTimes;
    std::vector<double> peerTimes;
    // The outputs are removed at the start of a round and not at its end, because the sizes are
    // read from the last round's files after the loop.
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(ours);
        QFile::remove(theirs);
        const auto runOurs = [&] {
            ourTimes.push_back(
                RunMs(orlumen, {"--history-folder", day + "/history", "--cams-folder",
                                day + "/cams", "--export-timelapse", kKey, "--fps", "25", ours}));
        };
        const auto runPeer = [&] {
            // glob takes the names in alphabetical order, which is the order of time just for
            // padded names: 10.jpg would come before 2.jpg.
            peerTimes.push_back(
                RunMs(QStringLiteral("ffmpeg"), {"-v",         "error",   "-y",
                                                 "-framerate", "25",      "-pattern_type",
                                                 "glob",       "-i",      day + "/numbered/*.jpg",
                                                 "-c:v",       "libx264", "-preset",
                                                 "veryfast",   "-crf",    "23",
                                                 "-pix_fmt",   "yuv420p", "-movflags",
                                                 "+faststart", theirs}));
        };
        // Taken in turns, first one then the other, for the same cache and load.
        if (round % 2 == 0) {
            // The side that goes first changes with the round: orlumen in rounds 0, 2, 4, ffmpeg
            // in 1, 3, 5. With the default single round orlumen goes first.
            runOurs();
            runPeer();
        } else {
            runPeer();
            runOurs();
        }
    }
    const double o = Median(ourTimes);
    const double f = Median(peerTimes);
    const double ourSize = double(QFileInfo(ours).size());
    const double peerSize = double(QFileInfo(theirs).size());
    // The count and the 1280x720 are labels here and choose nothing: orlumen exports what the key
    // holds and ffmpeg takes what the pattern matches, so the folder has to be laid out with that
    // same count.
    std::printf("history mp4 export %d pictures 1280x720 at 25 fps, crf 23 (median of %d): "
                "orlumen %.0f ms %.1f MB, ffmpeg libx264 veryfast %.0f ms %.1f MB; time ratio "
                "%.2f (goal 1.0, %s), size ratio %.2f (goal 1.2, %s)\n",
                count, rounds, o, ourSize / 1e6, f, peerSize / 1e6, o / f,
                o / f <= 1.0 ? "met" : "missed", ourSize / peerSize,
                ourSize / peerSize <= 1.2 ? "met" : "missed");
    std::fflush(stdout);
}

void Positions(const QString& day)
{
    // Limits that never remove anything of the day.
    THistoryLimits limits;
    limits.MaxAgeMsecs = qint64(1) << 60;
    limits.MaxDiskBytes = qint64(1) << 60;
    limits.MinFreePercent = 0;
    // The window works on this store by reference, so the store is declared first and is destroyed
    // last.
    THistoryStore store(day + QStringLiteral("/history"), limits);
    TLookBackWindow window(store, kKey, kKey);
    QEventLoop loop;
    QObject::connect(&window, &TLookBackWindow::IndexLoaded, &loop, &QEventLoop::quit);
    window.show();
    // Bounds the wait for the index at one minute. The loop ends the same way for the signal and
    // for the timer, so the count below tells whether the day was loaded.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    if (window.TimeLine->Count() != kPictures) {
        std::fprintf(stderr, "the time line holds %lld pictures\n",
                     static_cast<long long>(window.TimeLine->Count()));
        return;
    }
    // A fixed seed, so runs built with the same standard library jump to the same positions and
    // their figures can be compared.
    std::mt19937 random(27);
    std::uniform_int_distribution<int> position(0, kPictures - 1);
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        int index = position(random);
        // A jump to the position already held would be no move, so the next one is taken; after
        // the last, 17,279, that is 0.
        if (index == window.TimeLine->value())
            index = (index + 1) % kPictures;
        const qint64 wanted = window.TimeLine->Times().at(index);
        QElapsedTimer timer;
        timer.start();
        // Another picture may be reported on the way; the wait goes on until the one with the
        // wanted time is shown. The clock therefore runs from the jump to that picture.
        const QMetaObject::Connection shown =
            QObject::connect(&window, &TLookBackWindow::PictureShown, &loop, [&](qint64 time) {
                if (time == wanted)
                    loop.quit();
            });
        window.TimeLine->setValue(index);
        loop.exec();
        // The handler holds references to this pass's wanted time, so it must be gone before the
        // next pass begins.
        QObject::disconnect(shown);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double p95 = Percentile(times, 0.95);
    std::printf("history show any position (%d pictures, window %dx%d, 200 random positions): "
                "median %.1f ms, p95 %.1f ms, worst %.1f ms, goal p95 100 ms, ratio %.2f, %s\n",
                kPictures, window.Picture->width(), window.Picture->height(), Median(times), p95,
                *std::max_element(times.begin(), times.end()), p95 / 100,
                p95 <= 100 ? "goal met" : "goal missed");
    std::fflush(stdout);
}

// CPU time of the calling thread alone: waiting in an event loop and the work of other threads
// don't count. The difference between two calls made on the same thread is what has a meaning.
double ThreadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// CPU time of this process's thread with that name, from /proc.
double NamedThreadCpuMs(const QByteArray& name)
{
    // Linux lists a folder here for each live thread, so the thread has to be running at the time
    // of the call. The first one with the name is taken; with none the result is -1.
    QDirIterator tasks(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        const QString task = tasks.next();
        QFile comm(task + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile stat(task + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        // The name stands in parentheses and may hold spaces, so the split into fields starts
        // behind it. The rest begins with a space, which makes element 0 empty and state element
        // 1: field n is element n - 2, so utime is 12 and stime 13.
        const QList<QByteArray> fields = stat.readAll().split(')').value(1).split(' ');
        // After the name: state is field 3, utime 14 and stime 15.
        const double ticks = fields.value(12).toDouble() + fields.value(13).toDouble();
        // The kernel counts in ticks, so short work can read as 0. At 100 ticks a second one tick
        // is 10 ms, which is why a difference should span many pictures.
        return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
    }
    return -1;
}

// Reads step.jpg, 2 * step.jpg and so on, by unpadded names. A file that can't be opened is left
// out, so the list may be shorter than count, or empty.
QList<QByteArray> ReadPictures(const QString& folder, int count, int step)
{
    QList<QByteArray> pictures;
    for (int i = 1; i <= count; ++i) {
        QFile file(QStringLiteral("%1/%2.jpg").arg(folder).arg(i * step));
        if (file.open(QIODevice::ReadOnly))
            pictures.append(file.readAll());
    }
    return pictures;
}

// The CPU a kept picture costs, beside what decoding it costs anyway.
void Keeping(const QString& day, const QString& size, const QList<QByteArray>& pictures)
{
    // Without pictures there is no figure, and the n % pictures.size() below would divide by zero.
    if (pictures.isEmpty())
        return;
    qint64 bytes = 0;
    for (const QByteArray& picture : pictures)
        bytes += picture.size();
    const QString folder = day + QStringLiteral("/keep");
    QDir(folder).removeRecursively();
    constexpr int kKept = 3000;
    double ui = 0;
    double worker = 0;
    {
        // This block ends the store before the folder is removed, so its worker no longer writes
        // there.
        THistoryStore store(folder, THistoryLimits{});
        QEventLoop loop;
        // Lets the store finish its opening work first, so that isn't charged to the pictures.
        store.AfterPending(&loop, [&loop] { loop.quit(); });
        loop.exec();
        // Times of today, so the day's age limit takes nothing away; the
        // pictures in turn, so no two in a row are alike.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const double workerBefore = NamedThreadCpuMs("history");
        // In batches, as cameras would bring them, each batch let through;
        // the user-interface thread's part is its Keep() calls and the
        // signals that come back (and the batches' few wakeups).
        QObject listener;
        QObject::connect(&store, &THistoryStore::Kept, &listener, [](const QString&, qint64) {});
        const double uiBefore = ThreadCpuMs();
        for (int batch = 0; batch < kKept / 100; ++batch) {
            for (int i = 0; i < 100; ++i) {
                const int n = batch * 100 + i;
                // The pictures are 625 ms apart and go round 8 cameras, so one camera gets a
                // picture each 8 * 625 = 5000 ms. The 3000 together span about 31 minutes from
                // now.
                store.Keep(QStringLiteral("cam%1").arg(n % 8), pictures.at(n % pictures.size()),
                           QDateTime::fromMSecsSinceEpoch(now + n * 625, Qt::UTC));
            }
            store.AfterPending(&loop, [&loop] { loop.quit(); });
            loop.exec();
        }
        // Both ends are read while the store lives, since its thread can't be found by name
        // afterwards. The last batch has been let through by then, so its work is included.
        ui = ThreadCpuMs() - uiBefore;
        worker = NamedThreadCpuMs("history") - workerBefore;
    }
    QDir(folder).removeRecursively();
    // What a tile spends on a picture anyway: decoding it (at full size here).
    std::vector<double> decodes;
    for (int i = 0; i < 30; ++i) {
        const QByteArray& picture = pictures.at(i % pictures.size());
        const double before = ThreadCpuMs();
        QString error;
        // Asking for the picture's own frame size means no scaling down. Reading that size from
        // the JPEG is part of the measured time.
        DecodeScaled(picture, JpegFrameSize(picture), &error);
        decodes.push_back(ThreadCpuMs() - before);
    }
    const double decode = Median(decodes);
    // The worker's CPU is added to the user-interface thread's as if it ran on one core. With a
    // decode of 4 ms and 0.2 ms for keeping, the last ratio is 4.2 / 4 = 1.05.
    const double perPicture = (ui + worker) / kKept;
    std::printf("history keeping cpu per picture %s (%d pictures of %.0f KB, 8 cameras): "
                "user-interface thread %.3f ms, worker %.3f ms; its decode %.2f ms; "
                "(decode + keep) / decode %.2f (the wall's own on/off ratio needs the wiring)\n",
                qPrintable(size), kKept, double(bytes) / double(pictures.size()) / 1024, ui / kKept,
                worker / kKept, decode, (decode + perPicture) / decode);
    std::fflush(stdout);
}

void Closing(const QString& day, const QList<QByteArray>& pictures)
{
    if (pictures.isEmpty())
        return;
    const QString folder = day + QStringLiteral("/close");
    QDir(folder).removeRecursively();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::vector<double> times;
    // The rounds share one folder, so their times must not meet: a round covers 2000 pictures 1 s
    // apart, and round 1 starts 2,000,000 ms after round 0.
    for (int round = 0; round < 5; ++round) {
        auto store = std::make_unique<THistoryStore>(folder, THistoryLimits{});
        // As much as the queue takes: a disk slower than the cameras.
        for (int n = 0; n < 2000; ++n)
            store->Keep(QStringLiteral("close"), pictures.at(n % pictures.size()),
                        QDateTime::fromMSecsSinceEpoch(now + (round * 2000 + n) * 1000, Qt::UTC));
        // Started after the last Keep(), so what is timed is the destructor with the queue still
        // loaded, the wait a user would notice on closing.
        QElapsedTimer timer;
        timer.start();
        store.reset();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("history closing with %d MB of pictures queued: median %.2f ms, worst %.2f ms\n",
                int(THistoryStore::kMaxQueuedBytes >> 20), Median(times),
                *std::max_element(times.begin(), times.end()));
    QDir(folder).removeRecursively();
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // A COUNT that is not a number reads as 0, which links nothing and still returns 0.
    if (arguments.size() >= 3 && arguments.at(1) == QLatin1String("layout"))
        return Layout(arguments.at(2), arguments.size() > 3 ? arguments.at(3).toInt() : kPictures);
    if (arguments.size() >= 5 && arguments.at(1) == QLatin1String("mp4")) {
        Mp4(arguments.at(2), arguments.at(3), arguments.at(4).toInt(),
            arguments.size() > 5 ? std::max(1, arguments.at(5).toInt()) : 1);
        return 0;
    }
    if (arguments.size() < 4 || arguments.at(1) != QLatin1String("measure")) {
        std::fprintf(stderr, "usage: bench_history layout DAY | measure DAY ORLUMEN\n");
        return 2;
    }
    const QString day = arguments.at(2);
    // The figures named after the folder and program, or all of them.
    const QStringList only = arguments.mid(4);
    const auto wanted = [&only](const char* name) {
        return only.isEmpty() || only.contains(QLatin1String(name));
    };
    if (wanted("export"))
        Export(day, arguments.at(3));
    if (wanted("positions"))
        Positions(day);
    // Read once for the two figures that use it, 1.jpg to 64.jpg. Without this folder the list is
    // empty and both skip their line without a message.
    const QList<QByteArray> large = ReadPictures(day + QStringLiteral("/large"), 64, 1);
    if (wanted("keeping")) {
        // Steps of 37 spread the 400 pictures over the day, from 37.jpg to 14800.jpg, so the
        // sample isn't one short scene.
        Keeping(day, QStringLiteral("640x480"),
                ReadPictures(day + QStringLiteral("/numbered"), 400, 37));
        Keeping(day, QStringLiteral("1920x1080"), large);
    }
    if (wanted("closing"))
        Closing(day, large);
    return 0;
}
