// Times start-up to a shown main window with 10,000 camera files in 200 groups
// against start-up with one camera file, both in the same run, alternating.
// Usage: bench_startup [RUNS [CAMERAS]]   (CAMERAS: 10000 unless given)
// Prints: startup 10000 cams: <ms> ms, 1 cam: <ms> ms, ratio R
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWindow>

#include "app/TMainForm.h"
#include "bench/BenchSupport.h"
#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"

namespace {

// Lays out a program folder with a cams folder of `count` cameras in `groups`
// groups; returns the executable path inside it.
QString MakeCatalogue(const QString& root, int count, int groups)
{
    const QString cams = root + QStringLiteral("/cams");
    if (!QDir().mkpath(cams))
        qFatal("cannot create %s", qPrintable(cams));
    for (int i = 0; i < count; ++i) {
        TCamera camera;
        camera.CameraTitle =
            RecordText(QStringLiteral("Camera %1").arg(i, 5, 10, QLatin1Char('0')));
        // Nothing answers on port 1: a fetch, should one start, ends at once.
        camera.ImageAddress = RecordText(QStringLiteral("http://127.0.0.1:1/cam%1.jpg").arg(i));
        camera.HomepageAddress = RecordText(QStringLiteral("http://127.0.0.1:1/"));
        camera.GroupName =
            RecordText(QStringLiteral("Group %1").arg(i % groups, 3, 10, QLatin1Char('0')));
        camera.RefreshRate = 60;
        SaveCamera(cams, camera);
    }
    return root + QStringLiteral("/orlumen");
}

// From constructing the main window to its first frame on the screen.
double TimeStartup(const QString& executable)
{
    QElapsedTimer timer;
    timer.start();
    auto* form = new TMainForm(executable);
    form->show();
    QWindow* window = form->windowHandle();
    while (!window || !window->isExposed()) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        window = form->windowHandle();
    }
    QApplication::processEvents();
    const double ms = timer.nsecsElapsed() / 1e6;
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
    const int cameras = argc > 2 ? std::max(200, std::atoi(argv[2])) : 10000;

    const QString big = MakeCatalogue(home.path() + QStringLiteral("/big"), cameras, 200);
    const QString small = MakeCatalogue(home.path() + QStringLiteral("/small"), 1, 1);

    // One untimed start-up each warms the caches and the code paths.
    TimeStartup(big);
    TimeStartup(small);
    std::vector<double> bigTimes;
    std::vector<double> smallTimes;
    for (int run = 0; run < runs; ++run) {
        bigTimes.push_back(TimeStartup(big));
        smallTimes.push_back(TimeStartup(small));
    }
    const double a = Median(bigTimes);
    const double b = Median(smallTimes);
    std::printf("startup %d cams: %.1f ms, 1 cam: %.1f ms, ratio %.2f\n", cameras, a, b,
                b > 0 ? a / b : 0.0);
    return 0;
}
