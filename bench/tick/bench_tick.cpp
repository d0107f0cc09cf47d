// The worst lateness of a one-second tick (a QTimer like the fetch cycle's)
// while two cameras' watches fetch and decode as the program does: one
// downloads a large body (which the decoder refuses), the other a picture it
// decodes to the window's 256 colours on the decode service's workers; each
// fetches again as soon as its step has ended. Against the same tick when idle.
// Usage: bench_tick [--runs N] [--ticks N] BIG-URL PICTURE-URL
// Prints: tick: busy <ms> ms, idle <ms> ms, ratio R (N large downloads, M pictures
// decoded)   (medians over the runs; the counts are the runs' total)
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "bench/BenchSupport.h"
#include "core/Work.h"
#include "picture/TDecodeService.h"
#include "watch/TCameraWatch.h"
#include "watch/TWatchView.h"

namespace {

// Counts ticks and keeps the worst time past the second between two of them.
class TickWatch
{
public:
    explicit TickWatch(int ticks) : m_wanted(ticks)
    {
        m_timer.setInterval(1000);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_worst = std::max(m_worst, m_clock.nsecsElapsed() / 1e6 - 1000);
            m_clock.restart();
            if (++m_ticks >= m_wanted)
                m_loop.quit();
        });
        m_clock.start();
        m_timer.start();
    }
    bool Done() const { return m_ticks >= m_wanted; }
    void Wait() { m_loop.exec(); }
    double Worst() const { return std::max(0.0, m_worst); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    QEventLoop m_loop;
    int m_wanted = 0;
    int m_ticks = 0;
    double m_worst = -1000;
};

// A view that holds what it is handed, as the window's pair does, and counts
// the steps that ended.
class CountingView : public TWatchView
{
public:
    TPictureRequest PictureKind() const override { return TPictureRequest::Whole({}); }
    void ShowPicture(const TDecodeResult& picture) override { m_picture = picture.Decoded; }
    void AgeChanged() override {}
    void Connecting(const QString&) override {}
    void Progress(qint64, qint64) override {}
    void DecodeFailed(const QString&) override { ++Ended; }
    void Ready() override { ++Ended; }
    void Failed(int, const QString& reason) override
    {
        qFatal("the download failed: %s", qPrintable(reason));
    }
    void Stopped() override {}

    int Ended = 0;

private:
    TDecodedPicture m_picture;
};

// A camera's watch that fetches again as soon as a step has ended.
struct Camera
{
    Camera(TDecodeService& decoder, const QString& address, const TickWatch& ticks)
        : Watch(View, decoder, TCameraEntry{Record(address), QString()},
                [this, &ticks](const std::function<void()>& rest) {
                    // Nothing may be thrown through the event loop.
                    try {
                        rest();
                    } catch (const std::exception& error) {
                        qFatal("tick: %s", error.what());
                    }
                    if (!Watch.Cycle().StepPending() && !ticks.Done())
                        QTimer::singleShot(0, &Watch, [this] {
                            // Taken as another camera: the same bytes are decoded again.
                            Watch.Watch(Watch.Entry());
                            Watch.Cycle().StartFetching();
                        });
                })
    {
    }
    static TCamera Record(const QString& address)
    {
        TCamera camera;
        camera.ImageAddress = address;
        camera.RefreshRate = 3600;
        return camera;
    }

    CountingView View;
    TCameraWatch Watch;
};

// Steps ended in the busy runs: downloads of the large body, pictures decoded.
int g_downloads = 0;
int g_decoded = 0;

double Busy(int ticks, const QString& big, const QString& picture)
{
    TDecodeService decoder;
    TickWatch watch(ticks);
    Camera download(decoder, big, watch);
    Camera decode(decoder, picture, watch);
    download.Watch.Cycle().StartFetching();
    decode.Watch.Cycle().StartFetching();
    watch.Wait();
    if (download.View.Ended == 0 || decode.View.Ended == 0)
        qFatal("tick: a camera ended no step in %d ticks", ticks);
    g_downloads += download.View.Ended;
    g_decoded += decode.View.Ended;
    return watch.Worst();
}

double Idle(int ticks)
{
    TickWatch watch(ticks);
    watch.Wait();
    return watch.Worst();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int runs = 3;
    int ticks = 5;
    while (args.size() >= 2 && args.first().startsWith(QLatin1String("--"))) {
        const int value = std::max(1, args.at(1).toInt());
        (args.first() == QLatin1String("--runs") ? runs : ticks) = value;
        args = args.mid(2);
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: bench_tick [--runs N] [--ticks N] BIG-URL PICTURE-URL\n");
        return 2;
    }

    std::vector<double> busy;
    std::vector<double> idle;
    for (int run = 0; run < runs; ++run) {
        busy.push_back(Busy(ticks, args.at(0), args.at(1)));
        idle.push_back(Idle(ticks));
    }
    Work::Drain(std::chrono::seconds(5));
    const double a = Median(busy);
    const double b = Median(idle);
    // An idle lateness of 0 ms would make the ratio meaningless; 1 ms is the floor.
    std::printf("tick: busy %.1f ms, idle %.1f ms, ratio %.2f (%d large downloads, %d pictures "
                "decoded)\n",
                a, b, a / std::max(b, 1.0), g_downloads, g_decoded);
    return 0;
}
