#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "fetch/DocDataText.h"
#include "tests/support/RunGet.h"
#include "tests/support/TestCertificates.h"

namespace {

quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool Accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000);
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The client against a server no one here wrote.
class TestNginx : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void fetchesPictures_data();
    void fetchesPictures();
    void missingPictureFails_data();
    void missingPictureFails();

private:
    QTemporaryDir m_dir;
    QProcess m_nginx;
    quint16 m_plainPort = 0;
    quint16 m_tlsPort = 0;
};

void TestNginx::initTestCase()
{
    const QString nginx = QStandardPaths::findExecutable(
        "nginx", {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"});
    if (nginx.isEmpty() && QStandardPaths::findExecutable("nginx").isEmpty())
        QSKIP("nginx is not installed (tools/install-deps test installs nginx-light)");

    QVERIFY(m_dir.isValid());
    const QString error = MakeTestCertificates(m_dir.path());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(TrustTestAuthority(m_dir.path()));

    QDir(m_dir.path()).mkpath("www/cam");
    for (const char* name : {"testorig.jpg", "photo-1280x720.jpg", "photo-640x480.jpg"})
        QVERIFY(QFile::copy(QString(TESTDATA_DIR "/") + name, m_dir.filePath("www/cam/") + name));

    m_plainPort = FreePort();
    m_tlsPort = FreePort();
    QVERIFY(m_plainPort && m_tlsPort && m_plainPort != m_tlsPort);
    const QString d = m_dir.path();
    const QString config = QString(R"(daemon off;
master_process off;
worker_processes 1;
pid %1/nginx.pid;
error_log %1/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %1/tmp-body;
    proxy_temp_path %1/tmp-proxy;
    fastcgi_temp_path %1/tmp-fastcgi;
    uwsgi_temp_path %1/tmp-uwsgi;
    scgi_temp_path %1/tmp-scgi;
    types { image/jpeg jpg; }
    server {
        listen 127.0.0.1:%2;
        listen 127.0.0.1:%3 ssl;
        server_name localhost;
        ssl_certificate %1/localhost.crt;
        ssl_certificate_key %1/localhost.key;
        root %1/www;
        location = /moved.jpg { return 302 /cam/testorig.jpg; }
        location = /upgrade.jpg { return 301 https://localhost:%3/cam/photo-640x480.jpg; }
    }
}
)")
                               .arg(d)
                               .arg(m_plainPort)
                               .arg(m_tlsPort);
    QFile file(m_dir.filePath("nginx.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config.toUtf8());
    file.close();

    m_nginx.setProcessChannelMode(QProcess::MergedChannels);
    m_nginx.start(nginx.isEmpty() ? QString("nginx") : nginx,
                  {"-p", d, "-c", file.fileName(), "-e", d + "/error.log"});
    QVERIFY2(m_nginx.waitForStarted(), qPrintable(m_nginx.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(m_nginx.state() != QProcess::Running ||
                                  (Accepts(m_plainPort) && Accepts(m_tlsPort)),
                              "nginx does not accept connections", 30000);
    QVERIFY2(m_nginx.state() == QProcess::Running,
             qPrintable(m_nginx.readAll() + ReadFile(d + "/error.log")));
}

void TestNginx::cleanupTestCase()
{
    if (m_nginx.state() != QProcess::NotRunning) {
        m_nginx.kill();
        m_nginx.waitForFinished();
    }
}

void TestNginx::fetchesPictures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("picture");
    QTest::addColumn<int>("connections");

    const QString plain = QString("http://localhost:%1").arg(m_plainPort);
    const QString tls = QString("https://localhost:%1").arg(m_tlsPort);
    QTest::newRow("plain") << plain + "/cam/testorig.jpg"
                           << "testorig.jpg" << 1;
    QTest::newRow("plain, larger") << plain + "/cam/photo-1280x720.jpg"
                                   << "photo-1280x720.jpg" << 1;
    QTest::newRow("plain, dotted, no scheme")
        << QString("127.0.0.1:%1/cam/testorig.jpg").arg(m_plainPort) << "testorig.jpg" << 1;
    QTest::newRow("redirected") << plain + "/moved.jpg"
                                << "testorig.jpg" << 2;
    QTest::newRow("tls") << tls + "/cam/photo-1280x720.jpg"
                         << "photo-1280x720.jpg" << 1;
    QTest::newRow("upgraded to tls") << plain + "/upgrade.jpg"
                                     << "photo-640x480.jpg" << 2;
}

void TestNginx::fetchesPictures()
{
    QFETCH(QString, address);
    QFETCH(QString, picture);
    QFETCH(int, connections);
    const QByteArray expected = ReadFile(QString(TESTDATA_DIR "/") + picture);
    QVERIFY(!expected.isEmpty());

    THttpCli client;
    auto buffer = std::make_shared<QByteArray>();
    client.setURL(address);
    client.setRcvdStream(buffer);
    int connected = 0;
    QString text;
    int position = 0;
    connect(&client, &THttpCli::OnSessionConnected, this, [&] { ++connected; });
    connect(&client, &THttpCli::OnDocData, this,
            [&] { text = DocDataText(client.ContentLength(), client.RcvdCount(), &position); });

    const GetOutcome outcome = RunGet(client);

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(client.StatusCode(), 200);
    QCOMPARE(client.ReasonPhrase(), QString("OK"));
    QCOMPARE(client.ContentLength(), qint64(expected.size()));
    QVERIFY(*buffer == expected);
    QCOMPARE(connected, connections);
    QCOMPARE(text, QString("100% (%1 bytes)").arg(expected.size()));
    QCOMPARE(position, 100);
}

void TestNginx::missingPictureFails_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("plain") << QString("http://localhost:%1/cam/none.jpg").arg(m_plainPort);
    QTest::newRow("tls") << QString("https://localhost:%1/cam/none.jpg").arg(m_tlsPort);
}

void TestNginx::missingPictureFails()
{
    QFETCH(QString, address);
    THttpCli client;
    auto buffer = std::make_shared<QByteArray>();
    client.setURL(address);
    client.setRcvdStream(buffer);

    const GetOutcome outcome = RunGet(client);

    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, 404);
    QCOMPARE(outcome.Reason, QString("Not Found"));
    QVERIFY(!client.Busy());
}

QTEST_GUILESS_MAIN(TestNginx)
#include "test_nginx.moc"
