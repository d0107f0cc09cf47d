// The worst lateness of a one-second tick (a QTimer like the fetch cycle's)
// while the HTTP client downloads a large body and a view decodes a picture,
// one after the other as the window does, against the same tick when idle.
// Usage: bench_tick [--runs N] [--ticks N] URL JPEG
// Prints: tick: busy <ms> ms, idle <ms> ms, ratio R   (medians over the runs)
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include "bench/BenchSupport.h"
#include "fetch/THttpCli.h"
#include "picture/TJPEGImage.h"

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

// Downloads and decodes one picture after the other while the ticks run: each
// download is started when the one before has ended and been decoded.
double Busy(int ticks, const QString& url, const QByteArray& jpeg)
{
    THttpCli client;
    TJPEGImage view;
    TickWatch watch(ticks);
    // Nothing may be thrown through the event loop: a failure ends the benchmark.
    std::function<void()> next = [&] {
        auto stream = std::make_shared<QByteArray>();
        const auto decode = [&, stream](const TFetchResult& result) {
            try {
                if (result.Failed || stream->isEmpty())
                    qFatal("the download brought nothing: %s", qPrintable(result.Reason));
                QBuffer buffer;
                buffer.setData(jpeg);
                view.LoadJpegBuffer(buffer);
                if (!watch.Done())
                    next();
            } catch (const std::exception& error) {
                qFatal("tick: %s", error.what());
            }
        };
        try {
            client.Fetch(url, stream, decode);
        } catch (const std::exception& error) {
            qFatal("tick: %s", error.what());
        }
    };
    next();
    watch.Wait();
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
        std::fprintf(stderr, "usage: bench_tick [--runs N] [--ticks N] URL JPEG\n");
        return 2;
    }
    QFile file(args.at(1));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(args.at(1)));
    const QByteArray jpeg = file.readAll();

    std::vector<double> busy;
    std::vector<double> idle;
    try {
        for (int run = 0; run < runs; ++run) {
            busy.push_back(Busy(ticks, args.at(0), jpeg));
            idle.push_back(Idle(ticks));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tick: %s\n", error.what());
        return 1;
    }
    const double a = Median(busy);
    const double b = Median(idle);
    // An idle lateness of 0 ms would make the ratio meaningless; 1 ms is the floor.
    std::printf("tick: busy %.1f ms, idle %.1f ms, ratio %.2f\n", a, b, a / std::max(b, 1.0));
    return 0;
}
