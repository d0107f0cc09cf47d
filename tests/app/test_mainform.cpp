/*
 * Drives the application's main form end to end through Qt Test, checking start-up, caption,
 * menus, toolbar, zoom, status texts and the browser launch from outside. A typical test writes
 * camera files into a temporary folder, constructs the form with the path of an executable beside
 * that folder, finds child objects by object name and triggers them. Start-up work happens inside
 * the form's constructor, so camera files, stored settings and the object that collects modal
 * boxes have to be in place before the form is built. The test class gives every run a new folder
 * and cleared settings, and main() prepares the display platform before the application object
 * exists.
 */
#include <QAction>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMenuBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "app/TMainForm.h"
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCameraMenu.h"
#include "catalogue/TNew_webcam.h"
#include "picture/JpegCodec.h"
#include "picture/TJPEGImage.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/Settings.h"

namespace {

// Writes one camera file with a loopback picture address, so a fetch started by accident stays on
// this machine. QVERIFY returns from the function it stands in: a failed write is recorded as a
// test failure, but the calling test carries on after this call.
void WriteCameraFile(const QString& folder, const QString& name, const QByteArray& title,
                     const QByteArray& group = "Europe", const QByteArray& homepage = "")
{
    QVERIFY(WriteFile(folder + u'/' + name,
                      CameraFileBytes(title, "http://127.0.0.1:1/pic.jpg", homepage, group, 30)));
}

// Searches all descendants of the form by object name and returns null when there is no match.
// Callers mostly use the result at once, so renaming an action in the form shows up here as a
// crash rather than as a failed comparison.
QAction* Action(const QObject& form, const char* name)
{
    return form.findChild<QAction*>(QLatin1String(name));
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data fills the
// table for the slot of the same name without the suffix, which then runs once per row; init()
// comes before every such run, so rows do not share a folder.
class TestMainForm : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void startupSelectsFirstCamera();
    void toolbarCannotBeHidden();
    void ownTextsFitStatusPanel_data();
    void ownTextsFitStatusPanel();
    void caption_data();
    void caption();
    void startupFailures_data();
    void startupFailures();
    void noCamerasIsAFirstRun_data();
    void noCamerasIsAFirstRun();
    void startupNeverFetches();
    void selectionUpdatesCaption();
    void commandTable_data();
    void commandTable();
    void handlersReached_data();
    void handlersReached();
    void zoomAndStretchCommands();
    void toolbarDocksVertically_data();
    void toolbarDocksVertically();
    void toolbarDragNeedsFivePixelsDown();
    void menuPictures_data();
    void menuPictures();
    void startupZoomsToHundredPercent();
    void smallPictureHasNoMinimumWindow();
    void homepageGoesToBrowserAsOneArgument();
    void noBrowserDisablesHomepageItems();

private:
    // Replaced by init() for each run. Assigning the new folder destroys the previous
    // QTemporaryDir, which deletes its directory with everything the last run left there.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Only a path: nothing exists there unless a test copies the real program or writes a stub to
    // it. Without a file the form still starts, and the caption has an empty version.
    QString exe() const { return m_dir->filePath(QStringLiteral("orlumen")); }
    // Has to be the sibling of exe(). The tests hand the form nothing but the executable's path,
    // and it finds the cameras from that.
    QString cams() const { return m_dir->filePath(QStringLiteral("cams")); }
};

// Resets what one run could pass on to the next: the folder, the stored settings and the default
// browser. Without the last step, the list written by homepageGoesToBrowserAsOneArgument() would
// leave the Homepage commands enabled in later tests that expect them disabled.
void TestMainForm::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QDir(m_dir->path()).mkdir(QStringLiteral("cams"));
    ClearSettings();
    // No browser unless a test registers one.
    QFile::remove(QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) +
                  QStringLiteral("/mimeapps.list"));
}

void TestMainForm::startupSelectsFirstCamera()
{
    // The real executable carries the version the caption shows.
    QVERIFY(QFile::copy(QStringLiteral(ORLUMEN_BINARY_DIR "/orlumen"), exe()));
    WriteCameraFile(cams(), QStringLiteral("Harbour.ovc"), "Harbour");
    // Created before the form, because the constructor itself can raise message boxes, as
    // startupFailures() shows. An empty list of texts afterwards proves that start-up reported
    // nothing.
    ModalAnswers boxes;
    TMainForm form(exe());
    QCOMPARE(boxes.texts(), QStringList());
    // Here the version text is 0.6. With no version the same caption keeps the blanks on both
    // sides of it, which gives the two blanks in a row seen in the other tests.
    QCOMPARE(form.windowTitle(), QStringLiteral("Velmorak Orlumen 0.6 - [Harbour]"));
    QVERIFY(Action(form, "SpeedItem5")->isEnabled());
    QCOMPARE(form.CurrentCamera().CameraTitle, QStringLiteral("Harbour"));
    const QList<QMenu*> groups = form.CameraMenu().GroupMenus();
    QCOMPARE(groups.size(), 1);
    QCOMPARE(groups.first()->title(), QStringLiteral("Europe"));
}

void TestMainForm::toolbarCannotBeHidden()
{
    WriteCameraFile(cams(), QStringLiteral("cam.ovc"), QByteArray("Harbour"));
    TMainForm form(exe());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* bar = form.findChild<QToolBar*>(QStringLiteral("SpeedBar"));
    QVERIFY(bar);
    // A right click on the bar, or beside it, opens no menu that could hide it.
    for (QWidget* target : {static_cast<QWidget*>(bar), static_cast<QWidget*>(form.menuBar())}) {
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2),
                                target->mapToGlobal(QPoint(2, 2)));
        // The event is delivered straight to the widget, with both local and global positions
        // filled in as a real click would have them.
        QCoreApplication::sendEvent(target, &click);
        // Lets queued work run first, so that a menu opened with a delay would also be caught by
        // the check below.
        QCoreApplication::processEvents();
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
    }
    QVERIFY(bar->isVisible());
}

void TestMainForm::ownTextsFitStatusPanel_data()
{
    // The program's own failure and decoder texts as panel 1 shows them,
    // with the largest figures they can carry.
    QTest::addColumn<QString>("text");
    const QStringList reasons{
        "Failed: 404 Invalid address: it holds a control character",
        "Failed: 302 Redirect refused: the new address holds a control character",
        "Failed: 302 Redirect refused: the new address names no host",
        "Failed: 302 Too many redirects",
        "Failed: 200 Picture too large: the server sent more than 64 MiB",
        "Failed: 502 The server closed the connection without answering",
        "Failed: 502 Header line longer than 64 KiB",
        "Failed: 502 Malformed chunk size in the answer",
        "Failed: 502 The stream ended before a whole picture",
        "Failed: 504 No answer from the server for 30 seconds",
        "Failed: 404 Connection aborted on request",
        "Failed: 404 TLS handshake failed: the server closed the connection",
        "Failed: 404 HTTP component is busy",
        "Picture too large: 65500 x 65500 pixels (limit 100 megapixels)",
        "Picture too large: decoding it needs more than 384 MiB",
        "Picture too large: no memory for 65500 x 65500 pixels",
        "Picture has too many progressive scans (more than 500)",
        "Too many progressive scans for 65500 x 65500 pixels (limit 16)",
    };
    // The text doubles as the row name, so a failing run names the message that is too wide.
    for (const QString& reason : reasons)
        QTest::newRow(qPrintable(reason)) << reason;
}

void TestMainForm::ownTextsFitStatusPanel()
{
    QFETCH(QString, text);
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    // The room in the panel follows from the window size, so the size is set explicitly and the
    // window shown before measuring. A wider window would let texts pass that are cut off at this
    // one.
    form.resize(440, 368);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* bar = form.findChild<TdfsStatusBar*>(QStringLiteral("Status"));
    // Drawn centred over the gauge, less the panel's padding on both sides.
    const int room = bar->PanelRect(1).width() - 4;
    // Measured with the bar's own font, so the result depends on the fonts of the machine. A text
    // exactly as wide as the room still passes.
    const int needed = QFontMetrics(bar->font()).horizontalAdvance(text);
    QVERIFY2(needed <= room,
             qPrintable(QStringLiteral("%1 px needed, %2 px free").arg(needed).arg(room)));
}

// Rows pair the raw title bytes in the camera file with the caption the user should see. Trailing
// blanks and tabs are dropped while leading blanks stay, and percent signs must survive, so the
// title may not be treated as a format string or have its %1 filled in.
void TestMainForm::caption_data()
{
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QString>("caption");
    QTest::newRow("trailing blanks")
        << QByteArray("Harbour  \t") << "Velmorak Orlumen  - [Harbour]";
    QTest::newRow("leading blanks") << QByteArray("  Harbour") << "Velmorak Orlumen  - [  Harbour]";
    QTest::newRow("percent") << QByteArray("100% %s %1") << "Velmorak Orlumen  - [100% %s %1]";
    // The file holds single-byte text: 0xFC must arrive as ü and 0x80 as €. Reading the bytes as
    // Latin-1 would get the first right and the second wrong.
    QTest::newRow("windows-1252") << QByteArray("Z\xfcrich \x80")
                                  << QString::fromUtf8("Velmorak Orlumen  - [Zürich €]");
    QTest::newRow("empty") << QByteArray() << "Velmorak Orlumen  - []";
    // Qt's "modified" placeholder is shown as typed.
    QTest::newRow("placeholder") << QByteArray("[*]") << "Velmorak Orlumen  - [[*]]";
    // Qt shows a doubled [*][*] as one literal [*]. The form must therefore escape each marker in
    // the title; passing this title through unchanged would show "a [*] b".
    QTest::newRow("placeholders") << QByteArray("a [*][*] b") << "Velmorak Orlumen  - [a [*][*] b]";
}

void TestMainForm::caption()
{
    QFETCH(QByteArray, title);
    QFETCH(QString, caption);
    // A stand-in executable without version information: the version text is empty.
    QFile stub(exe());
    QVERIFY(stub.open(QIODevice::WriteOnly));
    stub.write("not an executable");
    stub.close();
    WriteCameraFile(cams(), QStringLiteral("cam.ovc"), title);
    ModalAnswers boxes;
    TMainForm form(exe());
    QCOMPARE(boxes.texts(), QStringList());
    // What the window system shows, after Qt's own treatment of the text.
    form.winId();
    // The form is never shown in this test, so it has no native window until winId() forces one;
    // without that call windowHandle() would be null. The native title is compared because
    // windowTitle() returns the text before Qt has handled the [*] markers.
    QVERIFY(form.windowHandle());
    QCOMPARE(form.windowHandle()->title(), caption);
}

// Empty fileBytes tells the test to create a directory called short.ovc instead of a file. A %1 in
// the message stands for the cameras folder, whose path is not known until the run.
void TestMainForm::startupFailures_data()
{
    QTest::addColumn<bool>("removeFolder");
    QTest::addColumn<QByteArray>("fileBytes");
    QTest::addColumn<QString>("message");
    // The 16 characters of "Velmorak Webcams" and 484 fillers make 500 bytes, which end before the
    // record does, so the read fails part way.
    QTest::newRow("record cut short")
        << false << QByteArray("Velmorak Webcams").append(484, 'x') << "Stream read error.";
    // A folder named like a camera file cannot be opened as one.
    QTest::newRow("entry that is no file")
        << false << QByteArray() << "Cannot open file %1/short.ovc.";
}

// Checks that a camera file which cannot be read stops start-up at that point with one box, and
// that the half-started form can still be used to add a camera.
void TestMainForm::startupFailures()
{
    QFETCH(bool, removeFolder);
    QFETCH(QByteArray, fileBytes);
    QFETCH(QString, message);
    if (removeFolder)
        QVERIFY(QDir(cams()).removeRecursively());
    if (!fileBytes.isEmpty()) {
        QFile file(cams() + QStringLiteral("/short.ovc"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileBytes);
    } else {
        QVERIFY(QDir(cams()).mkdir(QStringLiteral("short.ovc")));
    }
    // Stored as True so that the flag can tell whether the settings were read: it would be true
    // after a full start-up, and stays false here.
    StoreSetting(QStringLiteral("AutomaticDownload_Checked"), QStringLiteral("True"));

    ModalAnswers boxes;
    TMainForm form(exe());
    QCOMPARE(boxes.titles(), QStringList{QStringLiteral("Velmorak Webcams")});
    // The message goes through arg() only when it has a placeholder, since Qt logs a warning when
    // there is nothing to replace.
    QCOMPARE(boxes.texts(), QStringList{message.contains(u'%') ? message.arg(cams()) : message});
    // The caption the form has before any camera is chosen, trailing blank included.
    QCOMPARE(form.windowTitle(), QStringLiteral("Velmorak Web-cams "));
    QVERIFY(!Action(form, "SpeedItem5")->isEnabled());
    // The steps after the failing one never ran: the stored settings were not read.
    QVERIFY(!form.Flags().AutomaticDownload);
    // Enabled although no browser is registered: the step that disables it, checked in
    // noBrowserDisablesHomepageItems(), comes after the failure and was not reached.
    QVERIFY(Action(form, "SpeedItem7")->isEnabled());
    QVERIFY(!form.findChild<QLabel*>(QStringLiteral("FirstRunHint"))->isVisible());

    // File > New adds a camera but chooses none: caption, Start/Stop and the
    // cycle stay as they were.
    boxes.answer<TNew_webcam>([](TNew_webcam* dialog) {
        dialog->Title->setText(QStringLiteral("Harbour"));
        dialog->Ok->click();
    });
    Action(form, "New")->trigger();
    // Guards against a dialog that never opened; the queued answer would then be left over.
    QVERIFY(boxes.allAnswered());
    QVERIFY(QFile::exists(cams() + QStringLiteral("/Harbour.ovc")));
    QCOMPARE(form.windowTitle(), QStringLiteral("Velmorak Web-cams "));
    QVERIFY(!Action(form, "SpeedItem5")->isEnabled());
    QVERIFY(!form.FetchCycle().Running());
    // Still equal to a default-constructed record, although the new camera's file is on disk by
    // now.
    QCOMPARE(form.CurrentCamera(), TCamera{});
}

void TestMainForm::noCamerasIsAFirstRun_data()
{
    QTest::addColumn<bool>("removeFolder");
    QTest::newRow("empty folder") << false;
    QTest::newRow("missing folder") << true;
}

// Having no cameras is a normal state, unlike the failures above: no box appears, a hint covers
// the picture area and start-up runs to its end. An empty folder and a missing one must behave
// alike.
void TestMainForm::noCamerasIsAFirstRun()
{
    QFETCH(bool, removeFolder);
    if (removeFolder)
        QVERIFY(QDir(cams()).removeRecursively());
    QSettings store(QSettings::NativeFormat, QSettings::UserScope,
                    QStringLiteral("Velmorak Software"), QStringLiteral("Orlumen"));
    store.setValue(QStringLiteral("TSettings/AutomaticDownload_Checked"), QStringLiteral("True"));
    // Writes the value out before the form is constructed and reads its settings.
    store.sync();

    ModalAnswers boxes;
    TMainForm form(exe());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(boxes.texts(), QStringList());
    auto* hint = form.findChild<QLabel*>(QStringLiteral("FirstRunHint"));
    QVERIFY(hint && hint->isVisible());
    QVERIFY(hint->text().contains(QStringLiteral("No cameras yet")));
    // The hint lies over the picture area; the start-up zoom sized the view alone.
    QCOMPARE(form.findChild<QWidget*>(QStringLiteral("JPEGImage1"))->height(), 264);
    QCOMPARE(hint->geometry(), hint->parentWidget()->rect());
    QCOMPARE(form.windowTitle(), QStringLiteral("Velmorak Web-cams "));
    QVERIFY(!Action(form, "SpeedItem5")->isEnabled());
    // The rest of start-up ran: the stored settings were read.
    QVERIFY(form.Flags().AutomaticDownload);

    // The first camera added becomes current; the line speaks of it until its
    // first picture (automatic download is on: it is being fetched).
    TCamera camera;
    camera.CameraTitle = RecordText(QStringLiteral("Harbour"));
    camera.ImageAddress = RecordText(QStringLiteral("http://127.0.0.1:9/x.jpg"));
    camera.GroupName = RecordText(QStringLiteral("Sea"));
    camera.RefreshRate = 30;
    // Adds the camera straight to the catalogue, without the dialog. The form has to react by
    // itself: make the camera current, enable Start/Stop, set the caption and, with automatic
    // download on, begin fetching.
    form.Catalogue().AddCameraItem(camera);
    QCOMPARE(hint->text(), QStringLiteral("Fetching Harbour \u2026"));
    QVERIFY(Action(form, "SpeedItem5")->isEnabled());
    QVERIFY(form.windowTitle().endsWith(QStringLiteral("[Harbour]")));
    // Stopping before a picture has arrived must not clear the hint. It changes to tell the user
    // how to start again.
    form.FetchCycle().StopFetching();
    QCOMPARE(hint->text(), QStringLiteral("Press Start/Stop (Space) to fetch Harbour"));
    QVERIFY(hint->isVisible());
}

// Even with automatic download stored as on and a camera selected, start-up leaves the cycle idle.
// The two checks at the end look at this from both sides: the button's data is still 5, the value
// it also has after a choice that fetches nothing, and the timer is not running.
void TestMainForm::startupNeverFetches()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    StoreSetting(QStringLiteral("AutomaticDownload_Checked"), QStringLiteral("True"));
    ModalAnswers boxes;
    TMainForm form(exe());
    QVERIFY(form.Flags().AutomaticDownload);
    QCOMPARE(Action(form, "SpeedItem5")->data().toInt(), 5);
    QVERIFY(!form.FetchCycle().Timer()->isActive());
}

void TestMainForm::selectionUpdatesCaption()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "First", "Europe");
    // The group differs from the first one only in case, and both cameras must still end up in a
    // single submenu.
    WriteCameraFile(cams(), QStringLiteral("b.ovc"), "Second", "europe");
    ModalAnswers boxes;
    TMainForm form(exe());
    const QList<QMenu*> groups = form.CameraMenu().GroupMenus();
    QCOMPARE(groups.size(), 1);
    const QList<QAction*> items = groups.first()->actions();
    QCOMPARE(items.size(), 2);
    // Picks whichever item is not current, so the test does not depend on which of the two files
    // start-up took first.
    QAction* other =
        items.at(0)->text() == form.CurrentCamera().CameraTitle ? items.at(1) : items.at(0);
    other->trigger();
    QCOMPARE(form.CurrentCamera().CameraTitle, other->text());
    // No executable exists in this run, so the version is empty and two blanks stand before the
    // dash.
    QCOMPARE(form.windowTitle(), QStringLiteral("Velmorak Orlumen  - [%1]").arg(other->text()));
    // Automatic download is off: choosing a camera fetches nothing.
    QCOMPARE(Action(form, "SpeedItem5")->data().toInt(), 5);
}

// One row per command, with the row named after the action's object name. An empty tool tip means
// it is not compared, because Qt derives a tip from the action's text when none is set. The
// enabled column describes a form with one camera and no browser, hence false for both Homepage
// commands.
void TestMainForm::commandTable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QKeySequence>("shortcut");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("New") << "New"
                         << "&New" << QKeySequence() << true << "";
    QTest::newRow("FindCameras") << "FindCameras"
                                 << "&Find Cameras\u2026" << QKeySequence() << true << "";
    QTest::newRow("SaveAs") << "SaveAs"
                            << "Save &As..." << QKeySequence(QStringLiteral("Ctrl+S")) << true
                            << "";
    QTest::newRow("Editcurrentcam1") << "Editcurrentcam1"
                                     << "&Edit Current Cam" << QKeySequence() << true << "";
    QTest::newRow("Exit") << "Exit"
                          << "E&xit" << QKeySequence(QStringLiteral("Ctrl+X")) << true << "";
    QTest::newRow("N502") << "N502"
                          << "50%" << QKeySequence() << true << "";
    QTest::newRow("N1001") << "N1001"
                           << "100%" << QKeySequence() << true << "";
    QTest::newRow("Gotocamerahomepage1")
        << "Gotocamerahomepage1"
        << "Go To Camera &Homepage" << QKeySequence() << false << "";
    QTest::newRow("Settings1") << "Settings1"
                               << "&Settings" << QKeySequence() << true << "";
    QTest::newRow("Contents") << "Contents"
                              << "&Contents" << QKeySequence() << false << "";
    QTest::newRow("SearchforHelpOn") << "SearchforHelpOn"
                                     << "&Search for Help On..." << QKeySequence() << false << "";
    QTest::newRow("HowtoUseHelp") << "HowtoUseHelp"
                                  << "&How to Use Help" << QKeySequence() << false << "";
    QTest::newRow("About") << "About"
                           << "&About..." << QKeySequence() << true << "";
    QTest::newRow("N501") << "N501"
                          << "50%" << QKeySequence() << true << "";
    QTest::newRow("N2002") << "N2002"
                           << "200%" << QKeySequence() << true << "";
    QTest::newRow("SpeedItem1") << "SpeedItem1"
                                << "New" << QKeySequence() << true << "New";
    // Has no key of its own, since Ctrl+S belongs to the menu's SaveAs. Qt treats one key on two
    // enabled actions of a window as ambiguous and triggers neither.
    QTest::newRow("SpeedItem2") << "SpeedItem2"
                                << "Save as..." << QKeySequence() << true << "Save as";
    QTest::newRow("SpeedItem5") << "SpeedItem5"
                                << "Start/Stop" << QKeySequence(Qt::Key_Space) << true
                                << "Start/Stop (Space)";
    QTest::newRow("SpeedItem6") << "SpeedItem6"
                                << "Stretch picture" << QKeySequence(QStringLiteral("Ctrl+E"))
                                << true << "Stretch picture (Ctrl+E)";
    QTest::newRow("SpeedItem7") << "SpeedItem7"
                                << "Homepage" << QKeySequence() << false << "Homepage";
    QTest::newRow("SpeedItem8") << "SpeedItem8"
                                << "Zoom" << QKeySequence(QStringLiteral("Ctrl+M")) << true
                                << "Zoom (Ctrl+M)";
}

void TestMainForm::commandTable()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QKeySequence, shortcut);
    QFETCH(bool, enabled);
    QFETCH(QString, toolTip);
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    auto* action = form.findChild<QAction*>(name);
    QVERIFY(action);
    QCOMPARE(action->text(), text);
    QCOMPARE(action->shortcut(), shortcut);
    // No browser is registered in the test's config home.
    QCOMPARE(action->isEnabled(), enabled);
    if (!toolTip.isEmpty())
        QCOMPARE(action->toolTip(), toolTip);
}

// Menu commands and their toolbar counterparts must open the same dialog, so both are listed with
// the same title. Editing a camera uses the New Webcam dialog too and does not change its title.
void TestMainForm::handlersReached_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("dialogTitle");
    QTest::newRow("New") << "New"
                         << "New Webcam";
    QTest::newRow("SpeedItem1") << "SpeedItem1"
                                << "New Webcam";
    QTest::newRow("Editcurrentcam1") << "Editcurrentcam1"
                                     << "New Webcam";
    QTest::newRow("SaveAs") << "SaveAs"
                            << "Save picture";
    QTest::newRow("SpeedItem2") << "SpeedItem2"
                                << "Save picture";
    QTest::newRow("Settings1") << "Settings1"
                               << "Settings";
    QTest::newRow("About") << "About"
                           << "About";
}

void TestMainForm::handlersReached()
{
    QFETCH(QString, name);
    QFETCH(QString, dialogTitle);
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    form.show();
    // A picture is shown, so Save has something to save.
    form.findChild<TJPEGImage*>(QStringLiteral("JPEGImage1"))
        ->ShowDecoded(DecodeJpeg(TestPicture(), TJPEGSettings(), {}));
    QString seen;
    // Registered before the trigger and run while the dialog is open. It notes the title, then
    // rejects the dialog so that trigger() can return. If no dialog opens, the noted title stays
    // empty and the comparison below fails.
    boxes.answer([&](QWidget* dialog) {
        seen = dialog->windowTitle();
        static_cast<QDialog*>(dialog)->reject();
    });
    form.findChild<QAction*>(name)->trigger();
    QCOMPARE(seen, dialogTitle);
    // Cancelled: no error report, nothing saved.
    QCOMPARE(boxes.texts(), QStringList());
}

void TestMainForm::zoomAndStretchCommands()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* shown = form.findChild<TJPEGImage*>(QStringLiteral("JPEGImage1"));
    // Expected widths are those of the whole window with its frame, counted from 401 at 100 % and
    // cut to whole pixels: 50 % of 401 is 200.5 and gives 200, 150 % is 601.5 and gives 601, 200 %
    // is 802. Each size appears twice because two actions lead to it. The 100 % pair comes last,
    // so the window is left 401 wide for the check at the end.
    const QList<std::pair<const char*, int>> zooms{{"N502", 200},  {"N501", 200},  {"N2001", 802},
                                                   {"N2002", 802}, {"N1501", 601}, {"N1502", 601},
                                                   {"N1001", 401}, {"N1002", 401}};
    for (const auto& [name, width] : zooms) {
        // Turned off before each zoom, so the check afterwards proves that the zoom command itself
        // switches stretching on.
        shown->setStretch(false);
        Action(form, name)->trigger();
        QCOMPARE(form.frameGeometry().width(), width);
        QVERIFY(shown->Stretch());
    }
    // The toolbar command toggles: stretching is on after the last zoom, so the first trigger
    // turns it off and the second on again. Neither changes the window width.
    Action(form, "SpeedItem6")->trigger();
    QVERIFY(!shown->Stretch());
    Action(form, "SpeedItem6")->trigger();
    QVERIFY(shown->Stretch());
    QCOMPARE(form.frameGeometry().width(), 401);
}

void TestMainForm::toolbarDocksVertically_data()
{
    // Where the pointer is released, as a share of the client area, and the
    // edge whose triangle (cut by the diagonals) holds it.
    QTest::addColumn<QPointF>("release");
    QTest::addColumn<int>("area");
    QTest::newRow("left") << QPointF(0.05, 0.5) << int(Qt::LeftToolBarArea);
    QTest::newRow("right") << QPointF(0.95, 0.4) << int(Qt::RightToolBarArea);
    QTest::newRow("bottom") << QPointF(0.5, 0.95) << int(Qt::BottomToolBarArea);
    // The last two rows lie close to a diagonal. At (0.2, 0.7) the left edge is 0.2 away and the
    // bottom 0.3, so left wins; at (0.3, 0.8) the bottom is 0.2 away and the left 0.3, so the
    // bottom wins.
    QTest::newRow("left, low") << QPointF(0.2, 0.7) << int(Qt::LeftToolBarArea);
    QTest::newRow("bottom, left") << QPointF(0.3, 0.8) << int(Qt::BottomToolBarArea);
}

// Drags the toolbar with simulated mouse events and checks the outline shown meanwhile, the edge
// it docks to and the button positions before and after.
void TestMainForm::toolbarDocksVertically()
{
    QFETCH(QPointF, release);
    QFETCH(int, area);
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* bar = form.findChild<QToolBar*>(QStringLiteral("SpeedBar"));
    QCOMPARE(form.toolBarArea(bar), Qt::TopToolBarArea);
    QCOMPARE(bar->height(), 29);
    const char* names[] = {"SpeedItem1", "SpeedItem2", "SpeedItem5",
                           "SpeedItem6", "SpeedItem7", "SpeedItem8"};
    // Offsets along the bar. Buttons are 24 long, with an extra gap of 8 after the second and the
    // fifth: 3 + 24 = 27, 27 + 24 + 8 = 59, then 83, 107, and 107 + 24 + 8 = 139. The same numbers
    // serve as x when the bar lies flat and as y when it stands upright.
    const int along[] = {3, 27, 59, 83, 107, 139};
    // The buttons at their places in the bar, the first at 3,3.
    for (int i = 0; i < 6; ++i)
        QCOMPARE(bar->widgetForAction(Action(form, names[i]))->geometry(),
                 QRect(along[i], 3, 24, 23));

    // Pressed where no button is; 4 pixels across starts nothing yet.
    const QPoint empty(200, 14);
    QVERIFY(!qobject_cast<QToolButton*>(bar->childAt(empty)));
    auto* outline = form.findChild<QWidget*>(QStringLiteral("DragOutline"));
    QVERIFY(outline);
    QTest::mousePress(bar, Qt::LeftButton, {}, empty);
    QTest::mouseMove(bar, empty + QPoint(4, 0));
    QVERIFY(!outline->isVisible());
    // QRect::bottom() is the last row inside the rectangle, so one is added to get the first row
    // below the menu. The shares of the release point are counted from there: y = 0.5 lies halfway
    // between the menu and the lower edge of the form.
    const int top = form.menuBar()->geometry().bottom() + 1;
    const QPoint target(int(release.x() * form.width()),
                        top + int(release.y() * (form.height() - top)));
    // The events go to the bar, which received the press, so the target is converted from form to
    // bar coordinates and may lie well outside the bar.
    QTest::mouseMove(bar, bar->mapFrom(&form, target));
    QVERIFY(outline->isVisible());
    QTest::mouseRelease(bar, Qt::LeftButton, {}, bar->mapFrom(&form, target));
    QVERIFY(!outline->isVisible());
    QCOMPARE(int(form.toolBarArea(bar)), area);

    // At the bottom the bar stays horizontal, so the checks for an upright bar do not apply.
    if (area == Qt::BottomToolBarArea) {
        QCOMPARE(bar->orientation(), Qt::Horizontal);
        return;
    }
    // Docked at a side: 29 wide, every button turned and mirrored.
    QTRY_COMPARE(bar->orientation(), Qt::Vertical);
    // Layout after docking is finished by the event loop, so these checks retry instead of
    // comparing once. The width is 3 + 23 + 3 = 29, the button height with its margins, as width
    // and height of each button change places.
    QTRY_COMPARE(bar->width(), 29);
    for (int i = 0; i < 6; ++i)
        QTRY_COMPARE(bar->widgetForAction(Action(form, names[i]))->geometry(),
                     QRect(3, along[i], 23, 24));
}

// The drag starts at a distance of five pixels: four down leaves the outline hidden and five down
// shows it. toolbarDocksVertically() checks four pixels sideways.
void TestMainForm::toolbarDragNeedsFivePixelsDown()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* bar = form.findChild<QToolBar*>(QStringLiteral("SpeedBar"));
    auto* outline = form.findChild<QWidget*>(QStringLiteral("DragOutline"));
    const QPoint empty(200, 10);
    QTest::mousePress(bar, Qt::LeftButton, {}, empty);
    QTest::mouseMove(bar, empty + QPoint(0, 4));
    QVERIFY(!outline->isVisible());
    QTest::mouseMove(bar, empty + QPoint(0, 5));
    QVERIFY(outline->isVisible());
    // Released inside the top triangle: the bar stays at the top.
    QTest::mouseRelease(bar, Qt::LeftButton, {}, empty + QPoint(0, 5));
    QCOMPARE(form.toolBarArea(bar), Qt::TopToolBarArea);
    // A press on a button is the button's, never a drag.
    QWidget* button = bar->widgetForAction(Action(form, "SpeedItem6"));
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
    // A move of 55 pixels, far beyond the drag distance, still shows no outline because the press
    // landed on a button.
    QTest::mouseMove(button, QPoint(5, 60));
    QVERIFY(!outline->isVisible());
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(5, 60));
}

// An index of -1 means no picture. The two 50% actions differ on purpose of the table: N502 has
// picture 0 and N501, from the pop-up menu, has none.
void TestMainForm::menuPictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index");
    QTest::newRow("File1") << "File1" << -1;
    QTest::newRow("New") << "New" << 0;
    QTest::newRow("SaveAs") << "SaveAs" << 1;
    QTest::newRow("N2 separator") << "N2" << -1;
    QTest::newRow("Editcurrentcam1") << "Editcurrentcam1" << -1;
    QTest::newRow("Webcams") << "Webcams" << -1;
    QTest::newRow("Resize1") << "Resize1" << 10;
    QTest::newRow("N502") << "N502" << 0;
    QTest::newRow("N1001") << "N1001" << -1;
    QTest::newRow("N2001") << "N2001" << -1;
    QTest::newRow("Gotocamerahomepage1") << "Gotocamerahomepage1" << 9;
    QTest::newRow("Settings1") << "Settings1" << 11;
    QTest::newRow("About") << "About" << -1;
    QTest::newRow("N501 pop-up") << "N501" << -1;
}

void TestMainForm::menuPictures()
{
    QFETCH(QString, name);
    QFETCH(int, index);
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    auto* action = form.findChild<QAction*>(name);
    QVERIFY(action);
    QCOMPARE(form.MainMenuGetImageIndex(action), index);
    // Ties the two together: an icon is set exactly when the index is zero or more. Zero is a real
    // picture, so a test for non-zero would be wrong.
    QCOMPARE(action->icon().isNull(), index < 0);

    // Group submenus show the eye, camera items the video camera, also when
    // they are added after start-up.
    TCamera later;
    later.CameraTitle = RecordText(QStringLiteral("Later"));
    later.GroupName = RecordText(QStringLiteral("Asia"));
    // Added after the form is complete, in a group that does not exist yet. This makes the form
    // build both a new submenu and a new item, and the loop below holds them to the same pictures
    // as those from start-up.
    form.Catalogue().AddCameraItem(later);
    const QList<QMenu*> groups = form.CameraMenu().GroupMenus();
    QCOMPARE(groups.size(), 2);
    for (QMenu* group : groups) {
        QCOMPARE(form.MainMenuGetImageIndex(group->menuAction()), 7);
        QVERIFY(!group->menuAction()->icon().isNull());
        const QList<QAction*> items = group->actions();
        for (QAction* item : items) {
            QCOMPARE(form.MainMenuGetImageIndex(item), 4);
            QVERIFY(!item->icon().isNull());
        }
    }
}

void TestMainForm::startupZoomsToHundredPercent()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* shown = form.findChild<QWidget*>(QStringLiteral("JPEGImage1"));
    auto* hidden = form.findChild<QWidget*>(QStringLiteral("JPEGImage2"));
    // The hidden image keeps the unscaled size from which zooms are worked out. Its width sets the
    // window frame and its height sets the visible picture, as the checks that follow show.
    QCOMPARE(hidden->size(), QSize(401, 264));
    QVERIFY(!hidden->isVisible());
    QCOMPARE(shown->height(), 264);
    // The start-up zoom already counts the frame: the same size as a later 100 %.
    QVERIFY(form.frameGeometry().width() > form.width());
    QCOMPARE(form.frameGeometry().width(), 401);
    QCOMPARE(shown->height(), 264);
    const QRect before = form.frameGeometry();
    Action(form, "N1001")->trigger();
    // Compares sizes and leaves the position out.
    QCOMPARE(form.frameGeometry().size(), before.size());
}

// Shrinks the hidden image to 60 x 40 and zooms to 50 %, which must give a window frame 30 wide
// and a picture 20 high. A minimum size from the menu bar, toolbar or status bar would keep the
// window wider.
void TestMainForm::smallPictureHasNoMinimumWindow()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // A tiny picture: 50 % of it is narrower than any layout minimum.
    form.findChild<QWidget*>(QStringLiteral("JPEGImage2"))->resize(60, 40);
    Action(form, "N502")->trigger();
    auto* shown = form.findChild<QWidget*>(QStringLiteral("JPEGImage1"));
    QCOMPARE(form.frameGeometry().width(), 30);
    QCOMPARE(shown->height(), 20);
}

// Registers a small shell script as the default browser and reads back the arguments it was given.
// The homepage holds blanks, a semicolon and $(touch x), so any splitting or shell evaluation on
// the way would change the recorded list.
void TestMainForm::homepageGoesToBrowserAsOneArgument()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation);
    const QString apps =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/applications";
    QVERIFY(QDir().mkpath(config) && QDir().mkpath(apps));
    const QString record = m_dir->filePath(QStringLiteral("args.txt"));
    const QString script = m_dir->filePath(QStringLiteral("browser.sh"));
    {
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script writes each argument in brackets on its own line, first to a .tmp file that
        // it then renames. The test waits for the final name, so it cannot read a half-written
        // list.
        file.write("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" +
                   record.toUtf8() + ".tmp\"\nmv \"" + record.toUtf8() + ".tmp\" \"" +
                   record.toUtf8() + "\"\n");
        // The script must be executable to be launched. The enclosing block then destroys the
        // QFile, which flushes and closes it before it is run.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    {
        QFile desktop(apps + "/testbrowser.desktop");
        QVERIFY(desktop.open(QIODevice::WriteOnly));
        // The launcher has to put the address in place of %u and pass --new-window as a separate
        // argument before it.
        desktop.write("[Desktop Entry]\nType=Application\nName=Test\nExec=" + script.toUtf8() +
                      " --new-window %u\n");
        QFile mime(config + "/mimeapps.list");
        QVERIFY(mime.open(QIODevice::WriteOnly));
        // Makes the script the default for text/html, which is how the form learns that there is a
        // browser. init() deletes this list before the next run.
        mime.write("[Default Applications]\ntext/html=testbrowser.desktop\n");
    }
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A", "Europe",
                    "http://example.org/a b;$(touch x) ");
    ModalAnswers boxes;
    TMainForm form(exe());
    QVERIFY(Action(form, "SpeedItem7")->isEnabled());
    QVERIFY(Action(form, "Gotocamerahomepage1")->isEnabled());
    Action(form, "Gotocamerahomepage1")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    QFile args(record);
    QVERIFY(args.open(QIODevice::ReadOnly));
    // Exactly two arguments: the option, and the address with its inner and trailing blanks
    // unchanged.
    QCOMPARE(args.readAll(), QByteArray("[--new-window]\n[http://example.org/a b;$(touch x) ]\n"));
    args.close();
    // If a shell had evaluated the address, touch would have left a file called x in the working
    // directory.
    QVERIFY(!QFile::exists(QDir::current().filePath(QStringLiteral("x"))));
    // The toolbar's Homepage goes the same way.
    QVERIFY(QFile::remove(record));
    Action(form, "SpeedItem7")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
}

// Runs right after the test that registers a browser, so it depends on init() having deleted the
// list.
void TestMainForm::noBrowserDisablesHomepageItems()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    QVERIFY(!Action(form, "SpeedItem7")->isEnabled());
    QVERIFY(!Action(form, "Gotocamerahomepage1")->isEnabled());
}

// Frame margins on the offscreen platform, so that the zoom tests see a frame.
int main(int argc, char** argv)
{
    // Declared before the application object, so the folder is destroyed after it and the
    // configuration stays available for the whole run.
    QTemporaryDir config;
    const QString configFile = config.filePath(QStringLiteral("offscreen.json"));
    QFile file(configFile);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(R"({"windowFrameMargins": true,
                   "screens": [{"name": "Screen", "x": 0, "y": 0, "width": 1920,
                                "height": 1200, "logicalDpi": 96}]})");
    // Closing flushes the text to disk, before the platform plugin opens the file by name.
    file.close();
    // Only a plain "offscreen" is extended with the configuration file; another platform, or one
    // that already has options, is left as it is. The variable must be set before QApplication is
    // constructed, because that is when Qt loads the platform plugin.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen"))
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + configFile).toLocal8Bit());
    QApplication app(argc, argv);
    TestMainForm test;
    // qExec() returns zero when all tests pass, so its result can serve directly as the exit code.
    return QTest::qExec(&test, argc, argv);
}
#include "test_mainform.moc"
