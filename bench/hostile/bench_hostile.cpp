// What hostile but valid pictures cost the window: each case runs in a child
// process of its own (so its peak resident memory is its own) with the
// program's own main window fetching the picture from a loopback server on a
// thread of its own; some cases change the bytes at every fetch so nothing is
// reused. The figure is how long the user-interface thread was held at worst
// during one fetch (its download, decode and painting): the longest any one
// event took to handle, wall-clock and the thread's own CPU time.
// Usage: bench_hostile OUT_DIR            writes the pictures, runs every case
//        bench_hostile --case FILE FETCHES CHANGING
// Prints: hostile NAME: worst ui <ms> ms, peak rss <MB> MB
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <jpeglib.h>

#include "app/TMainForm.h"
#include "app/TdfsStatusBar.h"
#include "bench/BenchSupport.h"
#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "fetch/TFetchCycle.h"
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

// Serves one picture over HTTP/1.0 from a thread of its own, so serving costs
// the user-interface thread nothing. Changing: a comment after the start
// marker makes every answer's bytes new (the same picture).
class TPictureServer
{
public:
    TPictureServer(QByteArray picture, bool changing)
        : m_picture(std::move(picture)), m_changing(changing)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            qFatal("cannot listen on loopback");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~TPictureServer()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    quint16 Port() const { return m_port; }

private:
    void Run()
    {
        for (int n = 0; !m_stop; ++n) {
            const int peer = ::accept(m_listener, nullptr, nullptr);
            if (peer < 0)
                return;
            QByteArray request;
            char chunk[4096];
            while (!request.contains("\r\n\r\n")) {
                const ssize_t got = ::read(peer, chunk, sizeof chunk);
                if (got <= 0)
                    break;
                request.append(chunk, got);
            }
            QByteArray body = m_picture;
            if (m_changing)
                body.insert(2, QByteArray("\xFF\xFE\x00\x06", 4) +
                                   QByteArray::number(1000 + n % 9000));
            const QByteArray answer = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n"
                                      "Content-Length: " +
                                      QByteArray::number(body.size()) + "\r\n\r\n" + body;
            for (qsizetype sent = 0; sent < answer.size();) {
                const ssize_t put =
                    ::write(peer, answer.constData() + sent, size_t(answer.size() - sent));
                if (put <= 0)
                    break;
                sent += put;
            }
            ::close(peer);
        }
    }

    QByteArray m_picture;
    bool m_changing = false;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs the event loop until done() holds or the bound passes.
template <typename Done> bool RunUntil(Done done, int boundMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > boundMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// One child: fetches of the same picture by the main window, the bytes changed
// each time when asked.
using TBenchApp = TTimedApplication<QApplication>;

int RunCase(TBenchApp& app, const QString& file, int fetches, bool changing)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file));
    TPictureServer server(in.readAll(), changing);
    in.close();

    QTemporaryDir dir;
    const QString cams = dir.filePath(QStringLiteral("cams"));
    TCamera camera;
    camera.CameraTitle = RecordText(QStringLiteral("Hostile"));
    camera.ImageAddress =
        RecordText(QStringLiteral("http://127.0.0.1:%1/pic.jpg").arg(server.Port()));
    camera.GroupName = RecordText(QStringLiteral("Bench"));
    camera.RefreshRate = 3600;
    SaveCamera(cams, camera);
    TMainForm form(dir.filePath(QStringLiteral("orlumen")), cams);
    form.resize(800, 600);
    form.show();
    RunUntil([] { return false; }, 200);

    double worst = 0;
    double worstCpu = 0;
    for (int i = 0; i < fetches; ++i) {
        app.Reset();
        form.FetchCycle().StartFetching();
        if (!RunUntil([&] { return !form.FetchCycle().StepPending(); }, 120000))
            qFatal("the fetch did not end");
        // The picture is painted after the step.
        RunUntil([] { return false; }, 300);
        worst = std::max(worst, app.WorstWallMs());
        worstCpu = std::max(worstCpu, app.WorstCpuMs());
    }
    const QString outcome =
        form.findChild<TdfsStatusBar*>(QStringLiteral("Status"))->Panels(1)->Text();
    std::printf("%.1f %.1f %.1f %s\n", worst, worstCpu,
                ProcStatusMegabytes(QStringLiteral("self"), "VmHWM"), qPrintable(outcome));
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
    TBenchApp app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("--case"))
        return RunCase(app, args.at(2), args.at(3).toInt(), args.at(4) == QLatin1String("1"));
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
        if (fields.size() < 4)
            qFatal("the case %s printed nothing", c.name);
        std::printf("hostile %s: worst ui %s ms (its cpu %s ms; goal 50 ms), peak rss %s MB (%s)\n",
                    c.name, fields.at(0).constData(), fields.at(1).constData(),
                    fields.at(2).constData(), fields.mid(3).join(' ').constData());
        std::fflush(stdout);
    }
    return 0;
}
