// Times what a fetched picture costs the window (one decode, as a worker does
// it, filling the shown and the hidden view) against djpeg quantising the
// same file.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>

#include "bench/BenchSupport.h"
#include "picture/JpegCodec.h"
#include "picture/TJPEGImage.h"
#include "picture/TPictureViews.h"

namespace {

// One fetch as the main window does it: one decode fills a fresh pair of views.
double TimeViews(const QByteArray& bytes)
{
    QWidget window;
    const TPictureViews views = TPictureViews::Make(&window);

    QElapsedTimer timer;
    timer.start();
    views.ShowDecoded(DecodeJpeg(bytes, views.Shown->Settings(), {}));
    const double ms = timer.nsecsElapsed() / 1e6;
    if (views.Probe->Picture().isNull() || views.Probe->size() != views.Shown->Picture().size())
        qFatal("the views did not decode the picture");
    return ms;
}

double TimeDjpeg(const QString& file)
{
    QProcess djpeg;
    QElapsedTimer timer;
    timer.start();
    djpeg.start(QStringLiteral("djpeg"), {"-colors", "256", "-dither", "fs", "-dct", "int", "-bmp",
                                          "-outfile", "/dev/null", file});
    if (!djpeg.waitForFinished(-1) || djpeg.exitCode() != 0)
        qFatal("djpeg failed on %s", qPrintable(file));
    return timer.nsecsElapsed() / 1e6;
}

// The camera wall's decode of one tile: DCT-scaled, full colour.
double TimeScaled(const QByteArray& bytes, QSize tile)
{
    QElapsedTimer timer;
    timer.start();
    QString error;
    const QImage picture = DecodeScaled(bytes, tile, &error);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (picture.isNull())
        qFatal("the scaled decode failed: %s", qPrintable(error));
    return ms;
}

double TimeDjpegScaled(const QString& file, const QString& scale)
{
    QProcess djpeg;
    QElapsedTimer timer;
    timer.start();
    djpeg.start(QStringLiteral("djpeg"),
                {"-scale", scale, "-dct", "int", "-ppm", "-outfile", "/dev/null", file});
    if (!djpeg.waitForFinished(-1) || djpeg.exitCode() != 0)
        qFatal("djpeg failed on %s", qPrintable(file));
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_decode FILE [RUNS [scaled]]\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 9;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file));
    const QByteArray bytes = in.readAll();

    // One warm-up of each, then alternate so both see the same machine state.
    TimeViews(bytes);
    TimeDjpeg(file);
    std::vector<double> views;
    std::vector<double> djpeg;
    for (int i = 0; i < runs; ++i) {
        views.push_back(TimeViews(bytes));
        djpeg.push_back(TimeDjpeg(file));
    }
    const double v = Median(views);
    const double d = Median(djpeg);
    std::printf("decode %s: views %.1f ms, djpeg %.1f ms, ratio %.2f\n", argv[1], v, d, v / d);

    // A wall tile a quarter of the picture's size: decoded at 1/4.
    if (argc > 3 && QByteArray(argv[3]) == "scaled") {
        QSize tile = QImage::fromData(bytes).size() / 4;
        if (ScaleNumeratorFor(tile * 4, tile) != 2)
            qFatal("the tile is not decoded at 1/4");
        std::vector<double> scaled;
        std::vector<double> djpegScaled;
        TimeScaled(bytes, tile);
        for (int i = 0; i < runs; ++i) {
            scaled.push_back(TimeScaled(bytes, tile));
            djpegScaled.push_back(TimeDjpegScaled(file, QStringLiteral("1/4")));
        }
        const double s = Median(scaled);
        const double ds = Median(djpegScaled);
        std::printf("decode scaled %s 1/4 (%dx%d tile): DecodeScaled %.1f ms, djpeg -scale 1/4 "
                    "%.1f ms, ratio %.2f\n",
                    argv[1], tile.width(), tile.height(), s, ds, s / ds);
    }
    return 0;
}
