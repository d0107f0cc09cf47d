// A chaos soak: a camera server on loopback that answers the real program's
// fetches with a seeded rotation of faults, and judges from the server side
// whether the program came back after each one. Only 127.0.0.1 is used.
//
// Usage: bench_soak --program PATH --picture JPEG [--minutes M] [--seed S]
//                   [--faults silence,stall,...]
//
// The faults: silence (accept, read, never answer), stall (a JPEG header, then
// nothing), reset (half the body, then a TCP reset), 500, 404 (a 404 once,
// between good pictures, as a server that replaces its file non-atomically
// answers), html (a 200 with an HTML page), drip (1 byte a second until the
// program gives up), closed (the port stops listening for 10-40 s, then
// listens again), same (the bytes of the last good picture again). Held
// connections are cut after 90 s so nothing waits for ever.
//
// How the figures are judged (all times on the server's clock):
//  - A fault is one faulty answer (or, for the closed port, the span the port
//    stays closed). Every fault is followed by good pictures until the program
//    has recovered; only then is the next fault drawn.
//  - Recovered: a good picture fully sent after the fault ended, and then the
//    next request arriving (the program re-arms only after showing a picture).
//    It counts when the good picture went out within interval + 30 s (the
//    no-answer time-out) + the backoff the failures allow after the fault end.
//    Silence and a stalled header end when their request arrives: the 30 s
//    time-out is the program's part; so does a drip, whose part is the
//    program's longest download, max(60 s, 3 x interval), in place of the
//    30 s. A good picture shown later is "late".
//  - Stuck: no request for longer than interval + 30 s + allowed backoff
//    (+5 s slack) since the last activity, while the program runs. The program
//    is then restarted so the soak goes on.
//  - Crash: the program's process ends by itself; it is restarted.
//  - RSS: VmRSS of the program after its first shown picture, and at the end.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "bench/BenchSupport.h"
#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"

namespace {

enum class Kind
{
    Good,
    Silence,
    Stall,
    Reset,
    Error500,
    NotFound,
    Html,
    Drip,
    Closed,
    Same,
    Count
};

constexpr std::array<const char*, int(Kind::Count)> kKindNames = {
    "good", "silence", "stall", "reset", "500", "404", "html", "drip", "closed", "same"};

constexpr double kInterval = 5;        // the camera's refresh rate, seconds
constexpr double kNoAnswer = 30;       // the program's no-answer time-out
constexpr double kLongest = 60;        // the program's longest download, at this interval
constexpr double kMaxBackoff = 600;    // the program's longest backoff
constexpr double kSlack = 2;           // scheduling slack on every deadline
constexpr int kHoldCap = 90 * 1000;    // silent connections are cut after this
constexpr int kMaxRequest = 16 * 1024; // a request head larger than this is cut

const char* name(Kind kind)
{
    return kKindNames[int(kind)];
}

struct Episode
{
    Kind kind = Kind::Good;
    double start = 0;
    std::optional<double> end;
    double backoff = kInterval; // the longest backoff the failures allow
    bool judged = false;        // the deadline passed without recovery

    double deadline() const
    {
        const double programPart = kind == Kind::Drip ? kLongest : kNoAnswer;
        return *end + kInterval + programPart + backoff + kSlack;
    }
};

class Soak : public QObject
{
public:
    Soak(QString program, QByteArray picture, double minutes, quint32 seed, QList<Kind> faults)
        : m_program(std::move(program)), m_picture(std::move(picture)), m_seed(seed),
          m_random(seed), m_endAt(minutes * 60), m_faults(std::move(faults))
    {
    }

    bool Start()
    {
        if (!m_dir.isValid() || !m_picture.startsWith("\xFF\xD8")) {
            std::fprintf(stderr, "soak: no temporary folder or no JPEG picture\n");
            return false;
        }
        if (!m_server.listen(QHostAddress::LocalHost, 0)) {
            std::fprintf(stderr, "soak: cannot listen on 127.0.0.1\n");
            return false;
        }
        m_port = m_server.serverPort();
        connect(&m_server, &QTcpServer::newConnection, this, &Soak::Accept);

        TCamera camera;
        camera.CameraTitle = RecordText(QStringLiteral("Soak"));
        camera.ImageAddress = RecordText(QStringLiteral("http://127.0.0.1:%1/cam.jpg").arg(m_port));
        camera.RefreshRate = int(kInterval);
        SaveCamera(m_dir.filePath(QStringLiteral("cams")), camera);
        QDir().mkpath(m_dir.filePath(QStringLiteral("config")));
        QDir().mkpath(m_dir.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner);

        std::printf("soak: seed %u, %.1f minutes, interval %.0f s, port %u\n", m_seed, m_endAt / 60,
                    kInterval, m_port);
        std::fflush(stdout);
        m_clock.start();
        connect(&m_tick, &QTimer::timeout, this, &Soak::Tick);
        m_tick.start(250);
        // The resident set every few minutes: a leak climbs all along, the
        // program's first use of each of its parts levels off.
        connect(&m_rssTick, &QTimer::timeout, this, [this] {
            if (m_process)
                std::printf("soak: %.0f s: rss %.1f MB\n", Now(),
                            ProcStatusMegabytes(QString::number(m_process->processId()), "VmRSS"));
            std::fflush(stdout);
        });
        m_rssTick.start(150 * 1000);
        return StartProgram();
    }

private:
    double Now() const { return m_clock.elapsed() / 1000.0; }

    bool StartProgram()
    {
        m_process = new QProcess(this);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
        m_process->setProcessEnvironment(env);
        m_process->setStandardOutputFile(m_dir.filePath(QStringLiteral("program.log")),
                                         QIODevice::Append);
        m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("program.log")),
                                        QIODevice::Append);
        QProcess* process = m_process;
        connect(process, &QProcess::finished, this,
                [this, process](int code, QProcess::ExitStatus status) {
                    if (process != m_process || m_finishing)
                        return;
                    ++m_crashes;
                    std::printf("soak: %.1f s: program ended (%s %d); restarting\n", Now(),
                                status == QProcess::CrashExit ? "signal" : "exit code", code);
                    PrintLogTail();
                    Restart();
                });
        m_process->start(m_program,
                         {QStringLiteral("--cams-folder"), m_dir.filePath(QStringLiteral("cams")),
                          QStringLiteral("--start")});
        if (!m_process->waitForStarted(10000)) {
            std::fprintf(stderr, "soak: cannot start %s\n", qPrintable(m_program));
            return false;
        }
        m_warm = false;
        m_goodSentAt.reset();
        m_lastActivity = Now();
        return true;
    }

    void PrintLogTail()
    {
        QFile log(m_dir.filePath(QStringLiteral("program.log")));
        if (log.open(QIODevice::ReadOnly)) {
            const QByteArray all = log.readAll();
            const QList<QByteArray> lines = all.trimmed().split('\n');
            for (qsizetype i = std::max<qsizetype>(0, lines.size() - 5); i < lines.size(); ++i)
                if (!lines[i].isEmpty())
                    std::printf("soak:   program: %s\n", lines[i].constData());
        }
    }

    void Restart()
    {
        ++m_restarts;
        if (m_pending && !m_pending->judged)
            std::printf("soak: %.1f s: %s fault at %.1f s not recovered before the restart\n",
                        Now(), name(m_pending->kind), m_pending->start);
        m_pending.reset();
        QProcess* old = m_process;
        m_process = nullptr;
        if (old->state() != QProcess::NotRunning) {
            old->kill();
            old->waitForFinished(5000);
        }
        old->deleteLater();
        // Aborting a socket takes it out of m_open: walk a copy.
        const QList<QPointer<QTcpSocket>> open = m_open;
        for (const QPointer<QTcpSocket>& socket : open)
            if (socket)
                socket->abort();
        m_open.clear();
        if (Now() < m_endAt)
            StartProgram();
    }

    void Accept()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            m_open.append(socket);
            auto head = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, head] {
                if (head->endsWith("\r\n\r\n") || head->size() > kMaxRequest) {
                    socket->readAll(); // already answered
                    return;
                }
                head->append(socket->readAll());
                if (head->contains("\r\n\r\n"))
                    Request(socket);
                else if (head->size() > kMaxRequest)
                    socket->abort();
            });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_open.removeAll(socket);
                m_lastActivity = std::max(m_lastActivity, Now());
                socket->deleteLater();
            });
        }
    }

    // The program asked for a picture: judge the previous answer, then answer.
    void Request(QTcpSocket* socket)
    {
        const double now = Now();
        m_lastRequest = now;
        m_lastActivity = now;
        ++m_requests;
        if (m_stuckNow) {
            m_stuckNow = false;
            std::printf("soak: %.1f s: requests again after being stuck\n", now);
        }

        // A good picture was fully sent before this request: it was shown.
        if (m_goodSentAt) {
            if (!m_warm) {
                m_warm = true;
                if (m_rssStart < 0 && m_process)
                    m_rssStart =
                        ProcStatusMegabytes(QString::number(m_process->processId()), "VmRSS");
            }
            if (m_pending && m_pending->end && *m_goodSentAt >= *m_pending->end) {
                const Episode& e = *m_pending;
                if (*m_goodSentAt <= e.deadline()) {
                    ++m_recovered;
                } else {
                    ++m_late;
                    std::printf("soak: %.1f s: %s fault at %.1f s recovered late (good picture "
                                "%.1f s after its end, allowed %.1f s)\n",
                                now, name(e.kind), e.start, *m_goodSentAt - *e.end,
                                e.deadline() - *e.end);
                }
                m_pending.reset();
            }
        }

        Kind kind = Kind::Good;
        if (m_warm && !m_pending && now < m_endAt - 60) {
            kind = NextFault();
            // A closed port needs room for its span and backoff before the end.
            if (kind == Kind::Closed && now > m_endAt - 150)
                kind = Kind::Good;
        }
        if (kind != Kind::Good) {
            m_pending = Episode{kind, now};
            ++m_injected[int(kind)];
            m_goodSentAt.reset();
        }
        Answer(socket, kind, now);
    }

    // The faults come in seeded shuffled rounds of one of each, so a short
    // run meets every kind.
    Kind NextFault()
    {
        if (m_bag.isEmpty()) {
            m_bag = m_faults;
            for (qsizetype i = m_bag.size() - 1; i > 0; --i)
                std::swap(m_bag[i], m_bag[qsizetype(m_random.bounded(quint32(i + 1)))]);
        }
        return m_bag.takeLast();
    }

    static QByteArray Head(const char* status, const char* type, qsizetype length)
    {
        return QByteArray("HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
    }

    // The picture with a numbered comment after its start marker, so each good
    // answer has bytes of its own.
    QByteArray NextPicture()
    {
        const QByteArray text = "orlumen soak " + QByteArray::number(++m_pictures);
        const int length = int(text.size()) + 2;
        QByteArray bytes = m_picture.left(2);
        bytes += char(0xFF);
        bytes += char(0xFE);
        bytes += char(length >> 8);
        bytes += char(length & 0xFF);
        bytes += text;
        bytes += m_picture.mid(2);
        return bytes;
    }

    void EndFault()
    {
        if (m_pending && !m_pending->end)
            m_pending->end = Now();
    }

    void Answer(QTcpSocket* socket, Kind kind, double now)
    {
        QPointer<QTcpSocket> guard(socket);
        const auto closeAfterWrite = [this, socket](bool good) {
            connect(socket, &QTcpSocket::disconnected, this, [this, good] {
                if (good)
                    m_goodSentAt = Now();
                else
                    EndFault();
            });
            socket->disconnectFromHost();
        };
        switch (kind) {
        case Kind::Good:
        case Kind::Same: {
            if (kind == Kind::Good || m_lastGood.isEmpty())
                m_lastGood = NextPicture();
            socket->write(Head("200 OK", "image/jpeg", m_lastGood.size()) + m_lastGood);
            closeAfterWrite(kind == Kind::Good);
            break;
        }
        case Kind::Silence:
        case Kind::Stall:
            // The program's time-out is what ends these: the fault is the request.
            m_pending->end = now;
            if (kind == Kind::Stall)
                socket->write(Head("200 OK", "image/jpeg", m_picture.size()));
            QTimer::singleShot(kHoldCap, socket, [guard] {
                if (guard)
                    guard->abort();
            });
            break;
        case Kind::Reset: {
            const QByteArray body = NextPicture();
            socket->write(Head("200 OK", "image/jpeg", body.size()) + body.left(body.size() / 2));
            QTimer::singleShot(300, socket, [this, guard] {
                if (!guard)
                    return;
                // Linger 0: closing sends a reset instead of an orderly end.
                const linger hard{1, 0};
                ::setsockopt(int(guard->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                             sizeof hard);
                guard->abort();
                EndFault();
            });
            break;
        }
        case Kind::Error500: {
            const QByteArray body =
                "<html><body><h1>500 Internal Server Error</h1></body></html>\n";
            socket->write(Head("500 Internal Server Error", "text/html", body.size()) + body);
            closeAfterWrite(false);
            break;
        }
        case Kind::NotFound: {
            const QByteArray body = "<html><body><h1>404 Not Found</h1></body></html>\n";
            socket->write(Head("404 Not Found", "text/html", body.size()) + body);
            closeAfterWrite(false);
            break;
        }
        case Kind::Html: {
            const QByteArray body = "<!DOCTYPE html><html><head><title>Camera</title></head>"
                                    "<body><p>The camera is offline.</p></body></html>\n";
            socket->write(Head("200 OK", "text/html", body.size()) + body);
            closeAfterWrite(false);
            break;
        }
        case Kind::Drip: {
            // The program's longest download is what ends it: the fault is the
            // request. The picture has more bytes than a drip sends before the cap.
            m_pending->end = now;
            const QByteArray body = NextPicture();
            socket->write(Head("200 OK", "image/jpeg", body.size()));
            auto* timer = new QTimer(socket);
            auto sent = std::make_shared<qsizetype>(0);
            connect(timer, &QTimer::timeout, socket, [socket, body, sent] {
                if (socket->state() == QAbstractSocket::ConnectedState && *sent < body.size())
                    socket->write(body.mid((*sent)++, 1));
            });
            timer->start(1000);
            QTimer::singleShot(kHoldCap, socket, [guard] {
                if (guard)
                    guard->abort();
            });
            break;
        }
        case Kind::Closed: {
            const int span = 10 + int(m_random.bounded(31));
            socket->abort();
            m_server.close();
            const QList<QPointer<QTcpSocket>> open = m_open;
            for (const QPointer<QTcpSocket>& other : open)
                if (other)
                    other->abort();
            m_closed = true;
            std::printf("soak: %.1f s: port closed for %d s\n", now, span);
            QTimer::singleShot(span * 1000, this, [this] { Reopen(0); });
            break;
        }
        case Kind::Count:
            break;
        }
        std::fflush(stdout);
    }

    void Reopen(int attempt)
    {
        if (!m_server.listen(QHostAddress::LocalHost, m_port)) {
            if (attempt >= 20) {
                std::printf("soak: cannot listen on port %u again; giving up\n", m_port);
                m_endAt = Now();
                return;
            }
            QTimer::singleShot(1000, this, [this, attempt] { Reopen(attempt + 1); });
            return;
        }
        m_closed = false;
        const double now = Now();
        m_lastActivity = now;
        if (m_pending && m_pending->kind == Kind::Closed) {
            m_pending->end = now;
            // While refused, the waits double: the one pending now is at most
            // the time since the first failure plus one interval.
            m_pending->backoff = std::min(kMaxBackoff, now - m_pending->start + kInterval);
        }
    }

    void Tick()
    {
        const double now = Now();
        if (now >= m_endAt) {
            Finish();
            return;
        }
        const double backoff = m_pending ? m_pending->backoff : kInterval;
        if (m_pending && m_pending->end && !m_pending->judged &&
            now > m_pending->deadline() + kInterval + kSlack) {
            m_pending->judged = true;
            std::printf("soak: %.1f s: %s fault at %.1f s not recovered within %.1f s of its end\n",
                        now, name(m_pending->kind), m_pending->start,
                        m_pending->deadline() - *m_pending->end);
        }
        if (!m_closed && m_open.isEmpty() && !m_stuckNow && m_process &&
            now - m_lastActivity > kInterval + kNoAnswer + backoff + 5) {
            m_stuckNow = true;
            ++m_stuck;
            std::printf("soak: %.1f s: stuck: no request for %.1f s (after %s); restarting the "
                        "program\n",
                        now, now - m_lastActivity,
                        m_pending ? name(m_pending->kind) : "a good picture");
            PrintLogTail();
            m_stuckNow = false;
            Restart();
        }
        std::fflush(stdout);
    }

    void Finish()
    {
        if (m_finishing)
            return;
        m_finishing = true;
        m_tick.stop();
        double rssEnd = -1;
        if (m_process) {
            rssEnd = ProcStatusMegabytes(QString::number(m_process->processId()), "VmRSS");
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        m_server.close();

        int injected = 0;
        QByteArray parts;
        for (int k = 1; k < int(Kind::Count); ++k) {
            injected += m_injected[k];
            if (!parts.isEmpty())
                parts += ", ";
            parts += QByteArray(kKindNames[k]) + ' ' + QByteArray::number(m_injected[k]);
        }
        const int undecided = m_pending && !m_pending->judged ? 1 : 0;
        std::printf("soak: requests %d, faults injected %d (%s)\n", m_requests, injected,
                    parts.constData());
        std::printf("soak: recovered %d of %d, late %d, undecided at the end %d, stuck %d, "
                    "crashes %d, restarts %d\n",
                    m_recovered, injected, m_late, undecided, m_stuck, m_crashes, m_restarts);
        const double growth = m_rssStart >= 0 && rssEnd >= 0 ? rssEnd - m_rssStart : 0;
        std::printf("soak: rss start %.1f MB, end %.1f MB, rss %+.1f MB%s\n", m_rssStart, rssEnd,
                    growth, m_restarts ? " (the program was restarted: not one process)" : "");
        const bool done = m_recovered == injected - undecided && m_stuck == 0 && m_crashes == 0 &&
                          m_rssStart >= 0 && rssEnd >= 0 && growth < 5;
        std::printf("soak: %s\n", done ? "passed" : "FAILED");
        std::fflush(stdout);
        QCoreApplication::exit(done ? 0 : 1);
    }

    QString m_program;
    QByteArray m_picture;
    quint32 m_seed = 0;
    QRandomGenerator m_random;
    double m_endAt = 0;
    QList<Kind> m_faults; // the kinds in rotation
    QTemporaryDir m_dir;
    QTcpServer m_server;
    quint16 m_port = 0;
    QElapsedTimer m_clock;
    QTimer m_tick;
    QTimer m_rssTick;
    QProcess* m_process = nullptr;
    QList<QPointer<QTcpSocket>> m_open;

    bool m_warm = false;
    bool m_closed = false;
    bool m_stuckNow = false;
    bool m_finishing = false;
    std::optional<Episode> m_pending;
    QList<Kind> m_bag;
    std::optional<double> m_goodSentAt;
    QByteArray m_lastGood;
    int m_pictures = 0;
    double m_lastRequest = 0;
    double m_lastActivity = 0;
    double m_rssStart = -1;

    int m_requests = 0;
    std::array<int, int(Kind::Count)> m_injected{};
    int m_recovered = 0;
    int m_late = 0;
    int m_stuck = 0;
    int m_crashes = 0;
    int m_restarts = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("program"), QStringLiteral("The viewer."), QStringLiteral("path")},
         {QStringLiteral("picture"), QStringLiteral("A JPEG to serve."), QStringLiteral("path")},
         {QStringLiteral("minutes"), QStringLiteral("Length of the run."), QStringLiteral("m"),
          QStringLiteral("30")},
         {QStringLiteral("faults"),
          QStringLiteral("Comma-separated kinds to rotate (all by default)."),
          QStringLiteral("list")},
         {QStringLiteral("seed"), QStringLiteral("Seed of the fault rotation."),
          QStringLiteral("n")}});
    parser.process(app);
    QFile picture(parser.value(QStringLiteral("picture")));
    if (parser.value(QStringLiteral("program")).isEmpty() || !picture.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr,
                     "usage: bench_soak --program PATH --picture JPEG [--minutes M] [--seed S]\n");
        return 2;
    }
    bool ok = false;
    const double minutes = parser.value(QStringLiteral("minutes")).toDouble(&ok);
    if (!ok || minutes <= 0 || minutes > 24 * 60) {
        std::fprintf(stderr, "soak: minutes must be between 0 and 1440\n");
        return 2;
    }
    const quint32 seed = parser.isSet(QStringLiteral("seed"))
                             ? parser.value(QStringLiteral("seed")).toUInt()
                             : QRandomGenerator::system()->generate();
    QList<Kind> faults;
    const QStringList wanted =
        parser.value(QStringLiteral("faults")).split(u',', Qt::SkipEmptyParts);
    for (int k = int(Kind::Good) + 1; k < int(Kind::Count); ++k)
        if (wanted.isEmpty() || wanted.contains(QLatin1String(kKindNames[k])))
            faults.append(Kind(k));
    if (faults.size() < std::max<qsizetype>(1, wanted.size())) {
        QByteArray kinds;
        for (int k = int(Kind::Good) + 1; k < int(Kind::Count); ++k)
            kinds += QByteArray(kinds.isEmpty() ? "" : ", ") + kKindNames[k];
        std::fprintf(stderr, "soak: unknown fault kind in --faults; kinds: %s\n",
                     kinds.constData());
        return 2;
    }
    Soak soak(parser.value(QStringLiteral("program")), picture.readAll(), minutes, seed,
              std::move(faults));
    if (!soak.Start())
        return 2;
    return app.exec();
}
