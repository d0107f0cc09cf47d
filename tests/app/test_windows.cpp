// Every window the program opens, met as a new user and a kiosk meet them:
// closed by keys, opened over the window it came from and on its screen,
// within the screen, and the keys and texts that lead somewhere.

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "app/TMainForm.h"
#include "catalogue/TCatalogue.h"
#include "desktop/TFullScreen.h"
#include "fetch/TFetchCycle.h"
#include "history/TExportDialog.h"
#include "history/TLookBackWindow.h"
#include "prefs/TAboutBox.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/ScriptedServer.h"
#include "wall/TCameraWall.h"
#include "wall/TWallTile.h"

namespace {

// Builds a whole HTTP answer around a plain JPEG. The buffer writes straight into body, so the
// picture has to be saved before Content-Length is taken from body.size(); taken earlier it would
// be 0.
QByteArray PictureAnswer()
{
    QImage image(QSize(320, 240), QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray body;
    QBuffer buffer(&body);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The program in a folder of its own, with the cameras' files in its cams folder.
struct Program
{
    // Sets ok only when the folder, its cams folder and each camera file were made. The && stops
    // at the first failure, so later cameras are not written; a test checks ok before it builds a
    // form on the folder.
    explicit Program(const QStringList& titles, const QString& address)
    {
        const QString cams = dir.filePath(QStringLiteral("cams"));
        ok = dir.isValid() && QDir(dir.path()).mkdir(QStringLiteral("cams"));
        for (const QString& title : titles)
            ok = ok && !SaveCamera(cams, MakeCameraAt(title, address, QStringLiteral("G"), 3600))
                            .isEmpty();
    }
    // Only a path: no file of this name is made here. Its folder is the one that holds cams.
    QString Executable() const { return dir.filePath(QStringLiteral("orlumen")); }

    // Removed with its contents when the Program goes. Tests therefore declare the Program before
    // the form, so that the form is destroyed first.
    QTemporaryDir dir;
    bool ok = false;
};

// The first tile with exactly this title, or nullptr when the wall has none, so callers check the
// result before use.
TWallTile* TileOf(TCameraWall& wall, const QString& title)
{
    for (TWallTile* tile : wall.Tiles())
        if (tile->Title() == title)
            return tile;
    return nullptr;
}

// Describes a window's place for a failure message, frame included, in the same coordinates as the
// screen rectangles it is compared with.
QString Where(const QWidget& window)
{
    const QRect r = window.frameGeometry();
    return QStringLiteral("%1 at %2,%3 %4x%5 on %6")
        .arg(window.objectName())
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height())
        .arg(window.screen() ? window.screen()->name() : QStringLiteral("none"));
}

// Opens the wall by the menu's own action, as a user does, and not by a direct call. Returns
// nullptr when the form has no such action, or whatever the form then gives as its wall.
TCameraWall* OpenWall(TMainForm& form)
{
    QAction* item = form.findChild<QAction*>(QStringLiteral("CameraWall1"));
    if (!item)
        return nullptr;
    item->trigger();
    return form.CameraWall();
}

} // namespace

// Each test builds its own folder and main window. ModalAnswers objects are declared before the
// form, so they are still there to answer a box while the form closes and is destroyed.
class TestWindows : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void lookBackOverFullScreenWall_data();
    void lookBackOverFullScreenWall();
    void windowsOpenWithinTheScreen();
    void dialogsCloseByEsc_data();
    void dialogsCloseByEsc();
    void exportFileLabelReachesItsField();
    void enterOnATileKeepsItFetching();
    void exitByCtrlXAndCtrlQ_data();
    void exitByCtrlXAndCtrlQ();
    void aboutNamesWhereToReportBugs();
};

void TestWindows::init()
{
    // Qt Test runs init() before each test and each data row, so nothing stored under this key by
    // one row carries over into the next. The settings are those of the user who runs the tests.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velmorak Software"),
              QStringLiteral("Orlumen"))
        .clear();
}

void TestWindows::lookBackOverFullScreenWall_data()
{
    QTest::addColumn<QKeySequence>("keys");
    QTest::newRow("Esc") << QKeySequence(Qt::Key_Escape);
    QTest::newRow("Ctrl+W") << QKeySequence(Qt::CTRL | Qt::Key_W);
}

void TestWindows::lookBackOverFullScreenWall()
{
    QFETCH(QKeySequence, keys);
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The test needs the second screen that main() sets up; on one screen the checks below would
    // have nothing to tell apart.
    QCOMPARE(screens.size(), 2);
    Program program({QStringLiteral("Harbour"), QStringLiteral("Pier")},
                    QStringLiteral("http://127.0.0.1:1/p.jpg"));
    QVERIFY(program.ok);
    ModalAnswers boxes;
    TMainForm form(program.Executable());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.screen(), screens.first());
    TCameraWall* wall = OpenWall(form);
    QVERIFY(wall);
    // The kiosk's wall fills the second screen.
    wall->FullScreen().Enter(1);
    QTRY_COMPARE(wall->screen(), screens.at(1));
    QTRY_COMPARE(wall->geometry(), screens.at(1)->geometry());
    // The window that opens next is expected over the window it came from, so the wall must be the
    // active one before the request.
    wall->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(wall));
    TWallTile* tile = TileOf(*wall, QStringLiteral("Pier"));
    QVERIFY(tile);
    // Emits the tile's signal directly, which stands for the user's choice of looking back on this
    // tile.
    Q_EMIT tile->LookBackRequested(tile);

    // A QPointer, as it turns null once the window is deleted. That is how the test sees further
    // down that the keys closed the window for good and did not just hide it.
    QPointer<TLookBackWindow> lookBack = form.findChild<TLookBackWindow*>();
    QVERIFY(lookBack);
    QTRY_COMPARE(QApplication::activeWindow(), lookBack.data());
    QVERIFY2(lookBack->screen() == wall->screen(), qPrintable(Where(*lookBack)));
    QVERIFY2(screens.at(1)->availableGeometry().contains(lookBack->frameGeometry()),
             qPrintable(Where(*lookBack)));
    // Over the wall: its middle is the wall's.
    QVERIFY2((lookBack->frameGeometry().center() - wall->geometry().center()).manhattanLength() <=
                 4,
             qPrintable(Where(*lookBack)));

    // A dialog of its own (the export dialog, as the time line is empty)
    // gives the keyboard back to it.
    auto* dialog = new TExportDialog({1774731600000, 1774732200000},
                                     QDir::temp().filePath(QStringLiteral("x.mp4")), lookBack);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    bool dialogActive = false;
    // Waits until the dialog is active before Esc is sent. The key goes to the focused control
    // when that lies inside the dialog, and otherwise to the dialog itself.
    boxes.answer([&dialogActive](QWidget* modal) {
        dialogActive = QTest::qWaitFor([modal] { return QApplication::activeWindow() == modal; });
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus && modal->isAncestorOf(focus) ? focus : modal, Qt::Key_Escape);
    });
    // open() returns at once, unlike exec(), so the answer runs from the event loop while the next
    // line waits for it.
    dialog->open();
    QTRY_VERIFY(boxes.allAnswered());
    QVERIFY(dialogActive);
    QTRY_COMPARE(QApplication::activeWindow(), lookBack.data());

    QTest::keySequence(lookBack, keys);
    QTRY_VERIFY(!lookBack);
    // The keyboard goes back to the wall, still full screen.
    QTRY_COMPARE(QApplication::activeWindow(), wall);
    QVERIFY(wall->FullScreen().IsFullScreen());
    form.close();
}

void TestWindows::windowsOpenWithinTheScreen()
{
    Program program({QStringLiteral("Harbour")}, QStringLiteral("http://127.0.0.1:1/p.jpg"));
    QVERIFY(program.ok);
    ModalAnswers boxes;
    TMainForm form(program.Executable());
    QScreen* const screen = QGuiApplication::screens().first();
    const QRect available = screen->availableGeometry();
    // The main window in the screen's bottom-right corner.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // QRect's bottomRight() is the last pixel inside, hence the - 1. With 1280 x 1024 at 0,0 and a
    // frame of 400 x 300 the window goes to 1279 - 399, 1023 - 299 = 880,724, and its last pixel
    // is 1279,1023.
    form.move(available.bottomRight() -
              QPoint(form.frameGeometry().width() - 1, form.frameGeometry().height() - 1));
    QTRY_VERIFY(available.contains(form.frameGeometry()));
    // Taken after the move has settled; both windows opened below must cover this point.
    const QPoint middle = form.frameGeometry().center();

    TCameraWall* wall = OpenWall(form);
    QVERIFY(wall);
    QVERIFY(QTest::qWaitForWindowExposed(wall));
    QPointer<TLookBackWindow> lookBack;
    // The wall was opened last and may be active. The main window is made active again, so that
    // the look-back window comes from it and not from the wall.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.findChild<QAction*>(QStringLiteral("LookBack1"))->trigger();
    lookBack = form.findChild<TLookBackWindow*>();
    QVERIFY(lookBack);
    QVERIFY(QTest::qWaitForWindowExposed(lookBack));
    // The casts give both pointers one type, without which the braces could not form a list.
    for (QWidget* window : {static_cast<QWidget*>(wall), static_cast<QWidget*>(lookBack.data())}) {
        // Opened over the main window, as far as the screen lets it.
        QVERIFY2(available.contains(window->frameGeometry()), qPrintable(Where(*window)));
        QVERIFY2(window->frameGeometry().contains(middle), qPrintable(Where(*window)));
        QCOMPARE(window->screen(), screen);
    }
    form.close();
}

void TestWindows::dialogsCloseByEsc_data()
{
    // The object name of the action that opens the dialog, looked up in the main window.
    QTest::addColumn<QString>("command");
    QTest::newRow("About") << QStringLiteral("About");
    QTest::newRow("Settings") << QStringLiteral("Settings1");
    QTest::newRow("camera editor, new") << QStringLiteral("New");
    QTest::newRow("camera editor, edit") << QStringLiteral("Editcurrentcam1");
}

void TestWindows::dialogsCloseByEsc()
{
    QFETCH(QString, command);
    Program program({QStringLiteral("Harbour")}, QStringLiteral("http://127.0.0.1:1/p.jpg"));
    QVERIFY(program.ok);
    TMainForm form(program.Executable());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QAction* action = form.findChild<QAction*>(command);
    QVERIFY(action);
    bool pressed = false;
    {
        // The answer is queued before the action is triggered. The check after trigger() does not
        // wait, so the dialog must have been opened and answered by the time trigger() returns.
        ModalAnswers boxes;
        boxes.answer([&pressed](QWidget* modal) {
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus && modal->isAncestorOf(focus) ? focus : modal, Qt::Key_Escape);
            pressed = true;
        });
        action->trigger();
        QVERIFY(boxes.allAnswered());
        // A window Esc left open is closed by the helper and named here.
        QVERIFY2(boxes.unexpected.isEmpty(), qPrintable(boxes.unexpected.join(u' ')));
    }
    // Shows that the dialog did come up and got the key; no window being left over would also hold
    // if none had opened.
    QVERIFY(pressed);
    QVERIFY(!QApplication::activeModalWidget());
    form.close();
}

void TestWindows::exportFileLabelReachesItsField()
{
    const TPictureTimes times{1774731600000, 1774732200000};
    TExportDialog dialog(times, QDir::temp().filePath(QStringLiteral("x.mp4")), nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("FileLabel"));
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("F&ile:"));
    QCOMPARE(label->buddy(), dialog.File);
    // The focus starts in another field, so that File can only have it afterwards through Alt+I,
    // the key marked in the label.
    dialog.From->setFocus();
    QTRY_VERIFY(dialog.From->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_I, Qt::AltModifier);
    QTRY_VERIFY(dialog.File->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestWindows::enterOnATileKeepsItFetching()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    // The answers are queued up front, for the main window and both tiles to share.
    for (int i = 0; i < 12; ++i)
        server.addScript(ScriptedServer::answer(PictureAnswer()));
    Program program({QStringLiteral("Harbour"), QStringLiteral("Pier")},
                    QStringLiteral("http://127.0.0.1:%1/p.jpg").arg(server.port()));
    QVERIFY(program.ok);
    ModalAnswers boxes;
    TMainForm form(program.Executable());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Which of the two cameras the form starts with is read and not assumed; the other one follows
    // from it.
    const QString shown = form.CurrentCamera().CameraTitle;
    const QString other =
        shown == QStringLiteral("Pier") ? QStringLiteral("Harbour") : QStringLiteral("Pier");
    // The main window fetches its camera; the wall fetches both.
    form.findChild<QAction*>(QStringLiteral("SpeedItem5"))->trigger();
    // Checked before the wall opens, so that a later stop can be put down to Enter on a tile.
    QVERIFY(form.FetchCycle().Running());
    TCameraWall* wall = OpenWall(form);
    QVERIFY(wall);
    wall->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(wall));

    // A failed check in here returns from the lambda only: the failure is recorded, and the test
    // goes on to the next tile and closes the form.
    const auto enterOn = [&](const QString& title) {
        TWallTile* tile = TileOf(*wall, title);
        QVERIFY(tile);
        wall->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(wall));
        tile->setFocus();
        QTRY_VERIFY(tile->hasFocus());
        QTest::keyClick(tile, Qt::Key_Return);
        QCOMPARE(form.CurrentCamera().CameraTitle, title);
        QVERIFY2(form.FetchCycle().Running(), qPrintable(title));
    };
    // The camera the main window runs goes on.
    enterOn(shown);
    // Another camera, fetching on its tile, fetches in the main window too.
    enterOn(other);
    form.close();
}

void TestWindows::exitByCtrlXAndCtrlQ_data()
{
    QTest::addColumn<QKeySequence>("keys");
    QTest::newRow("Ctrl+X") << QKeySequence(Qt::CTRL | Qt::Key_X);
    QTest::newRow("Ctrl+Q") << QKeySequence(Qt::CTRL | Qt::Key_Q);
}

void TestWindows::exitByCtrlXAndCtrlQ()
{
    QFETCH(QKeySequence, keys);
    Program program({QStringLiteral("Harbour")}, QStringLiteral("http://127.0.0.1:1/p.jpg"));
    QVERIFY(program.ok);
    ModalAnswers boxes;
    TMainForm form(program.Executable());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QAction* exit = form.findChild<QAction*>(QStringLiteral("Exit"));
    QVERIFY(exit);
    // The menu shows the first: Ctrl+X keeps its place.
    QCOMPARE(exit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_X));
    // No other command of the window answers these keys.
    for (QAction* action : form.findChildren<QAction*>())
        if (action != exit)
            QVERIFY2(!action->shortcuts().contains(keys), qPrintable(action->objectName()));
    // Qt triggers neither of two enabled actions that share a shortcut in one window, which is why
    // the loop above comes first: it names the action in the way.
    QTest::keySequence(&form, keys);
    QTRY_VERIFY(!form.isVisible());
}

void TestWindows::aboutNamesWhereToReportBugs()
{
    TAboutBox box;
    const QString comments = box.findChild<QLabel*>(QStringLiteral("Comments"))->text();
    // The section named, in quotes, is one the README has.
    const qsizetype open = comments.indexOf(u'"');
    // For the text: see "Bugs" the quotes are at 4 and 9, and mid(5, 4) below gives Bugs. Without
    // quotes both positions are -1 and the check fails.
    const qsizetype close = comments.indexOf(u'"', open + 1);
    QVERIFY2(open > 0 && close > open, qPrintable(comments));
    QVERIFY(comments.contains(QLatin1String("README")));
    const QString section = comments.mid(open + 1, close - open - 1);
    QFile readme(QStringLiteral(TESTDATA_DIR "/../../README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(u'\n');
    // The whole line has to match, so a second-level heading with anything after the section's
    // name is not found.
    const qsizetype heading = lines.indexOf(QStringLiteral("## ") + section);
    QVERIFY2(heading >= 0, qPrintable(section));
    // And it tells where to report and what to say.
    QString body;
    // Collects the lines up to the next one that starts with #, a heading of any level, or to the
    // end of the file.
    for (qsizetype i = heading + 1; i < lines.size() && !lines.at(i).startsWith(u'#'); ++i)
        body += lines.at(i) + u'\n';
    QVERIFY2(body.contains(QLatin1String("https://")), qPrintable(body));
    QVERIFY2(body.contains(QLatin1String("version")), qPrintable(body));
}

int main(int argc, char** argv)
{
    // Two screens of 1280 x 1024, side by side, as a kiosk's.
    QTemporaryDir dir;
    // The file must be written and closed, and the variable set, before QApplication is built, as
    // Qt loads its platform plugin there. This is why the program has a main() of its own. dir is
    // declared first and so outlives app.
    QFile config(dir.filePath(QStringLiteral("screens.json")));
    if (!dir.isValid() || !config.open(QIODevice::WriteOnly) || config.write(R"({"screens": [
            {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96},
            {"name": "right", "x": 1280, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96}
        ]})") < 0)
        return 2;
    config.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    QApplication app(argc, argv);
    TestWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_windows.moc"
