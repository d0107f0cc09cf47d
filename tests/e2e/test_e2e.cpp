#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray Run(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitCode();
    return process.readAllStandardOutput();
}

quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray ShortText(const QByteArray& text)
{
    QByteArray field(201, '\0');
    field[0] = char(text.size());
    field.replace(1, text.size(), text);
    return field;
}

// Decoded pixels of a JPEG file, through djpeg.
QImage Decoded(const QString& jpeg)
{
    return QImage::fromData(Run(QStringLiteral("djpeg"), {QStringLiteral("-ppm"), jpeg}), "PPM");
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void showsAndSavesTheCameraPicture();

private:
    void Key(const QString& keys);
    QString WindowName();

    QTemporaryDir m_dir;
    QProcess m_nginx;
    QProcess m_viewer;
    QString m_window;
    quint16 m_port = 0;
};

void TestEndToEnd::initTestCase()
{
    for (const char* tool : {"nginx", "xdotool", "djpeg", "cjpeg"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty() &&
            !QFile::exists(QStringLiteral("/usr/sbin/") + QLatin1String(tool)))
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (./test installs it)").arg(tool)));
    }
    QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));

    // nginx serves the test pictures on a loopback port.
    m_port = FreePort();
    const QString prefix = m_dir.filePath(QStringLiteral("nginx"));
    QVERIFY(QDir().mkpath(prefix + QStringLiteral("/logs")));
    QFile conf(prefix + QStringLiteral("/nginx.conf"));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // One process, as the user running the test: the pictures may sit in a
    // folder only that user can read.
    conf.write(QStringLiteral("daemon off; master_process off; pid %1/nginx.pid;\n"
                              "error_log %1/logs/error.log;\n"
                              "events {}\nhttp { access_log %1/logs/access.log;\n"
                              "  client_body_temp_path %1; proxy_temp_path %1; fastcgi_temp_path %1;\n"
                              "  uwsgi_temp_path %1; scgi_temp_path %1;\n"
                              "  server { listen 127.0.0.1:%2; root %3; } }\n")
                   .arg(prefix)
                   .arg(m_port)
                   .arg(QStringLiteral(TESTDATA_DIR))
                   .toUtf8());
    conf.close();
    const QString nginx = QFile::exists(QStringLiteral("/usr/sbin/nginx"))
                              ? QStringLiteral("/usr/sbin/nginx")
                              : QStandardPaths::findExecutable(QStringLiteral("nginx"));
    m_nginx.setProcessChannelMode(QProcess::ForwardedChannels);
    m_nginx.start(nginx, {QStringLiteral("-p"), prefix, QStringLiteral("-c"), conf.fileName()});
    QVERIFY(m_nginx.waitForStarted());

    // The program with its own cams folder and config home: one camera,
    // automatic download on.
    const QString exe = m_dir.filePath(QStringLiteral("orlumen"));
    QVERIFY(QFile::copy(QStringLiteral(ORLUMEN_EXE), exe));
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("cams")));
    QFile camera(m_dir.filePath(QStringLiteral("cams/Harbour.ovc")));
    QVERIFY(camera.open(QIODevice::WriteOnly));
    QByteArray rate(4, '\0');
    rate[0] = 30;
    camera.write("Velmorak Webcams" + ShortText("Harbour") +
                 ShortText("http://127.0.0.1:" + QByteArray::number(m_port) + "/testorig.jpg") +
                 ShortText("") + ShortText("Europe") + rate);
    camera.close();
    const QString config = m_dir.filePath(QStringLiteral("config/Velmorak Software"));
    QVERIFY(QDir().mkpath(config));
    QFile settings(config + QStringLiteral("/Orlumen.conf"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[TSettings]\nAutomaticDownload_Checked=True\n");
    settings.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    m_viewer.setProcessEnvironment(env);
    m_viewer.setProcessChannelMode(QProcess::ForwardedChannels);
    m_viewer.start(exe, {});
    QVERIFY(m_viewer.waitForStarted());
    m_window = QString::fromUtf8(Run(QStringLiteral("xdotool"),
                                     {QStringLiteral("search"), QStringLiteral("--sync"),
                                      QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                      QStringLiteral("Velmorak")}))
                   .section(u'\n', 0, 0);
    QVERIFY(!m_window.isEmpty());
    Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_window});
}

void TestEndToEnd::cleanupTestCase()
{
    if (m_viewer.state() != QProcess::NotRunning) {
        m_viewer.terminate();
        if (!m_viewer.waitForFinished(5000))
            m_viewer.kill();
    }
    m_nginx.terminate();
    m_nginx.waitForFinished(5000);
}

void TestEndToEnd::Key(const QString& keys)
{
    Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--delay"),
                                    QStringLiteral("150"), keys});
    QTest::qWait(300);
}

QString TestEndToEnd::WindowName()
{
    return QString::fromUtf8(
               Run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), m_window}))
        .trimmed();
}

void TestEndToEnd::showsAndSavesTheCameraPicture()
{
    // Start-up selects the first camera without fetching.
    QTRY_COMPARE_WITH_TIMEOUT(WindowName(), QStringLiteral("Velmorak Orlumen 0.6 - [Harbour]"), 10000);
    const QString accessLog = m_dir.filePath(QStringLiteral("nginx/logs/access.log"));
    QFile::resize(accessLog, 0);

    // Choose the camera through the keyboard: Alt+W, the group, the camera.
    Key(QStringLiteral("alt+w"));
    Key(QStringLiteral("Right"));
    Key(QStringLiteral("Return"));
    auto requested = [&] {
        QFile log(accessLog);
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("GET /testorig.jpg");
    };
    QTRY_VERIFY_WITH_TIMEOUT(requested(), 10000);
    QTest::qWait(1500);
    const QString shots = qEnvironmentVariable("ORLUMEN_E2E_SHOTS");
    if (!shots.isEmpty())
        Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                       shots + QStringLiteral("/e2e-shown.png")});

    // Save As through the keyboard; the dialog asks before creating the file.
    const QString saved = m_dir.filePath(QStringLiteral("saved.jpg"));
    auto saveWindows = [] {
        return QString::fromUtf8(Run(QStringLiteral("xdotool"),
                                     {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                      QStringLiteral("--name"), QStringLiteral("Save picture")}))
            .split(u'\n', Qt::SkipEmptyParts);
    };
    Key(QStringLiteral("ctrl+s"));
    QTRY_VERIFY_WITH_TIMEOUT(!saveWindows().isEmpty(), 10000);
    const QStringList dialogs = saveWindows();
    Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                    dialogs.first()});
    Run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                    QStringLiteral("20"), saved});
    Key(QStringLiteral("Return"));
    if (!shots.isEmpty())
        Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                       shots + QStringLiteral("/e2e-confirm.png")});
    // The create question is a window of its own: give it the focus (there is
    // no window manager to do that) and confirm with Return, its default.
    for (int attempt = 0; attempt < 20 && QFileInfo(saved).size() == 0; ++attempt) {
        QStringList boxes = saveWindows();
        for (const QString& dialog : dialogs)
            boxes.removeAll(dialog);
        if (!boxes.isEmpty()) {
            Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"),
                                            QStringLiteral("--sync"), boxes.first()});
            Key(QStringLiteral("Return"));
        }
        QTest::qWait(300);
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(saved).size() > 0, 10000);
    QTest::qWait(300);

    // The saved file is the shown picture: djpeg's 256-colour picture of the
    // camera's JPEG, encoded as cjpeg does at quality 75.
    const QString quantised = m_dir.filePath(QStringLiteral("quantised.bmp"));
    const QString reference = m_dir.filePath(QStringLiteral("reference.jpg"));
    QFile out(quantised);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(Run(QStringLiteral("djpeg"),
                  {QStringLiteral("-colors"), QStringLiteral("256"), QStringLiteral("-dither"),
                   QStringLiteral("fs"), QStringLiteral("-dct"), QStringLiteral("int"),
                   QStringLiteral("-bmp"), QStringLiteral(TESTDATA_DIR "/testorig.jpg")}));
    out.close();
    QFile ref(reference);
    QVERIFY(ref.open(QIODevice::WriteOnly));
    ref.write(Run(QStringLiteral("cjpeg"),
                  {QStringLiteral("-quality"), QStringLiteral("75"), QStringLiteral("-optimize"),
                   QStringLiteral("-dct"), QStringLiteral("int"), quantised}));
    ref.close();
    const QImage mine = Decoded(saved);
    const QImage theirs = Decoded(reference);
    QVERIFY(!mine.isNull());
    QCOMPARE(mine.size(), QSize(227, 149));
    QVERIFY(mine == theirs);

    // The caption still names the camera; Ctrl+X ends the program.
    QCOMPARE(WindowName(), QStringLiteral("Velmorak Orlumen 0.6 - [Harbour]"));
    // Without a window manager the focus does not come back by itself.
    Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_window});
    Key(QStringLiteral("ctrl+x"));
    QVERIFY(m_viewer.state() == QProcess::NotRunning || m_viewer.waitForFinished(10000));
    QCOMPARE(m_viewer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_viewer.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_e2e.moc"
