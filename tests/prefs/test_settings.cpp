/*
 * Drives the settings dialog as a user would and checks what it shows, what it hands back in the
 * flags and what it leaves in the settings file. RunSettingsDialog() blocks while its dialog is
 * open, so a test first sets up a ModalAnswers script, whose answers are used one after the other
 * by the modal windows that appear, error reports included. The script therefore has to exist
 * before the call, and its results are checked after it. StoreSetting() prepares stored values,
 * while StoredValues() reads the file's text directly, apart from the code under test. The
 * settings file is shared by all tests, so init() and cleanup() reset it around every test and
 * data row.
 */
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "app/ErrorReport.h"
#include "prefs/FormStorage.h"
#include "prefs/TSettings.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/Settings.h"
#include "tests/support/Unprivileged.h"

namespace {

using Answer = ModalAnswers::Answer;

// Makes a script step for an error report: it insists that the window is a message box, so a
// dialog turning up out of turn fails the test, and then closes it by accepting.
Answer AcknowledgeError()
{
    return [](QWidget* modal) {
        QVERIFY(qobject_cast<QMessageBox*>(modal));
        static_cast<QDialog*>(modal)->accept();
    };
}

// Gives the raw bytes, so two calls can be compared to show that nothing at all was written. A
// file that cannot be opened gives an empty array, the same as an empty file.
QByteArray ConfigText()
{
    QFile file(SettingsFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The [TSettings] values as the file holds them, names decoded, quotes removed.
QList<QPair<QString, QString>> StoredValues()
{
    // A list rather than a map, so that a name stored twice would still count twice when a test
    // checks the number of values.
    QList<QPair<QString, QString>> values;
    bool inSection = false;
    for (const QByteArray& rawLine : ConfigText().split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        // Each section header switches the flag on or off, so values of other sections are skipped
        // wherever they stand in the file.
        if (line.startsWith(u'[')) {
            inSection = line == QLatin1String("[TSettings]");
            continue;
        }
        // The first equals sign separates name and value; later ones belong to the value. Lines
        // without one, such as blank lines, are passed over.
        const qsizetype equals = line.indexOf(u'=');
        if (!inSection || equals < 0)
            continue;
        // QSettings puts quotes around text that holds commas and percent-encodes brackets in
        // names. The line NormPos%28800x600%29="1,2,3,4" thus becomes the name NormPos(800x600)
        // with the value 1,2,3,4. Backslash escapes inside a value are left as they stand.
        QString value = line.mid(equals + 1);
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        values.append({QUrl::fromPercentEncoding(line.left(equals).toUtf8()), value});
    }
    return values;
}

// An absent name and an empty value both give an empty string. Tests that must tell them apart
// look at StoredValues() itself.
QString StoredValue(const QString& name)
{
    for (const auto& [key, value] : StoredValues()) {
        if (key == name)
            return value;
    }
    return {};
}

// The ending of the position names that belong to one screen size: on an 800 x 600 screen it is
// (800x600). It is taken from the real screen, so the tests hold on any display.
QString ScreenSuffix()
{
    const QSize size = QGuiApplication::primaryScreen()->size();
    return QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
}

// Rounded to a whole number and written as text, the form in which PixelsPerInch is stored, for
// instance 96.
QString Resolution()
{
    return QString::number(qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch()));
}

// The four values go in by position, so their order must follow the members of TSettingsFlags. The
// options of the second page are not named and keep their defaults, which lets a whole result be
// compared with ==.
TSettingsFlags Flags(bool automaticDownload, bool adjustWindow, bool rememberSize,
                     bool rememberLast)
{
    return {automaticDownload, adjustWindow, rememberSize, rememberLast};
}

// Whether the caption of a check box, label or button, or the widest figure
// of a number field, fits the room its control gives it, measured in the
// control's own font.
bool CaptionFits(const QWidget* control)
{
    const QFontMetrics metrics(control->font());
    const auto fits = [&](const QString& text, const QRect& room) {
        // With the mnemonic flag an ampersand that marks a shortcut is not measured, as it is not
        // drawn either.
        const QSize needed = metrics.size(Qt::TextShowMnemonic, text);
        const bool whole = needed.width() <= room.width() && needed.height() <= room.height();
        if (!whole)
            qWarning("\"%s\" needs %dx%d in %dx%d", qPrintable(text), needed.width(),
                     needed.height(), room.width(), room.height());
        return whole;
    };
    if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
        // The style needs the button's state, text and icon in the option to work out the room
        // that is left for the contents.
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        const bool box = qobject_cast<const QCheckBox*>(button);
        // For a check box the contents begin beside the indicator. For a push button they span the
        // icon as well, which is why the icon's width is taken off below: with contents from x = 6
        // and a 16 pixel icon, the caption has from x = 26 on.
        QRect room = button->style()->subElementRect(
            box ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
        // A push button draws its icon, and a small gap, in front of the caption.
        if (!box && !button->icon().isNull())
            room.setLeft(room.left() + button->iconSize().width() + 4);
        return fits(button->text(), room);
    }
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return fits(label->text(), label->contentsRect());
    if (const auto* number = qobject_cast<const QSpinBox*>(control)) {
        const QLineEdit* edit = number->findChild<QLineEdit*>();
        if (!edit)
            return false;
        // The maximum stands for the widest figure. The locale may write 1048576 as 1,048,576, so
        // the separators are taken out again unless the field shows them; otherwise the text
        // measured would be wider than the one drawn.
        QString figure = number->locale().toString(number->maximum());
        if (!number->isGroupSeparatorShown())
            figure.remove(number->locale().groupSeparator());
        const QString widest = number->prefix() + figure + number->suffix();
        // The editor keeps a little margin on either side of its text.
        return fits(widest, edit->contentsRect().adjusted(2, 0, -2, 0));
    }
    // A kind of control not handled above counts as not fitting, so adding one to a page makes the
    // test fail until it can be measured.
    return false;
}

// The control that has the keyboard focus, by name; the page tabs as "tabs",
// a number field's editor as the field.
QString FocusedControl(const TSettings& dialog)
{
    const QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return QStringLiteral("(none)");
    // The tab bar is told by its address, since QTabWidget creates it itself, and gets the short
    // name that the expected walks use.
    if (focus == dialog.PageControl->tabBar())
        return QStringLiteral("tabs");
    // The keyboard focus may be on the line edit inside a number field; the walks list the field,
    // so its name is given instead.
    if (qobject_cast<const QSpinBox*>(focus->parentWidget()))
        focus = focus->parentWidget();
    return focus->objectName();
}

// Store failures reach the program's own error report, as in the window.
void Report(const std::exception& error, QWidget* parent)
{
    ShowErrorReport(error, parent);
}

} // namespace

// QTest runs init() before and cleanup() after each test, and for a test with a _data slot before
// and after each row. No test can therefore rely on values stored by another one or by an earlier
// row.
class TestSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void designAndCaptions();
    void controlsOnTheirPage_data();
    void controlsOnTheirPage();
    void buttonsBelowThePages();
    void tabWalksTheControls_data();
    void tabWalksTheControls();
    void firstRunWritesTwelveValues();
    void startUpReadWritesNothing();
    void closingWays_data();
    void closingWays();
    void storedText_data();
    void storedText();
    void valueThatIsNoTextLeavesBox();
    void disabledBoxKeepsStoredState();
    void reopensWhereMoved();
    void placement_data();
    void placement();
    void positionNotText_data();
    void positionNotText();
    void unwritableStore_data();
    void unwritableStore();
    void retryOnFreeWritesVisible();
    void watchingPageStoredAndRead();
    void keptPicturesOptions();
    void storedNumber_data();
    void storedNumber();
};

void TestSettings::init()
{
    // The values are cleared and then the file itself is removed, because some tests check that no
    // file exists until something is stored.
    ClearSettings();
    QFile::remove(SettingsFile());
}

void TestSettings::cleanup()
{
    // Takes away the obstacles that unwritableStore() and retryOnFreeWritesVisible() put in the
    // way. It runs after a failed test too, so these are undone here rather than at the end of
    // those tests. The folder gets its permissions back first, as nothing inside it can be deleted
    // while it is read-only.
    QFileInfo folder(SettingsFolder());
    if (folder.isDir())
        QFile::setPermissions(SettingsFolder(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (folder.isFile())
        QFile::remove(SettingsFolder());
    // QFile::remove() in init() does not delete a folder, so one standing in the file's place has
    // to go here.
    if (QFileInfo(SettingsFile()).isDir())
        QDir(SettingsFile()).removeRecursively();
}

void TestSettings::designAndCaptions()
{
    // The dialog is built but not shown; its captions, sizes and states have to be right from the
    // constructor on.
    TSettings dialog(nullptr, Report);
    QCOMPARE(dialog.objectName(), QStringLiteral("Settings"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Settings"));
    // A fixed size, without minimise and maximise buttons.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QCOMPARE(dialog.size(), dialog.minimumSize());
    QVERIFY(
        !(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // The first page as designed; the second holds the watching options.
    QCOMPARE(dialog.PageControl->count(), 2);
    QCOMPARE(dialog.PageControl->tabText(0), QStringLiteral("Options"));
    QCOMPARE(dialog.PageControl->widget(0)->objectName(), QStringLiteral("Camera"));

    struct Expected
    {
        QCheckBox* box;
        const char* caption;
        bool enabled;
    };
    // The last two boxes are disabled as designed. They still take part in loading and storing,
    // which disabledBoxKeepsStoredState() checks.
    const Expected boxes[] = {
        {dialog.AutomaticDownload, "Start downloading automatically when a camera is selected.",
         true},
        {dialog.AdjustWindow, "Adjust window-size to zoom-level 100%", true},
        {dialog.RememberSize, "Remember picture-size on each camera", false},
        {dialog.RememberLast, "Remember selected webcam on exit.", false},
    };
    for (const Expected& e : boxes) {
        QCOMPARE(e.box->text(), QString::fromLatin1(e.caption));
        QCOMPARE(e.box->isEnabled(), e.enabled);
        QVERIFY(!e.box->isChecked());
    }

    QCOMPARE(dialog.Ok->text(), QStringLiteral("OK"));
    // Being the default button is what makes Enter work as OK in closingWays().
    QVERIFY(dialog.Ok->isDefault());
    QVERIFY(!dialog.Ok->icon().isNull());
    QCOMPARE(dialog.Cancel->text(), QStringLiteral("Cancel"));
    QVERIFY(!dialog.Cancel->icon().isNull());
}

void TestSettings::controlsOnTheirPage_data()
{
    QTest::addColumn<int>("page");
    // Top to bottom.
    QTest::addColumn<QStringList>("boxes");
    // Every control of the page.
    QTest::addColumn<QStringList>("controls");
    const QStringList options{"AutomaticDownload", "AdjustWindow", "RememberSize", "RememberLast"};
    QTest::newRow("Options") << 0 << options << options;
    // The boxes are listed apart from the controls because the order and left alignment are
    // checked for the boxes alone; labels and number fields stand elsewhere.
    QTest::newRow("Watching")
        << 1
        << QStringList{"ShowAge", "RetryAfterFailures", "KeepPictures", "NotifyOffline", "PlayLive"}
        << QStringList{"ShowAge",   "RetryAfterFailures", "KeepPictures",  "KeepHoursLabel",
                       "KeepHours", "KeepMegabytesLabel", "KeepMegabytes", "NotifyOffline",
                       "PlayLive",  "LiveTilesLabel",     "LiveTiles"};
}

// Shown, each page holds its controls whole: inside the page, apart from one
// another, every caption and figure fitting its control in the control's own
// font; the other page's controls are hidden.
void TestSettings::controlsOnTheirPage()
{
    QFETCH(int, page);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, controls);

    TSettings dialog(nullptr, Report);
    dialog.show();
    // Geometry and visibility are not final before the window is exposed, so everything is
    // measured after this wait.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.PageControl->setCurrentIndex(page);
    QWidget* shown = dialog.PageControl->widget(page);
    QTRY_VERIFY(shown->isVisible());
    QVERIFY(QRect(QPoint(), dialog.size()).contains(dialog.PageControl->geometry()));
    // The page lies in a stack inside the tab widget, so its own position is relative to that
    // stack. mapTo() turns it into the tab widget's coordinates before the comparison.
    QVERIFY(dialog.PageControl->rect().contains(
        QRect(shown->mapTo(dialog.PageControl, QPoint()), shown->size())));

    // Only direct children are taken, which leaves out the inner parts of a control, such as the
    // editor of a number field.
    const QList<QWidget*> found = shown->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    QStringList names;
    for (const QWidget* control : found)
        names << control->objectName();
    // Children come in the order of their creation, which does not matter here, so both lists are
    // sorted. The comparison then fails for a control too many as well as for one too few.
    names.sort();
    QStringList wanted = controls;
    wanted.sort();
    QCOMPARE(names, wanted);

    for (const QWidget* control : found) {
        const QString name = control->objectName();
        QVERIFY2(control->isVisible(), qPrintable(name));
        QVERIFY2(shown->rect().contains(control->geometry()), qPrintable(name));
        // Every pair is compared, each from both sides, with the control itself left out because
        // it would meet its own rectangle.
        for (const QWidget* other : found)
            QVERIFY2(other == control || !other->geometry().intersects(control->geometry()),
                     qPrintable(name + QStringLiteral(" overlaps ") + other->objectName()));
        QVERIFY2(CaptionFits(control), qPrintable(name));
        // A label names the field beside it, in front of it.
        if (const auto* label = qobject_cast<const QLabel*>(control)) {
            const QWidget* buddy = label->buddy();
            QVERIFY2(buddy, qPrintable(name));
            // The label must end before the field begins. Vertically the two need only share a row
            // of pixels, since a label and a field may differ in height.
            QVERIFY2(label->geometry().right() < buddy->geometry().left() &&
                         label->geometry().top() <= buddy->geometry().bottom() &&
                         buddy->geometry().top() <= label->geometry().bottom(),
                     qPrintable(name));
        }
    }
    // The boxes stand one under the other, in this order, aligned on the left.
    for (qsizetype i = 1; i < boxes.size(); ++i) {
        // The children are looked up by name, so a box that was renamed gives null and fails on
        // the next line instead of crashing.
        const auto* above = shown->findChild<QCheckBox*>(boxes[i - 1]);
        const auto* below = shown->findChild<QCheckBox*>(boxes[i]);
        QVERIFY(above && below);
        QVERIFY2(above->geometry().bottom() < below->geometry().top(), qPrintable(boxes[i]));
        QCOMPARE(below->x(), above->x());
    }

    // The other page's controls are not shown with this one.
    QWidget* hidden = dialog.PageControl->widget(1 - page);
    QVERIFY(!hidden->isVisible());
    for (const QWidget* control : hidden->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        QVERIFY2(!control->isVisible(), qPrintable(control->objectName()));
}

// Below the pages, inside the dialog and side by side: Cancel, then OK at the
// right; each caption whole beside its icon.
void TestSettings::buttonsBelowThePages()
{
    TSettings dialog(nullptr, Report);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QRect inside(QPoint(), dialog.size());
    for (const QPushButton* button : {dialog.Ok, dialog.Cancel}) {
        const QString name = button->objectName();
        QVERIFY2(button->isVisible(), qPrintable(name));
        QVERIFY2(inside.contains(button->geometry()), qPrintable(name));
        // QRect::bottom() is the last row inside the rectangle, so strictly greater means that the
        // button starts below the tab widget and shares no row with it.
        QVERIFY2(button->geometry().top() > dialog.PageControl->geometry().bottom(),
                 qPrintable(name));
        QVERIFY2(CaptionFits(button), qPrintable(name));
    }
    QVERIFY(!dialog.Ok->geometry().intersects(dialog.Cancel->geometry()));
    QVERIFY(dialog.Cancel->geometry().right() < dialog.Ok->geometry().left());
    QCOMPARE(dialog.Ok->y(), dialog.Cancel->y());
}

void TestSettings::tabWalksTheControls_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("walk");
    // The disabled boxes take no focus. The second page's controls follow the
    // first page's in one round, so the page tabs come after the buttons on
    // the first page and before them on the second.
    QTest::newRow("Options") << 0
                             << QStringList{"AutomaticDownload", "AdjustWindow", "Ok", "Cancel",
                                            "tabs"};
    QTest::newRow("Watching") << 1 << QStringList{"ShowAge",       "RetryAfterFailures",
                                                  "KeepPictures",  "KeepHours",
                                                  "KeepMegabytes", "NotifyOffline",
                                                  "PlayLive",      "LiveTiles",
                                                  "tabs",          "Ok",
                                                  "Cancel"};
}

// Tab reaches every control that takes input, once round in the order
// listed, and Shift+Tab walks back the same way.
void TestSettings::tabWalksTheControls()
{
    QFETCH(int, page);
    QFETCH(QStringList, walk);

    TSettings dialog(nullptr, Report);
    dialog.show();
    // QApplication::focusWidget() is null while no window of the program is active, so the dialog
    // is activated and waited for before the first key.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // The page is switched before the focus is set, because a control on a hidden page cannot take
    // the focus.
    dialog.PageControl->setCurrentIndex(page);
    QWidget* first = dialog.findChild<QWidget*>(walk.first());
    QVERIFY(first);
    first->setFocus();
    QTRY_COMPARE(FocusedControl(dialog), walk.first());

    // Once round, back to the first.
    QStringList forward{FocusedControl(dialog)};
    // Each key goes to whichever control has the focus by then. The list starts with the first
    // control and grows by one with each key: the five stops of the first page give six entries,
    // the last equal to the first.
    for (qsizetype i = 0; i < walk.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        forward << FocusedControl(dialog);
    }
    QCOMPARE(forward, walk + QStringList{walk.first()});

    // Each stop is put in front, so a walk backwards reads forwards. From AutomaticDownload the
    // first Shift+Tab leads to the tabs, giving tabs, AutomaticDownload; after the full round the
    // list equals the forward one.
    QStringList backward{FocusedControl(dialog)};
    for (qsizetype i = 0; i < walk.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        backward.prepend(FocusedControl(dialog));
    }
    QCOMPARE(backward, walk + QStringList{walk.first()});
}

void TestSettings::firstRunWritesTwelveValues()
{
    QPoint placeShown;
    QSize frameSize;
    bool allUnchecked = false;
    ModalAnswers script({[&](QWidget* modal) {
        auto* dialog = qobject_cast<TSettings*>(modal);
        QVERIFY(dialog);
        // Place and frame are noted while the dialog is open, as it no longer exists once
        // RunSettingsDialog() has returned. The frame depends on the platform's window borders, so
        // it is measured instead of assumed.
        placeShown = dialog->pos();
        frameSize = dialog->frameGeometry().size();
        allUnchecked = !dialog->AutomaticDownload->isChecked() &&
                       !dialog->AdjustWindow->isChecked() && !dialog->RememberSize->isChecked() &&
                       !dialog->RememberLast->isChecked();
        QTest::mouseClick(dialog->Cancel, Qt::LeftButton);
    }});
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    QVERIFY(script.unexpected.isEmpty());
    QVERIFY(script.errors().isEmpty());
    QCOMPARE(placeShown, QPoint(233, 211));
    QVERIFY(allUnchecked);
    // Closed by Cancel, the dialog leaves the caller's flags at their defaults, although it stores
    // its values all the same.
    QVERIFY(flags == TSettingsFlags{});

    // The file is QSettings' own INI text, which lists names alphabetically;
    // what counts is that exactly these twelve values are there.
    const QString normal =
        QStringLiteral("233,211,%1,%2").arg(233 + frameSize.width()).arg(211 + frameSize.height());
    QMap<QString, QString> expected{
        {"Flags", "0"},
        {"ShowCmd", "1"},
        {"PixelsPerInch", Resolution()},
        {"MinMaxPos" + ScreenSuffix(), "-1,-1,-1,-1"},
        {"MinMaxPos", "-1,-1,-1,-1"},
        {"NormPos" + ScreenSuffix(), normal},
        {"NormPos", normal},
        {"Visible", "0"},
        {"AdjustWindow_Checked", "False"},
        {"AutomaticDownload_Checked", "False"},
        {"RememberLast_Checked", "False"},
        {"RememberSize_Checked", "False"},
        {"ShowAge_Checked", "True"},
        {"RetryAfterFailures_Checked", "True"},
        {"KeepPictures_Checked", "True"},
        {"KeepHours_Value", "24"},
        {"KeepMegabytes_Value", "1024"},
        {"NotifyOffline_Checked", "True"},
        {"PlayLive_Checked", "True"},
    };
    const auto stored = StoredValues();
    // Nineteen values in all: eight for the window, four boxes of the first page and seven options
    // of the second. LiveTiles is not among them on a first run. The count is taken from the list,
    // because the map would hide a name stored twice.
    QCOMPARE(stored.size(), 19);
    QMap<QString, QString> storedMap;
    for (const auto& [name, value] : stored)
        storedMap.insert(name, value);
    QCOMPARE(storedMap, expected);
}

void TestSettings::startUpReadWritesNothing()
{
    // Reading from an empty store gives the defaults and must not create the file.
    QVERIFY(ReadSettingsFlags(nullptr, Report) == TSettingsFlags{});
    QVERIFY(!QFile::exists(SettingsFile()));

    StoreSetting(QStringLiteral("AutomaticDownload_Checked"), QStringLiteral("True"));
    StoreSetting(QStringLiteral("RememberLast_Checked"), QStringLiteral("True"));
    const QByteArray before = ConfigText();
    QVERIFY(ReadSettingsFlags(nullptr, Report) == Flags(true, false, false, true));
    {
        QWidget owner;
        // A dialog that is changed but never shown must not store its change when it is freed. It
        // is declared after its owner and so destroyed first, which keeps the owner from deleting
        // it a second time.
        TSettings unshown(&owner, Report);
        unshown.AdjustWindow->setChecked(true);
    }
    QCOMPARE(ConfigText(), before);
}

void TestSettings::closingWays_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("copied");
    // The second column tells whether the flags of the caller are replaced. The stored values are
    // the same in all five rows.
    QTest::newRow("OK") << "ok" << true;
    QTest::newRow("Enter") << "enter" << true;
    QTest::newRow("Cancel") << "cancel" << false;
    QTest::newRow("Esc") << "escape" << false;
    QTest::newRow("close box") << "close" << false;
}

void TestSettings::closingWays()
{
    QFETCH(QString, how);
    QFETCH(bool, copied);

    QWidget owner;
    ModalAnswers script({[&](QWidget* modal) {
        auto* dialog = qobject_cast<TSettings*>(modal);
        QVERIFY(dialog);
        QTest::mouseClick(dialog->AutomaticDownload, Qt::LeftButton);
        QVERIFY(dialog->AutomaticDownload->isChecked());
        if (how == QLatin1String("ok"))
            QTest::mouseClick(dialog->Ok, Qt::LeftButton);
        else if (how == QLatin1String("enter"))
            QTest::keyClick(dialog, Qt::Key_Return);
        else if (how == QLatin1String("cancel"))
            QTest::mouseClick(dialog->Cancel, Qt::LeftButton);
        else if (how == QLatin1String("escape"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            dialog->close();
    }});
    // Earlier flags that the dialog does not show: OK replaces them all.
    TSettingsFlags flags = Flags(false, true, false, false);
    RunSettingsDialog(&owner, flags, Report);
    QVERIFY(script.allAnswered());
    QVERIFY(script.unexpected.isEmpty());
    // The dialog was a child of the owner, so finding none shows that it was freed before the call
    // returned.
    QVERIFY(owner.findChildren<TSettings*>().isEmpty());

    QVERIFY(flags ==
            (copied ? Flags(true, false, false, false) : Flags(false, true, false, false)));
    // Every way of closing stores what the dialog showed.
    QCOMPARE(StoredValue("AutomaticDownload_Checked"), QStringLiteral("True"));
    QCOMPARE(StoredValue("AdjustWindow_Checked"), QStringLiteral("False"));
    QCOMPARE(StoredValue("Visible"), QStringLiteral("0"));

    // A restart takes the stored state over, and so does the next dialog.
    QVERIFY(ReadSettingsFlags(nullptr, Report) == Flags(true, false, false, false));
    TSettings next(nullptr, Report);
    QVERIFY(next.AutomaticDownload->isChecked());
}

void TestSettings::storedText_data()
{
    QTest::addColumn<QString>("text");
    // The box as a new dialog shows it: unchecked unless the text says true.
    QTest::addColumn<bool>("checked");
    // A box checked before the text is read: only a false text unchecks it.
    QTest::addColumn<bool>("staysChecked");
    // What the dialog stores when it closes.
    QTest::addColumn<QString>("stored");
    // A text has one of three effects: true checks the box, false unchecks it, and anything else
    // leaves it as it was. Letter case and blanks around the word do not matter, whereas a
    // no-break space does and makes the text count as neither.
    QTest::newRow("True") << "True" << true << true << "True";
    QTest::newRow("true") << "true" << true << true << "True";
    QTest::newRow(" TRUE ") << " TRUE " << true << true << "True";
    QTest::newRow("tab, CR, LF") << "\ttRuE\r\n" << true << true << "True";
    QTest::newRow("false") << "fALSE" << false << false << "False";
    QTest::newRow("false in blanks") << " False\t\n" << false << false << "False";
    // For 1 the two columns differ: a new dialog's box stays unchecked and a checked box stays
    // checked, as the text is neither true nor false.
    QTest::newRow("1") << "1" << false << true << "False";
    QTest::newRow("yes") << "yes" << false << true << "False";
    QTest::newRow("inner blank") << "Tr ue" << false << true << "False";
    QTest::newRow("no-break space") << QStringLiteral("\u00a0True") << false << true << "False";
    QTest::newRow("no-break space, false")
        << QStringLiteral("False\u00a0") << false << true << "False";
    QTest::newRow("empty") << "" << false << true << "False";
}

void TestSettings::storedText()
{
    QFETCH(QString, text);
    QFETCH(bool, checked);
    QFETCH(bool, staysChecked);
    QFETCH(QString, stored);
    // The same text is read twice below, by a box that starts unchecked and by one that starts
    // checked. Both readings must come before RunSettingsDialog(), which overwrites the text when
    // the dialog closes.
    StoreSetting(QStringLiteral("AdjustWindow_Checked"), text);
    {
        TSettings dialog(nullptr, Report);
        QCOMPARE(dialog.AdjustWindow->isChecked(), checked);
    }

    QCheckBox box;
    // The stored name is built from the object name, so the lone box needs this one to find
    // AdjustWindow_Checked.
    box.setObjectName(QStringLiteral("AdjustWindow"));
    box.setChecked(true);
    FormStorage storage(&box, QStringLiteral("TSettings"), {&box});
    storage.RestoreProperties();
    QCOMPARE(box.isChecked(), staysChecked);

    ModalAnswers script({[](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); }});
    TSettingsFlags flags;
    // The text is replaced by what the box shows, so yes becomes False and a true in any spelling
    // becomes True.
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    QCOMPARE(StoredValue("AdjustWindow_Checked"), stored);
}

void TestSettings::valueThatIsNoTextLeavesBox()
{
    // Unquoted commas in the INI file read back as a list, not as text.
    StoreSetting(QStringLiteral("AdjustWindow_Checked"), QStringList{"True", "True"});
    StoreSetting(QStringLiteral("AutomaticDownload_Checked"), QStringLiteral("True"));
    // A size is another type that is not plain text; like the list, it leaves its box unchecked
    // and the other boxes are still read.
    StoreSetting(QStringLiteral("RememberSize_Checked"), QVariant(QSize(1, 1)));
    StoreSetting(QStringLiteral("RememberLast_Checked"), QStringLiteral("true"));
    // A script without answers expects no window at all. Events are processed before the check so
    // that a report waiting in the queue would still appear and be noticed.
    ModalAnswers script;
    QVERIFY(ReadSettingsFlags(nullptr, Report) == Flags(true, false, false, true));
    QCoreApplication::processEvents();
    QVERIFY(script.unexpected.isEmpty());
}

void TestSettings::disabledBoxKeepsStoredState()
{
    StoreSetting(QStringLiteral("RememberSize_Checked"), QStringLiteral("True"));
    bool shownChecked = false;
    ModalAnswers script({[&](QWidget* modal) {
        auto* dialog = qobject_cast<TSettings*>(modal);
        QVERIFY(dialog);
        shownChecked = dialog->RememberSize->isChecked();
        // The click falls on a disabled box and must change nothing. The stored True still reaches
        // both the flags and the file, so a box that cannot be used does not lose its state.
        QTest::mouseClick(dialog->RememberSize, Qt::LeftButton);
        QTest::mouseClick(dialog->Ok, Qt::LeftButton);
    }});
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(shownChecked);
    QVERIFY(flags == Flags(false, false, true, false));
    QCOMPARE(StoredValue("RememberSize_Checked"), QStringLiteral("True"));
}

void TestSettings::reopensWhereMoved()
{
    QSize frameSize;
    ModalAnswers script({
        [&](QWidget* modal) {
            // The frame is measured before the move; moving changes the place alone, so the
            // expected right and bottom can be worked out from it later.
            frameSize = modal->frameGeometry().size();
            modal->move(300, 150);
            static_cast<QDialog*>(modal)->reject();
        },
        [](QWidget* modal) {
            // The second answer belongs to the second dialog, which has to open at the place the
            // first one stored, in its designed size.
            QCOMPARE(modal->pos(), QPoint(300, 150));
            QCOMPARE(modal->size(), QSize(399, 273));
            static_cast<QDialog*>(modal)->reject();
        },
    });
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    const QString normal =
        QStringLiteral("300,150,%1,%2").arg(300 + frameSize.width()).arg(150 + frameSize.height());
    // The place is stored under this screen's size and under the plain name, so another screen
    // size still finds a value to start from.
    QCOMPARE(StoredValue("NormPos" + ScreenSuffix()), normal);
    QCOMPARE(StoredValue("NormPos"), normal);
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
}

void TestSettings::placement_data()
{
    using Values = QMap<QString, QString>;
    QTest::addColumn<Values>("values");
    QTest::addColumn<QPoint>("opensAt");

    const QString here = ScreenSuffix();
    const QString elsewhere = QStringLiteral("(1x1)");
    const QString ppi = Resolution();
    // The values are left, top, right and bottom for the 399 x 273 dialog: 40 + 399 is 439 and 50
    // + 273 is 323. The name with this screen's size is preferred to the plain one.
    QTest::newRow("this screen size first")
        << Values{{"NormPos" + here, "40,50,439,323"}, {"NormPos", "60,70,459,343"}}
        << QPoint(40, 50);
    QTest::newRow("other screen size: plain value")
        << Values{{"NormPos" + elsewhere, "40,50,439,323"}, {"NormPos", "60,70,459,343"}}
        << QPoint(60, 70);
    QTest::newRow("empty suffixed value: plain value")
        << Values{{"NormPos" + here, ""}, {"NormPos", "60,70,459,343"}} << QPoint(60, 70);
    // The stored corners describe a window of 20 x 20, but only the place is used: the dialog has
    // a fixed size.
    QTest::newRow("own size kept") << Values{{"NormPos", "10,20,30,40"}} << QPoint(10, 20);
    // Blanks and commas both separate, and several in a row count as one, so the words are 80, 90
    // and 1.
    QTest::newRow("blanks and commas")
        << Values{{"NormPos", " 80 ,, 90,1"}, {"PixelsPerInch", ppi}} << QPoint(80, 90);
    // A word that is no number leaves its own coordinate at the default: x keeps 233 for the left,
    // and 95 is still used for the top.
    QTest::newRow("non-integer words keep the present place")
        << Values{{"NormPos", "x,95"}} << QPoint(233, 95);
    QTest::newRow("too few words") << Values{{"NormPos", "120"}} << QPoint(120, 211);
    // A place stored at another resolution, here 24 higher than the present one, is not used and
    // the dialog opens at its default place.
    QTest::newRow("resolution changed")
        << Values{{"NormPos", "60,70,459,343"},
                  {"PixelsPerInch", QString::number(ppi.toInt() + 24)}}
        << QPoint(233, 211);
    QTest::newRow("resolution unreadable counts as current")
        << Values{{"NormPos", "60,70,459,343"}, {"PixelsPerInch", "many"}} << QPoint(60, 70);
    QTest::newRow("only minimised and maximised positions")
        << Values{{"MinMaxPos", "1,2,3,4"}} << QPoint(233, 211);
    // Both this row and the next name a place that no screen shows, so the default is used. The
    // next one tries the ends of the int range, where adding a width or height could overflow.
    QTest::newRow("place on no screen")
        << Values{{"NormPos", "100000,100000,1,1"}} << QPoint(233, 211);
    QTest::newRow("32-bit limits")
        << Values{{"NormPos", "2147483647,-2147483648"}} << QPoint(233, 211);
}

void TestSettings::placement()
{
    using Values = QMap<QString, QString>;
    // The alias is needed because a type with a comma in it would be split into two arguments by
    // the QFETCH macro.
    QFETCH(Values, values);
    QFETCH(QPoint, opensAt);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        StoreSetting(it.key(), it.value());

    QPoint shownAt;
    QSize shownSize;
    QSize frameSize;
    ModalAnswers script({[&](QWidget* modal) {
        shownAt = modal->pos();
        shownSize = modal->size();
        frameSize = modal->frameGeometry().size();
        static_cast<QDialog*>(modal)->reject();
    }});
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    // Unusable text is passed over without a report, unlike a value of the wrong type, which
    // positionNotText() covers.
    QVERIFY(script.errors().isEmpty());
    QCOMPARE(shownAt, opensAt);
    QCOMPARE(shownSize, QSize(399, 273));
    // What was found is written back under this screen's size.
    QCOMPARE(StoredValue("NormPos" + ScreenSuffix()), QStringLiteral("%1,%2,%3,%4")
                                                          .arg(opensAt.x())
                                                          .arg(opensAt.y())
                                                          .arg(opensAt.x() + frameSize.width())
                                                          .arg(opensAt.y() + frameSize.height()));
}

void TestSettings::positionNotText_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("NormPos") << "NormPos";
    QTest::newRow("NormPos at this size") << "NormPos" + ScreenSuffix();
    QTest::newRow("MinMaxPos") << "MinMaxPos";
    QTest::newRow("Flags") << "Flags";
    QTest::newRow("PixelsPerInch") << "PixelsPerInch";
}

void TestSettings::positionNotText()
{
    QFETCH(QString, name);
    StoreSetting(QStringLiteral("NormPos"), QStringLiteral("60,70,459,343"));
    // In the NormPos row this replaces the good place stored just before. In the other rows that
    // place stays readable, yet the dialog must not use it: one wrong type spoils the whole
    // position.
    StoreSetting(name, QStringList{"1", "2", "3", "4"});
    const QByteArray before = ConfigText();

    QPoint shownAt;
    // The report is answered first and the dialog second, so the failure has to show up before the
    // dialog does.
    ModalAnswers script({AcknowledgeError(), [&](QWidget* modal) {
                             auto* dialog = qobject_cast<TSettings*>(modal);
                             QVERIFY(dialog);
                             shownAt = dialog->pos();
                             // It works normally...
                             QTest::mouseClick(dialog->AutomaticDownload, Qt::LeftButton);
                             QTest::mouseClick(dialog->Ok, Qt::LeftButton);
                         }});
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    QCOMPARE(script.errors(),
             QStringList{QStringLiteral("Velmorak Webcams: Invalid data type for '%1'").arg(name)});
    // The default place, not 60,70, in every row.
    QCOMPARE(shownAt, QPoint(233, 211));
    QVERIFY(flags == Flags(true, false, false, false));
    // ...but writes nothing, at its close or when freed.
    QCOMPARE(ConfigText(), before);
}

void TestSettings::unwritableStore_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("pressOk");
    // Something else where the store must go stops every user; permission
    // bits do not stop the superuser, so those rows run without privileges.
    QTest::newRow("file is a folder, OK") << "file" << true;
    QTest::newRow("file is a folder, Cancel") << "file" << false;
    QTest::newRow("folder is a file, OK") << "folder" << true;
    QTest::newRow("file is write-protected, OK") << "protected file" << true;
    QTest::newRow("folder is read-only, OK") << "read-only folder" << true;
}

void TestSettings::unwritableStore()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, pressOk);
    if (obstacle == QLatin1String("file")) {
        // A folder with the file's own name keeps the file from being opened or created.
        QVERIFY(QDir().mkpath(SettingsFile()));
    } else if (obstacle == QLatin1String("folder")) {
        // The real folder has to go before a plain file can take its name.
        QDir(SettingsFolder()).removeRecursively();
        QFile file(SettingsFolder());
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        RUN_WHERE_FILE_MODES_BIND();
        QVERIFY(QDir().mkpath(SettingsFolder()));
        if (obstacle == QLatin1String("protected file")) {
            QFile file(SettingsFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setPermissions(QFile::ReadOwner));
        } else {
            // Reading and entering the folder stay allowed, so that creating the file is what
            // fails, not finding the path.
            QVERIFY(QFile::setPermissions(SettingsFolder(), QFile::ReadOwner | QFile::ExeOwner));
        }
    }

    // Three windows are expected: the dialog, then two reports. One report more would be
    // unexpected and one fewer would leave an answer unused; both are checked.
    ModalAnswers script({
        [&](QWidget* modal) {
            auto* dialog = qobject_cast<TSettings*>(modal);
            QVERIFY(dialog);
            QTest::mouseClick(dialog->AutomaticDownload, Qt::LeftButton);
            QTest::mouseClick(pressOk ? dialog->Ok : dialog->Cancel, Qt::LeftButton);
        },
        AcknowledgeError(),
        AcknowledgeError(),
    });
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    QVERIFY(script.unexpected.isEmpty());
    // Once at the close, once more when the dialog is freed.
    const QString failed = QStringLiteral("Velmorak Webcams: Failed to set data for 'Flags'");
    QCOMPARE(script.errors(), (QStringList{failed, failed}));
    // The choice still reaches the caller after OK although it could not be stored, so a store
    // failure costs the next start its values but not the running program.
    QVERIFY(flags == (pressOk ? Flags(true, false, false, false) : TSettingsFlags{}));
}

void TestSettings::retryOnFreeWritesVisible()
{
    // Starts with the same obstacle as the first rows of unwritableStore(), but it is removed
    // between the two attempts to store.
    QVERIFY(QDir().mkpath(SettingsFile()));
    ModalAnswers script({
        [](QWidget* modal) {
            auto* dialog = qobject_cast<TSettings*>(modal);
            QVERIFY(dialog);
            QTest::mouseClick(dialog->AdjustWindow, Qt::LeftButton);
            QTest::mouseClick(dialog->Ok, Qt::LeftButton);
        },
        [](QWidget* modal) {
            // The obstacle goes away while the first failure is reported.
            QVERIFY(QDir(SettingsFile()).removeRecursively());
            static_cast<QDialog*>(modal)->accept();
        },
    });
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    // One report alone: the attempt made when the dialog is freed succeeds and stores the full set
    // of values.
    QCOMPARE(script.errors().size(), 1);
    QVERIFY(flags == Flags(false, true, false, false));
    // A normal close stores 0 here, as closingWays() checks. The later attempt stores 1, which
    // shows that these values come from it.
    QCOMPARE(StoredValue("Visible"), QStringLiteral("1"));
    QCOMPARE(StoredValue("AdjustWindow_Checked"), QStringLiteral("True"));
    QCOMPARE(StoredValues().size(), 19);
}

void TestSettings::watchingPageStoredAndRead()
{
    // The options of the second page are on until turned off.
    const TSettingsFlags first = ReadSettingsFlags(nullptr, Report);
    QVERIFY(first.ShowAge && first.RetryAfterFailures && first.PlayLive);

    ModalAnswers script({[&](QWidget* modal) {
        auto* dialog = qobject_cast<TSettings*>(modal);
        QVERIFY(dialog);
        QCOMPARE(dialog->PageControl->count(), 2);
        QCOMPARE(dialog->PageControl->tabText(0), QStringLiteral("Options"));
        QCOMPARE(dialog->PageControl->tabText(1), QStringLiteral("Watching"));
        QCOMPARE(dialog->ShowAge->text(), QStringLiteral("Show the picture's age"));
        QCOMPARE(dialog->RetryAfterFailures->text(),
                 QStringLiteral("Retry after network failures"));
        QCOMPARE(dialog->NotifyOffline->text(),
                 QStringLiteral("Notify when a camera goes offline"));
        // The page has to be the current one before its controls are clicked, as the clicks need
        // visible targets.
        dialog->PageControl->setCurrentIndex(1);
        QVERIFY(dialog->Watching->rect().contains(dialog->NotifyOffline->geometry()));
        QVERIFY(dialog->NotifyOffline->sizeHint().width() <= dialog->NotifyOffline->width());
        QTest::mouseClick(dialog->RetryAfterFailures, Qt::LeftButton);
        QCOMPARE(dialog->PlayLive->text(), QStringLiteral("Play stream cameras live"));
        QVERIFY(dialog->Watching->rect().contains(dialog->PlayLive->geometry()));
        QTest::mouseClick(dialog->NotifyOffline, Qt::LeftButton);
        // Without a point QTest clicks the middle of the widget, which may lie beyond a short
        // caption. This one lands near the left edge, by the box itself.
        QTest::mouseClick(dialog->PlayLive, Qt::LeftButton, {}, QPoint(8, 8));
        QTest::mouseClick(dialog->Ok, Qt::LeftButton);
    }});
    QVERIFY(first.NotifyOffline);
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    QVERIFY(flags.ShowAge);
    QVERIFY(!flags.RetryAfterFailures);
    QVERIFY(!flags.NotifyOffline);
    QVERIFY(!flags.PlayLive);
    QCOMPARE(StoredValue("RetryAfterFailures_Checked"), QStringLiteral("False"));
    QCOMPARE(StoredValue("NotifyOffline_Checked"), QStringLiteral("False"));
    QCOMPARE(StoredValue("ShowAge_Checked"), QStringLiteral("True"));
    QCOMPARE(StoredValue("PlayLive_Checked"), QStringLiteral("False"));
    // Read afresh from the store, as at a program start, to show that the options turned off stay
    // off and ShowAge stays on.
    const TSettingsFlags restarted = ReadSettingsFlags(nullptr, Report);
    QVERIFY(restarted.ShowAge && !restarted.RetryAfterFailures && !restarted.NotifyOffline &&
            !restarted.PlayLive);
}

void TestSettings::keptPicturesOptions()
{
    // On by default: a day, at most 1 GB (1024 MB).
    const TSettingsFlags first = ReadSettingsFlags(nullptr, Report);
    QVERIFY(first.KeepPictures);
    QCOMPARE(first.KeepHours, 24);
    QCOMPARE(first.KeepMegabytes, 1024);

    ModalAnswers script({[&](QWidget* modal) {
        auto* dialog = qobject_cast<TSettings*>(modal);
        QVERIFY(dialog);
        dialog->PageControl->setCurrentIndex(1);
        QCOMPARE(dialog->KeepPictures->text(), QStringLiteral("Keep pictures to look back"));
        QVERIFY(dialog->Watching->rect().contains(dialog->KeepMegabytes->geometry()));
        // The new controls follow the page's boxes in the tab order, each
        // with a name a screen reader can say.
        QWidget* focus = dialog->ShowAge;
        for (QWidget* next :
             std::initializer_list<QWidget*>{dialog->RetryAfterFailures, dialog->KeepPictures,
                                             dialog->KeepHours, dialog->KeepMegabytes}) {
            // Labels take no focus; a spin box's own editor is the box.
            do
                focus = focus->nextInFocusChain();
            // The focus chain is a ring of all the dialog's widgets, including labels and the
            // editors inside number fields. Stepping on until a widget takes Tab and is no such
            // editor gives the stop a user would reach next.
            while (!(focus->focusPolicy() & Qt::TabFocus) ||
                   qobject_cast<QSpinBox*>(focus->parentWidget()));
            QCOMPARE(focus, next);
        }
        // Every figure shows whole, within the page.
        for (const QSpinBox* number :
             {dialog->KeepHours, dialog->KeepMegabytes, dialog->LiveTiles}) {
            // The size hint of a number field allows for its longest value, so a field at least
            // that wide cuts nothing off.
            QVERIFY2(number->sizeHint().width() <= number->width(),
                     qPrintable(number->objectName()));
            QVERIFY(dialog->Watching->rect().contains(number->geometry()));
        }
        QCOMPARE(dialog->KeepHours->accessibleName(), QStringLiteral("Keep them for"));
        QCOMPARE(dialog->KeepMegabytesLabel->buddy(), dialog->KeepMegabytes);
        QVERIFY(dialog->KeepHours->isEnabled());

        // By keyboard: two days, 2048 MB.
        dialog->KeepHours->setFocus();
        // Selecting the old 24 first makes the typed digits replace it instead of being added to
        // it.
        dialog->KeepHours->selectAll();
        QTest::keyClicks(dialog->KeepHours, QStringLiteral("48"));
        dialog->KeepMegabytes->setFocus();
        // Four steps up lead from 1024 to 2048, so one step is 256 MB.
        QTest::keyClick(dialog->KeepMegabytes, Qt::Key_Up);
        QTest::keyClick(dialog->KeepMegabytes, Qt::Key_Up);
        QTest::keyClick(dialog->KeepMegabytes, Qt::Key_Up);
        QTest::keyClick(dialog->KeepMegabytes, Qt::Key_Up);
        // The live budget, typed, to its top end.
        QCOMPARE(dialog->LiveTiles->value(), 16);
        QCOMPARE(dialog->LiveTiles->accessibleName(), QStringLiteral("Live tiles on the wall:"));
        dialog->LiveTiles->setFocus();
        dialog->LiveTiles->selectAll();
        // The field takes at most 256, as the rows of storedNumber_data() show. The first two
        // digits make 99; the third would make 999, which is out of range, so the key is refused
        // and 99 remains.
        QTest::keyClicks(dialog->LiveTiles, QStringLiteral("999"));
        // Turned off, the limits have nothing to limit.
        QTest::mouseClick(dialog->KeepPictures, Qt::LeftButton);
        QVERIFY(!dialog->KeepHours->isEnabled());
        QVERIFY(!dialog->KeepMegabytes->isEnabled());
        QTest::mouseClick(dialog->Ok, Qt::LeftButton);
    }});
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    QVERIFY(!flags.KeepPictures);
    // The limits were changed before the option was turned off, and they are kept although their
    // fields are disabled by then.
    QCOMPARE(flags.KeepHours, 48);
    QCOMPARE(flags.KeepMegabytes, 2048);
    QCOMPARE(flags.LiveTiles, 99);
    QCOMPARE(StoredLiveTiles(), 99);
    QCOMPARE(StoredValue("KeepPictures_Checked"), QStringLiteral("False"));
    QCOMPARE(StoredValue("KeepHours_Value"), QStringLiteral("48"));
    QCOMPARE(StoredValue("KeepMegabytes_Value"), QStringLiteral("2048"));
    // The other values are stored as before.
    QCOMPARE(StoredValue("ShowAge_Checked"), QStringLiteral("True"));

    const TSettingsFlags restarted = ReadSettingsFlags(nullptr, Report);
    QVERIFY(!restarted.KeepPictures);
    QCOMPARE(restarted.KeepHours, 48);
    QCOMPARE(restarted.KeepMegabytes, 2048);
    TSettings next(nullptr, Report);
    // The dependency is applied when the stored state is loaded too, not just when the box is
    // clicked.
    QVERIFY(!next.KeepHours->isEnabled());
}

void TestSettings::storedNumber_data()
{
    QTest::addColumn<QString>("name");
    // The value is a QVariant so that a row can store something other than text, such as the list
    // in the row named not text.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("value");
    // What the dialog stores when it closes.
    QTest::addColumn<QString>("storedAfter");
    const QString hours = QStringLiteral("KeepHours_Value");
    const QString megabytes = QStringLiteral("KeepMegabytes_Value");
    QTest::newRow("a number") << hours << QVariant(QStringLiteral("72")) << 72 << "72";
    QTest::newRow("blanks around") << hours << QVariant(QStringLiteral(" 72\t")) << 72 << "72";
    QTest::newRow("an hour, the least") << hours << QVariant(QStringLiteral("1")) << 1 << "1";
    QTest::newRow("a year, the most")
        << hours << QVariant(QStringLiteral("8760")) << 8760 << "8760";
    // A number outside its range is not moved to the nearest limit but replaced by the default: 0
    // and 8761 hours both give 24, 9 MB gives 1024 and 257 tiles give 16.
    QTest::newRow("below the range") << hours << QVariant(QStringLiteral("0")) << 24 << "24";
    QTest::newRow("an hour over a year") << hours << QVariant(QStringLiteral("8761")) << 24 << "24";
    QTest::newRow("above the range") << hours << QVariant(QStringLiteral("999999")) << 24 << "24";
    QTest::newRow("not a number") << hours << QVariant(QStringLiteral("a week")) << 24 << "24";
    QTest::newRow("a fraction") << hours << QVariant(QStringLiteral("1.5")) << 24 << "24";
    QTest::newRow("not text") << hours << QVariant(QStringList{"7", "2"}) << 24 << "24";
    QTest::newRow("megabytes") << megabytes << QVariant(QStringLiteral("2048")) << 2048 << "2048";
    QTest::newRow("10 MB, the least")
        << megabytes << QVariant(QStringLiteral(" 10 ")) << 10 << "10";
    QTest::newRow("below 10 MB") << megabytes << QVariant(QStringLiteral("9")) << 1024 << "1024";
    QTest::newRow("1 TB, the most")
        << megabytes << QVariant(QStringLiteral("1048576")) << 1048576 << "1048576";
    QTest::newRow("above 1 TB") << megabytes << QVariant(QStringLiteral("1048577")) << 1024
                                << "1024";
    // This name has no _Value ending, unlike the two above.
    const QString tiles = QStringLiteral("LiveTiles");
    // Zero is a valid number of live tiles, whereas zero hours fall outside their range.
    QTest::newRow("no live tiles") << tiles << QVariant(QStringLiteral("0")) << 0 << "0";
    QTest::newRow("256 live tiles, the most")
        << tiles << QVariant(QStringLiteral("256")) << 256 << "256";
    QTest::newRow("257 live tiles") << tiles << QVariant(QStringLiteral("257")) << 16 << "16";
    QTest::newRow("live tiles below zero") << tiles << QVariant(QStringLiteral("-1")) << 16 << "16";
}

void TestSettings::storedNumber()
{
    QFETCH(QString, name);
    QFETCH(QVariant, stored);
    QFETCH(int, value);
    QFETCH(QString, storedAfter);
    StoreSetting(name, stored);
    const TSettingsFlags read = ReadSettingsFlags(nullptr, Report);
    // The stored name picks the member to compare; a name that is neither hours nor tiles stands
    // for the megabytes.
    QCOMPARE(name == QLatin1String("KeepHours_Value") ? read.KeepHours
             : name == QLatin1String("LiveTiles")     ? read.LiveTiles
                                                      : read.KeepMegabytes,
             value);

    ModalAnswers script({[](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); }});
    TSettingsFlags flags;
    RunSettingsDialog(nullptr, flags, Report);
    QVERIFY(script.allAnswered());
    // Closing the dialog writes back the number that was used, so an unusable entry is replaced by
    // the default in the file.
    QCOMPARE(StoredValue(name), storedAfter);
}

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(TestSettings)
#include "test_settings.moc"
