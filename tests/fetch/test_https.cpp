/*
 * Runs the HTTP client against scripted servers on the loopback address to check its https side:
 * the handshake, certificate errors, redirects between http and https, aborts, timeouts and where
 * a login may be sent. Certificates are made once, before the first test, and the authority behind
 * them is trusted from then on. Each test then gets a new client and buffer, gives its servers
 * their answers, fetches an address through RunGet and compares both the outcome and the requests
 * the servers received. Answers have to be scripted before the fetch, and servers whose port
 * appears in a redirect have to be listening by then.
 */
#include <memory>

#include <sys/socket.h>

#include <QFile>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "fetch/DocDataText.h"
#include "tests/support/Files.h"
#include "tests/support/HttpRequest.h"
#include "tests/support/RunGet.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCertificates.h"

using Script = ScriptedServer::Script;
using S = ScriptedServer;

namespace {

// One port for TLS and plain HTTP, told apart by the client's first byte: a
// TLS handshake record starts with 0x16, a request with its method. Both
// clients speak first, so the byte is peeked before the connection is taken.
// It notes which connections were plain.
class TlsOrPlainServer : public ScriptedServer
{
public:
    TlsOrPlainServer(QSslCertificate certificate, QSslKey key)
        : m_certificate(std::move(certificate)), m_key(std::move(key))
    {
    }
    // The zero-based numbers of the plain connections, the same numbers that received() takes.
    QList<int> plainConnections() const { return m_plain; }

protected:
    // Does not take the connection at once: it waits for the client's first byte, picks TLS or
    // plain from it and only then hands the descriptor to the base class.
    void incomingConnection(qintptr descriptor) override
    {
        auto* first = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        connect(first, &QSocketNotifier::activated, this, [this, first, descriptor] {
            // The peeked byte stays unread, so the notifier would fire again if left enabled,
            // beside the socket that now owns the descriptor. It is deleted later because this
            // code runs inside its own signal.
            first->setEnabled(false);
            first->deleteLater();
            char byte = 0;
            // MSG_PEEK leaves the byte in place for the handshake or the request parser. If
            // nothing can be read, the connection counts as plain.
            const bool tls = ::recv(int(descriptor), &byte, 1, MSG_PEEK) == 1 && byte == 0x16;
            // Has to come before the base class takes the connection: until then the count equals
            // the number this connection will get.
            if (!tls)
                m_plain.append(connectionCount());
            // Set again for every connection, since the one before may have been of the other
            // kind. An empty certificate and key switch TLS off.
            setTls(tls ? m_certificate : QSslCertificate(), tls ? m_key : QSslKey());
            ScriptedServer::incomingConnection(descriptor);
        });
    }

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<int> m_plain;
};

} // namespace

// QTest calls initTestCase once, and init and cleanup around each test and each data row. The
// tests thus share the certificates, but no client, buffer or connection.
class TestHttps : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void fetchesPictureOverTls();
    void tlsFailures_data();
    void tlsFailures();
    void httpRedirectUpgradesToTls();
    void abortDuringHandshake();
    void silentHandshakeTimesOut();
    void credentialsStayWithTheirServer();
    void credentialsNeverGoInTheClear_data();
    void credentialsNeverGoInTheClear();

private:
    // value(0) gives a null certificate when no file matches, where first() on an empty list would
    // not be allowed.
    QSslCertificate Certificate(const QString& name) const
    {
        return QSslCertificate::fromPath(m_certs.filePath(name + ".crt")).value(0);
    }
    // The key is read as an elliptic curve key, so the test certificates have to be made with keys
    // of that kind.
    QSslKey Key(const QString& name) const
    {
        QFile keyFile(m_certs.filePath(name + ".key"));
        keyFile.open(QIODevice::ReadOnly);
        return QSslKey(&keyFile, QSsl::Ec);
    }
    // Sets TLS before listening, so that the first connection already uses it. The caller owns the
    // server and has to keep it alive until its last fetch is over.
    std::unique_ptr<ScriptedServer> TlsServer(const QString& name)
    {
        auto server = std::make_unique<ScriptedServer>();
        server->setTls(Certificate(name), Key(name));
        server->listenLoopback();
        return server;
    }
    GetOutcome Fetch(const QString& url) { return RunGet(*m_client, url, m_buffer); }
    static QString At(const char* pattern, quint16 port)
    {
        return QString::fromLatin1(pattern).arg(port);
    }

    // Holds a .crt and a .key file for each certificate name. The directory is removed when the
    // test object goes.
    QTemporaryDir m_certs;
    std::unique_ptr<THttpCli> m_client;
    std::shared_ptr<QByteArray> m_buffer;
};

// A failure here makes QTest skip all the tests. The order matters: the authority can be trusted
// only after its certificate has been written to the directory.
void TestHttps::initTestCase()
{
    if (!QSslSocket::supportsSsl())
        QFAIL("Qt has no TLS backend here");
    QVERIFY(m_certs.isValid());
    const QString error = MakeTestCertificates(m_certs.path());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(TrustTestAuthority(m_certs.path()));
}

void TestHttps::init()
{
    m_client = std::make_unique<THttpCli>();
    m_buffer = std::make_shared<QByteArray>();
}

void TestHttps::cleanup()
{
    m_client.reset();
}

void TestHttps::fetchesPictureOverTls()
{
    const QByteArray picture = ReadAll(TESTDATA_DIR "/photo-1280x720.jpg");
    // The picture has to be larger than three pieces of 8192 bytes, or the check on the size of
    // the progress steps would prove little.
    QVERIFY(picture.size() > 3 * 8192);
    auto server = TlsServer("localhost");
    server->addScript(S::answer("HTTP/1.1 200 OK\r\nContent-Length: " +
                                QByteArray::number(picture.size()) + "\r\n\r\n" + picture));
    QSignalSpy connected(m_client.get(), &THttpCli::Connected);
    qint64 counted = 0;
    bool piecesFit = true;
    QString text;
    int position = 0;
    connect(m_client.get(), &THttpCli::Progress, this, [&](qint64 received, qint64 total) {
        // Each report may add at most 8192 bytes to the last. The result is gathered in a flag, so
        // one step too large is still seen after the fetch.
        piecesFit = piecesFit && received - counted <= 8192;
        counted = received;
        text = DocDataText(total, received, &position);
    });

    // Scheme in any letter case, port given.
    const GetOutcome outcome = Fetch(At("HtTpS://localhost:%1/pic.jpg", server->port()));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    // An address asked for directly sends just its path. The tests with redirects expect the whole
    // address instead.
    QCOMPARE(server->received(0), HttpGetRequest("/pic.jpg"));
    QCOMPARE(connected.count(), 1);
    QCOMPARE(*m_buffer, picture);
    QVERIFY(piecesFit);
    QCOMPARE(counted, qint64(picture.size()));
    QCOMPARE(text, QString("100% (%1 bytes)").arg(picture.size()));
    QCOMPARE(position, 100);
}

// The first two rows fail on the certificate, the last because the server speaks no TLS, which
// counts as a network failure. Its reason is given only up to the colon, as the rest is the TLS
// library's wording.
void TestHttps::tlsFailures_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<THttpFailure>("kind");
    QTest::newRow("self-signed") << "self"
                                 << "TLS handshake failed: The certificate is self-signed, and "
                                    "untrusted"
                                 << THttpFailure::Certificate;
    QTest::newRow("another name")
        << "other"
        << "TLS handshake failed: The host name did not match any of the valid hosts for this "
           "certificate"
        << THttpFailure::Certificate;
    QTest::newRow("server without TLS")
        << QString() << "TLS handshake failed: " << THttpFailure::Network;
}

void TestHttps::tlsFailures()
{
    QFETCH(QString, certificate);
    QFETCH(QString, reason);
    QFETCH(THttpFailure, kind);
    std::unique_ptr<ScriptedServer> server;
    if (certificate.isEmpty()) {
        // A plain server answering the handshake with HTTP text.
        server = std::make_unique<ScriptedServer>();
        QVERIFY(server->listenLoopback());
        // The client's hello is answered with plain text, which is no TLS record, so the handshake
        // breaks off.
        server->addScript({S::send("HTTP/1.0 400 Bad Request\r\n\r\n"), S::close()});
    } else {
        server = TlsServer(certificate);
        server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nsecret"));
    }
    QSignalSpy connected(m_client.get(), &THttpCli::Connected);

    const GetOutcome outcome = Fetch(At("https://localhost:%1/pic.jpg", server->port()));

    QVERIFY(!outcome.Ok);
    // The client reports 404 for a failed handshake, although no HTTP answer was read.
    QCOMPARE(outcome.Code, 404);
    QVERIFY2(outcome.Reason.startsWith(reason), qPrintable(outcome.Reason));
    // Some text has to follow the prefix. This matters for the row without TLS, whose expected
    // reason is the prefix alone.
    QVERIFY(outcome.Reason.size() > QString("TLS handshake failed: ").size());
    QCOMPARE(outcome.Failure, kind);
    QCOMPARE(outcome.Result.StatusCode, 404);
    QCOMPARE(connected.count(), 0);
    QVERIFY(m_buffer->isEmpty());
    // The request must not leave the client before the server's certificate has been accepted.
    QVERIFY(!server->received(0).contains("GET"));
}

void TestHttps::httpRedirectUpgradesToTls()
{
    // The TLS server comes first because its port goes into the redirect of the plain one.
    auto secure = TlsServer("localhost");
    secure->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nsecure picture"));
    ScriptedServer plain;
    QVERIFY(plain.listenLoopback());
    plain.addScript(S::answer("HTTP/1.0 301 Moved Permanently\r\nLocation: https://localhost:" +
                              QByteArray::number(secure->port()) + "/cam/pic.jpg\r\n\r\n"));

    const GetOutcome outcome = Fetch(At("http://localhost:%1/cam/pic.jpg", plain.port()));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(
        secure->received(0),
        HttpGetRequest("https://localhost:" + QByteArray::number(secure->port()) + "/cam/pic.jpg"));
    QCOMPARE(*m_buffer, QByteArray("secure picture"));
}

void TestHttps::abortDuringHandshake()
{
    // Accepts the connection, reads the client's hello and never answers.
    ScriptedServer silent;
    QVERIFY(silent.listenLoopback());
    silent.addScript({S::hold()});
    // The first bytes received are the client's hello, so the abort falls into the handshake. The
    // timer puts it off until the server's signal has been dealt with, and drops it if the client
    // is gone by then.
    connect(&silent, &ScriptedServer::bytesReceived, this,
            [this] { QTimer::singleShot(0, m_client.get(), [this] { m_client->Abort(); }); });
    QSignalSpy connected(m_client.get(), &THttpCli::Connected);

    const GetOutcome aborted = Fetch(At("https://localhost:%1/pic.jpg", silent.port()));

    QCOMPARE(aborted.Code, 404);
    QCOMPARE(aborted.Reason, QString("Connection aborted on request"));
    QVERIFY(!silent.received(0).isEmpty());
    QCOMPARE(connected.count(), 0);

    // The same client is used again: an abort in mid-handshake must leave nothing behind that
    // disturbs the next fetch.
    auto server = TlsServer("localhost");
    server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\nafter"));
    const GetOutcome next = Fetch(At("https://localhost:%1/pic.jpg", server->port()));
    QVERIFY2(next.Ok, qPrintable(next.Reason));
    QCOMPARE(*m_buffer, QByteArray("after"));
}

void TestHttps::silentHandshakeTimesOut()
{
    // Reads the client's hello and never answers it.
    ScriptedServer silent;
    QVERIFY(silent.listenLoopback());
    silent.addScript({S::hold()});
    // Short, so that the test ends soon. The idle limit has to cover the handshake too, not just
    // the wait for an answer.
    m_client->setIdleTimeout(std::chrono::milliseconds(300));

    const GetOutcome outcome = Fetch(At("https://localhost:%1/pic.jpg", silent.port()));

    QCOMPARE(outcome.Code, THttpCli::kNoAnswerStatus);
    QCOMPARE(outcome.Reason, QString("No answer from the server for 300 ms"));
    QCOMPARE(outcome.Failure, THttpFailure::Network);
    QVERIFY(!silent.received(0).isEmpty());
    QVERIFY(!m_client->Busy());
}

void TestHttps::credentialsStayWithTheirServer()
{
    auto home = TlsServer("localhost");
    auto elsewhere = TlsServer("localhost");
    ScriptedServer plain;
    QVERIFY(plain.listenLoopback());
    const QByteArray auth = "Authorization: Basic Y2FtOnB3\r\n";
    home->addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1:" +
                              QByteArray::number(elsewhere->port()) + "/b.jpg\r\n\r\n"));
    // Scripts are used in the order of the connections, so this answer is for the second visit to
    // home, at the end of the chain.
    home->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\ndone"));
    elsewhere->addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: http://localhost:" +
                                   QByteArray::number(plain.port()) + "/c.jpg\r\n\r\n"));
    plain.addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: https://localhost:" +
                              QByteArray::number(home->port()) + "/d.jpg\r\n\r\n"));

    const GetOutcome outcome = Fetch(At("https://cam:pw@localhost:%1/a.jpg", home->port()));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(home->received(0), HttpGetRequest("/a.jpg", "localhost", auth));
    const auto at = [](const char* server, quint16 port, const char* path) {
        return server + QByteArray::number(port) + path;
    };
    // The whole request is compared, so an Authorization line sent to the other port would make
    // this fail.
    QCOMPARE(elsewhere->received(0),
             HttpGetRequest(at("https://127.0.0.1:", elsewhere->port(), "/b.jpg")));
    QCOMPARE(plain.received(0), HttpGetRequest(at("http://localhost:", plain.port(), "/c.jpg")));
    // Back at the host and port the login was given for, it is sent again, although the redirect
    // came from a plain server.
    QCOMPARE(home->received(1),
             HttpGetRequest(at("https://localhost:", home->port(), "/d.jpg"), "localhost", auth));
    QCOMPARE(*m_buffer, QByteArray("done"));
}

void TestHttps::credentialsNeverGoInTheClear_data()
{
    QTest::addColumn<bool>("digest");
    QTest::newRow("Basic") << false;
    // The challenge is kept for the server's host and port, which the plain
    // address shares.
    QTest::newRow("Digest") << true;
}

// Sent on from https to plain http on the same host and the same port
// number: the same server for the client's rule, but the login would cross
// in the clear. It goes out again once the address is https once more.
void TestHttps::credentialsNeverGoInTheClear()
{
    QFETCH(bool, digest);
    TlsOrPlainServer server(Certificate("localhost"), Key("localhost"));
    QVERIFY(server.listenLoopback());
    const QByteArray port = QByteArray::number(server.port());
    const QByteArray plainTarget = "http://localhost:" + port + "/b.jpg";
    const QByteArray secureTarget = "https://localhost:" + port + "/c.jpg";
    // The Digest row needs one more connection at the start: the first request goes out without a
    // login and gets the challenge. All later numbers move up by one.
    if (digest) {
        server.addScript(S::answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest "
                                   "realm=\"cam\", qop=\"auth\", nonce=\"n1\"\r\n\r\n"));
    }
    server.addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: " + plainTarget + "\r\n\r\n"));
    server.addScript(S::answer("HTTP/1.0 302 Found\r\nLocation: " + secureTarget + "\r\n\r\n"));
    server.addScript(S::answer("HTTP/1.0 200 OK\r\n\r\ndone"));

    const GetOutcome outcome = Fetch(At("https://cam:pw@localhost:%1/a.jpg", server.port()));

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(*m_buffer, QByteArray("done"));
    // Basic: connection 0 is /a.jpg, 1 the plain /b.jpg and 2 /c.jpg, three in all. Digest: 0 gets
    // the 401, 1 repeats /a.jpg with the login, 2 is plain and 3 is /c.jpg, four in all.
    const int plain = digest ? 2 : 1;
    QCOMPARE(server.connectionCount(), plain + 2);
    QCOMPARE(server.plainConnections(), QList<int>{plain});
    QCOMPARE(server.received(plain), HttpGetRequest(plainTarget));
    // A Digest login goes on with values computed for the request, so just its fixed beginning is
    // looked for.
    const QByteArray login = digest ? "\r\nAuthorization: Digest username=\"cam\", realm=\"cam\""
                                    : "\r\nAuthorization: Basic Y2FtOnB3\r\n";
    // The requests before and after the plain one both carry the login, which shows that it was
    // held back for one request and not forgotten.
    QVERIFY(server.received(plain - 1).contains(login));
    QVERIFY2(server.received(plain + 1).contains(login), server.received(plain + 1).constData());
    QVERIFY(server.received(plain + 1).startsWith("GET " + secureTarget + " HTTP/1.0\r\n"));
}

// Sockets and timers need a running event loop, which the core application provides without a
// window system.
QTEST_GUILESS_MAIN(TestHttps)
#include "test_https.moc"
