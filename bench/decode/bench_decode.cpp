// Times what a fetched picture costs the window (one decode, as a worker does
// it, filling the shown and the hidden view) against plain libjpeg quantising
// the same bytes in this process (the fairest peer: no process, file or BMP to
// pay for) and against djpeg quantising the file; prints the share of the
// 256-colour quantisation in libjpeg's decode (the same decode without it
// beside). With "scaled", the wall's DCT-scaled decode against plain libjpeg
// scaling in this process and djpeg -scale.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <jpeglib.h>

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

// Plain libjpeg from memory into one buffer: quantised as the views ask (256
// colours, two passes, Floyd-Steinberg, integer DCT), or full colour RGB;
// scaleNumerator over 8.
double TimeLibjpeg(const QByteArray& bytes, bool quantise, int scaleNumerator = 8)
{
    QElapsedTimer timer;
    timer.start();
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.scale_num = static_cast<unsigned>(scaleNumerator);
    cinfo.scale_denom = 8;
    if (quantise) {
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = 256;
        cinfo.two_pass_quantize = TRUE;
        cinfo.dither_mode = JDITHER_FS;
    } else {
        cinfo.out_color_space = JCS_RGB;
    }
    jpeg_start_decompress(&cinfo);
    const size_t stride = size_t(cinfo.output_width) * size_t(cinfo.output_components);
    std::vector<unsigned char> rows(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rows.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (rows.empty())
        qFatal("plain libjpeg gave nothing");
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

    // One warm-up of each, then alternate so all see the same machine state.
    TimeViews(bytes);
    TimeLibjpeg(bytes, true);
    TimeLibjpeg(bytes, false);
    TimeDjpeg(file);
    std::vector<double> views, libjpeg, fullColour, djpeg;
    for (int i = 0; i < runs; ++i) {
        views.push_back(TimeViews(bytes));
        libjpeg.push_back(TimeLibjpeg(bytes, true));
        fullColour.push_back(TimeLibjpeg(bytes, false));
        djpeg.push_back(TimeDjpeg(file));
    }
    const double v = Median(views);
    const double l = Median(libjpeg);
    const double f = Median(fullColour);
    const double d = Median(djpeg);
    std::printf("decode %s: views %.1f ms, libjpeg in process %.1f ms, ratio %.2f; djpeg %.1f ms, "
                "ratio %.2f\n",
                argv[1], v, l, v / l, d, v / d);
    std::printf("decode %s: the 256-colour quantisation %.1f ms of libjpeg's %.1f ms (%.0f %%; "
                "full colour %.1f ms)\n",
                argv[1], l - f, l, 100.0 * (l - f) / l, f);

    // A wall tile a quarter of the picture's size: decoded at 1/4.
    if (argc > 3 && QByteArray(argv[3]) == "scaled") {
        QSize tile = QImage::fromData(bytes).size() / 4;
        if (ScaleNumeratorFor(tile * 4, tile) != 2)
            qFatal("the tile is not decoded at 1/4");
        std::vector<double> scaled, libjpegScaled, djpegScaled;
        TimeScaled(bytes, tile);
        TimeLibjpeg(bytes, false, 2);
        for (int i = 0; i < runs; ++i) {
            scaled.push_back(TimeScaled(bytes, tile));
            libjpegScaled.push_back(TimeLibjpeg(bytes, false, 2));
            djpegScaled.push_back(TimeDjpegScaled(file, QStringLiteral("1/4")));
        }
        const double s = Median(scaled);
        const double ls = Median(libjpegScaled);
        const double ds = Median(djpegScaled);
        std::printf("decode scaled %s 1/4 (%dx%d tile): DecodeScaled %.1f ms, libjpeg in process "
                    "%.1f ms, ratio %.2f; djpeg -scale 1/4 %.1f ms, ratio %.2f\n",
                    argv[1], tile.width(), tile.height(), s, ls, s / ls, ds, s / ds);
    }
    return 0;
}
