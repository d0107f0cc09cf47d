// Live video, each figure against its peer in the same run (bench/live/run
// starts the servers, Xvfb and the peers):
//  --serve            a motion JPEG server on loopback whose every frame tells
//                     the time it was sent: 24 bits of the wall clock's
//                     milliseconds and 8 check bits as black and white cells
//                     inside a red border; prints its port.
//  --window URL       the real main window playing URL live (a camera in a
//                     file of a temporary folder, started by Start/Stop).
//  --grab SECONDS     reads the screen of the X display over and over and
//                     prints, for every new time seen, how long ago it was
//                     sent: glass to glass, p50 and p95 (ms).
//  --decoded URL S   the same times read from each frame as a live session
//                     decoded it, before painting (the part no player saves).
//  --cpu URL SECONDS  a live session on URL for SECONDS, its frames taken as
//                     the window takes them: the process's CPU seconds, the
//                     frames, and the resident set before and after.
//  --first URL TRIES  a live session's first frame after Start, against the
//                     tuned ffmpeg command for one frame, taking turns.
//  --wall SECONDS FPS URL...  the real camera wall (1280x720) with one live
//                     tile per URL, WARMUP_SECONDS (5) unmeasured, then for
//                     SECONDS: frames painted per tile against FPS*SECONDS
//                     sent, the process's CPU seconds, the worst lateness of
//                     a 10 ms timer on the user-interface thread, the RSS.
//                     With WALL_SMALL=URL in the environment every camera has
//                     that small stream beside its main URL, which the tiles
//                     play on the wall.
//  --wall-large URL   the real camera wall with one live tile of URL shown by
//                     "Watch full screen" (full screen, its main stream), for
//                     --grab to read back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "watch/TLiveWatch.h"
#include "app/TMainForm.h"
#include "bench/BenchSupport.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/CameraRecord.h"
#include "core/Work.h"
#include "picture/JpegCodec.h"
#include "picture/TJPEGSettings.h"
#include "stream/TLiveSession.h"
#include "catalogue/TCatalogue.h"
#include "picture/TDecodeService.h"
#include "wall/TCameraWall.h"
#include "wall/TWallTile.h"

#include <QBuffer>

using namespace std::chrono_literals;

namespace {

using TBenchApp = TTimedApplication<QApplication>;

constexpr int kColumns = 8;
constexpr int kRows = 4;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kBorder = 16;

quint32 Check(quint32 stamp)
{
    return ((stamp >> 16) ^ (stamp >> 8) ^ stamp ^ 0x5A) & 0xFF;
}

// The frame for a moment: 24 bits of its milliseconds, then 8 check bits.
QImage StampedFrame(qint64 msecs)
{
    const quint32 stamp = quint32(msecs) & 0xFFFFFF;
    const quint32 code = stamp << 8 | Check(stamp);
    QImage frame(kWidth, kHeight, QImage::Format_RGB888);
    frame.fill(QColor(255, 0, 0));
    QPainter painter(&frame);
    const QRectF inner(kBorder, kBorder, kWidth - 2 * kBorder, kHeight - 2 * kBorder);
    for (int bit = 0; bit < 32; ++bit) {
        const int column = bit % kColumns;
        const int row = bit / kColumns;
        const QRectF cell(inner.x() + column * inner.width() / kColumns,
                          inner.y() + row * inner.height() / kRows, inner.width() / kColumns,
                          inner.height() / kRows);
        painter.fillRect(cell, (code >> (31 - bit)) & 1 ? Qt::white : Qt::black);
    }
    return frame;
}

// Finds the red-bordered frame on the screen and reads its time; false when
// none is there whole (a frame half drawn fails its check).
bool ReadStamp(const QImage& screen, quint32* stamp)
{
    int left = screen.width(), top = screen.height(), right = -1, bottom = -1;
    for (int y = 0; y < screen.height(); y += 2) {
        const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); x += 2) {
            const QRgb p = line[x];
            if (qRed(p) > 180 && qGreen(p) < 80 && qBlue(p) < 80) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right - left < 40 || bottom - top < 30)
        return false;
    const double sx = double(right - left + 1) / kWidth;
    const double sy = double(bottom - top + 1) / kHeight;
    const double innerX = left + kBorder * sx, innerY = top + kBorder * sy;
    const double innerW = (kWidth - 2 * kBorder) * sx, innerH = (kHeight - 2 * kBorder) * sy;
    quint32 code = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int column = bit % kColumns;
        const int row = bit / kColumns;
        const int x = int(innerX + (column + 0.5) * innerW / kColumns);
        const int y = int(innerY + (row + 0.5) * innerH / kRows);
        if (!screen.rect().contains(x, y))
            return false;
        code = code << 1 | (qGray(screen.pixel(x, y)) > 128 ? 1U : 0U);
    }
    *stamp = code >> 8;
    return (code & 0xFF) == Check(*stamp);
}

int Serve()
{
    auto* server = new QTcpServer;
    if (!server->listen(QHostAddress::LocalHost, 0))
        return 1;
    std::printf("%d\n", server->serverPort());
    std::fflush(stdout);
    QObject::connect(server, &QTcpServer::newConnection, server, [server] {
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // The request is not read: whatever it asks, it gets the stream.
            socket->write("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;"
                          "boundary=stamp\r\nCache-Control: no-cache\r\n\r\n");
            auto* timer = new QTimer(socket);
            timer->setTimerType(Qt::PreciseTimer);
            timer->setInterval(40);
            QObject::connect(timer, &QTimer::timeout, socket, [socket] {
                // A viewer behind is sent no more: the newest frame only.
                if (socket->bytesToWrite() > 0)
                    return;
                QByteArray jpeg;
                QBuffer out(&jpeg);
                out.open(QIODevice::WriteOnly);
                TJPEGSettings settings;
                settings.Quality = 90;
                EncodeJpeg(StampedFrame(QDateTime::currentMSecsSinceEpoch()), {}, settings, out,
                           {});
                socket->write("--stamp\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                              QByteArray::number(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n");
                socket->flush();
            });
            timer->start();
        }
    });
    return QCoreApplication::exec();
}

// Stamped frames as raw RGB on standard output, 25 a second, for an encoder
// to read; each frame is stamped when it is written, so a reader that waits
// gets the present, not frames queued for it.
int Raw()
{
    QElapsedTimer clock;
    clock.start();
    for (qint64 next = 0;; next += 40) {
        const qint64 wait = next - clock.elapsed();
        if (wait > 0)
            QThread::msleep(quint64(wait));
        const QImage frame = StampedFrame(QDateTime::currentMSecsSinceEpoch());
        for (int y = 0; y < frame.height(); ++y)
            if (std::fwrite(frame.constScanLine(y), 1, size_t(frame.width()) * 3, stdout) !=
                size_t(frame.width()) * 3)
                return 0;
        std::fflush(stdout);
        if (clock.elapsed() > next + 400)
            next = clock.elapsed();
    }
}

int Window(const QString& url)
{
    QTemporaryDir dir;
    const QString cams = dir.filePath(QStringLiteral("cams"));
    TCamera camera;
    camera.CameraTitle = RecordText(QStringLiteral("Live"));
    camera.ImageAddress = RecordText(url);
    camera.GroupName = RecordText(QStringLiteral("Bench"));
    camera.RefreshRate = 5;
    SaveCamera(cams, camera);
    TMainForm form(dir.filePath(QStringLiteral("orlumen")), cams, dir.filePath("history"));
    form.move(0, 0);
    form.show();
    QTimer::singleShot(200, &form, [&form] {
        if (!form.Live().Start())
            form.SpeedItem5Click();
    });
    return QApplication::exec();
}

int Grab(int seconds)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    std::vector<double> latencies;
    quint32 last = 0xFFFFFFFF;
    int grabs = 0;
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < seconds * 1000) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QImage shot = screen->grabWindow(0).toImage();
        ++grabs;
        quint32 stamp = 0;
        if (!ReadStamp(shot, &stamp) || stamp == last)
            continue;
        last = stamp;
        // The first time this frame is seen: sent then, on the glass now.
        const qint64 sent = (now & ~qint64(0xFFFFFF)) | stamp;
        qint64 latency = now - sent;
        if (latency < 0)
            latency += 0x1000000;
        if (latency < 10000)
            latencies.push_back(double(latency));
    }
    std::printf("frames %zu grabs %d p50 %.0f ms p95 %.0f ms\n", latencies.size(), grabs,
                Median(latencies), Percentile(latencies, 95));
    return latencies.empty() ? 1 : 0;
}

// The same times read from each frame as the session has decoded it, before
// any painting: what of the glass-to-glass time the server, the network and
// the decoder take, which no player can take away.
int Decoded(const QString& url, int seconds)
{
    TLiveOptions options;
    options.Address = url;
    TLiveSession::KindOf(url, &options.Kind);
    if (url.startsWith(QLatin1String("http")))
        options.Kind = TLiveKind::Mjpeg;
    options.HardwareDevice = QStringLiteral("none");
    auto latencies = std::make_shared<std::vector<double>>();
    auto mutex = std::make_shared<std::mutex>();
    auto slot = std::make_shared<std::weak_ptr<TLiveSession>>();
    TLiveEvents events;
    events.FrameReady = [latencies, mutex, slot] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const std::shared_ptr<TLiveSession> session = slot->lock();
        if (!session)
            return;
        const std::optional<TLiveFrame> frame = session->Slot().Take();
        quint32 stamp = 0;
        if (!frame || !ReadStamp(frame->Picture, &stamp))
            return;
        qint64 latency = now - ((now & ~qint64(0xFFFFFF)) | stamp);
        if (latency < 0)
            latency += 0x1000000;
        const std::lock_guard lock(*mutex);
        latencies->push_back(double(latency));
    };
    auto session = TLiveSession::Start(options, events);
    *slot = session;
    QThread::sleep(quint64(seconds));
    session->Abort();
    const std::lock_guard lock(*mutex);
    std::printf("decoded  frames %zu p50 %.0f ms p95 %.0f ms\n", latencies->size(),
                Median(*latencies), Percentile(*latencies, 95));
    Work::Drain(3s);
    return 0;
}

int Cpu(const QString& url, int seconds)
{
    TLiveOptions options;
    options.Address = url;
    TLiveSession::KindOf(url, &options.Kind);
    options.HardwareDevice = QStringLiteral("none");
    const double rssBefore = ProcStatusMegabytes(QStringLiteral("self"), "VmRSS");
    const double cpuBefore = CpuSeconds();
    // As the window takes them: told once a frame is there, taken on the
    // user-interface thread.
    QObject context;
    quint64 taken = 0;
    std::shared_ptr<TLiveSession> session;
    TLiveEvents events;
    events.FrameReady = [&context, &session, &taken] {
        PostTo(&context, [&session, &taken] {
            if (session && session->Slot().Take())
                ++taken;
        });
    };
    session = TLiveSession::Start(options, events);
    session->SetViewSize({640, 360});
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    const double cpu = CpuSeconds() - cpuBefore;
    const double rss = ProcStatusMegabytes(QStringLiteral("self"), "VmRSS");
    session->Abort();
    std::printf("orlumen cpu %.2f s in %d s, decoded %llu, shown %llu, rss %.1f MB (%.1f MB for "
                "the stream)\n",
                cpu, seconds, static_cast<unsigned long long>(session->DecodedFrames()),
                static_cast<unsigned long long>(taken), rss, rss - rssBefore);
    Work::Drain(3s);
    return 0;
}

int First(const QString& url, int tries)
{
    std::vector<double> ours, theirs;
    for (int i = 0; i < tries; ++i) {
        {
            TLiveOptions options;
            options.Address = url;
            TLiveSession::KindOf(url, &options.Kind);
            options.HardwareDevice = QStringLiteral("none");
            QElapsedTimer clock;
            clock.start();
            auto session = TLiveSession::Start(options, {});
            session->SetViewSize({640, 360});
            while (!session->Slot().Take() && clock.elapsed() < 20000)
                QThread::msleep(1);
            ours.push_back(double(clock.elapsed()));
            session->Abort();
        }
        {
            QElapsedTimer clock;
            clock.start();
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"),
                         {"-v", "quiet", "-rtsp_transport", "tcp", "-fflags", "nobuffer",
                          "-probesize", "32", "-analyzeduration", "0", "-i", url, "-frames:v", "1",
                          "-f", "null", "-"});
            ffmpeg.waitForFinished(30000);
            theirs.push_back(double(clock.elapsed()));
        }
        // A moment between, so the tries meet the keyframes at every phase.
        QThread::msleep(137 * (i % 7));
    }
    std::printf("first frame: orlumen p50 %.0f ms p95 %.0f ms; ffmpeg (tuned) p50 %.0f ms p95 "
                "%.0f ms; %d tries each\n",
                Median(ours), Percentile(ours, 95), Median(theirs), Percentile(theirs, 95), tries);
    Work::Drain(3s);
    return 0;
}

int Wall(int seconds, int fps, const QStringList& urls)
{
    TCatalogue catalogue;
    TDecodeService decoder;
    for (int i = 0; i < urls.size(); ++i) {
        TCamera camera;
        camera.CameraTitle = QStringLiteral("Live %1").arg(i + 1);
        camera.ImageAddress = urls.at(i);
        camera.GroupName = QStringLiteral("Wall");
        camera.RefreshRate = 5;
        camera.SmallStream = qEnvironmentVariable("WALL_SMALL");
        catalogue.AddCameraItem(camera);
    }
    TCameraWall wall(catalogue, decoder);
    wall.SetLive(true, int(urls.size()));
    wall.resize(1280, 720);
    wall.show();
    const int warmup = qEnvironmentVariableIntValue("WARMUP_SECONDS") > 0
                           ? qEnvironmentVariableIntValue("WARMUP_SECONDS")
                           : 5;
    // A 10 ms timer on the user-interface thread: how late it ran at worst,
    // and what ran on the thread between its due time and its running (one
    // long event, or many back to back).
    auto& app = static_cast<TBenchApp&>(*qApp);
    bool measuring = false;
    double late = 0;
    QString lateEvents;
    QElapsedTimer tickClock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        const double gap = double(tickClock.nsecsElapsed()) / 1e6 - 10;
        tickClock.restart();
        if (measuring && gap > late) {
            late = gap;
            const qint64 now = app.Now();
            lateEvents = app.EventsBetween(now - qint64(gap * 1e6), now);
        }
    });
    tickClock.start();
    tick.start();
    std::vector<quint64> before;
    double cpuBefore = 0;
    double uiBefore = 0;
    double longest = 0;
    double longestCpu = 0;
    QString longestWhat;
    QTimer::singleShot(warmup * 1000, [&] {
        for (TWallTile* tile : wall.Tiles())
            before.push_back(tile->LiveFramesPainted());
        cpuBefore = CpuSeconds();
        uiBefore = ThreadCpuSeconds();
        measuring = true;
        tickClock.restart();
        app.Reset();
        // The figures are taken before quitting: closing the windows on the
        // way out is no event of the measured span.
        QTimer::singleShot(seconds * 1000, [&] {
            measuring = false;
            longest = app.WorstWallMs();
            longestCpu = app.WorstCpuMs();
            longestWhat = app.WorstCpuWhat();
            QCoreApplication::quit();
        });
    });
    QCoreApplication::exec();
    const double cpu = CpuSeconds() - cpuBefore;
    const double ui = ThreadCpuSeconds() - uiBefore;
    const double rss = ProcStatusMegabytes(QStringLiteral("self"), "VmRSS");
    const double sent = double(fps) * seconds;
    double worst = 1e9;
    double sum = 0;
    const QList<TWallTile*> tiles = wall.Tiles();
    for (int i = 0; i < tiles.size(); ++i) {
        const double shown = double(tiles[i]->LiveFramesPainted() - before.at(size_t(i)));
        worst = std::min(worst, shown / sent);
        sum += shown / sent;
    }
    std::printf("orlumen wall: %d live tiles, %d s: frames painted per tile of %.0f sent: worst "
                "%.1f %%, mean %.1f %%; cpu %.2f s (%.2f cores); UI timer worst %.1f ms late; "
                "rss %.1f MB\n",
                int(tiles.size()), seconds, sent, 100 * worst, 100 * sum / double(tiles.size()),
                cpu, cpu / seconds, late, rss);
    std::printf("  user-interface thread: cpu %.2f s; longest event %.1f ms (%.1f ms cpu: %s); "
                "around the latest timer: %s\n",
                ui, longest, longestCpu, qPrintable(longestWhat), qPrintable(lateEvents));
    wall.close();
    Work::Drain(5s);
    return 0;
}

int WallLarge(const QString& url)
{
    TCatalogue catalogue;
    TDecodeService decoder;
    TCamera camera;
    camera.CameraTitle = QStringLiteral("Live");
    camera.ImageAddress = url;
    camera.GroupName = QStringLiteral("Wall");
    camera.RefreshRate = 5;
    catalogue.AddCameraItem(camera);
    TCameraWall wall(catalogue, decoder);
    wall.SetLive(true, 1);
    wall.resize(640, 480);
    wall.show();
    QTimer::singleShot(300, &wall, [&wall] {
        if (!wall.Tiles().isEmpty())
            wall.WatchLarge(wall.Tiles().first());
    });
    const int code = QApplication::exec();
    Work::Drain(5s);
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    TBenchApp app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString mode = arguments.value(1);
    if (mode == QLatin1String("--serve"))
        return Serve();
    if (mode == QLatin1String("--raw"))
        return Raw();
    if (mode == QLatin1String("--window"))
        return Window(arguments.value(2));
    if (mode == QLatin1String("--grab"))
        return Grab(arguments.value(2).toInt());
    if (mode == QLatin1String("--decoded"))
        return Decoded(arguments.value(2), arguments.value(3).toInt());
    if (mode == QLatin1String("--cpu"))
        return Cpu(arguments.value(2), arguments.value(3).toInt());
    if (mode == QLatin1String("--wall"))
        return Wall(arguments.value(2).toInt(), arguments.value(3).toInt(), arguments.mid(4));
    if (mode == QLatin1String("--wall-large"))
        return WallLarge(arguments.value(2));
    if (mode == QLatin1String("--first"))
        return First(arguments.value(2), arguments.value(3).toInt());
    std::fprintf(stderr, "usage: bench_live --serve | --window URL | --grab SECONDS | "
                         "--cpu URL SECONDS | --first URL TRIES | --wall SECONDS FPS URL... | "
                         "--wall-large URL\n");
    return 2;
}
