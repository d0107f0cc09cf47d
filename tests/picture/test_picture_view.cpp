/*
 * Drives the picture view, the window zoom and the save dialog through real Qt widgets, and
 * compares what they show with exact pixels, sizes and texts. The view tests load a JPEG into a
 * view on a teal parent, render that parent and read the pixels back, so teal marks whatever the
 * view left unpainted. The zoom tests need a window frame, which main() sets up through a platform
 * configuration before the application object exists. The dialog tests register handlers first and
 * then call Execute; the handlers act on the open dialog and record what they saw in local
 * variables that are checked afterwards.
 */
#include <functional>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "Oracle.h"
#include "picture/EJPEGException.h"
#include "picture/TJPEGImage.h"
#include "tests/picture/ShowPicture.h"
#include "picture/TSaveDialog.h"
#include "picture/Zoom.h"
#include "tests/support/ModalAnswers.h"

using namespace Oracle;

namespace {

const QRgb kTeal = qRgb(0, 128, 128);

// A teal parent with one view in it, as the main window holds its views.
struct Stage
{
    // Must stay declared before the view: members are built in this order, and the view takes the
    // address of its parent. The parent also deletes the view.
    QWidget parent;
    TJPEGImage* view = new TJPEGImage(&parent);

    // The parent is 20 pixels larger each way and the view starts at (10, 10), which leaves a teal
    // border of 10 pixels on every side.
    explicit Stage(QSize viewSize)
    {
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Window, QColor(kTeal));
        parent.setPalette(palette);
        parent.setAutoFillBackground(true);
        parent.resize(viewSize + QSize(20, 20));
        view->setGeometry(QRect(QPoint(10, 10), viewSize));
        view->setCenter(true);
    }

    // What the view's rectangle looks like on screen.
    QImage Rendered()
    {
        // Renders the parent rather than the view, because the teal comes from the parent's
        // background; the view's own rectangle is then cut out, so (0, 0) in the result is the
        // view's top-left pixel.
        QImage image(parent.size(), QImage::Format_RGB32);
        parent.render(&image);
        return image.copy(view->geometry());
    }
};

// The window of the zoom tests: a bar above the view and one below, like the
// toolbar and the status bar.
struct ZoomWindowFixture
{
    QWidget window;
    // Made without a parent; adding it to the layout hands it to the window, which then deletes
    // it.
    TJPEGImage* view = new TJPEGImage;

    ZoomWindowFixture()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* top = new QWidget;
        // With bars of 31 and 19 pixels and no margins or spacing, the view gets all the rest: 350
        // of the 400 pixels set below. A zoom that forgot the bars would be 50 pixels off in
        // height.
        top->setFixedHeight(31);
        auto* bottom = new QWidget;
        bottom->setFixedHeight(19);
        layout->addWidget(top);
        layout->addWidget(view, 1);
        layout->addWidget(bottom);
        window.move(50, 60);
        window.resize(500, 400);
    }
};

} // namespace

class TestPictureView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void noPictureShowsTheBackground();
    void stretchRepeatsPixels();
    void stretchNeverBlends();
    void centredAtNaturalSize_data();
    void centredAtNaturalSize();
    void autoSizeKeepsTopLeft();
    void zoom_data();
    void zoom();
    void zoomBeforeTheWindowIsShown();
    void saveDialogSettings();
    void saveDialogConfirmations();
    void saveDialogAllFilesListsEveryFile();

private:
    QTemporaryDir m_dir;
};

void TestPictureView::noPictureShowsTheBackground()
{
    Stage stage(QSize(120, 80));
    // Without a picture neither mode may paint anything, so every pixel has to be the parent's
    // teal.
    for (bool stretch : {false, true}) {
        stage.view->setStretch(stretch);
        const QImage shown = stage.Rendered();
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                QCOMPARE(shown.pixel(x, y), kTeal);
    }
    // A null picture (an empty answer) removes a picture again.
    QCOMPARE(Load(*stage.view, ReadAll(TestData("testorig.jpg"))), QString());
    // Shows that the picture really was on screen at the view's middle; otherwise the teal found
    // there after removal would prove nothing.
    QVERIFY(stage.Rendered().pixel(60, 40) != kTeal);
    stage.view->ShowDecoded({});
    QCOMPARE(stage.Rendered().pixel(60, 40), kTeal);
}

void TestPictureView::stretchRepeatsPixels()
{
    // Exactly twice 227 x 149, so each picture pixel has to fill a block of 2 x 2. For example,
    // the last shown pixel (453, 297) comes from picture pixel (226, 148).
    Stage stage(QSize(454, 298));
    QCOMPARE(Load(*stage.view, ReadAll(TestData("testorig.jpg"))), QString());
    stage.view->setStretch(true);
    const QImage picture = AsRgb(stage.view->Picture());
    const QImage shown = stage.Rendered();
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            QCOMPARE(shown.pixel(x, y), picture.pixel(x / 2, y / 2));
}

void TestPictureView::stretchNeverBlends()
{
    // Width and height scale independently, to an odd shape; every pixel
    // shown is one of the picture's own colours and the corners are its corners.
    Stage stage(QSize(500, 90));
    QCOMPARE(Load(*stage.view, ReadAll(TestData("testorig.jpg"))), QString());
    stage.view->setStretch(true);
    const QImage& picture = stage.view->Picture();
    // Relies on the decoded picture being palette-indexed: the colour table of a true-colour image
    // is empty, and no shown pixel would be found in it. A blended colour would normally be
    // missing from the table.
    const QList<QRgb> palette = picture.colorTable();
    const QImage shown = stage.Rendered();
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            QVERIFY(palette.contains(shown.pixel(x, y)));
    QCOMPARE(shown.pixel(0, 0), picture.pixel(0, 0));
    // The last pixel of the 500 x 90 view against the last of the 227 x 149 picture.
    QCOMPARE(shown.pixel(499, 89), picture.pixel(226, 148));
}

void TestPictureView::centredAtNaturalSize_data()
{
    QTest::addColumn<QSize>("viewSize");
    QTest::addColumn<QPoint>("topLeft");
    // testorig.jpg is 227 x 149; odd differences show that halving truncates toward zero.
    QTest::newRow("larger view") << QSize(300, 200) << QPoint(36, 25);
    // The offset is half of view minus picture: (200 - 227) / 2 is -13.5, cut to -13, and (100 -
    // 149) / 2 is -24.5, cut to -24. Rounding down would give -14 and -25 instead.
    QTest::newRow("smaller view") << QSize(200, 100) << QPoint(-13, -24);
    QTest::newRow("same size") << QSize(227, 149) << QPoint(0, 0);
}

void TestPictureView::centredAtNaturalSize()
{
    QFETCH(QSize, viewSize);
    QFETCH(QPoint, topLeft);

    Stage stage(viewSize);
    QCOMPARE(Load(*stage.view, ReadAll(TestData("testorig.jpg"))), QString());
    // Switching stretch on and off again must leave no trace: the picture returns to its natural
    // size and stays centred.
    stage.view->setStretch(true);
    stage.view->setStretch(false);
    const QImage picture = AsRgb(stage.view->Picture());
    const QImage shown = stage.Rendered();
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            // Turns a view position into a picture position. With an offset of (-13, -24) the
            // view's corner shows picture pixel (13, 24); a position outside the picture is not
            // valid and must be teal.
            const QPoint p = QPoint(x, y) - topLeft;
            QCOMPARE(shown.pixel(x, y), picture.valid(p) ? picture.pixel(p) : kTeal);
        }
    }
}

void TestPictureView::autoSizeKeepsTopLeft()
{
    QWidget parent;
    TJPEGImage hidden(&parent);
    // Auto-size has to work on a view that is never shown, and change only the size: the position
    // (4, 33) stays through each load.
    hidden.setVisible(false);
    hidden.setAutoSize(true);
    hidden.setGeometry(4, 33, 401, 264);

    QCOMPARE(Load(hidden, ReadAll(TestData("photo-640x480.jpg"))), QString());
    QCOMPARE(hidden.geometry(), QRect(4, 33, 640, 480));
    QCOMPARE(Load(hidden, ReadAll(TestData("testorig.jpg"))), QString());
    QCOMPARE(hidden.geometry(), QRect(4, 33, 227, 149));
    QCOMPARE(Load(hidden, ReadAll(TestData("cmyk.jpg"))),
             QStringLiteral("BMP output must be grayscale or RGB"));
    // A picture that fails to load leaves the size of the last good one, here testorig.jpg.
    QCOMPARE(hidden.geometry(), QRect(4, 33, 227, 149));
}

// The width expected is that of the window with its frame, the height that of the view alone. Both
// are cut to whole pixels: 401 at 150 % is 601.5 and gives 601, and 241 at 50 % is 120.5 and gives
// 120.
void TestPictureView::zoom_data()
{
    QTest::addColumn<QSize>("natural");
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("outerWidth");
    QTest::addColumn<int>("viewHeight");
    QTest::newRow("401x264 50%") << QSize(401, 264) << 50 << 200 << 132;
    QTest::newRow("401x264 100%") << QSize(401, 264) << 100 << 401 << 264;
    QTest::newRow("401x264 150%") << QSize(401, 264) << 150 << 601 << 396;
    QTest::newRow("401x264 200%") << QSize(401, 264) << 200 << 802 << 528;
    QTest::newRow("321x241 50%") << QSize(321, 241) << 50 << 160 << 120;
    QTest::newRow("321x241 100%") << QSize(321, 241) << 100 << 321 << 241;
    QTest::newRow("321x241 150%") << QSize(321, 241) << 150 << 481 << 361;
    QTest::newRow("321x241 200%") << QSize(321, 241) << 200 << 642 << 482;
}

void TestPictureView::zoom()
{
    QFETCH(QSize, natural);
    QFETCH(int, percent);
    QFETCH(int, outerWidth);
    QFETCH(int, viewHeight);

    QCOMPARE(ScaleLength(natural.width(), percent), outerWidth);
    ZoomWindowFixture fixture;
    fixture.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fixture.window));
    const QPoint topLeft = fixture.window.frameGeometry().topLeft();
    const int frameWidth = fixture.window.frameGeometry().width() - fixture.window.width();
    // Without a frame the inner and outer widths would be equal, and the checks below could not
    // tell which of them the zoom sets.
    QVERIFY(frameWidth > 0);

    // The second run starts from a window already zoomed and must end at the same sizes, so
    // nothing may add up from one zoom to the next. Stretch is switched off each time to show that
    // ZoomWindow switches it on itself.
    for (int run = 0; run < 2; ++run) {
        fixture.view->setStretch(false);
        ZoomWindow(&fixture.window, fixture.view, natural, percent);
        // Delivers the pending resize events, and the layout is then activated, so that the view
        // has its final size before it is measured.
        QApplication::processEvents();
        fixture.window.layout()->activate();
        QVERIFY(fixture.view->Stretch());
        QCOMPARE(fixture.window.frameGeometry().width(), outerWidth);
        QCOMPARE(fixture.view->height(), viewHeight);
        // The frame's width is taken from the view, so even at 100 % the view is narrower than the
        // picture by that much.
        QCOMPARE(fixture.view->width(), outerWidth - frameWidth);
        QCOMPARE(fixture.window.frameGeometry().topLeft(), topLeft);
    }
}

void TestPictureView::zoomBeforeTheWindowIsShown()
{
    // Start-up zooms to 100 % before the window first appears.
    ZoomWindowFixture fixture;
    ZoomWindow(&fixture.window, fixture.view, QSize(401, 264), 100);
    fixture.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fixture.window));
    QCOMPARE(fixture.view->height(), 264);
    QVERIFY(fixture.view->Stretch());
}

void TestPictureView::saveDialogSettings()
{
    TSaveDialog saveDialog;
    QString title, suffix, selectedFilter, name;
    QStringList filters;
    // Starts as true so that the check after Execute fails if the handler never ran.
    bool native = true;
    ModalAnswers modals;
    modals.answer<QFileDialog>([&](QFileDialog* dialog) {
        QCOMPARE(dialog->objectName(), QStringLiteral("SaveDialog"));
        title = dialog->windowTitle();
        filters = dialog->nameFilters();
        selectedFilter = dialog->selectedNameFilter();
        suffix = dialog->defaultSuffix();
        native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        // An object name inside Qt's own file dialog; a native dialog would not offer this child.
        name = dialog->findChild<QLineEdit*>("fileNameEdit")->text();
        dialog->reject();
    });
    QVERIFY(!saveDialog.Execute(nullptr));
    QCOMPARE(title, QStringLiteral("Save picture"));
    QCOMPARE(filters, QStringList({"JPEG Image (*.jpg)", "All files (*.*)"}));
    QCOMPARE(selectedFilter, QStringLiteral("JPEG Image (*.jpg)"));
    QCOMPARE(suffix, QStringLiteral("jpg"));
    QVERIFY(!native);
    QCOMPARE(name, QString());
    QCOMPARE(saveDialog.FileName(), QString());
}

void TestPictureView::saveDialogConfirmations()
{
    TSaveDialog saveDialog;
    const QString dir = m_dir.path();
    QFile::remove(dir + "/shot.jpg");
    QString question;
    ModalAnswers modals;

    // A name typed without extension gets ".jpg"; a new file needs a yes.
    auto typeAndAccept = [&](const QString& typed, QMessageBox::StandardButton answer) {
        // The typed name and the answer are captured by value, because the handler runs only
        // during Execute, after this helper has returned. The other captures live as long as the
        // test function.
        modals.answer<QFileDialog>([&, typed, answer](QFileDialog* dialog) {
            // Typing into the name field (with focus) replaces the selection in the list.
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            dialog->activateWindow();
            edit->setFocus();
            QTRY_VERIFY(edit->hasFocus());
            edit->setText(typed);
            // The question opens inside the dialog's own handlers.
            modals.answer<QMessageBox>([&question, answer](QMessageBox* box) {
                question = box->text();
                // Null when the box has no such button; the failure message then quotes the
                // question that was asked instead.
                QAbstractButton* button = box->button(answer);
                QVERIFY2(button, qPrintable("no such button in: " + question));
                button->click();
            });
            // The click returns only after the question is answered, so its handler has to be
            // registered before. If the answer leaves the dialog open, the reject below closes it
            // and Execute returns false.
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
            if (dialog->isVisible())
                dialog->reject();
        });
    };

    typeAndAccept(dir + "/shot", QMessageBox::No);
    QVERIFY(!saveDialog.Execute(nullptr));
    QCOMPARE(question,
             QStringLiteral("shot.jpg\nThis file does not exist.\nDo you want to create it?"));

    typeAndAccept(dir + "/shot", QMessageBox::Yes);
    QVERIFY(saveDialog.Execute(nullptr));
    QCOMPARE(saveDialog.FileName(), dir + "/shot.jpg");

    // It opens with the name chosen last.
    QString shownName, shownDir;
    modals.answer<QFileDialog>([&](QFileDialog* dialog) {
        shownName = dialog->findChild<QLineEdit*>("fileNameEdit")->text();
        shownDir = dialog->directory().absolutePath();
        dialog->reject();
    });
    QVERIFY(!saveDialog.Execute(nullptr));
    QCOMPARE(shownName, QStringLiteral("shot.jpg"));
    QCOMPARE(shownDir, QDir(dir).absolutePath());
    // Cancelling keeps the name accepted before.
    QCOMPARE(saveDialog.FileName(), dir + "/shot.jpg");

    // An existing file needs a yes to be replaced.
    QVERIFY(WriteFile(dir + "/old.jpg", "old"));
    typeAndAccept(dir + "/old.jpg", QMessageBox::No);
    QVERIFY(!saveDialog.Execute(nullptr));
    // The text recorded before this was the "does not exist" question, so a match also proves that
    // a new question came up.
    QVERIFY(question.contains("already exists"));
    typeAndAccept(dir + "/old.jpg", QMessageBox::Yes);
    QVERIFY(saveDialog.Execute(nullptr));
    QCOMPARE(saveDialog.FileName(), dir + "/old.jpg");

    // The folder must exist.
    typeAndAccept(dir + "/missing/new.jpg", QMessageBox::Ok);
    QVERIFY(!saveDialog.Execute(nullptr));
    QVERIFY(question.contains("Path does not exist"));
    // A refused path does not replace the last accepted name either.
    QCOMPARE(saveDialog.FileName(), dir + "/old.jpg");
}

void TestPictureView::saveDialogAllFilesListsEveryFile()
{
    // A folder of its own, because the lists are compared whole and files left by another test in
    // the shared folder would appear in them.
    QTemporaryDir dir;
    // README and Makefile have no dot, so a literal match of "*.*" would leave them out.
    for (const char* name : {"photo.jpg", "notes.txt", "README", "Makefile"})
        QVERIFY(WriteFile(dir.filePath(name), "x"));
    TSaveDialog saveDialog;
    QStringList jpegListed, allListed;
    QString label;
    ModalAnswers modals;
    modals.answer<QFileDialog>([&](QFileDialog* dialog) {
        // Closes the dialog on every way out, also when a failed check returns early from this
        // handler; Execute waits until the dialog is closed.
        const auto close = qScopeGuard([dialog] { dialog->reject(); });
        dialog->setDirectory(dir.path());
        auto* list = dialog->findChild<QListView*>("listView");
        QVERIFY(list != nullptr);
        const auto listed = [list] {
            QStringList names;
            const QModelIndex root = list->rootIndex();
            for (int row = 0; row < list->model()->rowCount(root); ++row)
                names += list->model()->index(row, 0, root).data().toString();
            // Sorting makes the comparison independent of the view's order; capitals come first,
            // hence Makefile and README before notes.txt.
            names.sort();
            return names;
        };
        // The file dialog's model reads the folder in the background, so the list is polled until
        // the file turns up.
        QTRY_VERIFY(listed().contains("photo.jpg"));
        jpegListed = listed();

        // The user picks the second filter in the type box.
        auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
        QVERIFY(types != nullptr);
        dialog->activateWindow();
        types->setFocus();
        QTRY_VERIFY(types->hasFocus());
        QTest::keyClick(types, Qt::Key_Down);
        label = dialog->selectedNameFilter();
        QTRY_VERIFY(listed().contains("README"));
        allListed = listed();
    });
    QVERIFY(!saveDialog.Execute(nullptr));
    QCOMPARE(jpegListed, QStringList({"photo.jpg"}));
    QCOMPARE(label, QStringLiteral("All files (*.*)"));
    QCOMPARE(allListed, QStringList({"Makefile", "README", "notes.txt", "photo.jpg"}));
}

// Frame margins on the offscreen platform, so that the zoom tests see a frame.
int main(int argc, char** argv)
{
    // Declared before the application so that the folder outlives it.
    QTemporaryDir config;
    const QString configFile = config.filePath("offscreen.json");
    if (!WriteFile(configFile, R"({"windowFrameMargins": true,
                              "screens": [{"name": "Screen", "x": 0, "y": 0, "width": 1920,
                                           "height": 1200, "logicalDpi": 96}]})"))
        qFatal("cannot write %s", qPrintable(configFile));
    // Only a plain "offscreen" is extended with the configuration; any other platform setting
    // stays as it is. This has to come before QApplication is built, which reads the variable and
    // loads the platform.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen"))
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + configFile).toLocal8Bit());
    QApplication app(argc, argv);
    TestPictureView test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_picture_view.moc"
