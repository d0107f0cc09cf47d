// The look-back window, offscreen, driven by keyboard and mouse as a user
// would: stepping, hours, Home/End, the time line, playing, saving the shown
// picture and exporting a span through the dialogs.

#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include "core/Work.h"
#include "history/TExportDialog.h"
#include "history/THistoryStore.h"
#include "history/TLookBackWindow.h"
#include "history/TPictureFrame.h"
#include "history/TTimeLine.h"
#include "tests/history/HistoryFixtures.h"
#include "tests/support/ModalAnswers.h"

namespace {

// 2026-03-28T21:00Z, 22:00 in the test's time zone; the pictures, ten minutes
// apart, run past local midnight and the start of summer time (01:00Z).
constexpr qint64 kFirst = 1774731600000;
// Milliseconds, like kFirst. Six steps make an hour, which is why the Page keys are expected to
// move by six pictures.
constexpr qint64 kStep = 10 * 60 * 1000;
// Indexes run from 0 to 30, so the pictures span five hours and index 15 lies exactly in the
// middle of the time line.
constexpr int kCount = 31;
const QString kKey = QStringLiteral("Pier");

// Turns a picture's index into its UTC time in milliseconds. Index 12 is two hours after kFirst,
// 23:00Z, which is local midnight.
qint64 TimeOf(int index)
{
    return kFirst + index * kStep;
}

// A store over a temporary folder filled with numbered pictures, with a clock the test can set.
// Declare it before the window opened on it, so that the window is destroyed while the store still
// exists.
class Rig
{
public:
    // The pictures are put in the folder before the store is created, so the store starts with
    // them already there. After one failure the && skips the remaining ones, and placed stays
    // false for the test to check.
    explicit Rig(int count = kCount)
    {
        for (int i = 0; i < count; ++i)
            placed = placed && PlacePicture(folder(), kKey, TimeOf(i), NumberedJpeg(i));
        store = std::make_unique<THistoryStore>(
            folder(), THistoryLimits{}, [clock = clock] { return clock->load(); },
            TDiskSpaceProbe{});
    }

    QString folder() const { return temporary.filePath(QStringLiteral("history")); }

    // The window, shown and active, once its pictures are on the time line.
    std::unique_ptr<TLookBackWindow> Open(const QString& key = kKey)
    {
        // The spy is attached before show(), so an IndexLoaded sent while the window is being
        // shown is counted too. If activation or loading times out the result is null, which
        // callers must check before using the window.
        auto window = std::make_unique<TLookBackWindow>(*store, key, QStringLiteral("Pier"));
        QSignalSpy loaded(window.get(), &TLookBackWindow::IndexLoaded);
        window->show();
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window.get()) ||
            !QTest::qWaitFor([&loaded] { return !loaded.isEmpty(); }, 10000))
            return nullptr;
        return window;
    }

    QTemporaryDir temporary;
    bool placed = true;
    // Shared with the lambda given to the store, which holds its own reference. It starts one step
    // after the last of the default pictures, at TimeOf(31), and stands still until a test sets
    // it.
    std::shared_ptr<std::atomic<qint64>> clock =
        std::make_shared<std::atomic<qint64>>(TimeOf(kCount));
    // Declared last and so destroyed first, before the temporary folder is removed.
    std::unique_ptr<THistoryStore> store;
};

// Waits until the window shows the picture of this index, and checks it is
// that picture, with its local time.
void CheckShows(TLookBackWindow& window, int index, const QString& localTime = {})
{
    // Waiting on the shown time comes first, since the picture may arrive some time after the key
    // or click. A failed check here returns only from this function: the test is marked as failed,
    // but its caller carries on.
    QTRY_COMPARE_WITH_TIMEOUT(window.ShownTime(), TimeOf(index), 10000);
    // Holds only while the time line begins at index 0. Once older pictures are pruned, position
    // and index differ, and the shown time has to be compared directly.
    QCOMPARE(window.TimeLine->value(), index);
    const QImage& picture = window.Picture->Picture();
    QVERIFY(!picture.isNull());
    // JPEG does not keep colours exactly, so the centre pixel need only be near the expected
    // colour, while the bytes below must match exactly.
    const QColor centre = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    QVERIFY2(Near(centre, NumberedColour(index)), qPrintable(centre.name()));
    QCOMPARE(window.ShownBytes(), NumberedJpeg(index));
    if (!localTime.isEmpty())
        QVERIFY2(window.TimeLabel->text().contains(localTime),
                 qPrintable(window.TimeLabel->text()));
}

// Takes key names separated by spaces; an empty string presses nothing. The focus widget is looked
// up again for each key, so in "Tab Left" the Left goes to the widget that Tab moved to. A name
// must be in the table to be sent as the right key.
void Press(const QString& keys)
{
    static const QHash<QString, Qt::Key> names{
        {"Left", Qt::Key_Left},         {"Right", Qt::Key_Right}, {"PageUp", Qt::Key_PageUp},
        {"PageDown", Qt::Key_PageDown}, {"Home", Qt::Key_Home},   {"End", Qt::Key_End},
        {"Space", Qt::Key_Space},       {"Tab", Qt::Key_Tab}};
    for (const QString& key : keys.split(u' ', Qt::SkipEmptyParts))
        QTest::keyClick(QApplication::focusWidget(), names.value(key));
}

} // namespace

class TestLookBack : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void keyboard_data();
    void keyboard();
    void mouseAndWheel();
    void playAndPause();
    void followsNewPicturesAndPruning();
    void savePicture();
    void exportThroughDialogs();
    void cancelledExportLeavesNoFile();
    void namedAndReachable();
    void nothingKeptYet();
    void oneWindowPerCamera();
    void goToATypedTime();
    void zoomTheTimeLine();
    void everyDayLabelled_data();
    void everyDayLabelled();
    void exportSuggestsVideosFolder();
    void saysWhileNothingIsKept();
    void stampedExportFromItsThread();
    void closingEndsTheExport();
};

void TestLookBack::initTestCase()
{
    // The local times expected below, such as 22:00:00 for index 0, hold only in this zone, so it
    // is set before any window is opened.
    UseTestTimeZone();
}

void TestLookBack::keyboard_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("localTime");
    // No key is pressed: index 30 is 02:00Z, which is 04:00 once summer time has begun.
    QTest::newRow("opens on the newest") << "" << 30 << "04:00:00";
    QTest::newRow("Home") << "Home" << 0 << "22:00:00";
    QTest::newRow("Home, Right twice") << "Home Right Right" << 2 << "22:20:00";
    QTest::newRow("Left stops at the first") << "Home Left" << 0 << "";
    QTest::newRow("Right stops at the last") << "End Right" << 30 << "";
    // Two hours on from index 0 is 0 + 6 + 6 = 12, at 23:00Z.
    QTest::newRow("Page Down: an hour on, past midnight")
        << "Home PageDown PageDown" << 12 << "00:00:00";
    // From index 30 at 02:00Z back to index 24 at 01:00Z, the very moment the clocks jump from
    // 02:00 to 03:00. The step is an hour of real time.
    QTest::newRow("Page Up: an hour back, over summer time") << "End PageUp" << 24 << "03:00:00";
    QTest::newRow("Page Up stops at the first") << "Home Right PageUp" << 0 << "";
    // Tab moves the focus off the time line, yet Left must still step the picture, from 30 to 29.
    QTest::newRow("Left from a button") << "Tab Left" << 29 << "03:50:00";
}

void TestLookBack::keyboard()
{
    QFETCH(QString, keys);
    QFETCH(int, index);
    QFETCH(QString, localTime);
    Rig rig;
    QVERIFY(rig.placed);
    const auto window = rig.Open();
    QVERIFY(window);
    // The keys go to whatever has the focus, so the time line must have it from the start.
    QCOMPARE(QApplication::focusWidget(), window->TimeLine);
    Press(keys);
    CheckShows(*window, index, localTime);
}

void TestLookBack::mouseAndWheel()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    TTimeLine* line = window->TimeLine;
    // Two pixels from the left edge is close enough to the end to select the first picture.
    QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(2, line->height() / 2));
    CheckShows(*window, 0);
    // Pressed in the middle and dragged to the right end.
    QTest::mousePress(line, Qt::LeftButton, {}, QPoint(line->width() / 2, line->height() / 2));
    CheckShows(*window, 15);
    // Built by hand so that the move reports the left button as held: no button changes with this
    // event, but Left is in the set of pressed ones, which is how Qt describes a drag.
    QMouseEvent drag(QEvent::MouseMove, QPointF(line->width() - 2, line->height() / 2),
                     line->mapToGlobal(QPointF(line->width() - 2, line->height() / 2)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(line, &drag);
    QTest::mouseRelease(line, Qt::LeftButton, {}, QPoint(line->width() - 2, line->height() / 2));
    CheckShows(*window, 30);
    // Two notches away from the user: two pictures back.
    const QPointF at(line->width() / 2, line->height() / 2);
    // Qt counts 120 for one wheel notch, so 240 is two notches, and 30 - 2 gives index 28.
    QWheelEvent wheel(at, line->mapToGlobal(at), {}, QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(line, &wheel);
    CheckShows(*window, 28);
}

void TestLookBack::playAndPause()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    window->SpeedChoice->setCurrentIndex(window->SpeedChoice->findData(60));
    QCOMPARE(window->Speed(), 60);
    // The opening picture must have been shown before the recording below is connected, or it
    // would come first in the list in place of picture 0.
    CheckShows(*window, 30);
    QList<qint64> shown;
    connect(window.get(), &TLookBackWindow::PictureShown, window.get(),
            [&shown](qint64 time) { shown.append(time); });

    // At the newest picture, Play starts from the first.
    Press(QStringLiteral("Space"));
    QVERIFY(window->IsPlaying());
    QCOMPARE(window->PlayButton->text(), QStringLiteral("&Pause"));
    // Nobody pauses here: playing has to end by itself on reaching the newest picture.
    QTRY_VERIFY_WITH_TIMEOUT(!window->IsPlaying(), 20000);
    CheckShows(*window, 30);
    // Playing may skip pictures, so the test does not ask for all 31, only for several, starting
    // at the first and never going back in time.
    QVERIFY(shown.size() >= 3);
    QCOMPARE(shown.first(), TimeOf(0));
    QVERIFY(std::is_sorted(shown.cbegin(), shown.cend()));
    QCOMPARE(window->PlayButton->text(), QStringLiteral("&Play"));

    // Paused on the way by the button.
    Press(QStringLiteral("Home"));
    CheckShows(*window, 0);
    QTest::mouseClick(window->PlayButton, Qt::LeftButton);
    // Lets playing get past the start, so that the pause falls between the two ends.
    QTRY_VERIFY(window->TimeLine->value() >= 2);
    QTest::mouseClick(window->PlayButton, Qt::LeftButton);
    QVERIFY(!window->IsPlaying());
    // Read after pausing, when the position no longer moves. Being below 30 shows that the button
    // stopped it and not the end of the pictures, and the picture shown must then settle on that
    // same position.
    const int pausedAt = window->TimeLine->value();
    QVERIFY(pausedAt < 30);
    CheckShows(*window, pausedAt);
}

void TestLookBack::followsNewPicturesAndPruning()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    // Watching the newest: a new picture comes into view.
    rig.store->Keep(kKey, NumberedJpeg(31), QDateTime::fromMSecsSinceEpoch(TimeOf(31), Qt::UTC));
    CheckShows(*window, 31);
    QCOMPARE(window->TimeLine->Count(), 32);

    // Looking at an older one: it stays.
    Press(QStringLiteral("Home Right"));
    CheckShows(*window, 1);
    rig.store->Keep(kKey, NumberedJpeg(32), QDateTime::fromMSecsSinceEpoch(TimeOf(32), Qt::UTC));
    // The count is awaited first. Checking the shown picture at once would pass even if the news
    // had not yet reached the window.
    QTRY_COMPARE(window->TimeLine->Count(), 33);
    CheckShows(*window, 1);

    // The shown picture ages out: the oldest one left takes its place.
    THistoryLimits limits;
    // 29 steps, or 290 minutes. Counted back from TimeOf(32) this reaches exactly TimeOf(3), which
    // is still kept; pictures 0, 1 and 2 go, leaving 33 - 3 = 30.
    limits.MaxAgeMsecs = TimeOf(32) - TimeOf(3);
    // Set before the limits, because age is measured from this clock. From its starting value,
    // TimeOf(31), the same limit would reach back to TimeOf(2) and keep one picture more.
    rig.clock->store(TimeOf(32));
    rig.store->SetLimits(limits);
    QTRY_COMPARE(window->TimeLine->Count(), 30);
    QCOMPARE(window->TimeLine->Times().first(), TimeOf(3));
    // CheckShows does not fit here: picture 3 is now at position 0 of the time line.
    QTRY_COMPARE(window->ShownTime(), TimeOf(3));
    QCOMPARE(window->ShownBytes(), NumberedJpeg(3));
}

void TestLookBack::savePicture()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    Press(QStringLiteral("Home Right Right Right"));
    CheckShows(*window, 3);
    const QString target = rig.temporary.filePath(QStringLiteral("saved.jpg"));

    QSignalSpy saved(window.get(), &TLookBackWindow::SaveFinished);
    ModalAnswers answers;
    // The answer is registered before the click, as the dialog opens while the click is being
    // handled.
    answers.answer<QFileDialog>([&](QFileDialog* dialog) {
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        QVERIFY(dialog->selectedFiles().value(0).endsWith(QLatin1String(".jpg")));
        dialog->selectFile(target);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QTest::mouseClick(window->SavePicture, Qt::LeftButton);
    // wait() counts only signals that arrive while it runs, so SaveFinished has to come after the
    // click has returned. The waits for ExportFinished rely on the same order.
    QVERIFY(saved.wait(10000));
    QCOMPARE(saved.first().first().toBool(), true);
    // Exactly the bytes as they were received and kept.
    QCOMPARE(ReadAll(target), ReadAll(PicturePath(rig.folder(), kKey, TimeOf(3))));
    QVERIFY(window->Status->text().contains(QLatin1String("saved.jpg")));

    // A place that cannot be written: a clear message, nothing else lost.
    window->SaveShownPicture(rig.temporary.filePath(QStringLiteral("missing/saved.jpg")));
    QVERIFY(saved.wait(10000));
    QCOMPARE(saved.last().first().toBool(), false);
    QTRY_COMPARE(answers.messages.size(), 1);
    QVERIFY2(answers.texts().first().startsWith(QLatin1String("Cannot save the picture to ")),
             qPrintable(answers.texts().first()));
    QCOMPARE(ReadAll(target), NumberedJpeg(3));
}

void TestLookBack::exportThroughDialogs()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    const QString out = rig.temporary.filePath(QStringLiteral("span.mkv"));
    QSignalSpy finished(window.get(), &TLookBackWindow::ExportFinished);
    ModalAnswers answers;
    // Runs while the dialog is open. Both ends of the span are included: indexes 2 to 9 make the 8
    // pictures the summary must announce.
    answers.answer<TExportDialog>([&](TExportDialog* dialog) {
        // The whole span is offered; the user narrows it by keyboard.
        QCOMPARE(dialog->From->dateTime(), QDateTime::fromMSecsSinceEpoch(TimeOf(0)));
        QCOMPARE(dialog->To->dateTime(), QDateTime::fromMSecsSinceEpoch(TimeOf(30)));
        dialog->From->setDateTime(QDateTime::fromMSecsSinceEpoch(TimeOf(2)));
        dialog->To->setDateTime(QDateTime::fromMSecsSinceEpoch(TimeOf(9)));
        dialog->Rate->setCurrentIndex(dialog->Rate->findData(10));
        dialog->File->setText(out);
        QVERIFY(dialog->Summary->text().startsWith(QLatin1String("8 pictures")));
        QTest::mouseClick(dialog->Buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    QTest::mouseClick(window->ExportTimeLapse, Qt::LeftButton);
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toBool(), true);
    // The last argument of the signal is the message for the user; the first tells whether the
    // export succeeded.
    QCOMPARE(finished.first().last().toString(),
             QStringLiteral("Wrote 8 pictures to %1.").arg(out));
    QVERIFY(answers.messages.isEmpty());

    // The checksum of each video frame must equal that of the kept JPEG, which shows that the
    // pictures go into the file in order and without being encoded again.
    QStringList expected;
    for (int i = 2; i <= 9; ++i)
        expected.append(Md5(NumberedJpeg(i)));
    QString error;
    QCOMPARE(FrameMd5s(out, &error), expected);
    QVERIFY(ProbeVideo(out).contains(QLatin1String("r_frame_rate=10/1")));
    // The progress dialog may go a little after the signal, hence the wait.
    QTRY_VERIFY(!window->findChild<QProgressDialog*>());
    QVERIFY(window->ExportTimeLapse->isEnabled());
}

void TestLookBack::cancelledExportLeavesNoFile()
{
    // Enough pictures that the export is still running when Cancel comes.
    Rig rig(600);
    const auto window = rig.Open();
    QVERIFY(window);
    const QString out = rig.temporary.filePath(QStringLiteral("all.mkv"));
    QSignalSpy finished(window.get(), &TLookBackWindow::ExportFinished);
    // Started without the export dialog. The progress dialog must exist and the export button be
    // disabled as soon as this returns, so a second export cannot be started from the button
    // meanwhile.
    window->StartExport(TimeOf(0), TimeOf(599), 30, out);
    auto* progress = window->findChild<QProgressDialog*>(QStringLiteral("ExportProgress"));
    QVERIFY(progress);
    QVERIFY(!window->ExportTimeLapse->isEnabled());
    QTest::mouseClick(progress->findChild<QPushButton*>(), Qt::LeftButton);
    QVERIFY(finished.wait(20000));
    // Whichever came first, a file is there only when it is complete.
    const bool completed = finished.first().first().toBool();
    QCOMPARE(QFile::exists(out), completed);
    if (completed) {
        QString error;
        QCOMPARE(FrameMd5s(out, &error).size(), 600);
    } else {
        QCOMPARE(window->Status->text(),
                 QStringLiteral("The export was cancelled; no file was written."));
    }
    // Matches names that contain "all", so a partly written file named after the target would be
    // found as well. A completed export leaves one entry, a cancelled one none.
    QCOMPARE(EntriesUnder(rig.temporary.path()).filter(QStringLiteral("all")).size(),
             completed ? 1 : 0);
}

void TestLookBack::namedAndReachable()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    CheckShows(*window, 30);
    // Tab goes round every control, each named for a screen reader.
    QStringList reached;
    QWidget* widget = window->TimeLine;
    do {
        // A date field's own line editor is the field, as a screen reader tells it.
        const bool inner = qobject_cast<QAbstractSpinBox*>(widget->parentWidget()) != nullptr;
        if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) &&
            !inner) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(accessible);
            QVERIFY2(!accessible->text(QAccessible::Name).isEmpty(),
                     qPrintable(widget->objectName()));
            reached.append(widget->objectName());
        }
        widget = widget->nextInFocusChain();
    } while (widget != window->TimeLine);
    QCOMPARE(reached, (QStringList{"TimeLine", "PlayButton", "SpeedChoice", "GoToTime", "GoTo",
                                   "SavePicture", "ExportTimeLapse"}));
    for (const QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        QVERIFY2(!child->objectName().isEmpty(), child->metaObject()->className());
    // The picture and the time line tell what is shown.
    QVERIFY(window->Picture->accessibleDescription().contains(QLatin1String("04:00:00")));
    QVERIFY(
        window->TimeLine->accessibleDescription().startsWith(QLatin1String("Picture 31 of 31")));

    TExportDialog dialog(window->TimeLine->Times(), QStringLiteral("/tmp/x.mkv"), window.get());
    for (QWidget* control :
         std::initializer_list<QWidget*>{dialog.From, dialog.To, dialog.Rate, dialog.Format,
                                         dialog.Stamp, dialog.File, dialog.Browse}) {
        QVERIFY(!control->objectName().isEmpty());
        QVERIFY(!control->accessibleName().isEmpty());
    }
}

void TestLookBack::nothingKeptYet()
{
    // With no pictures the index must still report itself loaded, or Open would return null.
    Rig rig(0);
    const auto window = rig.Open(QStringLiteral("Nothing"));
    QVERIFY(window);
    QCOMPARE(window->Picture->Text(), QStringLiteral("No pictures of this camera are kept yet."));
    for (QWidget* control : std::initializer_list<QWidget*>{
             window->TimeLine, window->PlayButton, window->SavePicture, window->ExportTimeLapse})
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    // Neither key may do anything here: playing must not start, and the shown time stays at -1,
    // the value for no picture.
    Press(QStringLiteral("End Space"));
    QVERIFY(!window->IsPlaying());
    QCOMPARE(window->ShownTime(), qint64(-1));

    // The first picture kept comes into view.
    rig.store->Keep(QStringLiteral("Nothing"), NumberedJpeg(0),
                    QDateTime::fromMSecsSinceEpoch(TimeOf(0), Qt::UTC));
    CheckShows(*window, 0);
    QVERIFY(window->SavePicture->isEnabled());
}

void TestLookBack::oneWindowPerCamera()
{
    Rig rig;
    QWidget main;
    TLookBackWindow* first = OpenLookBack(*rig.store, kKey, QStringLiteral("Pier"), &main);
    QVERIFY(first);
    // The key decides which window is meant, not the name: the same key gives back the open
    // window, with its title changed to the new name.
    QCOMPARE(OpenLookBack(*rig.store, kKey, QStringLiteral("Pier (renamed)"), &main), first);
    QCOMPARE(first->windowTitle(), QStringLiteral("Look Back - Pier (renamed)"));
    QVERIFY(first->testAttribute(Qt::WA_DeleteOnClose));
    TLookBackWindow* other = OpenLookBack(*rig.store, QStringLiteral("Other"), {}, &main);
    QVERIFY(other && other != first);
    // Neither an empty key nor ".." may open a window; the caller gets null and has to expect it.
    QVERIFY(!OpenLookBack(*rig.store, QString(), QStringLiteral("temporary"), &main));
    QVERIFY(!OpenLookBack(*rig.store, QStringLiteral(".."), QStringLiteral("odd"), &main));
}

void TestLookBack::goToATypedTime()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    CheckShows(*window, 30);
    // A time in the field (Qt's own date field takes the typing), then Enter:
    // the picture nearest that moment.
    window->GoToTime->setFocus();
    window->GoToTime->setDateTime(QDateTime(QDate(2026, 3, 29), QTime(0, 33)));
    QCOMPARE(window->TimeLine->value(), 30);
    QTest::keyClick(window->GoToTime, Qt::Key_Return);
    CheckShows(*window, 15, QStringLiteral("00:30:00"));
    // After summer time began, by the button.
    window->GoToTime->setDateTime(QDateTime(QDate(2026, 3, 29), QTime(3, 14)));
    QTest::mouseClick(window->GoTo, Qt::LeftButton);
    CheckShows(*window, 25, QStringLiteral("03:10:00"));
    // The field follows the time line.
    Press(QStringLiteral("Home"));
    CheckShows(*window, 0);
    QCOMPARE(window->GoToTime->dateTime(), QDateTime::fromMSecsSinceEpoch(TimeOf(0)));
}

void TestLookBack::zoomTheTimeLine()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    TTimeLine* line = window->TimeLine;
    CheckShows(*window, 30);
    QCOMPARE(line->ViewFrom(), TimeOf(0));
    QCOMPARE(line->ViewTo(), TimeOf(30));

    // + shows half the time around the shown picture...
    QTest::keyClick(line, Qt::Key_Plus);
    QCOMPARE(line->ViewTo() - line->ViewFrom(), (TimeOf(30) - TimeOf(0)) / 2);
    QCOMPARE(line->ViewTo(), TimeOf(30));
    // ...so the left end is no longer the first picture.
    QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(2, line->height() / 2));
    CheckShows(*window, 15);
    // Going beyond the view moves the view along.
    Press(QStringLiteral("Home"));
    CheckShows(*window, 0);
    QCOMPARE(line->ViewFrom(), TimeOf(0));
    QCOMPARE(line->ViewTo(), TimeOf(15));

    // The pointer's tooltip tells the time of the picture under it.
    const QPoint left(2, line->height() / 2);
    QHelpEvent help(QEvent::ToolTip, left, line->mapToGlobal(left));
    QApplication::sendEvent(line, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(),
             QLocale().toString(QDateTime::fromMSecsSinceEpoch(TimeOf(0)), QLocale::LongFormat));
    QToolTip::hideText();

    // - shows all again; Ctrl and the wheel zoom in around the pointer.
    QTest::keyClick(line, Qt::Key_Minus);
    QCOMPARE(line->ViewFrom(), TimeOf(0));
    QCOMPARE(line->ViewTo(), TimeOf(30));
    const QPointF at(line->width() / 2, line->height() / 2);
    QWheelEvent wheel(at, line->mapToGlobal(at), {}, QPoint(0, 240), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(line, &wheel);
    QCOMPARE(line->ViewTo() - line->ViewFrom(), (TimeOf(30) - TimeOf(0)) / 4);
    QCOMPARE(line->value(), 0); // zooming is not stepping
    // The shown picture is kept in view.
    QVERIFY(line->ViewFrom() <= TimeOf(0));
}

void TestLookBack::everyDayLabelled_data()
{
    QTest::addColumn<QDateTime>("first");
    QTest::addColumn<QDateTime>("last");
    QTest::addColumn<QStringList>("days");
    // Friday 22:38 to Saturday 22:37: Saturday takes nearly all of the axis.
    QTest::newRow("a day from late evening")
        << QDateTime(QDate(2027, 1, 1), QTime(22, 38))
        << QDateTime(QDate(2027, 1, 2), QTime(22, 37)) << QStringList{"2027-01-01", "2027-01-02"};
    QTest::newRow("from just before midnight")
        << QDateTime(QDate(2027, 1, 1), QTime(23, 50)) << QDateTime(QDate(2027, 1, 3), QTime(12, 0))
        << QStringList{"2027-01-02", "2027-01-03"};
    QTest::newRow("a week") << QDateTime(QDate(2027, 1, 1), QTime(8, 0))
                            << QDateTime(QDate(2027, 1, 7), QTime(18, 0))
                            << QStringList{"2027-01-01", "2027-01-02", "2027-01-03", "2027-01-04",
                                           "2027-01-05", "2027-01-06", "2027-01-07"};
}

void TestLookBack::everyDayLabelled()
{
    QFETCH(QDateTime, first);
    QFETCH(QDateTime, last);
    QFETCH(QStringList, days);
    TTimeLine line;
    line.resize(600, line.sizeHint().height());
    TPictureTimes times;
    for (qint64 t = first.toMSecsSinceEpoch(); t <= last.toMSecsSinceEpoch(); t += 5 * 60 * 1000)
        times.append(t);
    times.append(last.toMSecsSinceEpoch());
    line.SetTimes(times);

    const qint64 from = first.toMSecsSinceEpoch();
    const qint64 span = last.toMSecsSinceEpoch() - from;
    const auto xOf = [&](const QDateTime& time) {
        const int track = line.width() - 12;
        return 6 + int(double(time.toMSecsSinceEpoch() - from) / double(span) * (track - 1) + 0.5);
    };
    QStringList labelled;
    int end = 0;
    for (const TTimeLine::TDayLabel& label : line.DayLabels()) {
        // Each label within its own day's part of the axis, none over another.
        const QDateTime start = label.Day.startOfDay();
        const QDateTime next = label.Day.addDays(1).startOfDay();
        QVERIFY2(label.Left >= std::max(end, start > first ? xOf(start) : 0),
                 qPrintable(label.Text));
        if (next < last)
            QVERIFY2(label.Right <= xOf(next), qPrintable(label.Text));
        QVERIFY(label.Text.contains(QString::number(label.Day.day())));
        end = label.Right;
        labelled.append(label.Day.toString(Qt::ISODate));
    }
    for (const QString& day : std::as_const(days))
        QVERIFY2(labelled.contains(day), qPrintable(labelled.join(u' ')));
}

void TestLookBack::exportSuggestsVideosFolder()
{
    // A fresh account: no videos folder yet, no user-dirs file saying where.
    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("Videos"))));

    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    QSignalSpy finished(window.get(), &TLookBackWindow::ExportFinished);
    QString suggested;
    ModalAnswers answers;
    answers.answer<TExportDialog>([&](TExportDialog* dialog) {
        suggested = dialog->FileName();
        QCOMPARE(dialog->Format->currentData().toString(), QStringLiteral("mp4"));
        QVERIFY(!dialog->StampTimes());
        QTest::mouseClick(dialog->Buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    QTest::mouseClick(window->ExportTimeLapse, Qt::LeftButton);
    QVERIFY(finished.wait(30000));
    QVERIFY2(finished.first().first().toBool(), qPrintable(finished.first().last().toString()));
    QCOMPARE(QFileInfo(suggested).path(), home.filePath(QStringLiteral("Videos")));
    QVERIFY(suggested.endsWith(QLatin1String(".mp4")));
    QVERIFY(ProbeVideo(suggested).startsWith(QLatin1String("codec_name=h264")));
    QVERIFY(answers.messages.isEmpty());
}

void TestLookBack::saysWhileNothingIsKept()
{
    Rig rig;
    rig.store->SetLimits(THistoryLimits());
    bool settled = false;
    rig.store->AfterPending(qApp, [&settled] { settled = true; });
    QTRY_VERIFY_WITH_TIMEOUT(settled, 10000);
    // Another copy of the program on the same history, opened after.
    THistoryStore second(
        rig.folder(), THistoryLimits(), [clock = rig.clock] { return clock->load(); },
        TDiskSpaceProbe{});
    TLookBackWindow window(second, kKey, QStringLiteral("Pier"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.KeepingStatus->isHidden());
    second.SetLimits(THistoryLimits());
    QTRY_VERIFY_WITH_TIMEOUT(window.KeepingStatus->isVisible(), 10000);
    QVERIFY2(window.KeepingStatus->text().contains(QLatin1String("another copy of the program")),
             qPrintable(window.KeepingStatus->text()));
    // It sees the other's pictures all the same.
    QTRY_COMPARE_WITH_TIMEOUT(window.TimeLine->Count(), kCount, 10000);

    // The first copy ends; at its next try the second keeps, and says no more.
    rig.store.reset();
    rig.clock->store(TimeOf(kCount) + THistoryStore::kRetryMsecs);
    second.Keep(kKey, NumberedJpeg(kCount),
                QDateTime::fromMSecsSinceEpoch(TimeOf(kCount), Qt::UTC));
    QTRY_VERIFY_WITH_TIMEOUT(window.KeepingStatus->isHidden(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(window.TimeLine->Count(), kCount + 1, 10000);
}

void TestLookBack::stampedExportFromItsThread()
{
    Rig rig;
    const auto window = rig.Open();
    QVERIFY(window);
    const QString out = rig.temporary.filePath(QStringLiteral("stamped.mp4"));
    QSignalSpy finished(window.get(), &TLookBackWindow::ExportFinished);
    ModalAnswers answers;
    answers.answer<TExportDialog>([&](TExportDialog* dialog) {
        dialog->File->setText(out);
        QVERIFY(dialog->Stamp->isEnabled());
        dialog->Stamp->setChecked(true);
        QTest::mouseClick(dialog->Buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    QTest::mouseClick(window->ExportTimeLapse, Qt::LeftButton);
    QVERIFY(finished.wait(30000));
    QVERIFY2(finished.first().first().toBool(), qPrintable(finished.first().last().toString()));
    // The lowest rows of the first frame hold the time, bright on dark, over
    // a picture of one middling colour.
    const ProcessRun decoded =
        RunProcess(QStringLiteral("ffmpeg"), {"-v", "error", "-i", out, "-frames:v", "1", "-f",
                                              "rawvideo", "-pix_fmt", "gray", "-"});
    QCOMPARE(decoded.exitCode, 0);
    QCOMPARE(decoded.stdOut.size(), qsizetype(64 * 48));
    const QByteArray bottom = decoded.stdOut.right(64 * 10);
    const auto [darkest, brightest] = std::minmax_element(
        bottom.cbegin(), bottom.cend(), [](char a, char b) { return uchar(a) < uchar(b); });
    QVERIFY2(uchar(*darkest) < 50 && uchar(*brightest) > 180,
             qPrintable(QStringLiteral("%1..%2").arg(uchar(*darkest)).arg(uchar(*brightest))));
}

void TestLookBack::closingEndsTheExport()
{
    Rig rig(600);
    auto window = rig.Open();
    QVERIFY(window);
    const QString out = rig.temporary.filePath(QStringLiteral("all.mp4"));
    window->StartExport(TimeOf(0), TimeOf(599), 30, out);
    QVERIFY(window->IsExporting());
    QVERIFY(Work::Running() > 0);
    // The window goes: its export stops at the next picture, nothing is left.
    window.reset();
    QTRY_COMPARE_WITH_TIMEOUT(Work::Running(), 0, 20000);
    QCOMPARE(EntriesUnder(rig.temporary.path()).filter(QStringLiteral("all")), QStringList());
}

// Supplies main() with a QApplication, which the widgets need. The .moc file is included after it
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestLookBack)
#include "test_lookback.moc"
