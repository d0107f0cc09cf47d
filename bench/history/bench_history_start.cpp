// Times start-up to a shown main window with 100,000 kept pictures (ten
// cameras, the last 20 hours) against the same start-up with an empty
// history, both in the same run, alternating.
// Usage: bench_history_start [RUNS [PICTURES]]
// Prints: history start with N kept pictures: <ms> ms, empty history: <ms> ms, ratio R
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWindow>

#include "app/TMainForm.h"
#include "bench/BenchSupport.h"
#include "history/HistoryPaths.h"

namespace {

// A small real JPEG, hard-linked as every picture (from a few copies: a file
// takes at most 65,000 links): the names and the index are what a start
// reads, not the bytes.
const char kPicture[] = "tests/data/testorig.jpg";

constexpr int kCopies = 4;

bool MakeHistory(const QString& folder, const QString& picture, int count)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 span = qint64(20) * 3600 * 1000;
    for (int i = 0; i < count; ++i) {
        const QString key = QStringLiteral("Camera %1").arg(i % 10);
        const QString to = PicturePath(folder, key, now - span + span / count * i);
        if (!QDir().mkpath(QFileInfo(to).path()) ||
            ::link(QFile::encodeName(picture + QString::number(i % kCopies)).constData(),
                   QFile::encodeName(to).constData()) != 0)
            return false;
    }
    return true;
}

// From constructing the main window to its first frame on the screen.
double TimeStartup(const QString& root)
{
    QElapsedTimer timer;
    timer.start();
    auto* form = new TMainForm(root + QStringLiteral("/orlumen"), root + QStringLiteral("/cams"),
                               root + QStringLiteral("/history"));
    form->show();
    QWindow* window = form->windowHandle();
    while (!window || !window->isExposed()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        window = form->windowHandle();
    }
    QApplication::processEvents();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    delete form;
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        qFatal("no temporary folder");
    // Settings go to a private home, never the user's.
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int pictures = argc > 2 ? std::max(10, std::atoi(argv[2])) : 100000;

    const QString kept = home.path() + QStringLiteral("/kept");
    const QString empty = home.path() + QStringLiteral("/empty");
    const QString picture = home.path() + QStringLiteral("/picture.jpg");
    for (int copy = 0; copy < kCopies; ++copy) {
        if (!QFile::copy(QStringLiteral(ORLUMEN_SOURCE_DIR "/") + QLatin1String(kPicture),
                         picture + QString::number(copy)))
            qFatal("cannot copy the picture");
    }
    if (!MakeHistory(kept + QStringLiteral("/history"), picture, pictures))
        qFatal("cannot lay out the kept pictures");
    for (const QString& root : {kept, empty})
        QDir().mkpath(root + QStringLiteral("/cams"));

    // One untimed start-up each warms the caches and the code paths.
    TimeStartup(kept);
    TimeStartup(empty);
    std::vector<double> keptTimes;
    std::vector<double> emptyTimes;
    for (int run = 0; run < runs; ++run) {
        keptTimes.push_back(TimeStartup(kept));
        emptyTimes.push_back(TimeStartup(empty));
    }
    const double a = Median(keptTimes);
    const double b = Median(emptyTimes);
    std::printf("history start with %d kept pictures: %.1f ms, empty history: %.1f ms, ratio "
                "%.2f, goal 1.2, %s\n",
                pictures, a, b, b > 0 ? a / b : 0.0,
                b > 0 && a / b <= 1.2 ? "goal met" : "goal missed");
    return 0;
}
