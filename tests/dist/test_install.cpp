// "cmake --install" into a temporary prefix: every file in its place, the
// files agreeing with each other, and the validators software centres and
// desktops use passing on them.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/Process.h"

#include "app/CommandLine.h"

namespace {

using Run = ProcessRun;

Run Execute(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    return RunProcess(program, arguments, {.env = env, .timeoutMs = 120000});
}

QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString Captured(const QString& text, const QString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text).captured(1);
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void installedFiles_data();
    void installedFiles();
    void icons_data();
    void icons();
    void filesAgree();
    void validators_data();
    void validators();
    void manPage();

private:
    QString Usr(const QString& relative) const { return m_root.path() + "/usr/" + relative; }

    QTemporaryDir m_root;
};

void TestInstall::initTestCase()
{
    QVERIFY(m_root.isValid());
    const Run run = Execute(QStringLiteral(CMAKE_COMMAND),
                            {"--install", ORLUMEN_BINARY_DIR, "--prefix", m_root.path() + "/usr"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
}

void TestInstall::installedFiles_data()
{
    QTest::addColumn<QString>("path");
    for (const char* path :
         {"bin/orlumen", "bin/orlumen-democam", "share/applications/orlumen.desktop",
          "share/metainfo/org.velmorak.orlumen.metainfo.xml",
          "share/icons/hicolor/scalable/apps/orlumen.svg",
          "share/icons/hicolor/48x48/apps/orlumen.png",
          "share/icons/hicolor/128x128/apps/orlumen.png", "share/man/man1/orlumen.1.gz",
          "share/man/man1/orlumen-democam.1.gz", "share/doc/orlumen/copyright",
          "share/doc/orlumen/changelog.gz", "share/doc/orlumen/changelog.Debian.gz"})
        QTest::newRow(path) << QString::fromLatin1(path);
}

void TestInstall::installedFiles()
{
    QFETCH(QString, path);
    const QFileInfo info(Usr(path));
    QVERIFY2(info.isFile() && info.size() > 0, qPrintable(info.filePath()));
    QCOMPARE(info.isExecutable(), path.startsWith(QLatin1String("bin/")));
}

void TestInstall::icons_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("48") << 48;
    QTest::newRow("128") << 128;
}

void TestInstall::icons()
{
    QFETCH(int, size);
    const QImage icon(Usr(QStringLiteral("share/icons/hicolor/%1x%1/apps/orlumen.png").arg(size)),
                      "PNG");
    QCOMPARE(icon.size(), QSize(size, size));
    QVERIFY(icon.hasAlphaChannel());
    // Rendered from the emblem, not an empty canvas: the centre is opaque.
    QCOMPARE(qAlpha(icon.pixel(size / 2, size / 2)), 255);
}

void TestInstall::filesAgree()
{
    const QString desktop = ReadText(Usr(QStringLiteral("share/applications/orlumen.desktop")));
    const QString metainfo =
        ReadText(Usr(QStringLiteral("share/metainfo/org.velmorak.orlumen.metainfo.xml")));
    QVERIFY(!desktop.isEmpty() && !metainfo.isEmpty());

    // The menu's icon name and command are the installed icon and executable.
    const QString icon = Captured(desktop, QStringLiteral("^Icon=(.*)$"));
    QVERIFY(QFile::exists(Usr("share/icons/hicolor/scalable/apps/" + icon + ".svg")));
    QVERIFY(QFile::exists(Usr("share/icons/hicolor/48x48/apps/" + icon + ".png")));
    const QString exec = Captured(desktop, QStringLiteral("^Exec=(\\S+)"));
    QVERIFY(QFileInfo(Usr("bin/" + exec)).isExecutable());

    // The software centre launches the installed desktop entry and knows the
    // release being installed.
    QCOMPARE(Captured(metainfo, QStringLiteral("<launchable type=\"desktop-id\">([^<]*)<")),
             QStringLiteral("orlumen.desktop"));
    QCOMPARE(Captured(metainfo, QStringLiteral("<binary>([^<]*)<")), exec);
    QCOMPARE(Captured(metainfo, QStringLiteral("<release version=\"([^\"]*)\"")),
             QStringLiteral(ORLUMEN_VERSION));
    QCOMPARE(Captured(metainfo, QStringLiteral("<name>([^<]*)<")), QStringLiteral("Orlumen"));
}

void TestInstall::validators_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("silent");

    const QString metainfo =
        Usr(QStringLiteral("share/metainfo/org.velmorak.orlumen.metainfo.xml"));
    QTest::newRow("appstreamcli validate")
        << "appstreamcli" << QStringList{"validate", "--no-net", "--pedantic", metainfo} << false;
    // The tree check also looks for the desktop entry the metainfo launches.
    QTest::newRow("appstreamcli validate-tree")
        << "appstreamcli" << QStringList{"validate-tree", "--no-net", m_root.path()} << false;
    QTest::newRow("desktop-file-validate")
        << "desktop-file-validate"
        << QStringList{Usr(QStringLiteral("share/applications/orlumen.desktop"))} << true;
}

void TestInstall::validators()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, silent);
    const Run run = Execute(program, arguments);
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY2(!run.out.contains(QLatin1String("W:")) && !run.out.contains(QLatin1String("E:")),
             qPrintable(run.out));
    // desktop-file-validate prints nothing at all for a clean entry, hints included.
    if (silent)
        QVERIFY2(run.out.isEmpty() && run.err.isEmpty(), qPrintable(run.out + run.err));
}

void TestInstall::manPage()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("200"));
    env.insert(QStringLiteral("MAN_KEEP_FORMATTING"), QString());
    const Run run =
        Execute(QStringLiteral("man"),
                {"--warnings", "-l", Usr(QStringLiteral("share/man/man1/orlumen.1.gz"))}, env);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    QVERIFY(run.out.contains(QLatin1String("orlumen - viewer for public web cameras")));

    // Every option the program takes is in its manual page.
    const QString help = CommandLineHelp();
    QRegularExpressionMatchIterator options =
        QRegularExpression(QStringLiteral("(--[a-z-]+)")).globalMatch(help);
    int checked = 0;
    while (options.hasNext()) {
        const QString option = options.next().captured(1);
        QVERIFY2(run.out.contains(option), qPrintable(option));
        ++checked;
    }
    QVERIFY(checked >= 5);
}

QTEST_MAIN(TestInstall)
#include "test_install.moc"
