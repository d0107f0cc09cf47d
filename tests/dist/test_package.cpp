// The Debian package as tools/package builds it (the package_build step),
// read back with dpkg's own tools and lintian, and unpacked into a temporary
// root whose programs are run.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/Process.h"

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"

namespace {

using Run = ProcessRun;

Run Execute(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    return RunProcess(program, arguments, {.env = env, .timeoutMs = 300000});
}

// No display: what the unpacked programs answer must not need one.
QProcessEnvironment WithoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QLatin1String(name));
    return env;
}

// Package names from a Depends field, versions and alternatives dropped.
QSet<QString> PackageNames(const QString& depends)
{
    QSet<QString> names;
    const QStringList entries = depends.split(QRegularExpression(QStringLiteral("[,|]")));
    for (const QString& entry : entries) {
        const QString name = entry.trimmed().section(u' ', 0, 0);
        if (!name.isEmpty())
            names.insert(name);
    }
    return names;
}

int Mode(const QString& path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void fileName();
    void controlFields_data();
    void controlFields();
    void description();
    void dependencies_data();
    void dependencies();
    void contents();
    void changelogs();
    void copyright();
    void lintian();
    void unpackedExecutable_data();
    void unpackedExecutable();
    void manPages_data();
    void manPages();
    void demoCamera();

private:
    QString Field(const QString& name) const;
    QString Unpacked(const QString& path) const { return m_root + u'/' + path; }

    QTemporaryDir m_dir;
    QString m_deb;
    QString m_root;
};

void TestPackage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A desktop session has a runtime folder; without one Qt says so on
    // standard error, where the programs' own answers are checked.
    const QString runtime = m_dir.path() + "/runtime";
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QStringList debs =
        QDir(QStringLiteral(PACKAGE_DIR)).entryList({QStringLiteral("orlumen_*.deb")}, QDir::Files);
    QVERIFY2(debs.size() == 1,
             qPrintable(QStringLiteral("one package in " PACKAGE_DIR ": ") + debs.join(u' ')));
    m_deb = QStringLiteral(PACKAGE_DIR "/") + debs.first();
    m_root = m_dir.path() + "/root";
    const Run unpack = Execute(QStringLiteral("dpkg"), {"-x", m_deb, m_root});
    QVERIFY2(unpack.exitCode == 0, qPrintable(unpack.err));
}

QString TestPackage::Field(const QString& name) const
{
    return Execute(QStringLiteral("dpkg-deb"), {"-f", m_deb, name}).out.trimmed();
}

void TestPackage::fileName()
{
    const QString arch = Execute(QStringLiteral("dpkg"), {"--print-architecture"}).out.trimmed();
    QVERIFY(!arch.isEmpty());
    QCOMPARE(QFileInfo(m_deb).fileName(),
             QStringLiteral("orlumen_%1_%2.deb").arg(QStringLiteral(ORLUMEN_VERSION), arch));
    QCOMPARE(Field(QStringLiteral("Architecture")), arch);
}

void TestPackage::controlFields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("Package") << "Package"
                             << "^orlumen$";
    QTest::newRow("Version") << "Version"
                             << "^" ORLUMEN_VERSION "$";
    QTest::newRow("Section") << "Section"
                             << "^(graphics|video)$";
    QTest::newRow("Priority") << "Priority"
                              << "^optional$";
    QTest::newRow("Maintainer") << "Maintainer"
                                << "^Velmorak Software <[^<>@\\s]+@[^<>@\\s]+>$";
    QTest::newRow("Homepage") << "Homepage"
                              << "^https://";
    QTest::newRow("Installed-Size") << "Installed-Size"
                                    << "^[1-9][0-9]*$";
}

void TestPackage::controlFields()
{
    QFETCH(QString, field);
    QFETCH(QString, pattern);
    const QString value = Field(field);
    QVERIFY2(QRegularExpression(pattern).match(value).hasMatch(), qPrintable(field + ": " + value));
}

void TestPackage::description()
{
    // A synopsis line, then an extended description of indented lines.
    const QStringList lines = Field(QStringLiteral("Description")).split(u'\n');
    QVERIFY2(lines.size() >= 3, qPrintable(lines.join(u'\n')));
    QCOMPARE(lines.first(), QStringLiteral("viewer for public web cameras"));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QVERIFY2(lines.at(i).startsWith(u' ') && lines.at(i).size() > 1, qPrintable(lines.at(i)));
        QVERIFY(lines.at(i) != u' ' + lines.first());
    }
    // A user who finds the package learns that it brings a demo to try.
    QVERIFY(lines.join(u'\n').contains(QLatin1String("orlumen-democam")));
}

void TestPackage::dependencies_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("linked");
    QTest::newRow("orlumen") << "orlumen"
                             << QStringList{"libqt6core6", "libqt6gui6", "libqt6widgets6",
                                            "libqt6network6", "libjpeg62-turbo"};
    QTest::newRow("orlumen-democam")
        << "orlumen-democam" << QStringList{"libqt6core6", "libqt6gui6", "libqt6network6"};
}

void TestPackage::dependencies()
{
    QFETCH(QString, program);
    QFETCH(QStringList, linked);
    const QSet<QString> depends = PackageNames(Field(QStringLiteral("Depends")));
    // Every library the executable links comes from a package the Depends
    // field names: ask the linker's view (ldd) and dpkg's file database.
    const QString executable = Unpacked("usr/bin/" + program);
    const Run needed = Execute(QStringLiteral("objdump"), {"-p", executable});
    QCOMPARE(needed.exitCode, 0);
    const Run resolved = Execute(QStringLiteral("ldd"), {executable});
    QCOMPARE(resolved.exitCode, 0);
    QRegularExpressionMatchIterator sonames =
        QRegularExpression(QStringLiteral("NEEDED\\s+(\\S+)")).globalMatch(needed.out);
    QStringList checked;
    while (sonames.hasNext()) {
        const QString soname = sonames.next().captured(1);
        // Most lines read "soname => path (address)"; the dynamic loader's
        // line is just "path (address)".
        const QString escaped = QRegularExpression::escape(soname);
        QString path = QRegularExpression(escaped + QStringLiteral(" => (\\S+)"))
                           .match(resolved.out)
                           .captured(1);
        if (path.isEmpty())
            path = QRegularExpression(QStringLiteral("^\\s*(/\\S*/") + escaped +
                                          QStringLiteral(")\\s+\\("),
                                      QRegularExpression::MultilineOption)
                       .match(resolved.out)
                       .captured(1);
        QVERIFY2(!path.isEmpty(), qPrintable(soname));
        const Run owner =
            Execute(QStringLiteral("dpkg"), {"-S", QFileInfo(path).canonicalFilePath()});
        // usrmerge: the library may be registered under /lib rather than /usr/lib.
        const Run alt = owner.exitCode == 0 ? owner : Execute(QStringLiteral("dpkg"), {"-S", path});
        QVERIFY2(alt.exitCode == 0, qPrintable(soname + ": " + alt.err));
        const QString package = alt.out.section(u':', 0, 0).trimmed();
        QVERIFY2(depends.contains(package), qPrintable(soname + " from " + package));
        checked.append(package);
    }
    for (const QString& package : std::as_const(linked))
        QVERIFY2(checked.contains(package), qPrintable(package));
    // Loaded at run time, so no linker sees it: the menu and toolbar pictures.
    QVERIFY(depends.contains(QStringLiteral("libqt6svg6")));
    // Every dependency is a package this system knows.
    for (const QString& package : depends) {
        const Run known = Execute(QStringLiteral("dpkg-query"), {"-W", package});
        QVERIFY2(known.exitCode == 0, qPrintable(package));
    }
}

void TestPackage::contents()
{
    const Run listing = Execute(QStringLiteral("dpkg-deb"), {"-c", m_deb});
    QCOMPARE(listing.exitCode, 0);
    for (const char* path :
         {"./usr/bin/orlumen", "./usr/bin/orlumen-democam",
          "./usr/share/applications/orlumen.desktop",
          "./usr/share/metainfo/org.velmorak.orlumen.metainfo.xml",
          "./usr/share/icons/hicolor/scalable/apps/orlumen.svg",
          "./usr/share/icons/hicolor/48x48/apps/orlumen.png",
          "./usr/share/icons/hicolor/128x128/apps/orlumen.png", "./usr/share/man/man1/orlumen.1.gz",
          "./usr/share/man/man1/orlumen-democam.1.gz", "./usr/share/doc/orlumen/copyright",
          "./usr/share/doc/orlumen/changelog.gz", "./usr/share/doc/orlumen/changelog.Debian.gz"}) {
        QVERIFY2(listing.out.contains(QLatin1String(path)), path);
        QVERIFY2(QFileInfo::exists(m_root + QLatin1String(path).mid(1)), path);
    }
    // Owned by root, so an installed program's folder is not the user's to write.
    const QStringList entries = listing.out.split(u'\n', Qt::SkipEmptyParts);
    for (const QString& entry : entries)
        QVERIFY2(entry.simplified().section(u' ', 1, 1) == QLatin1String("root/root"),
                 qPrintable(entry));
}

void TestPackage::changelogs()
{
    // Both change logs start with this release, so a new version cannot ship
    // without its entry; dpkg reads the Debian one as it reads any other.
    const QString doc = Unpacked(QStringLiteral("usr/share/doc/orlumen/"));
    for (const char* name : {"changelog", "changelog.Debian"}) {
        const Run unzip = Execute(QStringLiteral("gzip"),
                                  {"-dc", doc + QLatin1String(name) + QLatin1String(".gz")});
        QVERIFY2(unzip.exitCode == 0, qPrintable(unzip.err));
        QFile text(m_dir.path() + u'/' + QLatin1String(name));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(unzip.stdOut);
        text.close();
        if (QLatin1String(name) == QLatin1String("changelog")) {
            QVERIFY2(unzip.out.startsWith(QLatin1String("Orlumen " ORLUMEN_VERSION " (")),
                     qPrintable(unzip.out.section(u'\n', 0, 0)));
        } else {
            const Run parsed = Execute(QStringLiteral("dpkg-parsechangelog"),
                                       {"-l", text.fileName(), "-S", "Version"});
            QVERIFY2(parsed.exitCode == 0, qPrintable(parsed.err));
            QCOMPARE(parsed.out.trimmed(), QStringLiteral(ORLUMEN_VERSION));
        }
    }
}

void TestPackage::copyright()
{
    // Read by Debian's own parser of the machine-readable format, which
    // refuses a paragraph without its fields; every licence needs its text.
    static const char* const kReader = R"(
import sys
from debian.copyright import Copyright
with open(sys.argv[1], encoding="utf-8") as f:
    c = Copyright(f, strict=True)
texts = {p.license.synopsis: p.license.text for p in c.all_license_paragraphs()}
for p in c.all_files_paragraphs():
    name = p.license.synopsis
    if not (p.license.text.strip() or texts.get(name, "").strip()):
        sys.exit("no text for the licence " + name)
    print(" ".join(p.files) + "\t" + name)
)";
    const QString python = QStringLiteral("/usr/bin/python3");
    if (Execute(python, {"-c", "import debian.copyright"}).exitCode != 0)
        QSKIP("python3-debian is not installed (tools/install-deps test)");
    const Run run = Execute(
        python, {"-c", QString::fromLatin1(kReader), Unpacked("usr/share/doc/orlumen/copyright")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QHash<QString, QString> licences;
    const QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : lines)
        licences.insert(line.section(u'\t', 0, 0), line.section(u'\t', 1));

    // The licences agree with those the AppStream data tells software centres.
    QFile metainfo(Unpacked("usr/share/metainfo/org.velmorak.orlumen.metainfo.xml"));
    QVERIFY(metainfo.open(QIODevice::ReadOnly));
    const QString xml = QString::fromUtf8(metainfo.readAll());
    const auto element = [&xml](const char* name) {
        return QRegularExpression(QStringLiteral("<%1>([^<]*)</%1>").arg(QLatin1String(name)))
            .match(xml)
            .captured(1);
    };
    QCOMPARE(licences.value(QStringLiteral("*")),
             element("project_license").remove(QStringLiteral("LicenseRef-")));
    QCOMPARE(licences.value(QStringLiteral("dist/org.velmorak.orlumen.metainfo.xml")),
             element("metadata_license"));
}

void TestPackage::lintian()
{
    if (QStandardPaths::findExecutable(QStringLiteral("lintian")).isEmpty())
        QSKIP("lintian is not installed (tools/install-deps test)");
    const Run run = Execute(QStringLiteral("lintian"),
                            {"--display-info", "--pedantic", "--tag-display-limit", "0", m_deb});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    // No error or warning; and the hardening and stripping that Debian's
    // tools would have given the programs are there.
    static const QRegularExpression failing(
        QStringLiteral("^([EW]: .*|I: \\S+ (hardening-no-bindnow|hardening-no-fortify-functions|"
                       "binary-has-unneeded-section)\\b.*)$"),
        QRegularExpression::MultilineOption);
    QStringList tags;
    QRegularExpressionMatchIterator found = failing.globalMatch(run.out);
    while (found.hasNext())
        tags.append(found.next().captured(1));
    QVERIFY2(tags.isEmpty(), qPrintable(tags.join(u'\n')));
}

void TestPackage::unpackedExecutable_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("out");
    // The version comes from a section of the program's own file, which the
    // stripping must keep.
    QTest::newRow("--version") << "orlumen" << QStringList{"--version"}
                               << QStringLiteral("Orlumen " ORLUMEN_VERSION "\n");
    QTest::newRow("--help") << "orlumen" << QStringList{"--help"}
                            << QStringLiteral("--cams-folder <dir>");
    QTest::newRow("democam --help")
        << "orlumen-democam" << QStringList{"--help"} << QStringLiteral("--cams <DIR>");
}

void TestPackage::unpackedExecutable()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, out);
    const Run run = Execute(Unpacked("usr/bin/" + program), arguments, WithoutDisplay());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    if (out.endsWith(u'\n'))
        QCOMPARE(run.out, out);
    else
        QVERIFY2(run.out.contains(out), qPrintable(run.out));
}

void TestPackage::manPages_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("seeAlso");
    QTest::newRow("orlumen") << "orlumen"
                             << "orlumen - viewer for public web cameras"
                             << "orlumen-democam(1)";
    QTest::newRow("orlumen-democam") << "orlumen-democam"
                                     << "orlumen-democam - demo web camera for Orlumen"
                                     << "orlumen(1)";
}

void TestPackage::manPages()
{
    QFETCH(QString, program);
    QFETCH(QString, name);
    QFETCH(QString, seeAlso);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("200"));
    env.insert(QStringLiteral("MAN_KEEP_FORMATTING"), QString());
    const Run page =
        Execute(QStringLiteral("man"),
                {"--warnings", "-l", Unpacked("usr/share/man/man1/" + program + ".1.gz")}, env);
    QCOMPARE(page.exitCode, 0);
    QVERIFY2(page.err.isEmpty(), qPrintable(page.err));
    QVERIFY2(page.out.contains(name), qPrintable(page.out.left(300)));
    const QString seeAlsoSection = page.out.section(QStringLiteral("\nSEE ALSO\n"), 1);
    QVERIFY2(seeAlsoSection.contains(seeAlso), qPrintable(seeAlsoSection));

    // Every option the installed program takes is in its page.
    const Run help = Execute(Unpacked("usr/bin/" + program), {"--help"}, WithoutDisplay());
    QCOMPARE(help.exitCode, 0);
    QRegularExpressionMatchIterator options =
        QRegularExpression(QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)")).globalMatch(help.out);
    QStringList checked;
    while (options.hasNext()) {
        const QString option = options.next().captured(1);
        QVERIFY2(page.out.contains(option), qPrintable(option));
        checked.append(option);
    }
    QVERIFY2(checked.contains(QLatin1String("--help")), qPrintable(help.out));
}

void TestPackage::demoCamera()
{
    // What the democam's page tells a user of the installed program: the demo
    // cameras go into the installed viewer's camera folder, and the demo
    // camera serves their pictures.
    const QString cams = m_dir.path() + "/data/Orlumen/cams";
    QProcessEnvironment env = WithoutDisplay();
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.path() + "/data");
    QProcess democam;
    democam.setProcessEnvironment(env);
    democam.start(Unpacked(QStringLiteral("usr/bin/orlumen-democam")),
                  {"--port", "0", "--cams", cams});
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
    bool portOk = false;
    const uint port = printed.trimmed().toUInt(&portOk);
    QVERIFY2(portOk && port > 0 && port < 65536,
             qPrintable(printed + democam.readAllStandardError()));

    // The cameras, private to the user, pointing at this demo camera.
    QCOMPARE(Mode(cams), 0700);
    const TLoadedCameras loaded = LoadAllCameras(cams);
    QVERIFY(!loaded.Failure);
    QCOMPARE(loaded.Cameras.size(), 7);
    const QRegularExpression ours(
        QStringLiteral("^http://127\\.0\\.0\\.1:%1/[a-z]+\\.(jpg|m3u8|mjpg)$").arg(port));
    for (const TCameraEntry& entry : loaded.Cameras) {
        QCOMPARE(Mode(cams + u'/' + entry.FileName), 0600);
        QCOMPARE(entry.Camera.GroupName, QStringLiteral("Demo"));
        QVERIFY2(ours.match(entry.Camera.ImageAddress).hasMatch(),
                 qPrintable(entry.Camera.ImageAddress));
    }

    // A picture that libjpeg's own tool decodes.
    const QString picture = m_dir.path() + "/harbour.jpg";
    const Run fetched = Execute(QStringLiteral("curl"),
                                {"-sS", "--fail", "--max-time", "30", "-o", picture,
                                 QStringLiteral("http://127.0.0.1:%1/harbour.jpg").arg(port)});
    QVERIFY2(fetched.exitCode == 0, qPrintable(fetched.err));
    const Run decoded = Execute(QStringLiteral("djpeg"), {"-pnm", picture});
    QVERIFY2(decoded.exitCode == 0, qPrintable(decoded.err));
    QVERIFY2(QRegularExpression(QStringLiteral("^P6\\s+[1-9][0-9]*\\s+[1-9][0-9]*\\s+255\\s"))
                 .match(QString::fromLatin1(decoded.stdOut.left(32)))
                 .hasMatch(),
             decoded.stdOut.left(32).constData());

    // Stopped by a signal, it ends cleanly, as its page says.
    democam.terminate();
    QVERIFY(democam.waitForFinished(10000));
    QCOMPARE(democam.exitStatus(), QProcess::NormalExit);
    QCOMPARE(democam.exitCode(), 0);
}

QTEST_MAIN(TestPackage)
#include "test_package.moc"
