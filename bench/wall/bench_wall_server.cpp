// The cameras of the wall benchmark: a small HTTP/1.0 server on 127.0.0.1
// listening on many ports, each port a host of its own, with latency of its
// own making (the kernel's netem is not available here).
//  - healthy cameras, PER_HOST to a port: the picture after DELAY ms; the two
//    variants of a camera's picture take turns, so every fetch brings new bytes
//  - dripping cameras, two to a port: the head at once, then one byte a second
//  - silent cameras, two to a port: the request is read and never answered
// Once every port listens, the list file names each camera, one a line
// ("healthy|dripping|silent URL"), the faulty ones spread evenly among the
// healthy. Each answer that ends goes to the log as nginx would write it with
// "$msec $request_time $status $request_uri" (the status of a faulty camera
// is its kind).
//
// Usage: bench_wall_server --pictures DIR --cameras N --list FILE --log FILE
//            [--per-host K] [--delay MS] [--dripping D] [--silent S]
// DIR/a and DIR/b hold pic-NN.jpg; camera i shows picture i modulo their count.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr qsizetype kMaxRequest = 16 * 1024;
// A dripping answer is cut after this long, whatever the viewer does.
constexpr int kLongestDripMs = 15 * 60 * 1000;

enum class Kind
{
    Healthy,
    Dripping,
    Silent
};

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Healthy:
        return "healthy";
    case Kind::Dripping:
        return "dripping";
    case Kind::Silent:
        return "silent";
    }
    return "";
}

double NowSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Camera
{
    Kind What = Kind::Healthy;
    QByteArray Path;
    int Picture = 0;
    int Turn = 0;
};

class Server : public QObject
{
public:
    Server(std::vector<QByteArray> a, std::vector<QByteArray> b, int delayMs, QFile& log)
        : m_a(std::move(a)), m_b(std::move(b)), m_delay(delayMs), m_log(log)
    {
    }

    // A port of its own for up to perPort cameras of the kind; false when
    // no port could be had.
    bool AddHost(Kind kind, int count, QStringList& list)
    {
        auto* server = new QTcpServer(this);
        if (!server->listen(QHostAddress::LocalHost, 0))
            return false;
        const quint16 port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this, [this, server, port] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                Accept(socket, port);
        });
        for (int i = 0; i < count; ++i) {
            const int number = m_count++;
            Camera camera;
            camera.What = kind;
            camera.Path =
                QStringLiteral("/cam-%1.jpg").arg(number, 3, 10, QLatin1Char('0')).toLatin1();
            camera.Picture = number % int(m_a.size());
            m_cameras[port].insert(camera.Path, camera);
            list << QStringLiteral("%1 http://127.0.0.1:%2%3")
                        .arg(QLatin1String(KindName(kind)))
                        .arg(port)
                        .arg(QLatin1String(camera.Path));
        }
        return true;
    }

private:
    void Accept(QTcpSocket* socket, quint16 port)
    {
        auto head = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, head, port] {
            const bool answered = head->contains("\r\n\r\n");
            const QByteArray more = socket->readAll();
            if (answered)
                return;
            head->append(more);
            if (head->size() > kMaxRequest) {
                socket->abort();
                return;
            }
            if (head->contains("\r\n\r\n"))
                Answer(socket, port, *head);
        });
    }

    void Answer(QTcpSocket* socket, quint16 port, const QByteArray& head)
    {
        const double start = NowSeconds();
        const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray path = words.value(1);
        const auto at = m_cameras[port].find(path);
        if (at == m_cameras[port].end()) {
            socket->write("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            Log(start, "404", path);
            socket->disconnectFromHost();
            return;
        }
        Camera& camera = *at;
        const QByteArray& picture = (camera.Turn++ % 2 == 0 ? m_a : m_b)[size_t(camera.Picture)];
        const QByteArray top = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                               QByteArray::number(picture.size()) + "\r\n\r\n";
        QPointer<QTcpSocket> guard(socket);
        switch (camera.What) {
        case Kind::Healthy:
            QTimer::singleShot(m_delay, socket, [this, socket, top, picture, start, path] {
                connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket, start, path] {
                    if (socket->bytesToWrite() > 0)
                        return;
                    Log(start, "200", path);
                    socket->disconnectFromHost();
                });
                socket->write(top + picture);
            });
            break;
        case Kind::Dripping: {
            socket->write(top);
            auto* timer = new QTimer(socket);
            auto sent = std::make_shared<qsizetype>(0);
            connect(timer, &QTimer::timeout, socket, [socket, picture, sent] {
                if (*sent < picture.size())
                    socket->write(picture.mid((*sent)++, 1));
            });
            timer->start(1000);
            QTimer::singleShot(kLongestDripMs, socket, [guard] {
                if (guard)
                    guard->abort();
            });
            connect(socket, &QTcpSocket::disconnected, this,
                    [this, start, path] { Log(start, "dripping", path); });
            break;
        }
        case Kind::Silent:
            QTimer::singleShot(kLongestDripMs, socket, [guard] {
                if (guard)
                    guard->abort();
            });
            connect(socket, &QTcpSocket::disconnected, this,
                    [this, start, path] { Log(start, "silent", path); });
            break;
        }
    }

    void Log(double start, const char* status, const QByteArray& path)
    {
        const double end = NowSeconds();
        m_log.write(QByteArray::number(end, 'f', 3) + ' ' +
                    QByteArray::number(end - start, 'f', 3) + ' ' + status + ' ' + path + '\n');
        m_log.flush();
    }

    std::vector<QByteArray> m_a;
    std::vector<QByteArray> m_b;
    int m_delay = 0;
    QFile& m_log;
    int m_count = 0;
    QHash<quint16, QHash<QByteArray, Camera>> m_cameras;
};

std::vector<QByteArray> ReadPictures(const QDir& dir)
{
    std::vector<QByteArray> pictures;
    for (const QString& name :
         dir.entryList({QStringLiteral("pic-*.jpg")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(file.fileName()));
        pictures.push_back(file.readAll());
    }
    return pictures;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"pictures", "folder with a/ and b/ of pic-NN.jpg", "dir"},
                       {"cameras", "healthy cameras", "n", "240"},
                       {"per-host", "healthy cameras to a port", "k", "4"},
                       {"delay", "each healthy answer's delay", "ms", "100"},
                       {"dripping", "dripping cameras", "n", "8"},
                       {"silent", "silent cameras", "n", "8"},
                       {"list", "the cameras, written once every port listens", "file"},
                       {"log", "the answers", "file"}});
    parser.process(app);
    const QDir pictures(parser.value("pictures"));
    std::vector<QByteArray> a = ReadPictures(QDir(pictures.filePath(QStringLiteral("a"))));
    std::vector<QByteArray> b = ReadPictures(QDir(pictures.filePath(QStringLiteral("b"))));
    if (a.empty() || a.size() != b.size() || parser.value("list").isEmpty() ||
        parser.value("log").isEmpty())
        qFatal("needs --pictures with a/ and b/ of as many pic-NN.jpg, --list and --log");
    const int healthy = parser.value("cameras").toInt();
    const int perHost = std::max(1, parser.value("per-host").toInt());
    const int dripping = parser.value("dripping").toInt();
    const int silent = parser.value("silent").toInt();

    QFile log(parser.value("log"));
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(log.fileName()));
    Server server(std::move(a), std::move(b), parser.value("delay").toInt(), log);

    // Every host in its place of the list: the faulty ones spread evenly.
    struct Host
    {
        Kind What;
        int Count;
    };
    std::vector<Host> healthyHosts, faultyHosts;
    for (int left = healthy; left > 0; left -= perHost)
        healthyHosts.push_back({Kind::Healthy, std::min(left, perHost)});
    for (int left = dripping; left > 0; left -= 2)
        faultyHosts.push_back({Kind::Dripping, std::min(left, 2)});
    for (int left = silent; left > 0; left -= 2)
        faultyHosts.push_back({Kind::Silent, std::min(left, 2)});
    QStringList list;
    const size_t total = healthyHosts.size() + faultyHosts.size();
    size_t nextHealthy = 0, nextFaulty = 0;
    for (size_t i = 0; i < total; ++i) {
        // A faulty host wherever its even share falls.
        const bool faulty = nextFaulty < faultyHosts.size() &&
                            (nextHealthy >= healthyHosts.size() ||
                             (nextFaulty + 1) * total <= (i + 1) * faultyHosts.size());
        const Host host = faulty ? faultyHosts[nextFaulty++] : healthyHosts[nextHealthy++];
        if (!server.AddHost(host.What, host.Count, list))
            qFatal("cannot listen on 127.0.0.1");
    }
    QSaveFile out(parser.value("list"));
    if (!out.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(out.fileName()));
    out.write(list.join(QLatin1Char('\n')).toUtf8() + '\n');
    if (!out.commit())
        qFatal("cannot write %s", qPrintable(out.fileName()));
    std::fprintf(stderr, "bench_wall_server: %d cameras on %zu ports\n", int(list.size()), total);
    return QCoreApplication::exec();
}
