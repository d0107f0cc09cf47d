// The command line, parsed as a table and through the real executable: help and
// version without a display, refusals with exit code 1, --camera, --start
// and a temporary address seen from a loopback server the program fetches from,
// and the time-lapse export of kept pictures without a display.

#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "app/CommandLine.h"
#include "app/TMainForm.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCatalogue.h"
#include "tests/history/HistoryFixtures.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/Process.h"

namespace {

using Action = TCommandLine::Action;

const QString kExecutable = QStringLiteral(ORLUMEN_BINARY_DIR "/orlumen");

// Answers every GET with a test picture and remembers the request lines.
class PictureServer : public QObject
{
public:
    PictureServer()
    {
        QFile picture(QStringLiteral(TESTDATA_DIR "/testorig.jpg"));
        if (picture.open(QIODevice::ReadOnly))
            m_picture = picture.readAll();
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Read(socket); });
            }
        });
        m_server.listen(QHostAddress::LocalHost);
    }

    QString Address(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    QStringList requests;
    QStringList authorizations;

private:
    void Read(QTcpSocket* socket)
    {
        QByteArray& head = m_heads[socket];
        head += socket->readAll();
        if (head.size() > 64 * 1024) {
            socket->abort();
            return;
        }
        if (!head.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> lines = head.split('\n');
        requests.append(QString::fromLatin1(lines.first().trimmed()));
        for (const QByteArray& line : lines) {
            if (line.toLower().startsWith("authorization:"))
                authorizations.append(QString::fromLatin1(line.trimmed()));
        }
        socket->write("HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                      QByteArray::number(m_picture.size()) + "\r\n\r\n" + m_picture);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QByteArray m_picture;
    QHash<QTcpSocket*, QByteArray> m_heads;
};

QStringList CameraFiles(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.ovc")}, QDir::Files, QDir::Name);
}

// The title start-up would choose: the first item of the first group.
QString FirstTitle(const QString& camsFolder)
{
    TCatalogue catalogue;
    catalogue.AddCameraItems(LoadAllCameras(camsFolder).Cameras);
    return catalogue.Camera(catalogue.FirstCamera().value_or(0)).CameraTitle;
}

using Run = ProcessRun;

// Runs the executable to its end with no display at all.
Run RunHeadless(const QStringList& arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QLatin1String(name));
    return RunProcess(kExecutable, arguments, {.env = env, .timeoutMs = 30000});
}

// The window, offscreen, kept running until the test ends.
class Viewer
{
public:
    explicit Viewer(const QStringList& arguments)
    {
        // A runtime folder of its own keeps Qt's notice about it off stderr.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        m_process.setProcessEnvironment(env);
        m_process.start(kExecutable, arguments);
        m_process.waitForStarted();
    }
    ~Viewer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    QString Err()
    {
        m_err += QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_err;
    }
    bool Running() const { return m_process.state() == QProcess::Running; }

private:
    QTemporaryDir m_runtime;
    QProcess m_process;
    QString m_err;
};

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void parse_data();
    void parse();
    void headless_data();
    void headless();
    void parseExport_data();
    void parseExport();
    void exportWithoutDisplay_data();
    void exportWithoutDisplay();
    void startsOnNamedCameraAndFetches();
    void unknownCameraFallsBackToFirst();
    void temporaryAddressIsFetchedNotSaved();
    void temporaryCaptionMasksPassword();
    void cameraSelectionInWindow();

private:
    std::unique_ptr<QTemporaryDir> m_cams;
    PictureServer* m_server = nullptr;
};

void TestCommandLine::init()
{
    m_cams = std::make_unique<QTemporaryDir>();
    QVERIFY(m_cams->isValid());
    m_server = new PictureServer;
    // The test writes and reads the same folder the executable is pointed at.
    SaveCamera(m_cams->path(),
               MakeCameraAt(QStringLiteral("Alpha"), m_server->Address("/alpha.jpg"),
                            QStringLiteral("Test")));
    SaveCamera(m_cams->path(), MakeCameraAt(QStringLiteral("Beta"), m_server->Address("/beta.jpg"),
                                            QStringLiteral("Test")));
}

void TestCommandLine::cleanup()
{
    delete m_server;
    m_server = nullptr;
    m_cams.reset();
}

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("camsFolder");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<bool>("start");
    QTest::addColumn<QString>("address");

    const auto row = [](const char* name, QStringList arguments, Action action,
                        const QString& cams = {}, const QString& camera = {}, bool start = false,
                        const QString& address = {}) {
        arguments.prepend(QStringLiteral("orlumen"));
        QTest::newRow(name) << arguments << int(action) << cams << camera << start << address;
    };
    row("nothing", {}, Action::Run);
    row("all options", {"--cams-folder", "/tmp/c", "--camera", "Harbour", "--start"}, Action::Run,
        "/tmp/c", "Harbour", true);
    row("equals form", {"--camera=Harbour Pier", "--cams-folder=/x"}, Action::Run, "/x",
        "Harbour Pier");
    row("address", {"--start", "http://u:p@h/p.jpg"}, Action::Run, {}, {}, true,
        "http://u:p@h/p.jpg");
    row("address after --", {"--", "--odd"}, Action::Run, {}, {}, false, "--odd");
    row("help", {"--help"}, Action::ShowHelp);
    row("short help", {"-h"}, Action::ShowHelp);
    row("version", {"--version"}, Action::ShowVersion);
    row("short version", {"-v"}, Action::ShowVersion);
    row("help wins over an error", {"--bogus", "--help"}, Action::ShowHelp);
    row("unknown option", {"--bogus"}, Action::Error);
    row("camera without title", {"--camera"}, Action::Error);
    row("empty camera title", {"--camera", ""}, Action::Error);
    row("empty cams folder", {"--cams-folder="}, Action::Error);
    row("two addresses", {"http://a/1.jpg", "http://b/2.jpg"}, Action::Error);
    row("camera and address", {"--camera", "A", "http://a/1.jpg"}, Action::Error);
    row("blank address", {" "}, Action::Error);
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    const TCommandLine line = ParseCommandLine(arguments);
    QCOMPARE(int(line.action), action);
    QCOMPARE(line.error.isEmpty(), action != int(Action::Error));
    if (action != int(Action::Run))
        return;
    QTEST(line.camsFolder, "camsFolder");
    QTEST(line.cameraTitle, "camera");
    QTEST(line.start, "start");
    QTEST(line.address, "address");
}

void TestCommandLine::headless_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString version = QStringLiteral("Orlumen " ORLUMEN_VERSION "\n");
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << QString();
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << QString();
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "--cams-folder <dir>" << QString();
    QTest::newRow("help beside an address")
        << QStringList{"http://h/p.jpg", "-h"} << 0 << "--camera <title>" << QString();
    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << 1 << QString() << "orlumen: Unknown option 'bogus'.";
    QTest::newRow("two addresses") << QStringList{"http://a/", "http://b/"} << 1 << QString()
                                   << "orlumen: Only one picture address can be given.";
}

void TestCommandLine::headless()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Run run = RunHeadless(arguments);
    QTEST(run.exitCode, "exitCode");
    if (out.isEmpty())
        QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
    else if (out.endsWith(u'\n'))
        QCOMPARE(run.out, out);
    else
        QVERIFY2(run.out.contains(out), qPrintable(run.out));
    if (err.isEmpty())
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    else
        QVERIFY2(run.err.startsWith(err), qPrintable(run.err));
}

void TestCommandLine::parseExport_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error"); // the start of the refusal; empty: accepted
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<int>("fps");
    QTest::addColumn<QString>("history");

    const auto utc = [](const char* iso) {
        return QDateTime::fromString(QLatin1String(iso), Qt::ISODate).toUTC();
    };
    const auto row = [](const char* name, QStringList arguments) -> QTestData& {
        arguments.prepend(QStringLiteral("orlumen"));
        return QTest::newRow(name) << arguments;
    };
    row("title and file", {"--export-timelapse", "Pier", "day.mkv"})
        << QString() << "Pier"
        << "day.mkv" << QDateTime() << QDateTime() << 30 << QString();
    row("every option",
        {"--history-folder", "/h", "--export-timelapse=Pier 2", "--from", "2026-03-01T10:00Z",
         "--to", "2026-03-01 11:30:15+01:00", "--fps", "60", "out.mkv"})
        << QString() << "Pier 2"
        << "out.mkv" << utc("2026-03-01T10:00:00Z") << utc("2026-03-01T10:30:15Z") << 60 << "/h";
    row("a date alone is its midnight, local time",
        {"--export-timelapse", "Pier", "--from", "2026-03-01", "d.mkv"})
        << QString() << "Pier"
        << "d.mkv" << QDateTime(QDate(2026, 3, 1), QTime(0, 0)) << QDateTime() << 30 << QString();
    row("a date alone as the end is the end of that day, local time",
        {"--export-timelapse", "Pier", "--from", "2026-03-01", "--to", "2026-03-01", "d.mkv"})
        << QString() << "Pier"
        << "d.mkv" << QDateTime(QDate(2026, 3, 1), QTime(0, 0))
        << QDateTime(QDate(2026, 3, 1), QTime(23, 59, 59, 999)) << 30 << QString();
    row("the history folder for the window", {"--history-folder", "/h", "--start"})
        << QString() << QString() << QString() << QDateTime() << QDateTime() << 30 << "/h";
    row("no file", {"--export-timelapse", "Pier"}) << "--export-timelapse needs the file to write";
    row("two files", {"--export-timelapse", "Pier", "a.mkv", "b.mkv"})
        << "Only one time-lapse file can be given.";
    row("blank title", {"--export-timelapse", " ", "a.mkv"})
        << "--export-timelapse needs a camera title.";
    row("with --camera", {"--export-timelapse", "Pier", "--camera", "Pier", "a.mkv"})
        << "--export-timelapse cannot be used with --camera or --start.";
    row("--from without an export", {"--from", "2026-03-01"})
        << "--from, --to and --fps go with --export-timelapse.";
    row("no time", {"--export-timelapse", "Pier", "--from", "yesterday", "a.mkv"})
        << "--from needs a time such as";
    row("a day that is none", {"--export-timelapse", "Pier", "--to", "2026-02-30T10:00", "a.mkv"})
        << "--to needs a time such as";
    row("from after to",
        {"--export-timelapse", "Pier", "--from", "2026-03-02", "--to", "2026-03-01", "a.mkv"})
        << "--from is later than --to.";
    row("fps 0", {"--export-timelapse", "Pier", "--fps", "0", "a.mkv"})
        << "--fps needs a whole number from 1 to 120";
    row("fps 121", {"--export-timelapse", "Pier", "--fps", "121", "a.mkv"})
        << "--fps needs a whole number from 1 to 120";
    row("fps not a number", {"--export-timelapse", "Pier", "--fps", "25.5", "a.mkv"})
        << "--fps needs a whole number from 1 to 120";
    row("empty history folder", {"--history-folder=", "--export-timelapse", "Pier", "a.mkv"})
        << "--history-folder needs a folder.";
}

void TestCommandLine::parseExport()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const TCommandLine line = ParseCommandLine(arguments);
    if (!error.isEmpty()) {
        QCOMPARE(int(line.action), int(Action::Error));
        QVERIFY2(line.error.startsWith(error), qPrintable(line.error));
        return;
    }
    QFETCH(QString, title);
    QCOMPARE(int(line.action), int(title.isEmpty() ? Action::Run : Action::ExportTimeLapse));
    QCOMPARE(line.exportTitle, title);
    QTEST(line.exportFile, "file");
    QTEST(line.exportFrom, "from");
    QTEST(line.exportTo, "to");
    QTEST(line.exportFps, "fps");
    QTEST(line.historyFolder, "history");
}

void TestCommandLine::exportWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments"); // %OUT% stands for the file
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");   // the start of standard output or error
    QTest::addColumn<QList<int>>("frames"); // the pictures the file holds
    QTest::addColumn<int>("fps");

    QTest::newRow("every picture of a camera")
        << QStringList{"--export-timelapse", "Pier", "%OUT%"} << 0 << "Wrote 5 pictures to "
        << QList<int>{0, 1, 2, 3, 4} << 30;
    QTest::newRow("a span in UTC, 10 fps")
        << QStringList{"--export-timelapse",
                       "Pier",
                       "--from",
                       "2026-03-28T21:10Z",
                       "--to",
                       "2026-03-28T21:30Z",
                       "--fps",
                       "10",
                       "%OUT%"}
        << 0 << "Wrote 3 pictures to " << QList<int>{1, 2, 3} << 10;
    QTest::newRow("a span in local time, 10 fps")
        << QStringList{"--export-timelapse",
                       "Pier",
                       "--from",
                       "2026-03-28 22:10",
                       "--to",
                       "2026-03-28T22:30:00",
                       "--fps",
                       "10",
                       "%OUT%"}
        << 0 << "Wrote 3 pictures to " << QList<int>{1, 2, 3} << 10;
    QTest::newRow("a camera whose file was renamed by hand")
        << QStringList{"--export-timelapse", "Harbour", "%OUT%"} << 0 << "Wrote 2 pictures to "
        << QList<int>{7, 8} << 30;
    QTest::newRow("nothing kept") << QStringList{"--export-timelapse", "Nobody", "%OUT%"} << 1
                                  << "orlumen: No pictures of \"Nobody\" are kept in "
                                  << QList<int>{} << 0;
    QTest::newRow("nothing in the span")
        << QStringList{"--export-timelapse", "Pier", "--from", "2026-03-29T12:00Z", "%OUT%"} << 1
        << "orlumen: No pictures of \"Pier\" are kept from " << QList<int>{} << 0;
    QTest::newRow("a date alone as the end takes in that day")
        << QStringList{"--export-timelapse", "Pier", "--from", "2026-03-28", "--to",
                       "2026-03-28",         "%OUT%"}
        << 0 << "Wrote 5 pictures to " << QList<int>{0, 1, 2, 3, 4} << 30;
    QTest::newRow("an end before the first picture")
        << QStringList{"--export-timelapse", "Pier", "--to", "2026-03-28T20:00Z", "%OUT%"} << 1
        << "orlumen: --to is earlier than the first picture of \"Pier\"" << QList<int>{} << 0;
    QTest::newRow("H.264 for phones, nothing said on standard error")
        << QStringList{"--export-timelapse", "Pier", "%MP4%"} << 0 << "Wrote 5 pictures to "
        << QList<int>{0, 1, 2, 3, 4} << 30;
    QTest::newRow("a file that cannot be made")
        << QStringList{"--export-timelapse", "Pier", "%OUT%/no/such/folder.mkv"} << 1
        << "orlumen: Cannot create file " << QList<int>{} << 0;
}

void TestCommandLine::exportWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QFETCH(QList<int>, frames);
    QFETCH(int, fps);

    // Kept pictures as a run of the program leaves them: "Pier" every ten
    // minutes from 2026-03-28T21:00Z, "Harbour", whose camera file is
    // "Harbour view.ovc", under that name.
    const QString history = m_cams->filePath(QStringLiteral("history"));
    const qint64 first = 1774731600000;
    for (int i = 0; i < 5; ++i)
        QVERIFY(PlacePicture(history, QStringLiteral("Pier"), first + i * 600000, NumberedJpeg(i)));
    for (int i = 7; i < 9; ++i)
        QVERIFY(PlacePicture(history, QStringLiteral("Harbour view"), first + i * 600000,
                             NumberedJpeg(i)));
    QVERIFY(WriteFile(m_cams->filePath(QStringLiteral("Harbour view.ovc")),
                      QByteArray(kCameraSignature, kCameraSignatureSize) +
                          RecordBytes(MakeCamera(QStringLiteral("Harbour")))));

    QTemporaryDir outFolder;
    const bool mp4 = arguments.contains(QLatin1String("%MP4%"));
    const QString out =
        outFolder.filePath(mp4 ? QStringLiteral("day.mp4") : QStringLiteral("day.mkv"));
    for (QString& argument : arguments) {
        argument.replace(QLatin1String("%MP4%"), out);
        argument.replace(QLatin1String("%OUT%"),
                         argument == QLatin1String("%OUT%") ? out : outFolder.path());
    }
    arguments << "--cams-folder" << m_cams->path() << "--history-folder" << history;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("TZ"), QStringLiteral("CET-1CEST,M3.5.0,M10.5.0/3"));
    const Run run = RunProcess(kExecutable, arguments, {.env = env, .timeoutMs = 30000});

    QTEST(run.exitCode, "exitCode");
    const QString said = run.exitCode == 0 ? run.out : run.err;
    QVERIFY2(said.startsWith(message), qPrintable(said));
    QVERIFY2((run.exitCode == 0 ? run.err : run.out).isEmpty(), qPrintable(run.err + run.out));
    if (frames.isEmpty()) {
        QCOMPARE(EntriesUnder(outFolder.path()), QStringList());
        return;
    }
    QCOMPARE(said, QStringLiteral("Wrote %1 pictures to %2.\n").arg(frames.size()).arg(out));
    if (mp4) {
        QCOMPARE(ProbeVideo(out),
                 QStringLiteral("codec_name=h264|r_frame_rate=%1/1|nb_read_frames=%2")
                     .arg(fps)
                     .arg(frames.size()));
        return;
    }
    QStringList expected;
    for (const int frame : std::as_const(frames))
        expected.append(Md5(NumberedJpeg(frame)));
    QString error;
    QCOMPARE(FrameMd5s(out, &error), expected);
    QVERIFY(ProbeVideo(out).contains(QStringLiteral("r_frame_rate=%1/1").arg(fps)));
}

void TestCommandLine::startsOnNamedCameraAndFetches()
{
    // Ask for the camera start-up would not choose, so choosing it is seen.
    const QString other = FirstTitle(m_cams->path()) == QLatin1String("Alpha")
                              ? QStringLiteral("Beta")
                              : QStringLiteral("Alpha");
    Viewer viewer({"--cams-folder", m_cams->path(), "--camera", other, "--start"});
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests.isEmpty(), 20000);
    QCOMPARE(m_server->requests.first(),
             QStringLiteral("GET /%1.jpg HTTP/1.0").arg(other.toLower()));
    QVERIFY(viewer.Running());
    QCOMPARE(viewer.Err(), QString());
}

void TestCommandLine::unknownCameraFallsBackToFirst()
{
    const QString first = FirstTitle(m_cams->path());
    Viewer viewer({"--cams-folder", m_cams->path(), "--camera", "Nowhere", "--start"});
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests.isEmpty(), 20000);
    QCOMPARE(m_server->requests.first(),
             QStringLiteral("GET /%1.jpg HTTP/1.0").arg(first.toLower()));
    QTRY_VERIFY(viewer.Err().contains(QLatin1String("no camera titled \"Nowhere\"")));
}

void TestCommandLine::temporaryAddressIsFetchedNotSaved()
{
    const QStringList before = CameraFiles(m_cams->path());
    const QString address = m_server->Address("/temporary.jpg")
                                .replace(QLatin1String("://"), QLatin1String("://viewer:s3cret@"));
    Viewer viewer({"--cams-folder", m_cams->path(), "--start", address});
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests.isEmpty(), 20000);
    QCOMPARE(m_server->requests.first(), QStringLiteral("GET /temporary.jpg HTTP/1.0"));
    QCOMPARE(CameraFiles(m_cams->path()), before);
    QCOMPARE(viewer.Err(), QString());
}

void TestCommandLine::temporaryCaptionMasksPassword()
{
    TMainForm form(kExecutable, m_cams->path());
    TCommandLine line;
    line.address = QStringLiteral("http://viewer:s3cret@127.0.0.1:9/live/pic.jpg");
    QCOMPARE(ApplyCommandLine(form, line), QString());
    QCOMPARE(form.windowTitle(), QStringLiteral("Velmorak Orlumen " ORLUMEN_VERSION
                                                " - [http://viewer:***@127.0.0.1:9/live/pic.jpg]"));
    // The fetch and the camera editor still get the full address.
    QCOMPARE(form.CurrentCamera().ImageAddress, line.address);
    QVERIFY(form.findChild<QAction*>(QStringLiteral("SpeedItem5"))->isEnabled());
    QCOMPARE(CameraFiles(m_cams->path()).size(), 2);
}

void TestCommandLine::cameraSelectionInWindow()
{
    TMainForm form(kExecutable, m_cams->path());
    const QString first = FirstTitle(m_cams->path());
    const QString other =
        first == QLatin1String("Alpha") ? QStringLiteral("Beta") : QStringLiteral("Alpha");
    TCommandLine line;
    line.cameraTitle = other + QStringLiteral("  "); // trailing blanks do not count
    QCOMPARE(ApplyCommandLine(form, line), QString());
    QCOMPARE(form.CurrentCamera().CameraTitle, other);

    line.cameraTitle = QStringLiteral("alpha"); // titles are matched exactly
    const QString message = ApplyCommandLine(form, line);
    QVERIFY2(message.contains(QLatin1String("\"alpha\"")), qPrintable(message));
    QCOMPARE(form.CurrentCamera().CameraTitle, other);
}

QTEST_MAIN(TestCommandLine)
#include "test_commandline.moc"
