
// What hostile but valid pictures cost the window: each case runs in a child
// process of its own (so its peak resident memory is its own) that loads the
// picture into a shown and a hidden view, as a fetch does, and paints the
// shown one; some cases change the bytes at every fetch so nothing is reused.
// Usage: bench_hostile OUT_DIR            writes the pictures, runs every case
//        bench_hostile --case FILE FETCHES CHANGING
// Prints: hostile NAME: worst ui <ms> ms, peak rss <MB> MB
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <jpeglib.h>

#include "bench/ProcStatus.h"
#include "core/Exception.h"
#include "picture/TDecodeCache.h"
#include "picture/TJPEGImage.h"
#include "tests/support/ScanScript.h"

namespace {

struct Failure
{
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void Fail(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    qFatal("cannot write the picture: %s", text);
}

// A colour picture with fine detail, so every scan carries data.
void WritePicture(const QString& path, int width, int height, int scans)
{
    FILE* out = std::fopen(qPrintable(path), "wb");
    if (!out)
        qFatal("cannot create %s", qPrintable(path));
    jpeg_compress_struct cinfo{};
    Failure failure{};
    cinfo.err = jpeg_std_error(&failure.pub);
    failure.pub.error_exit = Fail;
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    std::vector<jpeg_scan_info> script;
    if (scans > 0) {
        script = ColourScanScript(scans);
        cinfo.scan_info = script.data();
        cinfo.num_scans = scans;
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            row[3 * x] = JSAMPLE((x * 7 + y * 3) & 0xFF);
            row[3 * x + 1] = JSAMPLE((x ^ y) & 0xFF);
            row[3 * x + 2] = JSAMPLE((x * y) >> 4 & 0xFF);
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(out);
}

// One child: fetches of the same picture, the bytes changed each time when asked.
int RunCase(const QString& file, int fetches, bool changing)
{
    QWidget window;
    window.resize(800, 600);
    auto* shown = new TJPEGImage(&window);
    shown->setStretch(true);
    shown->resize(800, 600);
    auto* hidden = new TJPEGImage(&window);
    hidden->setVisible(false);
    hidden->setAutoSize(true);
    const auto cache = std::make_shared<TDecodeCache>();
    shown->SetDecodeCache(cache);
    hidden->SetDecodeCache(cache);
    window.show();
    QCoreApplication::processEvents();

    double worst = 0;
    QString outcome = QStringLiteral("shown");
    for (int i = 0; i < fetches; ++i) {
        // Read afresh each time, like a fetch buffer that lives for one fetch.
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(file));
        QByteArray bytes = in.readAll();
        in.close();
        if (changing) {
            // A comment after the start marker: other bytes, the same picture.
            const QByteArray comment =
                QByteArray("\xFF\xFE\x00\x06", 4) + QByteArray::number(1000 + i);
            bytes.insert(2, comment.left(8));
        }
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QElapsedTimer timer;
        timer.start();
        try {
            shown->LoadJpegBuffer(buffer);
            hidden->LoadJpegBuffer(buffer);
        } catch (const Exception& error) {
            outcome = error.message();
        }
        shown->repaint();
        worst = std::max(worst, timer.nsecsElapsed() / 1e6);
    }
    std::printf("%.1f %.1f %s\n", worst, ProcStatusMegabytes(QStringLiteral("self"), "VmHWM"),
                qPrintable(outcome));
    return 0;
}

struct Case
{
    const char* name;
    const char* file;
    int width;
    int height;
    int scans; // 0: baseline
    bool changing;
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("--case"))
        return RunCase(args.at(2), args.at(3).toInt(), args.at(4) == QLatin1String("1"));
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: bench_hostile OUT_DIR\n");
        return 2;
    }
    const QString dir = args.at(1);
    const Case cases[] = {
        {"progressive 8000x8000, 2112 scans", "hostile-p2112.jpg", 8000, 8000, 2112, false},
        {"same, bytes changing", "hostile-p2112.jpg", 8000, 8000, 2112, true},
        {"progressive 8000x8000, 448 scans", "hostile-p448.jpg", 8000, 8000, 448, false},
        {"baseline 10000x10000", "hostile-b10000.jpg", 10000, 10000, 0, false},
        {"same, bytes changing", "hostile-b10000.jpg", 10000, 10000, 0, true},
        {"baseline 1920x1080 (ordinary)", "hostile-b1920.jpg", 1920, 1080, 0, true},
    };
    for (const Case& c : cases) {
        const QString file = dir + QLatin1Char('/') + QLatin1String(c.file);
        if (!QFileInfo(file).isFile() || QFileInfo(file).size() == 0)
            WritePicture(file, c.width, c.height, c.scans);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--case"), file, QStringLiteral("3"),
                     c.changing ? QStringLiteral("1") : QStringLiteral("0")});
        if (!child.waitForFinished(-1) || child.exitCode() != 0)
            qFatal("the case %s failed", c.name);
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        if (fields.size() < 3)
            qFatal("the case %s printed nothing", c.name);
        std::printf("hostile %s: worst ui %s ms, peak rss %s MB (%s)\n", c.name,
                    fields.at(0).constData(), fields.at(1).constData(),
                    fields.mid(2).join(' ').constData());
        std::fflush(stdout);
    }
    return 0;
}
