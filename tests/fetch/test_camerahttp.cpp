// What network cameras send beyond a plain picture: Digest challenges,
// chunked bodies and motion-JPEG streams, played by the scripted server.
#include <memory>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "fetch/DigestAuth.h"
#include "tests/support/RunGet.h"
#include "tests/support/ScriptedServer.h"

using Script = ScriptedServer::Script;
using S = ScriptedServer;

namespace {

// The example of RFC 7616, section 3.9.1.
const QByteArray kRealm = "http-auth@example.org";
const QByteArray kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const QByteArray kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const QByteArray kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";

QByteArray Challenge(const QByteArray& algorithm, const QByteArray& extra = {})
{
    return "WWW-Authenticate: Digest realm=\"" + kRealm +
           "\", qop=\"auth\", algorithm=" + algorithm + ", nonce=\"" + kNonce + "\", opaque=\"" +
           kOpaque + "\"" + extra + "\r\n";
}

QByteArray Unauthorized(const QByteArray& fields)
{
    return "HTTP/1.1 401 Unauthorized\r\n" + fields + "Content-Length: 4\r\n\r\ndeny";
}

// The parameters of the Authorization field of a request.
QMap<QString, QString> DigestFields(const QByteArray& request)
{
    QMap<QString, QString> out;
    const qsizetype at = request.indexOf("Authorization: Digest ");
    if (at < 0)
        return out;
    const QString line =
        QString::fromLatin1(request.mid(at + 22, request.indexOf("\r\n", at) - at - 22));
    static const QRegularExpression param(QStringLiteral("(\\w+)=(?:\"([^\"]*)\"|([^,\\s]*))"));
    for (auto it = param.globalMatch(line); it.hasNext();) {
        const auto m = it.next();
        out.insert(m.captured(1), m.captured(2).isEmpty() ? m.captured(3) : m.captured(2));
    }
    out.insert(QStringLiteral("(quoted)"), line);
    return out;
}

int Count(const QByteArray& haystack, const QByteArray& needle)
{
    return int(haystack.count(needle));
}

QByteArray Jpeg(int size, char fill)
{
    return "\xFF\xD8" + QByteArray(size - 4, fill) + "\xFF\xD9";
}

} // namespace

class TestCameraHttp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void digestKnownAnswers_data();
    void digestKnownAnswers();
    void digestAnswered_data();
    void digestAnswered();
    void digestRememberedAndRenewed();
    void digestWrongPassword();
    void digestNeedsUserName();

    void chunked_data();
    void chunked();

    void multipart_data();
    void multipart();
    void multipartWithoutPicture_data();
    void multipartWithoutPicture();

private:
    GetOutcome Fetch(const QString& pattern)
    {
        return RunGet(*m_client, pattern.arg(m_server->port()), m_buffer);
    }

    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<THttpCli> m_client;
    std::shared_ptr<QByteArray> m_buffer;
};

void TestCameraHttp::init()
{
    m_server = std::make_unique<ScriptedServer>();
    QVERIFY(m_server->listenLoopback());
    m_client = std::make_unique<THttpCli>();
    m_client->setCnonceSource([] { return kCnonce; });
    m_buffer = std::make_shared<QByteArray>();
}

void TestCameraHttp::cleanup()
{
    m_client.reset();
    m_server.reset();
}

void TestCameraHttp::digestKnownAnswers_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QByteArray>("response");
    // The RFC's own answers for MD5 and SHA-256; the others worked out by
    // hand from the same example with Python's hashlib.
    QTest::newRow("MD5") << Challenge("MD5") << QByteArray("8ca523f5e9506fed4657c9700eebdbec");
    QTest::newRow("SHA-256") << Challenge("SHA-256")
                             << QByteArray(
                                    "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5"
                                    "856cb6c1");
    QTest::newRow("MD5-sess") << Challenge("MD5-sess")
                              << QByteArray("e783283f46242139c486a698fec7211d");
    QTest::newRow("SHA-256-sess") << Challenge("SHA-256-sess")
                                  << QByteArray("2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f"
                                                "5232ae1ea3efd7");
    QTest::newRow("no qop, RFC 2069") << QByteArray("WWW-Authenticate: Digest realm=\"" + kRealm +
                                                    "\", nonce=\"" + kNonce + "\"\r\n")
                                      << QByteArray("7b2cc3b30e75b4777ea31027084363fd");
    QTest::newRow("SHA-256 preferred, other schemes around")
        << QByteArray("WWW-Authenticate: Basic realm=\"x\", Digest realm=\"" + kRealm +
                      "\", nonce=\"" + kNonce + "\", qop=\"auth,auth-int\", algorithm=MD5\r\n" +
                      Challenge("sha-256"))
        << QByteArray("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

// The whole exchange: the 401, the answer on a new connection, the picture.
void TestCameraHttp::digestKnownAnswers()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, response);
    m_server->addScript(S::answer(Unauthorized(challenge)));
    m_server->addScript(S::answer("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npicture"));
    QSignalSpy sessions(m_client.get(), &THttpCli::Connected);

    const GetOutcome outcome = Fetch("http://Mufasa:Circle of Life@localhost:%1/dir/index.html");

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(*m_buffer, QByteArray("picture"));
    QCOMPARE(m_server->connectionCount(), 2);
    QCOMPARE(sessions.count(), 2);
    QVERIFY(m_server->received(0).contains("Authorization: Basic "));
    const auto fields = DigestFields(m_server->received(1));
    QCOMPARE(fields.value("response"), QString::fromLatin1(response));
    QCOMPARE(fields.value("username"), QString("Mufasa"));
    QCOMPARE(fields.value("realm"), QString::fromLatin1(kRealm));
    QCOMPARE(fields.value("uri"), QString("/dir/index.html"));
    QCOMPARE(fields.value("nonce"), QString::fromLatin1(kNonce));
    QCOMPARE(Count(m_server->received(1), "Authorization:"), 1);
}

void TestCameraHttp::digestAnswered_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QStringList>("expected"); // name=value pairs the answer must hold
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("qop=auth echoes nc, cnonce, opaque")
        << Challenge("MD5")
        << QStringList{"qop=auth", "nc=00000001", "cnonce=" + QString::fromLatin1(kCnonce),
                       "opaque=" + QString::fromLatin1(kOpaque), "algorithm=MD5"}
        << QStringList{};
    QTest::newRow("no qop sends none of them")
        << QByteArray("WWW-Authenticate: Digest realm=\"" + kRealm + "\", nonce=\"" + kNonce +
                      "\"\r\n")
        << QStringList{} << QStringList{"qop", "nc", "cnonce", "opaque", "algorithm"};
}

void TestCameraHttp::digestAnswered()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, absent);
    m_server->addScript(S::answer(Unauthorized(challenge)));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nok"));

    QVERIFY(Fetch("http://Mufasa:Circle of Life@localhost:%1/dir/index.html").Ok);

    const auto fields = DigestFields(m_server->received(1));
    for (const QString& pair : expected) {
        const QString name = pair.section('=', 0, 0);
        QCOMPARE(name + '=' + fields.value(name), pair);
    }
    for (const QString& name : absent)
        QVERIFY2(!fields.contains(name), qPrintable(name));
}

void TestCameraHttp::digestRememberedAndRenewed()
{
    // 1: Basic refused with a challenge, answered. 2: answered at once.
    // 3: the nonce went stale, renewed once. 4: a new 401 without stale
    // to a remembered answer is renewed too.
    m_server->addScript(S::answer(Unauthorized(Challenge("MD5"))));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\none"));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\ntwo"));
    m_server->addScript(S::answer(Unauthorized(Challenge("MD5", ", stale=true"))));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nthree"));
    m_server->addScript(S::answer(Unauthorized(Challenge("SHA-256"))));
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nfour"));
    const QString address = "http://Mufasa:Circle of Life@localhost:%1/dir/index.html";

    QVERIFY(Fetch(address).Ok);
    QCOMPARE(m_server->connectionCount(), 2);

    m_buffer = std::make_shared<QByteArray>();
    QVERIFY(Fetch(address).Ok);
    QCOMPARE(*m_buffer, QByteArray("two"));
    QCOMPARE(m_server->connectionCount(), 3);
    const auto second = DigestFields(m_server->received(2));
    QCOMPARE(second.value("nc"), QString("00000002"));
    QVERIFY(!m_server->received(2).contains("Basic"));

    m_buffer = std::make_shared<QByteArray>();
    QVERIFY(Fetch(address).Ok);
    QCOMPARE(*m_buffer, QByteArray("three"));
    QCOMPARE(m_server->connectionCount(), 5);
    QCOMPARE(DigestFields(m_server->received(4)).value("nc"), QString("00000001"));

    m_buffer = std::make_shared<QByteArray>();
    QVERIFY(Fetch(address).Ok);
    QCOMPARE(*m_buffer, QByteArray("four"));
    QCOMPARE(m_server->connectionCount(), 7);
    QCOMPARE(DigestFields(m_server->received(6)).value("response"),
             QString("753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"));

    // Basic never again, on any connection after the first challenge.
    for (int i = 1; i < 7; ++i)
        QVERIFY(!m_server->received(i).contains("Basic"));
}

void TestCameraHttp::digestWrongPassword()
{
    m_server->addScript(S::answer(Unauthorized(Challenge("MD5"))));
    m_server->addScript(
        {S::waitRequest(),
         S::send("HTTP/1.0 401 Authorization Required\r\n" + Challenge("MD5") + "\r\nno"),
         S::hold()});

    const GetOutcome outcome = Fetch("http://Mufasa:wrong@localhost:%1/dir/index.html");

    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, 401);
    QCOMPARE(outcome.Reason, QString("Authorization Required"));
    QCOMPARE(outcome.Failure, THttpFailure::Server);
    QCOMPARE(m_server->connectionCount(), 2);
}

void TestCameraHttp::digestNeedsUserName()
{
    // Without a user name a challenge is the server's 401, as ever.
    m_server->addScript(S::answer(Unauthorized(Challenge("MD5"))));
    const GetOutcome outcome = Fetch("http://localhost:%1/dir/index.html");
    QCOMPARE(outcome.Code, 401);
    QCOMPARE(outcome.Reason, QString("Unauthorized"));
    QCOMPARE(m_server->connectionCount(), 1);
}

void TestCameraHttp::chunked_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QByteArray>("body");

    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("hex sizes with extensions")
        << S::answer(head + "5;name=value\r\nhello\r\nA ; x=\"y\"\r\n0123456789\r\n0\r\n\r\n")
        << true << "" << QByteArray("hello0123456789");
    QTest::newRow("trailers after the zero chunk")
        << Script{S::waitRequest(), S::send(head + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n"),
                  S::hold()}
        << true << "" << QByteArray("abc");
    QTest::newRow("upper-case field, LF alone, split writes")
        << Script{S::waitRequest(), S::send("HTTP/1.1 200 OK\nTRANSFER-ENCODING: Chunked\n\n1"),
                  S::send("0\nabcdefghij"), S::send("klmnop\n0\n\n"), S::hold()}
        << true << "" << QByteArray("abcdefghijklmnop");
    QTest::newRow("large chunk in pieces")
        << S::answer(head + "186A0\r\n" + QByteArray(100000, 'z') + "\r\n0\r\n\r\n") << true << ""
        << QByteArray(100000, 'z');
    QTest::newRow("chunk cut short")
        << S::answer(head + "10\r\nonly8byt") << true << "" << QByteArray("only8byt");
    QTest::newRow("size not hex") << S::answer(head + "zz\r\nabc\r\n0\r\n\r\n") << false
                                  << "Malformed chunk size in the answer" << QByteArray();
    QTest::newRow("size missing") << S::answer(head + "\r\nabc\r\n0\r\n\r\n") << false
                                  << "Malformed chunk size in the answer" << QByteArray();
    QTest::newRow("size too large") << S::answer(head + "FFFFFFFFFFFFFFFFF\r\nabc\r\n") << false
                                    << "Malformed chunk size in the answer" << QByteArray();
    QTest::newRow("data longer than its size")
        << S::answer(head + "3\r\nabcdef\r\n0\r\n\r\n") << false << "Malformed chunk in the answer"
        << QByteArray("abc");
}

void TestCameraHttp::chunked()
{
    QFETCH(Script, script);
    QFETCH(bool, ok);
    QFETCH(QString, reason);
    QFETCH(QByteArray, body);
    m_server->addScript(script);
    const GetOutcome outcome = Fetch("http://localhost:%1/pic.jpg");

    QCOMPARE(outcome.Ok, ok);
    if (!ok) {
        QCOMPARE(outcome.Reason, reason);
        QVERIFY(outcome.Code != 404 && outcome.Code >= 400);
        QCOMPARE(outcome.Failure, THttpFailure::Server);
    }
    QCOMPARE(*m_buffer, body);
    QCOMPARE(outcome.Received, qint64(body.size()));
    QVERIFY(!m_client->Busy());
}

void TestCameraHttp::multipart_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("picture");

    const QByteArray first = Jpeg(20000, 'a');
    const QByteArray second = Jpeg(300, 'b');
    const auto part = [](const QByteArray& delimiter, const QByteArray& type,
                         const QByteArray& data, bool length) {
        QByteArray out = delimiter + "\r\n";
        if (!type.isEmpty())
            out += "Content-Type: " + type + "\r\n";
        if (length)
            out += "Content-Length: " + QByteArray::number(data.size()) + "\r\n";
        return out + "\r\n" + data + "\r\n";
    };
    QTest::newRow("quoted boundary, lengths")
        << QByteArray("multipart/x-mixed-replace; boundary=\"frame\"")
        << part("--frame", "image/jpeg", first, true) + part("--frame", "image/jpeg", second, true)
        << first;
    QTest::newRow("upper case, no lengths")
        << QByteArray("Multipart/X-Mixed-Replace;Boundary=myboundary")
        << part("--myboundary", "IMAGE/JPEG", first, false) +
               part("--myboundary", "image/jpeg", second, false)
        << first;
    QTest::newRow("boundary with leading dashes, lines without")
        << QByteArray("multipart/x-mixed-replace; boundary=--ipcam")
        << part("--ipcam", "image/jpeg", first, true) + part("--ipcam", "image/jpeg", second, true)
        << first;
    QTest::newRow("lines without dashes")
        << QByteArray("multipart/x-mixed-replace; boundary=ipcam")
        << part("ipcam", "image/jpeg", first, false) + part("ipcam", "image/jpeg", second, false)
        << first;
    QTest::newRow("text part first")
        << QByteArray("multipart/x-mixed-replace; boundary=b")
        << "preamble\r\n" + part("--b", "text/plain", "status: ok", false) +
               part("--b", "image/jpeg", second, true) + part("--b", "image/jpeg", first, true)
        << second;
    QTest::newRow("untyped JPEG part")
        << QByteArray("multipart/x-mixed-replace; boundary=b")
        << part("--b", "", second, false) + part("--b", "", first, false) << second;
}

void TestCameraHttp::multipart()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, picture);
    // The camera never ends the stream: the client leaves it after a picture.
    m_server->addScript({S::waitRequest(),
                         S::send("HTTP/1.0 200 OK\r\nContent-Type: " + contentType + "\r\n\r\n"),
                         S::send(stream), S::hold()});
    qint64 delivered = 0;
    connect(m_client.get(), &THttpCli::Progress, this, [&](qint64 received) {
        QVERIFY(received - delivered <= 8192);
        delivered = received;
    });

    const GetOutcome outcome = Fetch("http://localhost:%1/video.mjpg");

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(*m_buffer, picture);
    QCOMPARE(delivered, qint64(picture.size()));
    QCOMPARE(outcome.Total, qint64(picture.size()));
    QVERIFY(!m_client->Busy());
}

void TestCameraHttp::multipartWithoutPicture_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    const QByteArray head =
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n";
    QTest::newRow("stream ends inside a part")
        << S::answer(head +
                     "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 900\r\n\r\n\xFF\xD8")
        << THttpCli::kBadAnswerStatus << "The stream ended before a whole picture";
    QTest::newRow("only text parts, then silence")
        << Script{S::waitRequest(),
                  S::send(head + "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\n"), S::hold()}
        << THttpCli::kNoAnswerStatus << "No answer from the server for 300 ms";
    QTest::newRow("endless non-JPEG stream")
        << Script{S::waitRequest(), S::send(head + "--b\r\nContent-Type: text/plain\r\n\r\n"),
                  S::stream(QByteArray(65536, 't'))}
        << 200 << "Picture too large: the server sent more than 64 MiB";
}

void TestCameraHttp::multipartWithoutPicture()
{
    QFETCH(Script, script);
    QFETCH(int, code);
    QFETCH(QString, reason);
    m_server->addScript(script);
    m_client->setIdleTimeout(std::chrono::milliseconds(300));

    const GetOutcome outcome = Fetch("http://localhost:%1/video.mjpg");

    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, code);
    QCOMPARE(outcome.Reason, reason);
    QVERIFY(m_buffer->isEmpty());
    QCOMPARE(outcome.Received, qint64(0));
}

QTEST_GUILESS_MAIN(TestCameraHttp)
#include "test_camerahttp.moc"
