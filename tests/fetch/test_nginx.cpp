#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "fetch/DocDataText.h"
#include "tests/support/Files.h"
#include "tests/support/RunGet.h"
#include "tests/support/ServerLauncher.h"
#include "tests/support/TestCertificates.h"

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
    LaunchedServer m_nginx;
    quint16 m_plainPort = 0;
    quint16 m_tlsPort = 0;
};

void TestNginx::initTestCase()
{
    if (FindNginx().isEmpty())
        QSKIP("nginx is not installed (tools/install-deps test installs nginx-light)");

    QVERIFY(m_dir.isValid());
    const QString error = MakeTestCertificates(m_dir.path());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(TrustTestAuthority(m_dir.path()));

    QDir(m_dir.path()).mkpath("www/cam");
    for (const char* name : {"testorig.jpg", "photo-1280x720.jpg", "photo-640x480.jpg"})
        QVERIFY(QFile::copy(QString(TESTDATA_DIR "/") + name, m_dir.filePath("www/cam/") + name));

    const QString d = m_dir.path();
    const QString started = StartNginx(m_nginx, d + "/nginx", 2, [&d](const QList<quint16>& ports) {
        return QString(R"(    server {
        listen 127.0.0.1:%2;
        listen 127.0.0.1:%3 ssl;
        server_name localhost;
        ssl_certificate %1/localhost.crt;
        ssl_certificate_key %1/localhost.key;
        root %1/www;
        location = /moved.jpg { return 302 /cam/testorig.jpg; }
        location = /upgrade.jpg { return 301 https://localhost:%3/cam/photo-640x480.jpg; }
    })")
            .arg(d)
            .arg(ports.at(0))
            .arg(ports.at(1));
    });
    QVERIFY2(started.isEmpty(), qPrintable(started));
    m_plainPort = m_nginx.port(0);
    m_tlsPort = m_nginx.port(1);
}

void TestNginx::cleanupTestCase()
{
    m_nginx.stop();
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
    const QByteArray expected = ReadAll(QString(TESTDATA_DIR "/") + picture);
    QVERIFY(!expected.isEmpty());

    THttpCli client;
    auto buffer = std::make_shared<QByteArray>();
    int connected = 0;
    QString text;
    int position = 0;
    connect(&client, &THttpCli::Connected, this, [&] { ++connected; });
    connect(&client, &THttpCli::Progress, this,
            [&](qint64 received, qint64 total) { text = DocDataText(total, received, &position); });

    const GetOutcome outcome = RunGet(client, address, buffer);

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(outcome.Result.StatusCode, 200);
    QCOMPARE(outcome.Result.Reason, QString("OK"));
    QCOMPARE(outcome.Total, qint64(expected.size()));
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

    const GetOutcome outcome = RunGet(client, address, buffer);

    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, 404);
    QCOMPARE(outcome.Reason, QString("Not Found"));
    QVERIFY(!client.Busy());
}

QTEST_GUILESS_MAIN(TestNginx)
#include "test_nginx.moc"
