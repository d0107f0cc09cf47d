// Times start-up to a shown main window with 10,000 camera files in 200 groups
// against start-up with one camera file, and against the floor: listing the
// same cams folder and reading every camera file whole (opendir, open, read,
// close; nothing decoded), all in the same run, alternating.
// Usage: bench_startup [RUNS [CAMERAS]]   (CAMERAS: 10000 unless given)
// Prints: startup 10000 cams: <ms> ms, 1 cam: <ms> ms, ratio R
//         startup 10000 cams: <ms> ms, reading the camera files alone <ms> ms, ratio R
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWindow>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// The floor: every camera file of the folder read whole, as start-up must.
double TimeReadingFiles(const QString& executable, int expected)
{
    const QByteArray cams =
        QFileInfo(executable).dir().filePath(QStringLiteral("cams")).toLocal8Bit();
    QElapsedTimer timer;
    timer.start();
    DIR* dir = opendir(cams.constData());
    if (dir == nullptr)
        qFatal("cannot list %s", cams.constData());
    const int dirFd = dirfd(dir);
    char buffer[4096];
    qint64 bytes = 0;
    int files = 0;
    while (const dirent* entry = readdir(dir)) {
        const size_t length = strlen(entry->d_name);
        if (length < 4 || strcmp(entry->d_name + length - 4, ".ovc") != 0)
            continue;
        const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            qFatal("cannot open %s", entry->d_name);
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            bytes += n;
        close(fd);
        ++files;
    }
    closedir(dir);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (files != expected || bytes == 0)
        qFatal("read %d camera files, not %d", files, expected);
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
    TimeReadingFiles(big, cameras);
    std::vector<double> bigTimes;
    std::vector<double> smallTimes;
    std::vector<double> floorTimes;
    for (int run = 0; run < runs; ++run) {
        bigTimes.push_back(TimeStartup(big));
        smallTimes.push_back(TimeStartup(small));
        floorTimes.push_back(TimeReadingFiles(big, cameras));
    }
    const double a = Median(bigTimes);
    const double b = Median(smallTimes);
    const double f = Median(floorTimes);
    std::printf("startup %d cams: %.1f ms, 1 cam: %.1f ms, ratio %.2f\n", cameras, a, b,
                b > 0 ? a / b : 0.0);
    std::printf("startup %d cams: %.1f ms, reading the camera files alone %.1f ms, ratio %.2f; "
                "above the floor and the 1-camera start %.1f us a camera\n",
                cameras, a, f, f > 0 ? a / f : 0.0, (a - b - f) * 1000.0 / cameras);
    return 0;
}
