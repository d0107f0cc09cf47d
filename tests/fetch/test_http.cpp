#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTimeZone>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "fetch/DocDataText.h"
#include "fetch/FailureWords.h"
#include "fetch/SocketErrors.h"
#include "fetch/SplitAddress.h"
#include "tests/support/HttpRequest.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/RunGet.h"
#include "tests/support/ScriptedServer.h"

using Script = ScriptedServer::Script;
using S = ScriptedServer;

namespace {

QByteArray Body(int size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char('a' + i % 26);
    return body;
}

// One Progress signal as the handler saw it.
struct Piece
{
    qint64 Rcvd = 0;
    qint64 Length = 0;
    qsizetype BufferBefore = 0;
};

// A name that resolves to two loopback addresses, 127.0.0.1 first. The
// machine's resolver may give every name one address, and the client takes no
// resolver from its caller: this executable's own getaddrinfo, which the
// client's lookup calls, answers for this one name, finds no name under
// ".invalid" (which never resolves) without asking any server, and hands
// every other to the system's.
constexpr char kTwoAddressHost[] = "two-addresses.test";

addrinfo* TwoAddresses()
{
    static sockaddr_in addresses[2];
    static addrinfo list[2];
    static addrinfo* const first = [] {
        for (int i = 0; i < 2; ++i) {
            addresses[i].sin_family = AF_INET;
            addresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK + i);
            list[i].ai_family = AF_INET;
            list[i].ai_socktype = SOCK_STREAM;
            list[i].ai_protocol = IPPROTO_TCP;
            list[i].ai_addrlen = sizeof addresses[i];
            list[i].ai_addr = reinterpret_cast<sockaddr*>(&addresses[i]);
        }
        list[0].ai_next = &list[1];
        return &list[0];
    }();
    return first;
}

} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result)
{
    if (node && std::strcmp(node, kTwoAddressHost) == 0) {
        if (hints && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET)
            return EAI_NONAME;
        *result = TwoAddresses();
        return 0;
    }
    if (node && QByteArray(node).endsWith(".invalid"))
        return EAI_NONAME;
    using Resolve = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system = reinterpret_cast<Resolve>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return system(node, service, hints, result);
}

// The two addresses are never freed: they live as long as the program.
extern "C" void freeaddrinfo(addrinfo* list)
{
    if (list == TwoAddresses())
        return;
    using Free = void (*)(addrinfo*);
    static const auto system = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "freeaddrinfo"));
    system(list);
}

class TestHttp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void requestBytes_data();
    void requestBytes();
    void recordBytesGoOut_data();
    void recordBytesGoOut();
    void headerRules_data();
    void headerRules();
    void answersInWords_data();
    void answersInWords();
    void bodyPiecesAndProgress_data();
    void bodyPiecesAndProgress();
    void docDataText_data();
    void docDataText();
    void brokenMidBody();

    void pathRedirectReconnects();
    void relativeRedirect_data();
    void relativeRedirect();
    void absoluteRedirectKeepsHostAndGuardsCredentials();
    void redirectToAnotherNameOnTheSamePort();
    void redirectCap_data();
    void redirectCap();
    void controlCharactersAreRefused();
    void locationKinds_data();
    void locationKinds();
    void lastModified_data();
    void lastModified();

    void failures_data();
    void failures();
    void nextAddressAfterARefusal();
    void addressWithoutHost_data();
    void addressWithoutHost();
    void busyClientRefusesSecondGet();
    void abortOnIdleDoesNothing();
    void abortDuringLookup();
    void abortDuringBodyLeavesNothingBehind();
    void getInsideAbortedWait();
    void abortInsideDocData();
    void sizeCap();
    void idleTimeout_data();
    void idleTimeout();
    void tricklingAnswerIsNoSilence();
    void keepAliveOnEveryConnection();
    void socketErrorTexts();
    void startDoesNotWait();
    void playlistIsAStreamAddress_data();
    void playlistIsAStreamAddress();
    void fetchAsAPictureSource();
    void fetchRefusedAtOnce_data();
    void fetchRefusedAtOnce();

private:
    QString Url(const char* pattern) const
    {
        return QString::fromLatin1(pattern).arg(m_server->port());
    }
    GetOutcome Fetch(const QString& url) { return RunGet(*m_client, url, m_buffer); }

    std::unique_ptr<ScriptedServer> m_server;
    // Held for the whole run, so the "refused" rows stay refused.
    RefusingPort m_refused;
    std::unique_ptr<THttpCli> m_client;
    std::shared_ptr<QByteArray> m_buffer;
};

void TestHttp::init()
{
    m_server = std::make_unique<ScriptedServer>();
    QVERIFY(m_server->listenLoopback());
    m_client = std::make_unique<THttpCli>();
    m_buffer = std::make_shared<QByteArray>();
}

void TestHttp::cleanup()
{
    m_client.reset();
    m_server.reset();
}

void TestHttp::requestBytes_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("request");

    QTest::newRow("port not in host line")
        << "http://localhost:%1/live/pic.jpg" << HttpGetRequest("/live/pic.jpg", "localhost");
    QTest::newRow("no scheme") << "localhost:%1/pic.jpg" << HttpGetRequest("/pic.jpg", "localhost");
    QTest::newRow("ftp fetched with http")
        << "ftp://localhost:%1/pic.jpg" << HttpGetRequest("/pic.jpg", "localhost");
    QTest::newRow("no path asks for root")
        << "http://localhost:%1" << HttpGetRequest("/", "localhost");
    QTest::newRow("dotted address, query kept")
        << "http://127.0.0.1:%1/snap.cgi?res=hi&x=%2F"
        << HttpGetRequest("/snap.cgi?res=hi&x=%2F", "127.0.0.1");
    QTest::newRow("user and password")
        << "http://user:secret@localhost:%1/pic.jpg"
        << HttpGetRequest("/pic.jpg", "localhost", "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n");
    QTest::newRow("user without password")
        << "http://cam@localhost:%1/pic.jpg"
        << HttpGetRequest("/pic.jpg", "localhost", "Authorization: Basic Y2FtOg==\r\n");
    QTest::newRow("blanks and brackets encoded")
        << "http://localhost:%1/a b<c>\"{|}\\^`.jpg?x=%41 y"
        << HttpGetRequest("/a%20b%3Cc%3E%22%7B%7C%7D%5C%5E%60.jpg?x=%41%20y", "localhost");
}

void TestHttp::recordBytesGoOut_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("request");

    // Windows-1252 bytes as a camera record holds them: 0x80 is the euro
    // sign, 0x96 an en dash, 0xE9 an e with acute.
    QTest::newRow("path") << QByteArray("http://localhost:%1/r1\x80\xE9x\x96.jpg")
                          << HttpGetRequest("/r1\x80\xE9x\x96.jpg", "localhost");
    QTest::newRow("password") << QByteArray("http://user:pa:ss\x80@localhost:%1/p.jpg")
                              << HttpGetRequest("/p.jpg", "localhost",
                                                "Authorization: Basic dXNlcjpwYTpzc4A=\r\n");
    QTest::newRow("user name") << QByteArray("http://\x96\x9F@localhost:%1/p.jpg")
                               << HttpGetRequest("/p.jpg", "localhost",
                                                 "Authorization: Basic lp86\r\n");
}

void TestHttp::recordBytesGoOut()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, request);
    const QByteArray bytes = QString::fromLatin1(address).arg(m_server->port()).toLatin1();
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\npicture"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\npicture"));

    // From the text the record's bytes decode to: those bytes go out.
    QString text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte == 0x80   ? QChar(0x20AC)
                : byte == 0x96 ? QChar(0x2013)
                : byte == 0x9F ? QChar(0x0178)
                               : QChar(byte);
    }
    const GetOutcome fromText = Fetch(text);
    QVERIFY2(fromText.Ok, qPrintable(fromText.Reason));
    QCOMPARE(m_server->received(0), request);
}

void TestHttp::requestBytes()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, request);
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\npicture"));
    QSignalSpy connected(m_client.get(), &THttpCli::Connected);

    const GetOutcome outcome = Fetch(address.arg(m_server->port()));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(m_server->received(0), request);
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(connected.count(), 1);
    QCOMPARE(*m_buffer, QByteArray("picture"));
    QCOMPARE(outcome.Result.StatusCode, 200);
    QCOMPARE(outcome.Result.Reason, QString("OK"));
    QVERIFY(!m_client->Busy());
}

void TestHttp::headerRules_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint64>("contentLength");
    QTest::addColumn<QByteArray>("body");

    const QByteArray cookie = "Set-Cookie: " + QByteArray(9000, 'a') + "\r\n";
    // 65534 characters plus CR LF fill the 64 KiB header line exactly.
    const QByteArray fullLine = "X-Full: " + QByteArray(65534 - 8, 'b') + "\r\n";
    const QByteArray overLine = "X-Over: " + QByteArray(65535 - 8, 'c') + "\r\n";

    // The server never closes: the client must end the download itself, and
    // what came after the error line is never read.
    QTest::newRow("404 with error page")
        << Script{S::waitRequest(),
                  S::send("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>gone"),
                  S::hold(), S::send("never read")}
        << false << 404 << "Not Found" << qint64(-1) << QByteArray("<html>gone");
    QTest::newRow("HTTP/1.1 server error")
        << Script{S::waitRequest(),
                  S::send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"),
                  S::hold()}
        << false << 503 << "Service Unavailable" << qint64(4) << QByteArray("busy");
    QTest::newRow("no header at all")
        << S::answer("<HTML><body>hi</body></HTML>\r\nrest\n") << true << 0 << "" << qint64(-1)
        << QByteArray("<HTML><body>hi</body></HTML>\r\nrest\n");
    QTest::newRow("html line ends the header")
        << S::answer("HTTP/1.0 200 OK\r\n<html>\r\nContent-Length: 9\r\n") << true << 200 << "OK"
        << qint64(-1) << QByteArray("<html>\r\nContent-Length: 9\r\n");
    QTest::newRow("other version is no status line")
        << S::answer("HTTP/2 500 Oops\r\nContent-Length: 7\r\n\r\npayload") << true << 0 << ""
        << qint64(7) << QByteArray("payload");
    QTest::newRow("LF alone ends lines") << S::answer("HTTP/1.0 200 Fine\nContent-length: 3\n\nabc")
                                         << true << 200 << "Fine" << qint64(3) << QByteArray("abc");
    QTest::newRow("long cookie line") << S::answer("HTTP/1.0 200 OK\r\n" + cookie + "\r\nbody")
                                      << true << 200 << "OK" << qint64(-1) << QByteArray("body");
    QTest::newRow("header line that just fits")
        << S::answer("HTTP/1.0 200 OK\r\n" + fullLine + "\r\nbody") << true << 200 << "OK"
        << qint64(-1) << QByteArray("body");
    QTest::newRow("header line too long")
        << S::answer("HTTP/1.0 200 OK\r\n" + overLine + "\r\nbody") << false << 502
        << "Header line longer than 64 KiB" << qint64(-1) << QByteArray();
    QTest::newRow("header line too long, never ended")
        << Script{S::waitRequest(), S::send("HTTP/1.0 200 OK\r\nX-Endless: "),
                  S::stream(QByteArray(4096, 'e'))}
        << false << 502 << "Header line longer than 64 KiB" << qint64(-1) << QByteArray();
    QTest::newRow("empty body") << S::answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n") << true
                                << 200 << "OK" << qint64(0) << QByteArray();
    QTest::newRow("closed without a byte")
        << Script{S::waitRequest(), S::close()} << false << 502
        << "The server closed the connection without answering" << qint64(-1) << QByteArray();
    QTest::newRow("closed at once, request unread")
        << Script{S::close()} << false << 502
        << "The server closed the connection without answering" << qint64(-1) << QByteArray();
    QTest::newRow("closed after the status line")
        << S::answer("HTTP/1.0 200 OK\r\n") << true << 200 << "OK" << qint64(-1) << QByteArray();
    QTest::newRow("empty body, no length") << S::answer("HTTP/1.0 200 OK\r\n\r\n") << true << 200
                                           << "OK" << qint64(-1) << QByteArray();
    QTest::newRow("header split across writes")
        << Script{S::waitRequest(),
                  S::send("HTTP/1.0 20"),
                  S::send("1 Created\r\nCont"),
                  S::send("ent-Length: 2\r\n\r"),
                  S::send("\nok"),
                  S::close()}
        << true << 201 << "Created" << qint64(2) << QByteArray("ok");
}

void TestHttp::answersInWords_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("serverAnswer");
    QTest::addColumn<QString>("words");

    // A server's status: told in words, its phrase kept where the code says
    // little by itself.
    QTest::newRow("404") << S::answer("HTTP/1.0 404 Not Found\r\n\r\n<html>gone") << true
                         << "the server has no picture at that address";
    QTest::newRow("410") << S::answer("HTTP/1.1 410 Gone\r\n\r\n") << true
                         << "the server has no picture at that address";
    QTest::newRow("401 without a challenge")
        << S::answer("HTTP/1.0 401 Unauthorized\r\n\r\n") << true << "the server refused the login";
    QTest::newRow("403") << S::answer("HTTP/1.0 403 Forbidden\r\n\r\n") << true
                         << "the server does not let anyone fetch that picture";
    QTest::newRow("400") << S::answer("HTTP/1.0 400 Bad Request\r\n\r\n") << true
                         << "the server refused the request (400 Bad Request)";
    QTest::newRow("503") << S::answer("HTTP/1.1 503 Service Unavailable\r\n\r\n") << true
                         << "the server reported an error (503 Service Unavailable)";
    // A 502 of the client's own is no server's Bad Gateway.
    QTest::newRow("closed without a byte") << Script{S::waitRequest(), S::close()} << false
                                           << "the server closed the connection without answering";
    QTest::newRow("real 502") << S::answer("HTTP/1.0 502 Bad Gateway\r\n\r\n") << true
                              << "the server reported an error (502 Bad Gateway)";
}

void TestHttp::answersInWords()
{
    QFETCH(Script, script);
    QFETCH(bool, serverAnswer);
    QFETCH(QString, words);
    m_server->addScript(script);

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));

    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Result.ServerAnswer, serverAnswer);
    QCOMPARE(outcome.Result.SocketError, 0);
    QCOMPARE(FailureWords(outcome.Result, QStringLiteral("localhost")), words);
    QCOMPARE(
        CameraFailureText(QStringLiteral("Harbour"), outcome.Result, QStringLiteral("localhost")),
        "Harbour: " + words);
}

void TestHttp::headerRules()
{
    QFETCH(Script, script);
    QFETCH(bool, ok);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(qint64, contentLength);
    QFETCH(QByteArray, body);
    m_server->addScript(script);

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));

    QCOMPARE(outcome.Ok, ok);
    if (!ok) {
        QCOMPARE(outcome.Code, status);
        QCOMPARE(outcome.Reason, reason);
        QCOMPARE(outcome.Failure, THttpFailure::Server);
    }
    QCOMPARE(outcome.Result.StatusCode, status);
    if (status)
        QCOMPARE(outcome.Result.Reason, reason);
    // The announced length comes with the body's pieces.
    if (!body.isEmpty())
        QCOMPARE(outcome.Total, contentLength);
    QCOMPARE(*m_buffer, body);
    QCOMPARE(outcome.Received, qint64(body.size()));
    QVERIFY(!m_client->Busy());
}

void TestHttp::bodyPiecesAndProgress_data()
{
    QTest::addColumn<QByteArray>("lengthField");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<QString>("lastText");
    QTest::addColumn<int>("lastPosition");

    // -7 marks a gauge position that was never set.
    QTest::newRow("no content length") << QByteArray() << 100000 << "(100000 bytes)" << -7;
    QTest::newRow("exact") << QByteArray("100000") << 100000 << "100% (100000 bytes)" << 100;
    QTest::newRow("body shorter than announced")
        << QByteArray("200000") << 100000 << "50% (100000 bytes)" << 50;
    QTest::newRow("body longer than announced")
        << QByteArray("40000") << 100000 << "250% (100000 bytes)" << 100;
    QTest::newRow("content length zero") << QByteArray("0") << 10 << "(10 bytes)" << -7;
}

void TestHttp::bodyPiecesAndProgress()
{
    QFETCH(QByteArray, lengthField);
    QFETCH(int, bodySize);
    QFETCH(QString, lastText);
    QFETCH(int, lastPosition);

    const QByteArray body = Body(bodySize);
    QByteArray header = "HTTP/1.0 200 OK\r\n";
    if (!lengthField.isEmpty())
        header += "Content-Length: " + lengthField + "\r\n";
    m_server->addScript(S::answer(header + "\r\n" + body));

    QList<Piece> pieces;
    QString text;
    int position = -7;
    connect(m_client.get(), &THttpCli::Connected, this, [&] { position = -7; });
    connect(m_client.get(), &THttpCli::Progress, this, [&](qint64 received, qint64 total) {
        pieces.append({received, total, m_buffer->size()});
        text = DocDataText(total, received, &position);
    });

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(*m_buffer, body);
    QVERIFY(!pieces.isEmpty());
    qint64 before = 0;
    for (const Piece& piece : std::as_const(pieces)) {
        const qint64 len = piece.Rcvd - before;
        QVERIFY(len > 0 && len <= 8192);
        QCOMPARE(piece.BufferBefore, before); // counted before the event, appended after it
        before = piece.Rcvd;
    }
    QCOMPARE(before, qint64(body.size()));
    QCOMPARE(text, lastText);
    QCOMPARE(position, lastPosition);
}

void TestHttp::docDataText_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("rcvd");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("position");

    QTest::newRow("unknown length") << qint64(-1) << qint64(12000) << "(12000 bytes)" << 33;
    QTest::newRow("fraction dropped")
        << qint64(26666) << qint64(12000) << "45% (12000 bytes)" << 45;
    QTest::newRow("above 100") << qint64(100) << qint64(250) << "250% (250 bytes)" << 100;
    // 30 MB * 100 does not fit in 32 bits.
    QTest::newRow("large body") << qint64(40000000) << qint64(30000000) << "75% (30000000 bytes)"
                                << 75;
}

void TestHttp::docDataText()
{
    QFETCH(qint64, length);
    QFETCH(qint64, rcvd);
    QFETCH(QString, text);
    QFETCH(int, position);
    int gauge = 33;
    QCOMPARE(DocDataText(length, rcvd, &gauge), text);
    QCOMPARE(gauge, position);
}

void TestHttp::brokenMidBody()
{
    const QByteArray part = Body(5000);
    m_server->addScript({S::waitRequest(),
                         S::send("HTTP/1.0 200 OK\r\nContent-Length: 90000\r\n\r\n" + part),
                         S::hold()});
    connect(m_client.get(), &THttpCli::Progress, this, [&](qint64 received) {
        if (received == part.size())
            QTimer::singleShot(0, m_server.get(), [&] { m_server->resetConnection(0); });
    });

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(*m_buffer, part);
    QCOMPARE(outcome.Result.StatusCode, 200);
}

void TestHttp::pathRedirectReconnects()
{
    // The redirecting server keeps its connection open: the client drops it.
    m_server->addScript({S::waitRequest(),
                         S::send("HTTP/1.0 302 Found\r\nLocation: /other.jpg\r\n\r\nignored body"),
                         S::hold()});
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nimage"));
    int position = -1;
    QList<int> positionsAtConnect;
    connect(m_client.get(), &THttpCli::Connected, this, [&] {
        position = 0;
        positionsAtConnect.append(position);
    });
    connect(m_client.get(), &THttpCli::Progress, this,
            [&](qint64 received, qint64 total) { DocDataText(total, received, &position); });

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/live/pic.jpg"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(m_server->connectionCount(), 2);
    QCOMPARE(m_server->received(0), HttpGetRequest("/live/pic.jpg", "localhost"));
    QCOMPARE(m_server->received(1), HttpGetRequest("/other.jpg", "localhost"));
    QCOMPARE(positionsAtConnect.size(), 2);
    QCOMPARE(*m_buffer, QByteArray("image"));
    QCOMPARE(position, 100);
    QCOMPARE(outcome.Result.StatusCode, 200);
}

void TestHttp::relativeRedirect_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("sibling") << QByteArray("other.jpg") << QByteArray("/live/other.jpg");
    QTest::newRow("parent") << QByteArray("../up.jpg") << QByteArray("/up.jpg");
    QTest::newRow("dots") << QByteArray("./a/./b/../c.jpg") << QByteArray("/live/a/c.jpg");
    QTest::newRow("too many parents") << QByteArray("../../../x.jpg") << QByteArray("/x.jpg");
    QTest::newRow("query only") << QByteArray("?t=2") << QByteArray("/live/pic.jpg?t=2");
    QTest::newRow("query kept") << QByteArray("snap.cgi?a=b/c")
                                << QByteArray("/live/snap.cgi?a=b/c");
}

void TestHttp::relativeRedirect()
{
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, target);
    m_server->addScript(S::answer("HTTP/1.0 301 Moved\r\nLocation: " + location + "\r\n\r\n"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nx"));

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/live/pic.jpg?t=1"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(m_server->received(1), HttpGetRequest(target, "localhost"));
}

void TestHttp::absoluteRedirectKeepsHostAndGuardsCredentials()
{
    ScriptedServer other;
    QVERIFY(other.listenLoopback());
    const QByteArray p0 = QByteArray::number(m_server->port());
    const QByteArray p1 = QByteArray::number(other.port());
    const QByteArray auth = "Authorization: Basic dXNlcjpwdw==\r\n";

    // Another host, then the same host on another port, then back home.
    m_server->addScript(
        S::answer("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + p1 + "/b.jpg\r\n\r\n"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nhome"));
    other.addScript(
        S::answer("HTTP/1.0 302 Found\r\nLocation: HTTP://localhost:" + p1 + "/c.jpg\r\n\r\n"));
    other.addScript(
        S::answer("HTTP/1.0 307 Temporary\r\nLocation: http://LOCALHOST:" + p0 + "/d.jpg\r\n\r\n"));

    const GetOutcome outcome = Fetch(Url("http://user:pw@localhost:%1/a.jpg"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(m_server->received(0), HttpGetRequest("/a.jpg", "localhost", auth));
    // The target names the server as the Location wrote it, port included.
    QCOMPARE(other.received(0), HttpGetRequest("http://127.0.0.1:" + p1 + "/b.jpg", "localhost"));
    QCOMPARE(other.received(1), HttpGetRequest("HTTP://localhost:" + p1 + "/c.jpg", "localhost"));
    QCOMPARE(m_server->received(1),
             HttpGetRequest("http://LOCALHOST:" + p0 + "/d.jpg", "localhost", auth));
    QCOMPARE(*m_buffer, QByteArray("home"));
    QCOMPARE(outcome.Result.StatusCode, 200);
}

void TestHttp::redirectToAnotherNameOnTheSamePort()
{
    // localhost:P and 127.0.0.1:P are the same socket but not the same
    // server the login was written for: only the host's name differs.
    const QByteArray port = QByteArray::number(m_server->port());
    m_server->addScript(
        S::answer("HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + port + "/b.jpg\r\n\r\n"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nthere"));

    const GetOutcome outcome = Fetch(Url("http://user:pw@localhost:%1/a.jpg"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(m_server->received(0),
             HttpGetRequest("/a.jpg", "localhost", "Authorization: Basic dXNlcjpwdw==\r\n"));
    QCOMPARE(m_server->received(1),
             HttpGetRequest("http://127.0.0.1:" + port + "/b.jpg", "localhost"));
    QCOMPARE(*m_buffer, QByteArray("there"));
}

void TestHttp::redirectCap_data()
{
    QTest::addColumn<int>("redirects");
    QTest::addColumn<bool>("ok");
    QTest::newRow("twenty are followed") << 20 << true;
    QTest::newRow("the twenty-first fails") << 21 << false;
}

void TestHttp::redirectCap()
{
    QFETCH(int, redirects);
    QFETCH(bool, ok);
    for (int i = 0; i < redirects; ++i)
        m_server->addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: /loop\r\n\r\n"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nend"));

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/start"));

    QCOMPARE(outcome.Ok, ok);
    if (ok) {
        QCOMPARE(m_server->connectionCount(), redirects + 1);
        QCOMPARE(*m_buffer, QByteArray("end"));
    } else {
        QCOMPARE(m_server->connectionCount(), 21);
        QCOMPARE(outcome.Code, 302);
        QCOMPARE(outcome.Reason, QString("Too many redirects"));
        QCOMPARE(outcome.Failure, THttpFailure::Server);
        QCOMPARE(outcome.Result.StatusCode, 302);
    }
}

void TestHttp::controlCharactersAreRefused()
{
    m_server->addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: /a.jpg\rX-Injected: 1\r\n\r\n"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nclean"));

    // In the address itself: refused before any connection.
    const QString withNul = Url("http://localhost:%1/a") + QChar(0) + "b";
    for (const QString& url : {Url("http://localhost:%1/a.jpg\r\nX-Injected: 1"),
                               Url("http://localhost:%1/a\n"), withNul}) {
        const GetOutcome outcome = Fetch(url);
        QVERIFY(!outcome.Ok);
        QCOMPARE(outcome.Code, 404);
        QVERIFY2(outcome.Reason.contains("control character"), qPrintable(outcome.Reason));
        QVERIFY(!m_client->Busy());
    }

    // In a redirect target: refused before the next request.
    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));
    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, 302);
    QVERIFY2(outcome.Reason.contains("control character"), qPrintable(outcome.Reason));
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(m_server->received(0), HttpGetRequest("/pic.jpg", "localhost"));
}

void TestHttp::locationKinds_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("target");

    // Relative: no scheme before the first ":", whatever "://" comes later.
    QTest::newRow("address in the query")
        << QByteArray("img.jpg?src=http://x/y") << QByteArray("/live/img.jpg?src=http://x/y");
    QTest::newRow("scheme-like path segment")
        << QByteArray("a/b://c") << QByteArray("/live/a/b://c");
    QTest::newRow("colon after a slash") << QByteArray("./x:y://z") << QByteArray("/live/x:y://z");
    QTest::newRow("digit first is no scheme")
        << QByteArray("1http://x/y") << QByteArray("/live/1http://x/y");
    QTest::newRow("blanks encoded") << QByteArray("/ok HTTP/1.1") << QByteArray("/ok%20HTTP/1.1");
    QTest::newRow("60 KB path") << "/" + QByteArray(60000, 'p') << "/" + QByteArray(60000, 'p');
    // Absolute: scheme, "://", this server again; the target keeps the port.
    QTest::newRow("absolute http")
        << QByteArray("http://localhost:%1/abs.jpg") << QByteArray("http://localhost:%1/abs.jpg");
    QTest::newRow("absolute, scheme with + - .")
        << QByteArray("x-a+b.c://localhost:%1/s p") << QByteArray("x-a+b.c://localhost:%1/s%20p");
    QTest::newRow("absolute, credentials left out")
        << QByteArray("http://cam:pw@localhost:%1/c.jpg")
        << QByteArray("http://localhost:%1/c.jpg");
}

void TestHttp::locationKinds()
{
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, target);
    const QByteArray port = QByteArray::number(m_server->port());
    const QByteArray value = QByteArray(location).replace("%1", port);
    target.replace("%1", port);
    m_server->addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: " + value + "\r\n\r\n"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nx"));

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/live/pic.jpg"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(m_server->connectionCount(), 2);
    QCOMPARE(m_server->received(1), HttpGetRequest(target, "localhost"));
}

void TestHttp::lastModified_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QDateTime>("expected");
    const QDateTime sample(QDate(1994, 11, 6), QTime(8, 49, 37), QTimeZone::utc());
    QTest::newRow("preferred form")
        << QByteArray("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n") << sample;
    QTest::newRow("RFC 850 form") << QByteArray("last-modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n")
                                  << sample;
    QTest::newRow("asctime form") << QByteArray("Last-Modified: Sun Nov  6 08:49:37 1994\r\n")
                                  << sample;
    QTest::newRow("absent") << QByteArray() << QDateTime();
    QTest::newRow("unreadable") << QByteArray("Last-Modified: yesterday\r\n") << QDateTime();
}

void TestHttp::lastModified()
{
    QFETCH(QByteArray, fields);
    QFETCH(QDateTime, expected);
    // The redirecting answer's date is not the final answer's.
    m_server->addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: /b\r\n"
                                  "Last-Modified: Mon, 01 Jan 2001 00:00:00 GMT\r\n\r\n"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n" + fields + "\r\npicture"));

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/a"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(outcome.Result.LastModified.isValid(), expected.isValid());
    if (expected.isValid())
        QCOMPARE(outcome.Result.LastModified, expected);
}

void TestHttp::failures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<THttpFailure>("kind");
    // What it means for the user, without status codes or socket error numbers.
    QTest::addColumn<QString>("words");

    QVERIFY(m_refused.port() != 0);
    const QString refusedPort = QString::number(m_refused.port());

    QTest::newRow("refused") << "http://127.0.0.1:" + refusedPort + "/pic.jpg"
                             << "Connection refused (Error #10061)" << THttpFailure::Network
                             << "the connection was refused";
    QTest::newRow("refused after lookup") << "http://localhost:" + refusedPort + "/pic.jpg"
                                          << "Connection refused (Error #10061)"
                                          << THttpFailure::Network << "the connection was refused";
    QTest::newRow("unknown host") << "http://nosuchhost.invalid/pic.jpg"
                                  << "can't resolve hostname to IP address" << THttpFailure::Network
                                  << "the name nosuchhost.invalid is unknown";
    QTest::newRow("port out of range")
        << "http://localhost:99999/pic.jpg"
        << "can't connect: Invalid argument (Error #10022)" << THttpFailure::Server
        << "its address names no port a connection can be made to";
    QTest::newRow("port not a number")
        << "http://localhost:http/pic.jpg"
        << "can't connect: Invalid argument (Error #10022)" << THttpFailure::Server
        << "its address names no port a connection can be made to";
}

void TestHttp::failures()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    QFETCH(THttpFailure, kind);
    QFETCH(QString, words);
    QSignalSpy connected(m_client.get(), &THttpCli::Connected);

    const GetOutcome outcome = Fetch(address);

    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, 404);
    QCOMPARE(outcome.Reason, reason);
    QCOMPARE(outcome.Failure, kind);
    QCOMPARE(outcome.Result.StatusCode, 404);
    QCOMPARE(outcome.Result.Reason, reason);
    QCOMPARE(FailureWords(outcome.Result, SplitAddress(address).Host), words);
    QVERIFY(!outcome.Result.ServerAnswer);
    QCOMPARE(connected.count(), 0);
    QVERIFY(!m_client->Busy());
}

void TestHttp::nextAddressAfterARefusal()
{
    // 127.0.0.1 refuses at the port; 127.0.0.2, the name's second address,
    // answers there.
    QVERIFY(m_refused.port() != 0);
    ScriptedServer second;
    QVERIFY(second.listen(QHostAddress(QStringLiteral("127.0.0.2")), m_refused.port()));
    second.addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nfrom the second"));
    QSignalSpy connected(m_client.get(), &THttpCli::Connected);

    const GetOutcome outcome =
        Fetch(QStringLiteral("http://%1:%2/pic.jpg").arg(kTwoAddressHost).arg(m_refused.port()));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(*m_buffer, QByteArray("from the second"));
    QCOMPARE(second.received(0), HttpGetRequest("/pic.jpg", kTwoAddressHost));
    QCOMPARE(connected.count(), 1);
}

void TestHttp::addressWithoutHost_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("empty") << QString();
    QTest::newRow("path only") << QString("/pic.jpg");
    QTest::newRow("scheme only") << QString("http://");
}

void TestHttp::addressWithoutHost()
{
    QFETCH(QString, address);
    const GetOutcome outcome = Fetch(address);
    QVERIFY(outcome.SocketError);
    QCOMPARE(outcome.Reason, QString("DNS lookup: invalid host name."));

    // Refused before anything started: nothing is left busy, and the next
    // download runs.
    QVERIFY(!m_client->Busy());
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nok"));
    QVERIFY(Fetch(Url("http://localhost:%1/pic.jpg")).Ok);
    QCOMPARE(*m_buffer, QByteArray("ok"));
    QCOMPARE(m_server->connectionCount(), 1);
}

void TestHttp::busyClientRefusesSecondGet()
{
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nfirst"));
    GetOutcome nested;
    connect(m_client.get(), &THttpCli::Progress, this, [&] {
        nested =
            RunGet(*m_client, Url("http://localhost:%1/pic.jpg"), std::make_shared<QByteArray>());
    });

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(nested.Ok, false);
    QCOMPARE(nested.Code, 1);
    QCOMPARE(nested.Reason, QString("HTTP component is busy"));
    // The running download went on as if nothing had been asked.
    QCOMPARE(outcome.Result.StatusCode, 200);
    QCOMPARE(outcome.Received, qint64(5));
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(*m_buffer, QByteArray("first"));
}

void TestHttp::abortOnIdleDoesNothing()
{
    m_server->addScript(S::answer("HTTP/1.0 200 Fine\r\n\r\nx"));
    QVERIFY(Fetch(Url("http://localhost:%1/pic.jpg")).Ok);
    QSignalSpy connected(m_client.get(), &THttpCli::Connected);
    QSignalSpy data(m_client.get(), &THttpCli::Progress);

    m_client->Abort();

    QVERIFY(!m_client->Busy());
    QCOMPARE(connected.count() + data.count(), 0);
    // Nothing is left to end later either.
    m_server->addScript(S::answer("HTTP/1.0 200 Fine\r\n\r\ny"));
    m_buffer = std::make_shared<QByteArray>();
    const GetOutcome next = Fetch(Url("http://localhost:%1/pic.jpg"));
    QVERIFY2(next.Ok, qPrintable(next.Reason));
    QCOMPARE(*m_buffer, QByteArray("y"));
}

void TestHttp::abortDuringLookup()
{
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nsecond"));
    QSignalSpy connected(m_client.get(), &THttpCli::Connected);
    // Posted before the GET starts its lookup, so it runs while the lookup is pending.
    QTimer::singleShot(0, m_client.get(), [this] { m_client->Abort(); });

    const GetOutcome aborted = Fetch(Url("http://localhost:%1/first.jpg"));

    QCOMPARE(aborted.Code, 404);
    QCOMPARE(aborted.Reason, QString("Connection aborted on request"));
    QCOMPARE(aborted.Failure, THttpFailure::Aborted);
    QCOMPARE(connected.count(), 0);
    QVERIFY(!m_client->Busy());

    const GetOutcome next = Fetch(Url("http://localhost:%1/second.jpg"));
    QVERIFY2(next.Ok, qPrintable(next.Reason));
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(m_server->received(0), HttpGetRequest("/second.jpg", "localhost"));
    QCOMPARE(connected.count(), 1);
}

void TestHttp::abortDuringBodyLeavesNothingBehind()
{
    const QByteArray first = Body(3000);
    m_server->addScript({S::waitRequest(),
                         S::send("HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + first),
                         S::hold(), S::send(Body(7000)), S::close()});
    m_server->addScript(
        {S::waitRequest(), S::hold(), S::send("HTTP/1.0 200 OK\r\n\r\nfresh"), S::close()});
    qint64 delivered = 0;
    connect(m_client.get(), &THttpCli::Progress, this, [&](qint64 received) {
        delivered = received;
        if (received == first.size())
            QTimer::singleShot(0, m_client.get(), [this] { m_client->Abort(); });
    });

    const GetOutcome aborted = Fetch(Url("http://localhost:%1/a.jpg"));
    QCOMPARE(aborted.Code, 404);
    QCOMPARE(aborted.Reason, QString("Connection aborted on request"));
    QCOMPARE(*m_buffer, first);
    const auto oldBuffer = m_buffer;

    // The old server now sends the rest; the next download must not see it
    // and must run to its own end.
    m_buffer = std::make_shared<QByteArray>();
    connect(m_server.get(), &ScriptedServer::bytesReceived, this, [this](int connection) {
        if (connection == 1) {
            m_server->resume(0);
            m_server->resume(1);
        }
    });
    const GetOutcome next = Fetch(Url("http://localhost:%1/b.jpg"));

    QVERIFY2(next.Ok, qPrintable(next.Reason));
    QCOMPARE(*m_buffer, QByteArray("fresh"));
    QCOMPARE(*oldBuffer, first);
    QCOMPARE(delivered, qint64(5));
    QCOMPARE(next.Received, qint64(5));
}

void TestHttp::getInsideAbortedWait()
{
    m_server->addScript({S::waitRequest(), S::send("HTTP/1.0 200 OK\r\n\r\n" + Body(3000)),
                         S::hold(), S::send(Body(500)), S::close()});
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\ninner"));
    auto outerBuffer = m_buffer;
    auto innerBuffer = std::make_shared<QByteArray>();
    QStringList order;
    bool started = false;
    GetOutcome inner;
    connect(m_client.get(), &THttpCli::Progress, this, [&] {
        if (started)
            return;
        started = true;
        // As a camera selection during a download would: stop, then fetch anew.
        QTimer::singleShot(0, m_client.get(), [&] {
            m_client->Abort();
            m_server->resume(0);
            inner = RunGet(*m_client, Url("http://localhost:%1/inner.jpg"), innerBuffer);
            order.append(inner.Ok ? "inner ok" : "inner failed: " + inner.Reason);
        });
    });

    const GetOutcome outer = RunGet(*m_client, Url("http://localhost:%1/outer.jpg"), outerBuffer);
    order.append(outer.Ok ? "outer ok" : "outer: " + outer.Reason);

    QCOMPARE(order, QStringList({"inner ok", "outer: Connection aborted on request"}));
    QCOMPARE(outer.Code, 404);
    QCOMPARE(*outerBuffer, Body(3000));
    QCOMPARE(*innerBuffer, QByteArray("inner"));
    QCOMPARE(m_server->received(1), HttpGetRequest("/inner.jpg", "localhost"));
    // What the newer download told is its own.
    QCOMPARE(inner.Result.StatusCode, 200);
    QCOMPARE(inner.Received, qint64(5));
    QCOMPARE(inner.Total, qint64(5));
    QVERIFY(!m_client->Busy());
}

void TestHttp::abortInsideDocData()
{
    m_server->addScript({S::waitRequest(), S::send("HTTP/1.0 200 OK\r\n\r\n" + Body(100)),
                         S::hold(), S::send(Body(900)), S::close()});
    int pieces = 0;
    connect(m_client.get(), &THttpCli::Progress, this, [&] {
        ++pieces;
        m_client->Abort();
        m_server->resume(0);
    });

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));

    QCOMPARE(outcome.Reason, QString("Connection aborted on request"));
    QCOMPARE(pieces, 1);
    // The piece whose handler aborted is not stored after the abort.
    QVERIFY(m_buffer->isEmpty());
    QVERIFY(!m_client->Busy());
}

void TestHttp::sizeCap()
{
    m_server->addScript(
        {S::waitRequest(), S::send("HTTP/1.0 200 OK\r\n\r\n"), S::stream(QByteArray(65536, 'm'))});
    const GetOutcome outcome = Fetch(Url("http://localhost:%1/video.mjpg"));

    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, 200);
    QVERIFY2(outcome.Reason.contains("too large"), qPrintable(outcome.Reason));
    QCOMPARE(outcome.Failure, THttpFailure::Server);
    QCOMPARE(outcome.Result.Reason, outcome.Reason);
    QVERIFY(m_buffer->isEmpty());
    QCOMPARE(m_buffer->capacity(), 0);
    QVERIFY(outcome.Received <= THttpCli::kMaxBodySize);
    QVERIFY(outcome.Received > THttpCli::kMaxBodySize - 8192);
    QVERIFY(!m_client->Busy());
}

void TestHttp::idleTimeout_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<qint64>("rcvd");
    QTest::addColumn<bool>("connected");

    QTest::newRow("no header") << Script{S::waitRequest(), S::hold()} << qint64(0) << true;
    QTest::newRow("request never read") << Script{S::hold()} << qint64(0) << true;
    QTest::newRow("header cut") << Script{S::waitRequest(), S::send("HTTP/1.0 200 OK\r\nCon"),
                                          S::hold()}
                                << qint64(0) << true;
    QTest::newRow("body cut") << Script{S::waitRequest(), S::send("HTTP/1.0 200 OK\r\n\r\nsome"),
                                        S::hold()}
                              << qint64(4) << true;
}

void TestHttp::idleTimeout()
{
    QFETCH(Script, script);
    QFETCH(qint64, rcvd);
    QFETCH(bool, connected);
    QCOMPARE(THttpCli::kDefaultIdleTimeout, std::chrono::milliseconds(30000));
    QCOMPARE(m_client->IdleTimeout(), THttpCli::kDefaultIdleTimeout);
    QCOMPARE(THttpCli::NoAnswerReason(THttpCli::kDefaultIdleTimeout),
             QString("No answer from the server for 30 seconds"));
    m_server->addScript(script);
    m_client->setIdleTimeout(std::chrono::milliseconds(300));
    QSignalSpy sessions(m_client.get(), &THttpCli::Connected);

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));

    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, THttpCli::kNoAnswerStatus);
    QVERIFY(outcome.Code != 404);
    QCOMPARE(outcome.Reason, QString("No answer from the server for 300 ms"));
    QCOMPARE(outcome.Failure, THttpFailure::Network);
    QCOMPARE(outcome.Received, rcvd);
    QCOMPARE(sessions.count() == 1, connected);
    QVERIFY(!m_client->Busy());
}

void TestHttp::tricklingAnswerIsNoSilence()
{
    // One byte at a time, each sent no sooner than 20 ms after the client took
    // the one before: the 124 gaps between 125 bytes make the answer outlast
    // the 2 s idle time-out, while a gap would have to grow a hundredfold to
    // reach it.
    constexpr int kPieces = 125;
    constexpr std::chrono::milliseconds kGap{20};
    constexpr std::chrono::milliseconds kTimeout{2000};
    QByteArray body;
    for (int i = 0; i < kPieces; ++i)
        body += char('a' + i % 26);
    Script script{S::waitRequest(), S::send("HTTP/1.0 200 OK\r\n\r\n" + body.left(1))};
    for (int i = 1; i < kPieces; ++i)
        script += {S::hold(), S::send(body.mid(i, 1))};
    script += S::close();
    m_server->addScript(script);
    m_client->setIdleTimeout(kTimeout);
    connect(m_client.get(), &THttpCli::Progress, this, [this, kGap] {
        QTimer::singleShot(kGap, Qt::PreciseTimer, m_server.get(), [this] { m_server->resume(0); });
    });

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/pic.jpg"));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(*m_buffer, body);
}

void TestHttp::keepAliveOnEveryConnection()
{
    m_server->addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nx"));
    QList<int> options;
    connect(m_client.get(), &THttpCli::Connected, this, [&] {
        for (QTcpSocket* socket : m_client->findChildren<QTcpSocket*>()) {
            if (socket->state() == QAbstractSocket::ConnectedState)
                options.append(socket->socketOption(QAbstractSocket::KeepAliveOption).toInt());
        }
    });

    QVERIFY(Fetch(Url("http://localhost:%1/a")).Ok);
    QCOMPARE(options, QList<int>({1, 1}));
}

void TestHttp::socketErrorTexts()
{
    QCOMPARE(WSocketErrorDesc(0), QString("No Error"));
    QCOMPARE(WSocketErrorDesc(10059), QString("Too many references: can't splice"));
    QCOMPARE(WSocketErrorDesc(10092), QString("WinSock DLL cannot support this application"));
    QCOMPARE(WSocketErrorDesc(11004), QString("No Data"));
    QCOMPARE(WSocketErrorDesc(10000), QString("Not a WinSock error"));
    QCOMPARE(WSocketErrorDesc(-1), QString("Not a WinSock error"));
    int known = 0;
    for (int n = 0; n < 12000; ++n)
        known += WSocketErrorDesc(n) != QLatin1String("Not a WinSock error");
    QCOMPARE(known, 51);

    QCOMPARE(WSocketErrorNumber(QAbstractSocket::ConnectionRefusedError), 10061);
    QCOMPARE(WSocketErrorNumber(QAbstractSocket::SocketTimeoutError), 10060);
    QCOMPARE(WSocketErrorNumber(QAbstractSocket::NetworkError, "Network unreachable"), 10051);
    QCOMPARE(WSocketErrorNumber(QAbstractSocket::NetworkError, "Host unreachable"), 10065);
    QCOMPARE(WSocketErrorNumber(QAbstractSocket::HostNotFoundError), 11001);
}

void TestHttp::startDoesNotWait()
{
    m_server->addScript(S::answerHeld(
        "HTTP/1.0 200 OK\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\nhe", "llo"));
    m_server->addScript(S::answer("HTTP/1.0 500 Broken\r\n\r\n"));
    m_server->addScript({S::waitRequest(), S::hold()});
    std::vector<TFetchResult> ended;
    const auto record = [&ended](const TFetchResult& result) { ended.push_back(result); };

    // Start returns while the server holds the answer; the end comes later.
    m_client->Fetch(Url("http://localhost:%1/a.jpg"), m_buffer, record);
    QVERIFY(m_client->Busy());
    QTRY_VERIFY(m_server->holding());
    QVERIFY(ended.empty());
    m_server->release();
    QTRY_COMPARE(ended.size(), size_t(1));
    QVERIFY(!ended[0].Failed);
    QCOMPARE(ended[0].StatusCode, 200);
    QCOMPARE(ended[0].LastModified, QDateTime(QDate(2026, 12, 15), QTime(10, 0), Qt::UTC));
    QCOMPARE(*m_buffer, QByteArray("hello"));
    QVERIFY(!m_client->Busy());

    // A server's failure, with its status.
    m_client->Fetch(Url("http://localhost:%1/a.jpg"), std::make_shared<QByteArray>(), record);
    QTRY_COMPARE(ended.size(), size_t(2));
    QVERIFY(ended[1].Failed);
    QCOMPARE(ended[1].StatusCode, 500);
    QCOMPARE(ended[1].Reason, QString("Broken"));

    // An abort ends it, but the end is not told inside Abort().
    m_client->Fetch(Url("http://localhost:%1/a.jpg"), std::make_shared<QByteArray>(), record);
    QTRY_VERIFY(m_server->holding());
    m_client->Abort();
    QCOMPARE(ended.size(), size_t(2));
    QVERIFY(!m_client->Busy());
    QTRY_COMPARE(ended.size(), size_t(3));
    QCOMPARE(ended[2].Failure, THttpFailure::Aborted);
    QCOMPARE(ended[2].Reason, QString("Connection aborted on request"));

    // An end not yet told when the client goes is never told.
    m_client->Fetch(QString::fromLatin1("http://127.0.0.1:%1/d.jpg").arg(m_refused.port()),
                    std::make_shared<QByteArray>(), record);
    m_client->Abort();
    m_client.reset();
    bool later = false;
    QTimer::singleShot(5, this, [&later] { later = true; });
    QTRY_VERIFY(later);
    QCOMPARE(ended.size(), size_t(3));

    // A refused connection is a network failure.
    m_client = std::make_unique<THttpCli>();
    m_client->Fetch(QString::fromLatin1("http://127.0.0.1:%1/e.jpg").arg(m_refused.port()),
                    std::make_shared<QByteArray>(), record);
    QTRY_COMPARE(ended.size(), size_t(4));
    QVERIFY(ended[3].Failed);
    QCOMPARE(ended[3].Failure, THttpFailure::Network);
}

void TestHttp::playlistIsAStreamAddress_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // The server never ends the playlist: nothing of it is read.
    const auto playlist = [](const QByteArray& status, const QByteArray& type) {
        return Script{S::waitRequest(),
                      S::send("HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                              "\r\n\r\n#EXTM3U\n#EXT-X-VERSION:3\n"),
                      S::hold()};
    };
    QTest::newRow("Apple's type") << playlist("200 OK", "application/vnd.apple.mpegurl") << true
                                  << true << 200 << QByteArray();
    QTest::newRow("another 2xx, parameters")
        << playlist("203 Elsewhere", "Audio/MpegURL; charset=utf-8") << true << true << 203
        << QByteArray();
    QTest::newRow("an error stays an error")
        << playlist("404 Not Found", "application/x-mpegurl") << false << false << 404
        << QByteArray("#EXTM3U\n#EXT-X-VERSION:3\n");
    QTest::newRow("a picture is read")
        << S::answer("HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\njpeg") << true << false
        << 200 << QByteArray("jpeg");
}

void TestHttp::playlistIsAStreamAddress()
{
    QFETCH(Script, script);
    QFETCH(bool, ok);
    QFETCH(bool, stream);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // Sent on through a redirect, as stream servers do.
    m_server->addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: /live/index.m3u8\r\n\r\n"));
    m_server->addScript(script);
    QSignalSpy pieces(m_client.get(), &THttpCli::Progress);

    const GetOutcome outcome = Fetch(Url("http://localhost:%1/cam"));

    QCOMPARE(outcome.Ok, ok);
    QCOMPARE(outcome.StreamAddress, stream);
    QCOMPARE(outcome.Result.StatusCode, status);
    QCOMPARE(*m_buffer, body);
    QCOMPARE(pieces.isEmpty(), body.isEmpty());
    QCOMPARE(m_server->received(1), HttpGetRequest("/live/index.m3u8", "localhost"));
    QVERIFY(!m_client->Busy());
}

// The client as the fetch cycle sees it: a picture source.
void TestHttp::fetchAsAPictureSource()
{
    const QByteArray picture = Body(20000);
    m_server->addScript(S::answerHeld("HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\n", picture));
    TPictureSource& source = *m_client;
    QSignalSpy connected(&source, &TPictureSource::Connected);
    QList<QPair<qint64, qint64>> progress;
    connect(&source, &TPictureSource::Progress, this, [&](qint64 received, qint64 total) {
        progress.append({received, total});
    });
    bool inside = false;
    std::vector<TFetchResult> ended;
    const auto record = [&](const TFetchResult& result) {
        QVERIFY(!inside);
        ended.push_back(result);
    };
    auto body = std::make_shared<QByteArray>();

    inside = true;
    source.Fetch(Url("http://localhost:%1/pic.jpg"), body, record);
    inside = false;
    QVERIFY(source.Busy());
    QTRY_VERIFY(m_server->holding());
    QCOMPARE(connected.count(), 1);

    // Refused while busy; the running fetch goes on untouched.
    auto other = std::make_shared<QByteArray>();
    inside = true;
    try {
        source.Fetch(Url("http://localhost:%1/other.jpg"), other, record);
        QFAIL("a busy source took a second fetch");
    } catch (const EHttpException& error) {
        QCOMPARE(error.ErrorCode(), 1);
        QCOMPARE(error.message(), QString("HTTP component is busy"));
    }
    inside = false;
    QCOMPARE(other.use_count(), 1);
    m_server->release();
    QTRY_COMPARE(ended.size(), size_t(1));
    QVERIFY(!ended[0].Failed);
    QCOMPARE(*body, picture);
    QCOMPARE(body.use_count(), 1);
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), qMakePair(qint64(20000), qint64(20000)));
    QCOMPARE(m_server->connectionCount(), 1);

    // A port no connection can be made to fails later, from the event loop.
    inside = true;
    source.Fetch(QStringLiteral("http://localhost:99999/pic.jpg"), body, record);
    inside = false;
    QVERIFY(!source.Busy());
    QTRY_COMPARE(ended.size(), size_t(2));
    QVERIFY(ended[1].Failed);
    QCOMPARE(ended[1].StatusCode, 404);
    QCOMPARE(ended[1].Reason, QString("can't connect: Invalid argument (Error #10022)"));
}

void TestHttp::fetchRefusedAtOnce_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("socketError");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no host") << "http:///pic.jpg" << true << "DNS lookup: invalid host name.";
    QTest::newRow("empty") << "" << true << "DNS lookup: invalid host name.";
    QTest::newRow("line break") << "http://localhost/a\r\nX: 1" << false
                                << "Invalid address: it holds a control character";
}

// Refused before anything starts: nothing is left busy, the body is not kept,
// and the end is never told.
void TestHttp::fetchRefusedAtOnce()
{
    QFETCH(QString, address);
    QFETCH(bool, socketError);
    QFETCH(QString, reason);
    bool told = false;
    auto body = std::make_shared<QByteArray>();
    QString message;
    try {
        m_client->Fetch(address, body, [&told](const TFetchResult&) { told = true; });
    } catch (const ESocketException& error) {
        QVERIFY(socketError);
        message = error.message();
    } catch (const EHttpException& error) {
        QVERIFY(!socketError);
        QCOMPARE(error.ErrorCode(), 404);
        message = error.message();
    }
    QCOMPARE(message, reason);
    QVERIFY(!m_client->Busy());
    QCOMPARE(body.use_count(), 1);

    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nnext"));
    m_client->Fetch(Url("http://localhost:%1/next.jpg"), body, nullptr);
    QTRY_VERIFY(!m_client->Busy());
    QCOMPARE(*body, QByteArray("next"));
    QVERIFY(!told);
}

QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
