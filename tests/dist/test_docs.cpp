// What the user reads, held against what the programs do: both manual pages
// as man renders them at 80 columns, and the features that the README, the
// manual page, the AppStream data, the package's Description and the change
// logs each name.

#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QXmlStreamReader>

#include "catalogue/CameraFiles.h"
#include "desktop/TDesktopNotifier.h"
#include "fetch/FailureWords.h"
#include "fetch/SplitAddress.h"
#include "fetch/TFetchCycle.h"
#include "fetch/THttpCli.h"
#include "prefs/SettingsFlags.h"
#include "tests/support/Process.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/StepWait.h"

namespace {

const QString kSource = QStringLiteral(ORLUMEN_SOURCE_DIR);
const QString kBinary = QStringLiteral(ORLUMEN_BINARY_DIR);

QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs of blanks and line breaks as one blank, so that a phrase is found
// wherever man broke or justified the line.
QString Flat(QString text)
{
    return text.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" ")).trimmed();
}

struct Page
{
    ProcessRun run;
    // The text with its lines joined; a hyphen at a line's end is the
    // text's own, since hyphenation is off.
    QString flat;
};

Page Render(const QString& program)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    env.insert(QStringLiteral("MANROFFOPT"), QStringLiteral("-rHY=0"));
    env.remove(QStringLiteral("MAN_KEEP_FORMATTING"));
    Page page;
    page.run = RunProcess(QStringLiteral("man"),
                          {"--warnings", "-l", kSource + "/dist/" + program + ".1"}, {.env = env});
    QString joined = page.run.out;
    joined.replace(QRegularExpression(QStringLiteral("-\\n\\s+")), QStringLiteral("-"));
    page.flat = Flat(joined);
    return page;
}

// A section of a rendered page: from its heading to the next one.
QString Section(const QString& text, const QString& heading)
{
    const QString rest = text.section(u'\n' + heading + u'\n', 1);
    const QRegularExpressionMatch next =
        QRegularExpression(QStringLiteral("\\n[A-Z][A-Z ]+\\n")).match(rest);
    return next.hasMatch() ? rest.left(next.capturedStart()) : rest;
}

QStringList OptionsIn(const QString& text)
{
    QStringList options;
    QRegularExpressionMatchIterator found =
        QRegularExpression(QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)")).globalMatch(text);
    while (found.hasNext()) {
        const QString option = found.next().captured(1);
        if (!options.contains(option))
            options.append(option);
    }
    return options;
}

QString CountWord(qsizetype count)
{
    static const QStringList words{"no",    "one",   "two",  "three", "four",   "five",  "six",
                                   "seven", "eight", "nine", "ten",   "eleven", "twelve"};
    return count < words.size() ? words.at(count) : QString::number(count);
}

// The first release's entry of a change log: up to the next one.
QString FirstEntry(const QString& text, const QRegularExpression& entryStart)
{
    QRegularExpressionMatchIterator starts = entryStart.globalMatch(text);
    if (!starts.hasNext())
        return {};
    const qsizetype begin = starts.next().capturedStart();
    const qsizetype end = starts.hasNext() ? starts.next().capturedStart() : text.size();
    return text.mid(begin, end - begin);
}

QString AppStreamDescription()
{
    // The component's own description, the first one: the releases' follow.
    QXmlStreamReader xml(ReadText(kSource + "/dist/org.velmorak.orlumen.metainfo.xml"));
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement() || xml.name() != u"description")
            continue;
        QString text;
        for (int depth = 1; depth > 0 && !xml.atEnd();) {
            xml.readNext();
            if (xml.isStartElement())
                ++depth;
            else if (xml.isEndElement())
                --depth;
            else if (xml.isCharacters())
                text += xml.text().toString() + u' ';
        }
        return xml.hasError() ? QString() : text;
    }
    return {};
}

// The fetch cycle as the window runs it, with only what the test looks at.
class Host : public TFetchHost
{
public:
    QString Address;
    QString ImageAddress() const override { return Address; }
    int RefreshRate() const override { return 30; }
    void Connecting(const QString&) override {}
    void Progress(qint64, qint64) override {}
    void ShowPicture(const TArrivedPicture&, const TShowTicket& ticket) override
    {
        ticket.Done(std::nullopt);
    }
    void DecodeFailed(const QString&) override {}
    void Ready() override {}
    void Failed(const TFetchResult&) override {}
    void Stopped() override {}
};

} // namespace

class TestDocs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void pagesRender_data();
    void pagesRender();
    void optionsAgreeWithHelp_data();
    void optionsAgreeWithHelp();
    void notificationTexts();
    void notFoundAsTheCycleDoesIt_data();
    void notFoundAsTheCycleDoesIt();
    void demoCamerasCounted();
    void featuresInEveryDescription_data();
    void featuresInEveryDescription();

private:
    Page m_viewer;
    Page m_democam;
};

void TestDocs::initTestCase()
{
    m_viewer = Render(QStringLiteral("orlumen"));
    m_democam = Render(QStringLiteral("orlumen-democam"));
}

void TestDocs::pagesRender_data()
{
    QTest::addColumn<bool>("viewer");
    QTest::newRow("orlumen") << true;
    QTest::newRow("orlumen-democam") << false;
}

void TestDocs::pagesRender()
{
    QFETCH(bool, viewer);
    const Page& page = viewer ? m_viewer : m_democam;
    QCOMPARE(page.run.exitCode, 0);
    // groff's warnings, an unknown escape or macro among them.
    QVERIFY2(page.run.err.isEmpty(), qPrintable(page.run.err));
    const QStringList lines = page.run.out.split(u'\n');
    QVERIFY(lines.size() > 40);
    for (const QString& line : lines)
        QVERIFY2(line.size() <= 80, qPrintable(line));
}

void TestDocs::optionsAgreeWithHelp_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("orlumen") << "orlumen";
    QTest::newRow("orlumen-democam") << "orlumen-democam";
}

void TestDocs::optionsAgreeWithHelp()
{
    QFETCH(QString, program);
    const Page& page = program == u"orlumen" ? m_viewer : m_democam;
    const ProcessRun help = RunProcess(kBinary + u'/' + program, {"--help"});
    QCOMPARE(help.exitCode, 0);
    const QStringList helped = OptionsIn(help.out);
    QVERIFY2(helped.contains(QLatin1String("--help")), qPrintable(help.out));
    // Every option the program takes is in its page...
    for (const QString& option : helped)
        QVERIFY2(page.flat.contains(option), qPrintable(option));
    // ...and every option the page's OPTIONS section describes, the program takes.
    const QString options = Section(page.run.out, QStringLiteral("OPTIONS"));
    QStringList described;
    for (const QString& line : options.split(u'\n')) {
        // The tags stand at the section's indent; their text below is indented further.
        if (line.startsWith(QLatin1String("       -")))
            described += OptionsIn(line);
    }
    QVERIFY2(described.size() >= 3, qPrintable(options));
    for (const QString& option : std::as_const(described))
        QVERIFY2(helped.contains(option), qPrintable(option + " is not in --help:\n" + help.out));
}

void TestDocs::notificationTexts()
{
    // The texts the page quotes are those the program sends: the
    // notifications' summaries, and the words a refused connection is told
    // in, as the HTTP client reports it.
    const QString offline = TDesktopNotifier::OfflineSummary(QStringLiteral("Harbour"));
    const QString back = TDesktopNotifier::BackSummary(QStringLiteral("Harbour"));
    QVERIFY2(m_viewer.flat.contains(u'"' + offline + u'"'), qPrintable(offline));
    QVERIFY2(m_viewer.flat.contains(u'"' + back + u'"'), qPrintable(back));

    RefusingPort refusing;
    QVERIFY(refusing.port() != 0);
    const QString address = QStringLiteral("http://127.0.0.1:%1/pic.jpg").arg(refusing.port());
    THttpCli client;
    std::optional<TFetchResult> ended;
    client.Fetch(address, std::make_shared<QByteArray>(),
                 [&ended](const TFetchResult& result) { ended = result; });
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 20000);
    QVERIFY(ended->Failed);
    const QString host = SplitAddress(address).Host;
    const QString body = FailureSentence(*ended, host);
    QVERIFY2(m_viewer.flat.contains(u'"' + body + u'"'), qPrintable(body));
    const QString said = CameraFailureText(QStringLiteral("Harbour"), *ended, host);
    QVERIFY2(m_viewer.flat.contains(u'(' + said + u')'), qPrintable(said));
}

void TestDocs::notFoundAsTheCycleDoesIt_data()
{
    QTest::addColumn<bool>("retrying");
    QTest::newRow("retrying, as by default") << TSettingsFlags().RetryAfterFailures;
    QTest::newRow("retrying off") << !TSettingsFlags().RetryAfterFailures;
}

void TestDocs::notFoundAsTheCycleDoesIt()
{
    // What the page's diagnostics say of a 404 answer is what the fetch
    // cycle does with one.
    QFETCH(bool, retrying);
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    server.addScript(ScriptedServer::answer("HTTP/1.0 404 Not Found\r\n\r\n"));
    Host host;
    host.Address = server.base() + QStringLiteral("/pic.jpg");
    THttpCli client;
    TFetchCycle cycle(host, client, [](const std::function<void()>& rest) { rest(); });
    cycle.setRetryNetworkFailures(retrying);
    cycle.StartFetching();
    QVERIFY(WaitForStep(cycle, 20000));
    const bool askedAgain = cycle.Timer()->isActive();
    cycle.StopFetching();
    QCOMPARE(askedAgain, retrying);

    const QString diagnostics = Flat(Section(m_viewer.run.out, QStringLiteral("DIAGNOSTICS")));
    const QString entry = diagnostics.section(QStringLiteral("Failed: 404 Not Found "), 1)
                              .section(QStringLiteral(" Failed: "), 0, 0);
    QVERIFY2(!entry.isEmpty(), qPrintable(diagnostics));
    if (askedAgain) {
        QVERIFY2(entry.contains(QLatin1String("asked again")), qPrintable(entry));
    } else {
        QVERIFY2(entry.contains(QLatin1String("Retry after network failures off, fetching stops")),
                 qPrintable(entry));
    }
}

void TestDocs::demoCamerasCounted()
{
    // The demo cameras the page counts are those the demo camera lays out.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString cams = dir.filePath(QStringLiteral("cams"));
    QProcess democam;
    democam.start(kBinary + QStringLiteral("/orlumen-democam"), {"--port", "0", "--cams", cams});
    QVERIFY2(democam.waitForStarted(), qPrintable(democam.errorString()));
    const auto stop = qScopeGuard([&democam] {
        democam.terminate();
        if (!democam.waitForFinished(10000))
            democam.kill();
    });
    // The port goes out once the cameras are laid out.
    QByteArray printed;
    QTRY_VERIFY_WITH_TIMEOUT((printed += democam.readAllStandardOutput()).contains('\n') ||
                                 democam.state() == QProcess::NotRunning,
                             30000);
    QVERIFY2(printed.trimmed().toUInt() > 0, qPrintable(printed + democam.readAllStandardError()));
    const TLoadedCameras loaded = LoadAllCameras(cams);
    QVERIFY(!loaded.Failure);
    QVERIFY(loaded.Cameras.size() >= 2);

    const QString count = CountWord(loaded.Cameras.size());
    const QString laidOut = QStringLiteral("with %1 demo cameras in the group").arg(count);
    QVERIFY2(m_democam.flat.contains(laidOut), qPrintable(laidOut));
    const QString onTheWall = QStringLiteral("shows all %1 demo cameras").arg(count);
    QVERIFY2(m_democam.flat.contains(onTheWall), qPrintable(onTheWall));
    // Each by its title, and no other number of them anywhere.
    for (const TCameraEntry& entry : loaded.Cameras)
        QVERIFY2(m_democam.flat.contains(entry.Camera.CameraTitle),
                 qPrintable(entry.Camera.CameraTitle));
    const QRegularExpression counted(QStringLiteral("\\b(\\w+) demo cameras\\b"));
    QRegularExpressionMatchIterator said = counted.globalMatch(m_democam.flat);
    while (said.hasNext()) {
        const QString word = said.next().captured(1);
        QVERIFY2(word == count || word == u"the" || word == u"The", qPrintable(word));
    }
}

void TestDocs::featuresInEveryDescription_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("README")
        << ReadText(kSource + "/README.md").section(QStringLiteral("\n## "), 0, 0);
    QTest::newRow("orlumen(1)") << m_viewer.flat;
    QTest::newRow("AppStream description") << AppStreamDescription();
    const QRegularExpressionMatch description =
        QRegularExpression(QStringLiteral("set\\(CPACK_DEBIAN_PACKAGE_DESCRIPTION \"([^\"]*)\"\\)"))
            .match(ReadText(kSource + "/dist/Packaging.cmake"));
    QTest::newRow("package Description") << description.captured(1);
    QTest::newRow("Debian change log, this release") << FirstEntry(
        ReadText(kSource + "/dist/changelog.Debian"),
        QRegularExpression(QStringLiteral("^orlumen \\("), QRegularExpression::MultilineOption));
    QTest::newRow("change log, this release")
        << FirstEntry(ReadText(kSource + "/dist/changelog"),
                      QRegularExpression(QStringLiteral("^Orlumen [0-9.]+ \\("),
                                         QRegularExpression::MultilineOption));
}

void TestDocs::featuresInEveryDescription()
{
    // What the program does, as each of them names it. A feature added to
    // one goes into all of them, or into this list first.
    static const QList<std::pair<const char*, const char*>> features{
        {"stream cameras", "stream cameras?"},
        {"RTSP", "\\bRTSP\\b"},
        {"HLS", "\\bHLS\\b"},
        {"live video", "\\blive\\b"},
        {"the camera wall", "camera wall"},
        {"full screen", "full[ -]screen"},
        {"looking back", "\\blook(ing)?[ -]back\\b"},
        {"time-lapse", "time-lapse"},
        {"notifications", "notification"},
        {"the tray", "\\btray\\b"},
        {"the demo camera", "orlumen-democam|demo camera"},
    };
    QFETCH(QString, text);
    QVERIFY(!text.isEmpty());
    const QString flat = Flat(text);
    QStringList missing;
    for (const auto& [name, pattern] : features) {
        if (!QRegularExpression(QLatin1String(pattern), QRegularExpression::CaseInsensitiveOption)
                 .match(flat)
                 .hasMatch())
            missing.append(QLatin1String(name));
    }
    QVERIFY2(missing.isEmpty(), qPrintable("missing: " + missing.join(QLatin1String(", "))));
}

QTEST_GUILESS_MAIN(TestDocs)
#include "test_docs.moc"
