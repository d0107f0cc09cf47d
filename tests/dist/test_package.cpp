// The Debian package, built once with CPack, read back with dpkg's own tools
// and unpacked into a temporary root whose executable is run.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/Process.h"

namespace {

using Run = ProcessRun;

Run Execute(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    return RunProcess(program, arguments, {.env = env, .timeoutMs = 300000});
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
    void dependencies();
    void contents();
    void unpackedExecutable_data();
    void unpackedExecutable();

private:
    QString Field(const QString& name) const;

    QTemporaryDir m_dir;
    QString m_deb;
    QString m_root;
};

void TestPackage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const Run run =
        Execute(QStringLiteral(CPACK_COMMAND),
                {"--config", ORLUMEN_BINARY_DIR "/CPackConfig.cmake", "-B", m_dir.path() + "/out"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QStringList debs =
        QDir(m_dir.path() + "/out").entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    m_deb = m_dir.path() + "/out/" + debs.first();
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
}

void TestPackage::dependencies()
{
    const QSet<QString> depends = PackageNames(Field(QStringLiteral("Depends")));
    // Every library the executable links comes from a package the Depends
    // field names: ask the linker's view (ldd) and dpkg's file database.
    const QString executable = m_root + "/usr/bin/orlumen";
    const Run needed = Execute(QStringLiteral("objdump"), {"-p", executable});
    QCOMPARE(needed.exitCode, 0);
    const Run resolved = Execute(QStringLiteral("ldd"), {executable});
    QCOMPARE(resolved.exitCode, 0);
    QRegularExpressionMatchIterator sonames =
        QRegularExpression(QStringLiteral("NEEDED\\s+(\\S+)")).globalMatch(needed.out);
    QStringList checked;
    while (sonames.hasNext()) {
        const QString soname = sonames.next().captured(1);
        const QString path =
            QRegularExpression(QRegularExpression::escape(soname) + QStringLiteral(" => (\\S+)"))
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
    for (const char* qt :
         {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6", "libjpeg62-turbo"})
        QVERIFY2(checked.contains(QLatin1String(qt)), qt);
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
    for (const char* path : {"./usr/bin/orlumen", "./usr/share/applications/orlumen.desktop",
                             "./usr/share/metainfo/org.velmorak.orlumen.metainfo.xml",
                             "./usr/share/icons/hicolor/scalable/apps/orlumen.svg",
                             "./usr/share/icons/hicolor/48x48/apps/orlumen.png",
                             "./usr/share/icons/hicolor/128x128/apps/orlumen.png",
                             "./usr/share/man/man1/orlumen.1.gz"}) {
        QVERIFY2(listing.out.contains(QLatin1String(path)), path);
        QVERIFY2(QFileInfo::exists(m_root + QLatin1String(path).mid(1)), path);
    }
    // Owned by root, so an installed program's folder is not the user's to write.
    const QStringList entries = listing.out.split(u'\n', Qt::SkipEmptyParts);
    for (const QString& entry : entries)
        QVERIFY2(entry.simplified().section(u' ', 1, 1) == QLatin1String("root/root"),
                 qPrintable(entry));
}

void TestPackage::unpackedExecutable_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("out");
    QTest::newRow("--version") << QStringList{"--version"}
                               << QStringLiteral("Orlumen " ORLUMEN_VERSION "\n");
    QTest::newRow("--help") << QStringList{"--help"} << QStringLiteral("--cams-folder <dir>");
}

void TestPackage::unpackedExecutable()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, out);
    // No display: the answers come before any window exists.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QLatin1String(name));
    const Run run = Execute(m_root + "/usr/bin/orlumen", arguments, env);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    if (out.endsWith(u'\n'))
        QCOMPARE(run.out, out);
    else
        QVERIFY2(run.out.contains(out), qPrintable(run.out));
}

QTEST_MAIN(TestPackage)
#include "test_package.moc"
