// Usage: bench_download [--runs N] URL LABEL [URL LABEL ...]
// Downloads each URL N times with THttpCli and N times with curl, alternating,
// and prints the medians: download LABEL: client X ms, curl Y ms, ratio R.
// The client keeps the body in memory, while curl to /dev/null throws it away;
// a second line compares with curl writing into a file on tmpfs (/dev/shm,
// or the temporary folder where there is none; the line names it), and with
// the floor: a blocking socket of this process sending the same request and
// reading the answer into one buffer of its size, nothing parsed:
// download LABEL kept: client X ms, curl into a file in WHERE Y ms, ratio R;
// raw socket into a buffer Z ms, ratio S

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "fetch/THttpCli.h"

namespace {

// Milliseconds for one download into memory, or a negative value on failure.
// The download runs without waiting; a local loop waits for its end.
double ClientRun(THttpCli& client, const QString& url, qint64* size)
{
    auto buffer = std::make_shared<QByteArray>();
    QEventLoop loop;
    std::optional<TFetchResult> outcome;
    QElapsedTimer timer;
    timer.start();
    try {
        client.Fetch(url, buffer, [&](const TFetchResult& result) {
            outcome = result;
            loop.quit();
        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "client: %s\n", error.what());
        return -1;
    }
    if (!outcome)
        loop.exec();
    const double ms = timer.nsecsElapsed() / 1e6;
    if (!outcome || outcome->Failed) {
        std::fprintf(stderr, "client: %s\n", outcome ? qPrintable(outcome->Reason) : "no end");
        return -1;
    }
    *size = buffer->size();
    return ms;
}

// curl's own total time, so its process start is not counted against it.
double CurlRun(const QString& url, const QString& output)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {"-s", "-f", "-o", output, "-w", "%{time_total}", url});
    if (!curl.waitForFinished(120000) || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed on %s\n", qPrintable(url));
        return -1;
    }
    bool ok = false;
    const double seconds = curl.readAllStandardOutput().trimmed().toDouble(&ok);
    if (output != QLatin1String("/dev/null"))
        QFile::remove(output);
    return ok ? seconds * 1000 : -1;
}

// The floor: connect, send an HTTP/1.0 GET, read until the server closes,
// into a buffer reserved for the answer. Milliseconds, or negative.
double RawRun(const QString& url, qint64 bodySize, std::vector<char>& buffer)
{
    const QUrl address(url);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(quint16(address.port(80)));
    if (inet_pton(AF_INET, qPrintable(address.host()), &peer.sin_addr) != 1)
        return -1;
    const QByteArray request = "GET " + address.path(QUrl::FullyEncoded).toLatin1() +
                               " HTTP/1.0\r\nHost: " + address.host().toLatin1() +
                               "\r\nAccept: */*\r\n\r\n";
    buffer.resize(size_t(bodySize) + 64 * 1024);
    QElapsedTimer timer;
    timer.start();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    qint64 got = 0;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
              send(fd, request.constData(), size_t(request.size()), 0) == request.size();
    while (ok) {
        if (size_t(got) == buffer.size())
            buffer.resize(buffer.size() * 2);
        const ssize_t n = recv(fd, buffer.data() + got, buffer.size() - size_t(got), 0);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        got += n;
    }
    close(fd);
    const double ms = timer.nsecsElapsed() / 1e6;
    return ok && got >= bodySize ? ms : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int runs = 7;
    if (args.size() >= 2 && args.first() == QLatin1String("--runs")) {
        runs = std::max(1, args.at(1).toInt());
        args = args.mid(2);
    }
    if (args.isEmpty() || args.size() % 2) {
        std::fprintf(stderr, "usage: bench_download [--runs N] URL LABEL [URL LABEL ...]\n");
        return 2;
    }

    // /dev/shm is memory; without it the temporary folder stands in.
    QTemporaryDir memory(QDir(QStringLiteral("/dev/shm")).exists()
                             ? QStringLiteral("/dev/shm/bench_download-XXXXXX")
                             : QDir::tempPath() + QStringLiteral("/bench_download-XXXXXX"));
    if (!memory.isValid())
        return 1;
    const QString kept = memory.filePath(QStringLiteral("body"));
    const QString keptWhere = kept.startsWith(QLatin1String("/dev/shm/"))
                                  ? QStringLiteral("tmpfs (/dev/shm)")
                                  : QDir::tempPath();
    std::vector<char> rawBuffer;
    const QString null = QStringLiteral("/dev/null");

    THttpCli client;
    for (qsizetype i = 0; i < args.size(); i += 2) {
        const QString& url = args.at(i);
        const QString& label = args.at(i + 1);
        qint64 size = 0;
        // One untimed round each warms the page cache and the code paths.
        if (ClientRun(client, url, &size) < 0 || CurlRun(url, null) < 0 || CurlRun(url, kept) < 0 ||
            RawRun(url, size, rawBuffer) < 0)
            return 1;
        std::vector<double> ours;
        std::vector<double> curls;
        std::vector<double> keeps;
        std::vector<double> raws;
        for (int run = 0; run < runs; ++run) {
            const double a = ClientRun(client, url, &size);
            const double b = CurlRun(url, null);
            const double c = CurlRun(url, kept);
            const double r = RawRun(url, size, rawBuffer);
            if (a < 0 || b < 0 || c < 0 || r < 0)
                return 1;
            raws.push_back(r);
            ours.push_back(a);
            curls.push_back(b);
            keeps.push_back(c);
        }
        const double mine = Median(ours);
        const double theirs = Median(curls);
        const double keep = Median(keeps);
        const double raw = Median(raws);
        std::printf("download %s: client %.1f ms, curl %.1f ms, ratio %.2f\n", qPrintable(label),
                    mine, theirs, theirs > 0 ? mine / theirs : 0.0);
        std::printf("download %s kept: client %.1f ms, curl into a file in %s %.1f ms, ratio %.2f; "
                    "raw socket into a buffer %.1f ms, ratio %.2f\n",
                    qPrintable(label), mine, qPrintable(keptWhere), keep,
                    keep > 0 ? mine / keep : 0.0, raw, raw > 0 ? mine / raw : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
