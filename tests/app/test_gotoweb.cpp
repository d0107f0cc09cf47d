/*
 * Checks how TGoToWeb finds the desktop's default web browser through mimeapps.list and .desktop
 * files, turns the Exec line into a program with arguments, and starts it with an address. Each
 * test writes such files into the temporary folder, builds a TGoToWeb after that, and compares the
 * command it reports with an expected list. One test goes further: it starts a recording script
 * through Open and reads back the arguments that really arrived. The environment variables set in
 * init steer the lookup, so they must be in place before any TGoToWeb is made.
 */
#include <optional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "app/GoToWeb.h"

using Files = QList<std::pair<QString, QByteArray>>;
// QTest columns carry values as QVariant, which needs these declarations. The alias Files also
// hides the comma inside the pair, which the macro would take as an argument separator.
Q_DECLARE_METATYPE(Files)
Q_DECLARE_METATYPE(std::optional<QStringList>)

namespace {

// The ids go in as they are, so a caller can pass one id, a list such as
// "gone.desktop;b.desktop;", or a closing semicolon.
QByteArray webDefault(const QByteArray& ids)
{
    return "[Default Applications]\ntext/html=" + ids + "\n";
}

// The extra lines follow Exec directly and so still belong to the [Desktop Entry] group; each
// needs its own line end.
QByteArray desktopEntry(const QByteArray& exec, const QByteArray& extra = {})
{
    return "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + exec + "\n" + extra;
}

} // namespace

// Each case runs in a desktop of its own: config and data homes, config and data
// dirs, all inside one temporary folder, so no real browser is ever found.
class TestGoToWeb : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init before every data row and cleanup after it, so rows share no files.
    void init();
    void cleanup();
    void openHandsOverAddress_data();
    void openHandsOverAddress();
    void execLine_data();
    void execLine();
    void association_data();
    void association();
    void unregistered();
    void refusedAddresses();

private:
    // Creates missing parent folders. A failed check in here returns from this helper alone; the
    // test is marked as failed, but its caller runs on.
    void writeFile(const QString& relative, const QByteArray& content);
    QString path(const QString& relative) const { return m_root->filePath(relative); }
    // The arguments of the one recorded browser run, once it has finished.
    std::optional<QStringList> recordedRun();

    // Holds a folder only between init and cleanup; path() dereferences it without a check and
    // must not be called outside that span.
    std::optional<QTemporaryDir> m_root;
};

void TestGoToWeb::init()
{
    m_root.emplace();
    QVERIFY(m_root->isValid());
    // The environment belongs to the whole process, so all four variables are set anew for each
    // row to point into the current folder.
    qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_CONFIG_DIRS", path(QStringLiteral("etc")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", path(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_DATA_DIRS", path(QStringLiteral("share")).toLocal8Bit());
    // The association test sets this variable for some rows. Clearing it keeps that value, or the
    // one of the developer's own session, from choosing a desktop-specific list in a later row.
    qunsetenv("XDG_CURRENT_DESKTOP");
}

void TestGoToWeb::cleanup()
{
    // Destroying the QTemporaryDir deletes the folder with everything in it.
    m_root.reset();
}

void TestGoToWeb::writeFile(const QString& relative, const QByteArray& content)
{
    const QString name = path(relative);
    QVERIFY(QDir().mkpath(QFileInfo(name).absolutePath()));
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// Waits for a record to appear, then splits it at its zero bytes. Returns nullopt if none appears
// in time, if there is more than one, or if the record can't be read or is cut short.
std::optional<QStringList> TestGoToWeb::recordedRun()
{
    const QDir out(path(QStringLiteral("out")));
    // The script writes under a name starting with .tmp and renames it at the end, so a match for
    // run.* is a complete record.
    auto runs = [&] { return out.entryList({QStringLiteral("run.*")}, QDir::Files); };
    if (!QTest::qWaitFor([&] { return !runs().isEmpty(); }, 30000))
        return std::nullopt;
    // Each run is named after its process id, so a browser started twice shows up as two files.
    if (runs().size() != 1)
        return std::nullopt;
    QFile file(out.filePath(runs().first()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    QStringList arguments;
    // Every argument ends with a zero byte, the last one too. In "--new-window\0%1\0\0" the first
    // end is 12 and 13 bytes are removed; the final lone zero gives end 0 and thus an empty
    // argument, which must be kept.
    while (!bytes.isEmpty()) {
        const qsizetype end = bytes.indexOf('\0');
        if (end < 0)
            return std::nullopt;
        // Decoding as UTF-8 makes the latin-1 row pass only if its accented letter reached the
        // script in UTF-8.
        arguments.append(QString::fromUtf8(bytes.left(end)));
        bytes.remove(0, end + 1);
    }
    return arguments;
}

void TestGoToWeb::openHandsOverAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("plain") << QStringLiteral("http://www.example.com/cams/");
    QTest::newRow("trailing blanks") << QStringLiteral("http://www.example.com/cam   ");
    // An empty address must still arrive as an argument of its own, not vanish from the list.
    QTest::newRow("empty") << QString();
    QTest::newRow("blanks inside") << QStringLiteral("  http://a b\tc ");
    // If a shell ever read this address, one of the touch commands would leave a file PWNED, which
    // the test looks for at the end.
    QTest::newRow("shell") << QStringLiteral(
        "http://x/$(touch PWNED);touch PWNED `touch PWNED` | touch PWNED & ${HOME} > PWNED");
    QTest::newRow("quotes") << QStringLiteral("http://x/'a' \"b\" \\c\\");
    // Codes in the address are plain text: %% stays two signs here, although %% in the Exec line
    // becomes one.
    QTest::newRow("field codes") << QStringLiteral("http://x/%u %U %f %F %% %i %c %k");
    QTest::newRow("glob and tilde") << QStringLiteral("~/* ?");
    QTest::newRow("newline") << QStringLiteral("http://x/\nsecond line");
    QTest::newRow("latin-1") << QStringLiteral("http://x/caf\u00e9");
}

// The browser is a script that records its arguments; it sits in a folder with a
// blank in its name, and its entry carries arguments of its own around field codes.
void TestGoToWeb::openHandsOverAddress()
{
    QFETCH(QString, address);
    // The script redirects into this folder and doesn't create it, so it must exist before the
    // browser starts.
    QVERIFY(QDir().mkpath(path(QStringLiteral("out"))));
    const QString script = path(QStringLiteral("browser bin/record.sh"));
    // Writes each argument followed by a zero byte, a separator that can't occur inside an
    // argument, so blanks and newlines survive. The rename with mv publishes the record in one
    // step.
    writeFile(QStringLiteral("browser bin/record.sh"),
              "#!/bin/sh\n"
              "out='" +
                  path(QStringLiteral("out")).toUtf8() +
                  "'\n"
                  "for a in \"$@\"; do printf '%s\\000' \"$a\"; done > \"$out/.tmp.$$\"\n"
                  "mv \"$out/.tmp.$$\" \"$out/run.$$\"\n");
    // A newly written file isn't executable; the shell also needs the read right to load the
    // script.
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    writeFile(QStringLiteral("config/mimeapps.list"), webDefault("recorder.desktop;"));
    // The quotes hold the path with its blank together. From this line %U is dropped and "%%1"
    // becomes %1, so the script gets --new-window, %1 and then the address.
    writeFile(QStringLiteral("data/applications/recorder.desktop"),
              desktopEntry("\"" + script.toUtf8() + "\" --new-window %U \"%%1\""));

    const TGoToWeb web;
    QVERIFY(web.BrowserRegistered());
    // The address comes last, after %1, and not at the place where %U stood.
    QCOMPARE(web.LaunchCommand(address),
             QStringList({script, QStringLiteral("--new-window"), QStringLiteral("%1"), address}));
    web.Open(address);

    const std::optional<QStringList> run = recordedRun();
    QVERIFY(run);
    // The script's own path is missing here because "$@" leaves out the program name.
    QCOMPARE(*run, QStringList({QStringLiteral("--new-window"), QStringLiteral("%1"), address}));
    // Looks in the temporary folder and in the test's current directory, which a child process
    // inherits unless it is given another.
    QVERIFY(!QFile::exists(path(QStringLiteral("PWNED"))));
    QVERIFY(!QFile::exists(QDir::current().filePath(QStringLiteral("PWNED"))));
}

void TestGoToWeb::execLine_data()
{
    QTest::addColumn<QByteArray>("exec");
    QTest::addColumn<std::optional<QStringList>>("command");
    // Returns the optional itself, not a bare QStringList, because the type streamed into a row
    // must match the type of its column.
    const auto list = [](std::initializer_list<const char*> items) {
        QStringList result;
        for (const char* item : items)
            result.append(QString::fromUtf8(item));
        return std::optional<QStringList>(result);
    };
    // Stands for an Exec line that yields no command at all.
    const std::optional<QStringList> none;
    QTest::newRow("url code") << QByteArray("firefox %u") << list({"firefox"});
    QTest::newRow("own options kept")
        << QByteArray("firefox --new-window %U") << list({"firefox", "--new-window"});
    QTest::newRow("codes before options")
        << QByteArray("browser %F --private") << list({"browser", "--private"});
    QTest::newRow("every code dropped")
        << QByteArray("browser %f %F %u %U %d %D %n %N %i %c %k %v %m") << list({"browser"});
    // A code that is a whole word disappears with its word, but inside a longer word only the code
    // goes, leaving "--app=".
    QTest::newRow("code inside an argument")
        << QByteArray("browser --app=%u") << list({"browser", "--app="});
    QTest::newRow("percent sign") << QByteArray("browser 100%%") << list({"browser", "100%"});
    QTest::newRow("quoted program with blanks")
        << QByteArray(R"("/opt/my browser/run" "two words" x)")
        << list({"/opt/my browser/run", "two words", "x"});
    // Two layers of escaping are undone in turn: first that of the file's string values, then that
    // of the quotes. So a\\"b turns into a\"b and then a"b, and the four backslashes in e\\\\f
    // become two and then one.
    QTest::newRow("escapes in quotes") << QByteArray(R"(browser "a\\"b" "c\\$d" "e\\\\f" "g\\`h")")
                                       << list({"browser", "a\"b", "c$d", "e\\f", "g`h"});
    QTest::newRow("quoted part of a word")
        << QByteArray(R"(browser --name="my name")") << list({"browser", "--name=my name"});
    // Quotes don't protect a code: the word is dropped as if unquoted. The next row shows the
    // contrast, where a word written as "" stays as an empty argument.
    QTest::newRow("quoted code") << QByteArray(R"(browser "%u" x)") << list({"browser", "x"});
    QTest::newRow("empty quoted argument")
        << QByteArray(R"(browser "" %u)") << list({"browser", ""});
    // \s becomes a blank before the line is split into words, so it separates the program from its
    // flag.
    QTest::newRow("string escape for a blank")
        << QByteArray(R"(browser\s--flag)") << list({"browser", "--flag"});
    QTest::newRow("extra blanks") << QByteArray("  browser    -a   ") << list({"browser", "-a"});
    // Nothing is expanded and the semicolon ends nothing; the text after -c stays one word.
    QTest::newRow("shell words stay words")
        << QByteArray("sh -c $(id);ls") << list({"sh", "-c", "$(id);ls"});
    QTest::newRow("unterminated quote") << QByteArray(R"(browser "abc)") << none;
    QTest::newRow("empty") << QByteArray("") << none;
    QTest::newRow("codes only") << QByteArray("%u %U") << none;
    // A quoted empty word is valid as an argument but not as the program, so there is no command.
    QTest::newRow("empty program") << QByteArray(R"("" %u)") << none;
}

void TestGoToWeb::execLine()
{
    QFETCH(QByteArray, exec);
    QFETCH(std::optional<QStringList>, command);
    writeFile(QStringLiteral("config/mimeapps.list"), webDefault("browser.desktop"));
    writeFile(QStringLiteral("data/applications/browser.desktop"), desktopEntry(exec));

    const TGoToWeb web;
    QCOMPARE(web.BrowserCommand(), command);
    // A browser counts as registered exactly when its Exec line gives a command.
    QCOMPARE(web.BrowserRegistered(), command.has_value());
}

void TestGoToWeb::association_data()
{
    QTest::addColumn<Files>("files");
    // Value for XDG_CURRENT_DESKTOP; when empty, the variable stays unset.
    QTest::addColumn<QByteArray>("desktop");
    QTest::addColumn<QString>("program"); // empty: no browser

    // The two entries differ just in their program, so the resulting name tells which entry was
    // chosen.
    const QByteArray a = desktopEntry("browser-a %u");
    const QByteArray b = desktopEntry("browser-b %u");
    const QString apps = QStringLiteral("data/applications/");
    const QString shared = QStringLiteral("share/applications/");
    const auto file = [](const QString& name, const QByteArray& content) {
        return std::pair<QString, QByteArray>(name, content);
    };

    QTest::newRow("config home") << Files{file("config/mimeapps.list", webDefault("a.desktop")),
                                          file(apps + "a.desktop", a)}
                                 << QByteArray() << "browser-a";
    QTest::newRow("config dirs") << Files{file("etc/mimeapps.list", webDefault("a.desktop")),
                                          file(apps + "a.desktop", a)}
                                 << QByteArray() << "browser-a";
    QTest::newRow("data home") << Files{file(apps + "mimeapps.list", webDefault("a.desktop")),
                                        file(apps + "a.desktop", a)}
                               << QByteArray() << "browser-a";
    QTest::newRow("data dirs, entry there too")
        << Files{file(shared + "mimeapps.list", webDefault("a.desktop")),
                 file(shared + "a.desktop", a)}
        << QByteArray() << "browser-a";
    // The type is matched without regard to case, and blanks around the equals sign are ignored.
    QTest::newRow("type written in capitals")
        << Files{file("config/mimeapps.list", "[Default Applications]\nText/HTML = a.desktop\n"),
                 file(apps + "a.desktop", a)}
        << QByteArray() << "browser-a";
    QTest::newRow("config home before data dirs")
        << Files{file("config/mimeapps.list", webDefault("a.desktop")),
                 file(shared + "mimeapps.list", webDefault("b.desktop")),
                 file(apps + "a.desktop", a), file(apps + "b.desktop", b)}
        << QByteArray() << "browser-a";
    // Both files have the id a.desktop, but the shared copy starts browser-b, so the result
    // reveals which was read.
    QTest::newRow("data home entry shadows data dirs entry")
        << Files{file("config/mimeapps.list", webDefault("a.desktop")), file(apps + "a.desktop", a),
                 file(shared + "a.desktop", b)}
        << QByteArray() << "browser-a";
    // An id without a file doesn't end the search; the next id in the same list is tried.
    QTest::newRow("missing entry skipped")
        << Files{file("config/mimeapps.list", webDefault("gone.desktop;b.desktop;")),
                 file(apps + "b.desktop", b)}
        << QByteArray() << "browser-b";
    QTest::newRow("missing default falls to the next file")
        << Files{file("config/mimeapps.list", webDefault("gone.desktop")),
                 file("etc/mimeapps.list", webDefault("b.desktop")), file(apps + "b.desktop", b)}
        << QByteArray() << "browser-b";
    // Defaults are searched through all lists first. So b from the last list wins over a, which is
    // merely added, though in an earlier list.
    QTest::newRow("any default before added associations")
        << Files{file("config/mimeapps.list", "[Added Associations]\ntext/html=a.desktop;\n"),
                 file(shared + "mimeapps.list", webDefault("b.desktop")),
                 file(apps + "a.desktop", a), file(apps + "b.desktop", b)}
        << QByteArray() << "browser-b";
    QTest::newRow("added association")
        << Files{file("config/mimeapps.list", "[Added Associations]\ntext/html=a.desktop;\n"),
                 file(apps + "a.desktop", a)}
        << QByteArray() << "browser-a";
    // A removal in the config home also cancels an association added by a list of lower rank.
    QTest::newRow("removed association")
        << Files{file("config/mimeapps.list", "[Removed Associations]\ntext/html=a.desktop;\n"),
                 file(shared + "mimeapps.list", "[Added Associations]\ntext/html=a.desktop;\n"),
                 file(apps + "a.desktop", a)}
        << QByteArray() << QString();
    // The desktop name is lowered to form the file prefix: TestDesk reads testdesk-mimeapps.list
    // ahead of the plain list.
    QTest::newRow("desktop-specific list first")
        << Files{file("config/mimeapps.list", webDefault("a.desktop")),
                 file("config/testdesk-mimeapps.list", webDefault("b.desktop")),
                 file(apps + "a.desktop", a), file(apps + "b.desktop", b)}
        << QByteArray("TestDesk") << "browser-b";
    // A dash in an id can stand for a folder level, so vendor-web.desktop is found as
    // vendor/web.desktop.
    QTest::newRow("nested desktop id")
        << Files{file("config/mimeapps.list", webDefault("vendor-web.desktop")),
                 file(apps + "vendor/web.desktop", a)}
        << QByteArray() << "browser-a";
    // text/htmlx guards against matching the type by its beginning alone.
    QTest::newRow("other type only")
        << Files{file("config/mimeapps.list",
                      "[Default Applications]\ntext/plain=a.desktop\ntext/htmlx=a.desktop\n"),
                 file(apps + "a.desktop", a)}
        << QByteArray() << QString();
    // The key counts neither before the first group header nor in an unrelated group.
    QTest::newRow("key outside the group")
        << Files{file("config/mimeapps.list",
                      "text/html=a.desktop\n[Other]\ntext/html=a.desktop\n"),
                 file(apps + "a.desktop", a)}
        << QByteArray() << QString();
    QTest::newRow("hidden entry") << Files{file("config/mimeapps.list", webDefault("a.desktop")),
                                           file(apps + "a.desktop",
                                                desktopEntry("browser-a %u", "Hidden=true\n"))}
                                  << QByteArray() << QString();
    QTest::newRow("TryExec not installed")
        << Files{file("config/mimeapps.list", webDefault("a.desktop")),
                 file(apps + "a.desktop",
                      desktopEntry("browser-a %u", "TryExec=/nonexistent/browser-a\n"))}
        << QByteArray() << QString();
    // sh is given without a folder, so it has to be found through the search path.
    QTest::newRow("TryExec installed")
        << Files{file("config/mimeapps.list", webDefault("a.desktop")),
                 file(apps + "a.desktop", desktopEntry("browser-a %u", "TryExec=sh\n"))}
        << QByteArray() << "browser-a";
    QTest::newRow("not an application")
        << Files{file("config/mimeapps.list", webDefault("a.desktop")),
                 file(apps + "a.desktop", "[Desktop Entry]\nType=Link\nExec=browser-a\n")}
        << QByteArray() << QString();
    // Exec is present but belongs to an action's group, so the main entry has no command.
    QTest::newRow("exec in another group")
        << Files{file("config/mimeapps.list", webDefault("a.desktop")),
                 file(apps + "a.desktop",
                      "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=browser-a\n")}
        << QByteArray() << QString();
    // The file lies exactly where the id would lead from data/applications, so finding no browser
    // shows that the id was refused, not that the file was absent.
    QTest::newRow("id leaving the folder")
        << Files{file("config/mimeapps.list", webDefault("../a.desktop")),
                 file("data/a.desktop", a)}
        << QByteArray() << QString();
    // Here too the file exists under the given name; what rules it out is the missing .desktop
    // ending.
    QTest::newRow("not a desktop id")
        << Files{file("config/mimeapps.list", webDefault("a")), file(apps + "a", a)} << QByteArray()
        << QString();
    QTest::newRow("nothing at all") << Files{} << QByteArray() << QString();
}

void TestGoToWeb::association()
{
    QFETCH(Files, files);
    QFETCH(QByteArray, desktop);
    QFETCH(QString, program);
    for (const auto& [name, content] : std::as_const(files))
        writeFile(name, content);
    if (!desktop.isEmpty())
        qputenv("XDG_CURRENT_DESKTOP", desktop);

    const TGoToWeb web;
    const std::optional<QStringList> command = web.BrowserCommand();
    QCOMPARE(web.BrowserRegistered(), !program.isEmpty());
    if (program.isEmpty()) {
        QVERIFY(!command);
        QVERIFY(!web.LaunchCommand(QStringLiteral("http://x/")));
    } else {
        // The entry's %u is dropped, leaving the program alone; LaunchCommand then adds the
        // address as the second item.
        QCOMPARE(command, QStringList{program});
        QCOMPARE(web.LaunchCommand(QStringLiteral("http://x/")),
                 QStringList({program, QStringLiteral("http://x/")}));
    }
}

// No browser: nothing is started, and asking is harmless.
void TestGoToWeb::unregistered()
{
    QVERIFY(QDir().mkpath(path(QStringLiteral("out"))));
    const TGoToWeb web;
    QVERIFY(!web.BrowserRegistered());
    QVERIFY(!web.BrowserCommand());
    QVERIFY(!web.LaunchCommand(QStringLiteral("http://www.example.com/")));
    web.Open(QStringLiteral("http://www.example.com/"));
}

// An address a browser would read as an option, or one no argument can carry,
// is not handed over at all; everything else is, unchanged.
void TestGoToWeb::refusedAddresses()
{
    // With a working browser registered, a missing command below can only come from the address.
    writeFile(QStringLiteral("config/mimeapps.list"), webDefault("a.desktop"));
    writeFile(QStringLiteral("data/applications/a.desktop"), desktopEntry("browser %u"));
    const TGoToWeb web;
    QVERIFY(!web.LaunchCommand(QStringLiteral("-x")));
    QVERIFY(!web.LaunchCommand(QStringLiteral("--renderer-cmd-prefix=touch /tmp/x")));
    // The zero character is added separately as a QChar. System calls take arguments as
    // zero-terminated strings, so the part after it would be lost.
    QVERIFY(!web.LaunchCommand(QStringLiteral("http://x/") + QChar(0) + QStringLiteral("y")));
    // Only a dash in first place matters: a blank before it, or a dash further on, leaves the
    // address acceptable and unchanged.
    QCOMPARE(web.LaunchCommand(QStringLiteral(" -x")),
             QStringList({QStringLiteral("browser"), QStringLiteral(" -x")}));
    QCOMPARE(web.LaunchCommand(QStringLiteral("http://x/-y")),
             QStringList({QStringLiteral("browser"), QStringLiteral("http://x/-y")}));
}

// Runs the tests on a QCoreApplication, so no display is needed. The include after it is required
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestGoToWeb)
#include "test_gotoweb.moc"
