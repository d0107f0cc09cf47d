/*
 * Drives the camera editor with key and mouse events and checks what New and Edit leave behind:
 * the files in a cams folder, the catalogue's entries and the menu built from them. Tests of the
 * two commands first queue the user's part, then call the command, whose dialog runs that part,
 * and compare the locals it filled once the command has returned. init() gives each test and data
 * row an empty folder and new objects. Edits go through Edit(), which keeps the test's copy of the
 * camera and m_currentFile in step with the catalogue.
 */
#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTest>

#include "catalogue/Camera.h"
#include "catalogue/CameraEditor.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCameraMenu.h"
#include "catalogue/TNew_webcam.h"
#include "catalogue/TUpDown.h"
#include "core/Exception.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/ModalAnswers.h"

namespace {

// Types text key by key, letters outside ASCII as the keyboard would send them.
void Type(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(widget, char(c.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Empties the field by keys before typing, so an empty text leaves it empty. What is typed passes
// through the field's handling of keys, as a user's typing would.
void Retype(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    Type(edit, text);
}

// The group box is editable, so its text is changed in the line edit inside it.
void RetypeGroup(QComboBox* group, const QString& text)
{
    Retype(group->lineEdit(), text);
}

// Puts text in place of the whole field by Ctrl+V. Tests use this for what typing would not let
// through: the title refuses a typed slash but takes a pasted one.
void Paste(QLineEdit* edit, const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
}

// Keys go to the focused control only once the window is active: a dialog
// that never becomes so fails the test where its answer was queued (the
// answers' runner then closes it), within a bound, rather than being typed
// into in vain or closed unremarked.
bool PutFile(const QString& path, const QByteArray& bytes)
{
    // WriteOnly empties a file that is already there. The result is true only when all the bytes
    // were taken, and the file is closed on return, so a test can read it at once.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// On false the caller must leave its answer without typing; the failure has then been recorded
// already.
bool Activated(QWidget* dialog, const CallSite& where)
{
    // The runner's own limit, used for the wait and for the message alike, so that the two cannot
    // differ.
    constexpr int kBoundMs = ModalAnswers::kBoundMs;
    if (QTest::qWaitForWindowActive(dialog, kBoundMs))
        return true;
    // Called directly because QFAIL would name this line and return without a value. The file and
    // line in where are those of the test that queued the answer, and the call itself does not
    // leave the function.
    QTest::qFail(
        qPrintable(QStringLiteral("%1 \"%2\" did not become the active window "
                                  "within %3 ms; the keys would go elsewhere")
                       .arg(QLatin1String(dialog->metaObject()->className()), dialog->windowTitle())
                       .arg(kBoundMs)),
        where.File, where.Line);
    return false;
}

} // namespace

// The helpers stand in plain private sections between the slots: Qt Test runs each private slot as
// a test, apart from init, cleanup and the _data functions, so a helper declared as a slot would
// be run too.
class TestCameraEditor : public QObject
{
    Q_OBJECT

private:
    // One folder for the whole run. init() empties it and makes it again, so its path stays the
    // same from test to test.
    QTemporaryDir m_root;
    // The cams folder with a slash at its end; file names are simply added to it.
    QString m_cams;
    // The parent handed to New and Edit. Its title is set in init(), and tests check that the
    // commands leave it alone.
    std::unique_ptr<QWidget> m_window;
    // The menu that m_menu fills with groups and cameras.
    std::unique_ptr<QMenu> m_webcams;
    std::unique_ptr<TCatalogue> m_catalogue;
    // Built on m_webcams and m_catalogue, so both have to exist before it and go after it.
    std::unique_ptr<TCameraMenu> m_menu;
    // The file the current camera of a test came from.
    QString m_currentFile;
    // Holds the queued answers and the messages seen. Made anew for each test, so that no answer
    // is left for the next one.
    std::unique_ptr<ModalAnswers> m_modals;

    // Types into the dialog the way a user does, then closes it.
    void Answer(std::function<void(TNew_webcam*)> fill, bool ok = true,
                CallSite where = CallSite::Here())
    {
        // fill, ok and where are copied, as the answer runs after this function has returned. What
        // a test's own lambda captures by reference must live until the command is over.
        m_modals->answer<TNew_webcam>(
            [fill, ok, where](TNew_webcam* dialog) {
                if (!Activated(dialog, where))
                    return;
                // Without a fill the dialog is closed just as it opened.
                if (fill)
                    fill(dialog);
                // fill may have closed the dialog itself, as enterConfirms() does with Enter. The
                // closing step below is then left out.
                if (!dialog->isVisible())
                    return;
                // OK is pressed with the mouse and cancelling is done by Esc. A test that needs
                // the Cancel button, or a second question in between, queues its own answer.
                if (ok)
                    QTest::mouseClick(dialog->Ok, Qt::LeftButton);
                else
                    QTest::keyClick(dialog, Qt::Key_Escape);
            },
            where);
    }

    QStringList Files() const
    {
        // Hidden entries count too: a camera without a title is saved as .ovc, which a plain
        // listing on Linux would leave out. A file left over from saving would show up here as
        // well.
        return QDir(m_cams).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                      QDir::Name);
    }

    void Seed(const QList<TCamera>& cameras)
    {
        // SaveCamera gives the name of the file it wrote, and the entry is listed under that name.
        // The order of the cameras decides the order of the groups in the menu: Harbour of Europe
        // before Tower of Asia gives Europe first.
        for (const TCamera& camera : cameras)
            m_catalogue->AddCameraItem(camera, SaveCamera(m_cams, camera));
    }

    // Edit Current Cam with current (from m_currentFile) as the current
    // camera; current and m_currentFile then hold what is current after it.
    void Edit(TCamera& current)
    {
        // As a choice in the menu leaves it: the catalogue's camera of that file.
        const QList<TCatalogue::TId> listed = m_catalogue->CamerasInFile(m_cams, m_currentFile);
        // A camera the catalogue does not list can still be the current one; it is then set from
        // the test's own copy and file name.
        if (listed.isEmpty())
            m_catalogue->SetCurrentCamera({current, m_currentFile});
        else
            m_catalogue->SetCurrent(listed.first());
        EditCurrentCamera(m_window.get(), *m_catalogue, m_cams);
        // Read back after a cancelled edit as well, where both should be unchanged. When the
        // command throws, these two lines are not reached and the caller's values stay as they
        // were.
        current = m_catalogue->Current();
        m_currentFile = m_catalogue->CurrentFile();
    }

    // Reads the file anew, so that a test compares what is on disk and not what the catalogue
    // remembers.
    TCamera Loaded(const QString& file)
    {
        TCamera camera;
        LoadCamera(m_cams, file, camera);
        return camera;
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_root.isValid());
        // Takes away the folder itself with all that a former test left in it; mkpath() below
        // makes it again.
        QDir(m_root.path()).removeRecursively();
        // Two levels deep for a reason: a title of ../../evil leads from app/cams up to the root,
        // where cannotCreateChangesNothing() can still look for a stray file.
        QVERIFY(QDir().mkpath(m_root.path() + "/app/cams"));
        m_cams = m_root.path() + "/app/cams/";
        // The file that a camera titled Harbour is saved in. Tests that edit another file set this
        // themselves.
        m_currentFile = QStringLiteral("Harbour.ovc");
        m_window = std::make_unique<QWidget>();
        m_window->setWindowTitle(QStringLiteral("Velmorak Orlumen 0.6 - [Harbour]"));
        m_webcams = std::make_unique<QMenu>(QStringLiteral("&Web-cams"));
        m_catalogue = std::make_unique<TCatalogue>();
        m_menu = std::make_unique<TCameraMenu>(m_webcams.get(), *m_catalogue);
        m_modals = std::make_unique<ModalAnswers>();
    }

    void cleanup()
    {
        // The reverse of the order in init(): the menu helper goes before the catalogue and the
        // menu it was given, and the parent window goes last.
        m_modals.reset();
        m_menu.reset();
        m_catalogue.reset();
        m_webcams.reset();
        m_window.reset();
    }

    // One row for each control, by object name. A label's top is 4 pixels below that of its field:
    // 12 and 16, 36 and 40, and so on.
    void design_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QPoint>("labelPlace");
        QTest::newRow("Title") << "Title" << QRect(116, 12, 257, 21) << "&Title:" << QPoint(12, 16);
        QTest::newRow("Imageaddr")
            << "Imageaddr" << QRect(116, 36, 257, 21) << "&Image address:" << QPoint(12, 40);
        QTest::newRow("Homepageaddr")
            << "Homepageaddr" << QRect(116, 60, 257, 21) << "&Homepage address:" << QPoint(12, 64);
        QTest::newRow("Group") << "Group" << QRect(116, 84, 145, 21) << "&Group:" << QPoint(12, 88);
        QTest::newRow("Refresh_rate")
            << "Refresh_rate" << QRect(116, 108, 49, 21) << "&Refresh rate:" << QPoint(12, 112);
        // The arrows touch the rate's field: 116 + 49 = 165. Their label stands to the right of
        // them and not in front.
        QTest::newRow("UpDown") << "UpDown" << QRect(165, 108, 15, 21) << "seconds."
                                << QPoint(188, 112);
        // A row below the design's for the small stream; the buttons move down by it.
        QTest::newRow("Smallstream")
            << "Smallstream" << QRect(116, 132, 257, 21) << "&Small stream:" << QPoint(12, 136);
        // No label text: design() then checks the place of the button only.
        QTest::newRow("Ok") << "Ok" << QRect(300, 176, 75, 25) << QString() << QPoint();
        QTest::newRow("Cancel") << "Cancel" << QRect(220, 176, 75, 25) << QString() << QPoint();
    }

    // Places and sizes as designed; every label fits in front of its field.
    void design()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, label);
        QFETCH(QPoint, labelPlace);
        // Never shown, so the sizes and places are those the dialog has once it is built.
        TNew_webcam dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("New Webcam"));
        QCOMPARE(dialog.size(), QSize(384, 210));
        // Equal limits keep the window at its one size.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QVERIFY(!(dialog.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(dialog.windowFlags() & Qt::WindowMinimizeButtonHint));
        QCOMPARE(dialog.pos(), QPoint(376, 194));
        auto* control = dialog.findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->geometry(), geometry);
        // The buttons carry their own text, so there is no label to look for.
        if (label.isEmpty())
            return;
        QLabel* found = nullptr;
        for (QLabel* candidate : dialog.findChildren<QLabel*>()) {
            if (candidate->text() == label)
                found = candidate;
        }
        QVERIFY(found);
        QCOMPARE(found->pos(), labelPlace);
        QVERIFY(found->width() >= found->sizeHint().width());
        // Labels in front must end before the fields' left edge at 116; the one behind the arrows
        // has room up to the dialog's edge. As right() is the last pixel inside, a label at 12 can
        // be 104 wide: 12 + 104 - 1 = 115.
        const int roomTo = label == "seconds." ? dialog.width() : 116;
        QVERIFY2(
            found->geometry().right() < roomTo,
            qPrintable(QStringLiteral("%1 ends at %2").arg(label).arg(found->geometry().right())));
        // A height of 17 at most, as bottom() too is the last pixel inside.
        QVERIFY(found->geometry().bottom() <= labelPlace.y() + 16);
    }

    void focusTabOrderAndKeys()
    {
        QStringList visited;
        bool titleFocusedFirst = false;
        bool titleFocusedByKey = false;
        Answer(
            [&](TNew_webcam* dialog) {
                // Looked at before any key is sent: the title has the focus as soon as the dialog
                // is active.
                titleFocusedFirst = QApplication::focusWidget() == dialog->Title;
                for (int i = 0; i < 8; ++i) {
                    // Notes the control first and then moves on, so the list starts with the one
                    // focused on opening and holds eight stops in the order Tab reaches them.
                    visited << QApplication::focusWidget()->objectName();
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                }
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_T, Qt::AltModifier);
                titleFocusedByKey = QApplication::focusWidget() == dialog->Title;
            },
            false);
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QVERIFY(titleFocusedFirst);
        QVERIFY(titleFocusedByKey);
        QCOMPARE(visited, (QStringList{"Title", "Imageaddr", "Homepageaddr", "Smallstream", "Ok",
                                       "Cancel", "Refresh_rate", "Group"}));
        // The editor was left by Esc, so nothing may have been saved.
        QVERIFY(Files().isEmpty());
    }

    void titleFilter_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        // Between the ten letters stand the nine characters that are refused when typed; only the
        // letters are left.
        QTest::newRow("nine refused") << "a\"b*c/d:e<f>g?h\\i|j"
                                      << "abcdefghij";
        QTest::newRow("others kept") << "Z\u00fcrich & Co. (1)-[2]'%"
                                     << "Z\u00fcrich & Co. (1)-[2]'%";
    }

    void titleFilter()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QString seen;
        Answer(
            [&](TNew_webcam* dialog) {
                // Typed key by key, as the title refuses characters at the keyboard; text set or
                // pasted would not show this.
                Type(dialog->Title, typed);
                seen = dialog->Title->text();
            },
            false);
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(seen, shown);
    }

    // Follows the rate through the arrows: 5 at first, still 5 after Down, 10 after Up, 10 after
    // the digit. Seventy more steps of 5 would give 360 but stop at 300; two clicks down give 290
    // and one up 295, which is what the file must hold.
    void upDown()
    {
        QStringList seen;
        Answer(
            [&](TNew_webcam* dialog) {
                seen << dialog->Refresh_rate->text();
                dialog->Refresh_rate->setFocus();
                QTest::keyClick(dialog->Refresh_rate, Qt::Key_Down); // no wrap at 5
                seen << dialog->Refresh_rate->text();
                QTest::keyClick(dialog->Refresh_rate, Qt::Key_Up);
                seen << dialog->Refresh_rate->text();
                QTest::keyClick(dialog->Refresh_rate, Qt::Key_2); // read-only
                seen << dialog->Refresh_rate->text();
                for (int i = 0; i < 70; ++i)
                    QTest::keyClick(dialog->Refresh_rate, Qt::Key_Up);
                seen << dialog->Refresh_rate->text();
                // The arrows are 21 pixels high, so a click at 16 hits the lower one and the click
                // at 4 further down the upper one.
                QTest::mouseClick(dialog->UpDown, Qt::LeftButton, {}, QPoint(7, 16));
                QTest::mouseClick(dialog->UpDown, Qt::LeftButton, {}, QPoint(7, 16));
                seen << dialog->Refresh_rate->text();
                QTest::mouseClick(dialog->UpDown, Qt::LeftButton, {}, QPoint(7, 4));
                seen << dialog->Refresh_rate->text();
            },
            true);
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(seen, (QStringList{"5", "5", "10", "10", "300", "290", "295"}));
        // No title was typed, so the file's name is the extension alone.
        QCOMPARE(Loaded(".ovc").RefreshRate, 295);
    }

    void newIntoGroups_data()
    {
        // A group is matched without regard to the case of A to Z, so aSIA lands in Asia. The
        // contents are given as group:title in menu order; a new camera goes to the end of its
        // group and a new group after the others.
        QTest::addColumn<QString>("typedGroup"); // empty: the preselected first group
        QTest::addColumn<QStringList>("contents");
        QTest::newRow("first group preselected")
            << QString() << QStringList{"Europe:Harbour", "Europe:New", "Asia:Tower"};
        QTest::newRow("case of A to Z ignored")
            << "aSIA" << QStringList{"Europe:Harbour", "Asia:Tower", "Asia:New"};
        QTest::newRow("new group at the end")
            << "\u00c4gypten" << QStringList{"Europe:Harbour", "Asia:Tower", "\u00c4gypten:New"};
        QTest::newRow("accented case counts")
            << "ASIA\u00e9" << QStringList{"Europe:Harbour", "Asia:Tower", "ASIA\u00e9:New"};
    }

    void newIntoGroups()
    {
        QFETCH(QString, typedGroup);
        QFETCH(QStringList, contents);
        Seed({MakeCamera("Harbour", "Europe"), MakeCamera("Tower", "Asia")});
        const TCamera current = MakeCamera("Harbour", "Europe");
        QStringList listed;
        QString preselected;
        // The list and the preselected group are noted before anything is typed, as typing a group
        // changes the current text.
        Answer([&](TNew_webcam* dialog) {
            for (int i = 0; i < dialog->Group->count(); ++i)
                listed << dialog->Group->itemText(i);
            preselected = dialog->Group->currentText();
            Type(dialog->Title, "New");
            Type(dialog->Imageaddr, "http://new.example/pic.jpg");
            if (!typedGroup.isEmpty())
                RetypeGroup(dialog->Group, typedGroup);
        });
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(listed, (QStringList{"Europe", "Asia"}));
        QCOMPARE(preselected, QStringLiteral("Europe"));
        QCOMPARE(MenuContents(*m_menu), contents);
        const TCamera saved = Loaded("New.ovc");
        QCOMPARE(saved.ImageAddress, QStringLiteral("http://new.example/pic.jpg"));
        QCOMPARE(saved.HomepageAddress, QString());
        // The rate was not touched, so it is the 5 the editor starts with.
        QCOMPARE(saved.RefreshRate, 5);
        // The file keeps the group as it was typed, aSIA, although the menu lists the camera under
        // Asia.
        QCOMPARE(saved.GroupName, typedGroup.isEmpty() ? "Europe" : typedGroup);
        // What the file holds is what the item holds, zero filler included.
        int items = 0;
        for (const QMenu* group : m_menu->GroupMenus()) {
            for (const QAction* item : group->actions()) {
                if (item->text() == QStringLiteral("New")) {
                    QCOMPARE(m_menu->RecordOf(item), saved);
                    ++items;
                }
            }
        }
        // Guards the comparison in the loop above, which would check nothing if no item had the
        // title.
        QCOMPARE(items, 1);
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Velmorak Orlumen 0.6 - [Harbour]"));
    }

    // With no camera there is no group to preselect, so the box shows its own text, Group. OK
    // without typing saves a camera with no title, shown in the menu as a group followed by
    // nothing.
    void newEmptyCatalogueKeepsDesignGroup()
    {
        QString shown;
        Answer([&](TNew_webcam* dialog) { shown = dialog->Group->currentText(); }, true);
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(shown, QStringLiteral("Group"));
        QCOMPARE(MenuContents(*m_menu), QStringList{"Group:"});
        QCOMPARE(Files(), QStringList{".ovc"});
    }

private:
    // The question about another camera's file: how it was asked, and the
    // answer given by its button's name ("Replace", "ChangeTitle") or by Esc.
    struct Asked
    {
        // Stays false when the question never came, which sets that case apart from a question
        // with empty texts.
        bool Shown = false;
        QString Title;
        QString Text;
        QMessageBox::Icon Icon = QMessageBox::NoIcon;
        // Sorted by the helper, so that a test need not know the order in which the platform
        // places the buttons.
        QStringList Buttons;
        QString Default;
    };
    void AnswerReplaceQuestion(const QString& answer, Asked& asked,
                               CallSite where = CallSite::Here())
    {
        // asked is filled by reference when the question comes up, so it must outlive the command.
        // answer is copied.
        m_modals->answer<QMessageBox>(
            [answer, &asked](QMessageBox* box) {
                asked.Shown = true;
                asked.Title = box->windowTitle();
                asked.Text = box->text();
                asked.Icon = box->icon();
                for (QAbstractButton* button : box->buttons())
                    asked.Buttons << button->text();
                asked.Buttons.sort();
                if (box->defaultButton())
                    asked.Default = box->defaultButton()->objectName();
                // The whole box is recorded before it is closed. Apart from Esc, the answer is a
                // button's object name and not its text, which has an & for its access key.
                if (answer == QLatin1String("Esc"))
                    QTest::keyClick(box, Qt::Key_Escape);
                else if (auto* button = box->findChild<QAbstractButton*>(answer))
                    QTest::mouseClick(button, Qt::LeftButton);
                else
                    QFAIL("no such button");
            },
            where);
    }

    // Cameras as files made elsewhere, read as start-up reads them.
    QList<TCatalogue::TId> SeedFiles(const QList<QPair<QString, TCamera>>& files)
    {
        // Writes signature and record directly and not through SaveCamera, so a file may have a
        // name that its camera's title would not give, such as Harbour (A).ovc.
        for (const auto& [file, camera] : files) {
            QFile written(m_cams + file);
            // An empty list tells the caller that a file could not be made.
            if (!written.open(QIODevice::WriteOnly))
                return {};
            written.write(QByteArray(kCameraSignature, kCameraSignatureSize) + RecordBytes(camera));
        }
        // In the order given, where a folder listing would take its own.
        QList<TCatalogue::TId> ids;
        // A second loop, run when all files are written and closed. The ids come back in the order
        // of files, so ids[0] belongs to the first pair.
        for (const auto& [file, camera] : files)
            ids << m_catalogue->AddCameraItem(Loaded(file), file);
        return ids;
    }

private Q_SLOTS:
    // New with a title whose file holds another camera asks before anything
    // is written. Going back (Esc, Change Title) returns to the editor with
    // the title selected; the other camera's file stays byte for byte.
    // Replace puts the new camera in the file and the old one leaves the
    // catalogue. A file of that name that the catalogue does not list (made
    // after start-up) is asked about alike.
    void newOverAnotherCamerasFileAsks_data()
    {
        // What is done in the question, then in the editor if it is still open: an empty
        // typedAfter cancels, "again" presses Enter on the same title, and other text becomes the
        // new title. listed tells whether the catalogue knows the file.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("typedAfter"); // empty: cancel the editor
        QTest::addColumn<bool>("listed");
        QTest::newRow("Esc, then cancel") << "Esc" << QString() << true;
        QTest::newRow("Esc, then Enter asks again") << "Esc"
                                                    << "again" << true;
        QTest::newRow("Change Title, another title") << "ChangeTitle"
                                                     << "Harbour 2" << true;
        QTest::newRow("Replace") << "Replace" << QString() << true;
        QTest::newRow("not listed, Esc") << "Esc" << QString() << false;
        QTest::newRow("not listed, Replace") << "Replace" << QString() << false;
    }

    void newOverAnotherCamerasFileAsks()
    {
        QFETCH(QString, answer);
        QFETCH(QString, typedAfter);
        QFETCH(bool, listed);
        // Tower goes in first, which makes Asia the first group and so the one New preselects.
        SeedFiles({{"Tower.ovc", MakeCamera("Tower", "Asia")}});
        const TCamera harbour = MakeCamera("Harbour", "Europe", 45);
        // When listed, the camera is in the catalogue and on disk; otherwise the file alone is
        // there, as if made after start-up.
        if (listed)
            SeedFiles({{"Harbour.ovc", harbour}});
        else
            QVERIFY(
                PutFile(m_cams + "Harbour.ovc",
                        QByteArray(kCameraSignature, kCameraSignatureSize) + RecordBytes(harbour)));
        const QByteArray before = ReadAll(m_cams + "Harbour.ovc");
        const QStringList menuBefore = MenuContents(*m_menu);
        // Set up after the seeding, so it counts only what the command itself removes.
        QSignalSpy removed(m_catalogue.get(), &TCatalogue::Removed);

        Asked asked;
        Asked again;
        bool backInEditor = false;
        QString selectedAfter;
        // Queued directly and not through Answer(), whose closing step would press OK once more
        // when the editor stays open after the question.
        m_modals->answer<TNew_webcam>([&](TNew_webcam* dialog) {
            if (!Activated(dialog, CallSite::Here()))
                return;
            // The blank at the end is no part of the file's name, so this title leads to
            // Harbour.ovc as well and must be asked about.
            Type(dialog->Title, "Harbour ");
            Type(dialog->Imageaddr, "http://other/");
            // Has to be queued before OK is clicked: the click returns only when the question has
            // been answered.
            AnswerReplaceQuestion(answer, asked);
            QTest::mouseClick(dialog->Ok, Qt::LeftButton);
            // Still open after the click means that the question led back to the editor; closed
            // means that the camera was saved.
            backInEditor = dialog->isVisible();
            if (!backInEditor)
                return;
            selectedAfter = dialog->Title->selectedText();
            if (typedAfter.isEmpty()) {
                QTest::keyClick(dialog->Title, Qt::Key_Escape);
            } else if (typedAfter == QLatin1String("again")) {
                // The title is unchanged, so Enter must bring the same question again. This one is
                // answered by Esc too, and the editor is then cancelled.
                AnswerReplaceQuestion("Esc", again);
                QTest::keyClick(dialog->Title, Qt::Key_Return);
                if (dialog->isVisible())
                    QTest::keyClick(dialog->Title, Qt::Key_Escape);
            } else {
                Type(dialog->Title, typedAfter); // replaces the selected title
                QTest::keyClick(dialog->Title, Qt::Key_Return);
            }
        });
        NewCamera(m_window.get(), *m_catalogue, m_cams);

        QVERIFY(asked.Shown);
        QCOMPARE(asked.Title, QStringLiteral("Velmorak Webcams"));
        QCOMPARE(asked.Icon, QMessageBox::Question);
        QCOMPARE(asked.Text, QStringLiteral("Harbour.ovc\nThis file holds the camera \"Harbour\" "
                                            "of the group \"Europe\".\nDo you want to replace "
                                            "that camera, or change the title?"));
        QCOMPARE(asked.Buttons, (QStringList{"&Change Title", "&Replace"}));
        // Enter pressed without reading does not replace a camera, as the default leads back to
        // the title.
        QCOMPARE(asked.Default, QStringLiteral("ChangeTitle"));

        if (answer == QLatin1String("Replace")) {
            QVERIFY(!backInEditor);
            QCOMPARE(Files(), (QStringList{"Harbour.ovc", "Tower.ovc"}));
            QCOMPARE(Loaded("Harbour.ovc").ImageAddress, QStringLiteral("http://other/"));
            // The replaced camera left the catalogue, with the file it had.
            QCOMPARE(removed.size(), listed ? 1 : 0);
            if (listed)
                QCOMPARE(removed[0][1].value<TCameraEntry>().Camera, harbour);
            // New takes the first group, Asia; Europe stays, emptied.
            const QStringList menuAfter =
                listed ? QStringList{"Asia:Tower", "Asia:Harbour ", "Europe:"}
                       : QStringList{"Asia:Tower", "Asia:Harbour "};
            QCOMPARE(MenuContents(*m_menu), menuAfter);
            // The new camera is the last one added, and it is listed under the file it took over.
            QCOMPARE(m_menu->FileOf(m_menu->ItemOf(m_catalogue->AllCameras().last())),
                     QStringLiteral("Harbour.ovc"));
            return;
        }
        QVERIFY(backInEditor);
        QCOMPARE(selectedAfter, QStringLiteral("Harbour "));
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc"), before);
        // Going back must not have taken the other camera out, not even for a moment.
        QCOMPARE(removed.size(), 0);
        if (typedAfter == QLatin1String("again"))
            QVERIFY(again.Shown);
        if (typedAfter.isEmpty() || typedAfter == QLatin1String("again")) {
            QCOMPARE(Files(), (QStringList{"Harbour.ovc", "Tower.ovc"}));
            QCOMPARE(MenuContents(*m_menu), menuBefore);
            return;
        }
        // A third file for the new title, beside the untouched one. A blank sorts before a dot,
        // hence Harbour 2.ovc comes first.
        QCOMPARE(Files(), (QStringList{"Harbour 2.ovc", "Harbour.ovc", "Tower.ovc"}));
        QCOMPARE(Loaded("Harbour 2.ovc").ImageAddress, QStringLiteral("http://other/"));
        QCOMPARE(MenuContents(*m_menu),
                 (QStringList{"Asia:Tower", "Asia:Harbour 2", "Europe:Harbour"}));
    }

    // Harbour (A).ovc holds A's "Harbour", Harbour.ovc B's: an edit of A's
    // camera that keeps its title stays in A's file and asks nothing, however
    // the other fields change; B's file is never touched.
    void editKeepsNamesakeOfAnotherGroup_data()
    {
        QTest::addColumn<QString>("address"); // empty: OK without a change
        QTest::newRow("OK without a change") << QString();
        QTest::newRow("address changed") << "http://edited/";
    }

    void editKeepsNamesakeOfAnotherGroup()
    {
        QFETCH(QString, address);
        const TCamera a = MakeCamera("Harbour", "A", 45);
        const TCamera b = MakeCamera("Harbour", "B", 60);
        // Both cameras have the title Harbour, and a save by title alone would lead A's camera to
        // B's file.
        SeedFiles({{"Harbour (A).ovc", a}, {"Harbour.ovc", b}});
        const QByteArray aBefore = ReadAll(m_cams + "Harbour (A).ovc");
        const QByteArray bBefore = ReadAll(m_cams + "Harbour.ovc");
        // Edit() finds the camera by its file, and that is what picks A's Harbour here and not
        // B's.
        m_currentFile = QStringLiteral("Harbour (A).ovc");
        TCamera current = a;
        Answer([&](TNew_webcam* dialog) {
            if (!address.isEmpty())
                Retype(dialog->Imageaddr, address);
        });
        Edit(current);
        // The runner keeps the messages it was given no answer for; their texts name the question
        // if one came up.
        QVERIFY2(m_modals->messages.isEmpty(), qPrintable(m_modals->texts().join(u'|')));
        QCOMPARE(Files(), (QStringList{"Harbour (A).ovc", "Harbour.ovc"}));
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc"), bBefore);
        TCamera edited = a;
        if (!address.isEmpty())
            edited.ImageAddress = address;
        QCOMPARE(Loaded("Harbour (A).ovc"), edited);
        // OK without a change may write the file again, but the bytes must come out the same.
        if (address.isEmpty())
            QCOMPARE(ReadAll(m_cams + "Harbour (A).ovc"), aBefore);
        QCOMPARE(m_currentFile, QStringLiteral("Harbour (A).ovc"));
        QCOMPARE(current, edited);
        QCOMPARE(MenuContents(*m_menu), (QStringList{"A:Harbour", "B:Harbour"}));
        // The other group's item still holds its whole record, address and rate included, and not
        // just its title.
        QCOMPARE(m_menu->RecordOf(m_menu->GroupMenus()[1]->actions()[0]), b);
    }

    // Renaming Beta to the title of Other asks; going back leaves both files
    // byte for byte. Replace: Other's file holds Beta, Beta's file goes,
    // Other leaves the catalogue (told with its file) and Beta's entry is
    // told as renamed from Beta.ovc to Other.ovc, keeping its id.
    void renameOntoAnotherCamerasTitle_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("Esc") << "Esc";
        QTest::newRow("Change Title") << "ChangeTitle";
        QTest::newRow("Replace") << "Replace";
    }

    void renameOntoAnotherCamerasTitle()
    {
        QFETCH(QString, answer);
        const TCamera beta = MakeCamera("Beta", "Europe", 45);
        const TCamera other = MakeCamera("Other", "Asia", 60);
        const QList<TCatalogue::TId> ids = SeedFiles({{"Beta.ovc", beta}, {"Other.ovc", other}});
        QCOMPARE(ids.size(), 2);
        const QByteArray betaBefore = ReadAll(m_cams + "Beta.ovc");
        const QByteArray otherBefore = ReadAll(m_cams + "Other.ovc");
        // Both spies start after the seeding and count the edit's own signals. The first argument
        // of each is the id, the second a camera entry.
        QSignalSpy removed(m_catalogue.get(), &TCatalogue::Removed);
        QSignalSpy updated(m_catalogue.get(), &TCatalogue::Updated);
        m_currentFile = QStringLiteral("Beta.ovc");
        TCamera current = beta;
        Asked asked;
        bool backInEditor = false;
        m_modals->answer<TNew_webcam>([&](TNew_webcam* dialog) {
            if (!Activated(dialog, CallSite::Here()))
                return;
            // The editor opens with the title selected, so typing replaces Beta and does not add
            // to it.
            Type(dialog->Title, "Other");
            AnswerReplaceQuestion(answer, asked);
            QTest::mouseClick(dialog->Ok, Qt::LeftButton);
            backInEditor = dialog->isVisible();
            if (backInEditor)
                QTest::keyClick(dialog->Title, Qt::Key_Escape);
        });
        Edit(current);
        QVERIFY(asked.Shown);
        QCOMPARE(asked.Text, QStringLiteral("Other.ovc\nThis file holds the camera \"Other\" of "
                                            "the group \"Asia\".\nDo you want to replace that "
                                            "camera, or change the title?"));
        if (answer != QLatin1String("Replace")) {
            QVERIFY(backInEditor);
            QCOMPARE(Files(), (QStringList{"Beta.ovc", "Other.ovc"}));
            QCOMPARE(ReadAll(m_cams + "Beta.ovc"), betaBefore);
            QCOMPARE(ReadAll(m_cams + "Other.ovc"), otherBefore);
            QCOMPARE(MenuContents(*m_menu), (QStringList{"Europe:Beta", "Asia:Other"}));
            // Neither signal may have come when the user went back.
            QCOMPARE(removed.size() + updated.size(), 0);
            QCOMPARE(current, beta);
            return;
        }
        // The expected camera is Beta with nothing but the title changed: its address, group and
        // rate go along into the other file.
        TCamera renamed = beta;
        renamed.CameraTitle = QStringLiteral("Other");
        QCOMPARE(Files(), QStringList{"Other.ovc"});
        QCOMPARE(Loaded("Other.ovc"), renamed);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed[0][0].value<TCatalogue::TId>(), ids[1]);
        QCOMPARE(removed[0][1].value<TCameraEntry>(), (TCameraEntry{other, "Other.ovc"}));
        QCOMPARE(updated.size(), 1);
        QCOMPARE(updated[0][0].value<TCatalogue::TId>(), ids[0]);
        // The signal carries the entry as it was before the change. The new one is read from the
        // catalogue under the same id below.
        QCOMPARE(updated[0][1].value<TCameraEntry>().FileName, QStringLiteral("Beta.ovc"));
        QCOMPARE(m_catalogue->Entry(ids[0]), (TCameraEntry{renamed, "Other.ovc"}));
        // The edited camera is still the current one after the rename, under the id it had.
        QCOMPARE(m_catalogue->CurrentId(), std::optional<TCatalogue::TId>(ids[0]));
        // The group Asia stays in the menu when its only camera has gone.
        QCOMPARE(MenuContents(*m_menu), (QStringList{"Europe:Other", "Asia:"}));
        QCOMPARE(current, renamed);
        QCOMPARE(m_currentFile, QStringLiteral("Other.ovc"));
    }

    // The small stream typed in New is in the file after the record; Edit
    // shows it, and clearing it there makes the file the 824 bytes of a
    // camera without one again.
    void smallStreamThroughTheEditor()
    {
        Answer([](TNew_webcam* dialog) {
            Type(dialog->Title, "Harbour");
            Type(dialog->Imageaddr, "rtsp://127.0.0.1:8554/main");
            // The small stream is reached by Tab from the field before it, so this also shows that
            // the field can be got to by keyboard.
            dialog->Homepageaddr->setFocus();
            QTest::keyClick(dialog->Homepageaddr, Qt::Key_Tab); // on to the small stream
            Type(QApplication::focusWidget(), "rtsp://127.0.0.1:8554/sub");
        });
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(Loaded("Harbour.ovc").SmallStream, QStringLiteral("rtsp://127.0.0.1:8554/sub"));
        // The last term is the length of the stream's address, 25 characters; in all the file
        // comes to 863 bytes.
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc").size(), 824 + 8 + 6 + 25);
        QCOMPARE(m_menu->RecordOf(m_menu->FirstCameraItem()).SmallStream,
                 QStringLiteral("rtsp://127.0.0.1:8554/sub"));

        TCamera current = Loaded("Harbour.ovc");
        QString shown;
        Answer([&](TNew_webcam* dialog) {
            shown = dialog->Smallstream->text();
            // Retyping with an empty text only clears the field.
            Retype(dialog->Smallstream, QString());
        });
        Edit(current);
        QCOMPARE(shown, QStringLiteral("rtsp://127.0.0.1:8554/sub"));
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc").size(), 824);
        QCOMPARE(current.SmallStream, QString());
        QCOMPARE(Loaded("Harbour.ovc"), current);
    }

    // The PTZ fields are not shown in the editor, but a camera keeps them
    // through an edit that renames it, and a proposed camera (one found on
    // the network) reaches its file with them and the fields as changed.
    void ptzFieldsThroughTheEditor()
    {
        // Puts one group into the catalogue, so that there is a first group for a camera proposed
        // without one.
        Seed({MakeCamera("Asia cam", "Asia", 30)});
        TCamera proposed = MakeCameraAt("Dome", "http://127.0.0.1:8080/snap.jpg");
        proposed.GroupName.clear();
        proposed.RefreshRate = 10;
        proposed.SmallStream = QStringLiteral("rtsp://127.0.0.1:8554/sub");
        proposed.PtzService = QStringLiteral("http://127.0.0.1:8080/onvif/ptz");
        proposed.PtzProfile = QStringLiteral("main");
        QString group;
        QString address;
        Answer([&](TNew_webcam* dialog) {
            group = dialog->Group->currentText();
            address = dialog->Imageaddr->text();
            Retype(dialog->Title, "Gate dome");
        });
        // The editor starts from the proposed camera. Only the title is changed in it, so the
        // address and rate must come through from the proposal.
        NewCamera(m_window.get(), *m_catalogue, m_cams, &proposed);
        QCOMPARE(group, QStringLiteral("Asia")); // none proposed: the first group
        QCOMPARE(address, proposed.ImageAddress);
        // The expected record: the proposal with the new title and the group the editor chose.
        // Comparing it whole covers the fields the editor does not show.
        TCamera saved = proposed;
        saved.CameraTitle = QStringLiteral("Gate dome");
        saved.GroupName = QStringLiteral("Asia");
        QCOMPARE(Loaded("Gate dome.ovc"), saved);

        m_currentFile = QStringLiteral("Gate dome.ovc");
        TCamera current = saved;
        // A second rename, now of a listed camera. The PTZ fields have to be carried over from the
        // old entry, as the dialog has nowhere to take them from.
        Answer([](TNew_webcam* dialog) { Retype(dialog->Title, "Dome 2"); });
        Edit(current);
        QCOMPARE(Loaded("Dome 2.ovc").PtzService, proposed.PtzService);
        QCOMPARE(Loaded("Dome 2.ovc").PtzProfile, proposed.PtzProfile);
        QCOMPARE(current.PtzProfile, proposed.PtzProfile);
    }

    // In New and Edit the picture address names the forms the program
    // fetches, in its tooltip, and in a placeholder that fits the field.
    void addressNamesItsForms_data()
    {
        QTest::addColumn<bool>("edit");
        QTest::newRow("New") << false;
        QTest::newRow("Edit") << true;
    }

    void addressNamesItsForms()
    {
        QFETCH(bool, edit);
        Seed({MakeCamera("Harbour", "Europe", 45)});
        TCamera current = MakeCamera("Harbour", "Europe", 45);
        QString placeholder;
        QString tip;
        int room = 0;
        int needed = 0;
        Answer(
            [&](TNew_webcam* dialog) {
                placeholder = dialog->Imageaddr->placeholderText();
                tip = dialog->Imageaddr->toolTip();
                // As the field lays its text out: inside its frame, less
                // the two pixels of margin it keeps on each side.
                QLineEdit* field = dialog->Imageaddr;
                QStyleOptionFrame frame;
                frame.initFrom(field);
                frame.lineWidth =
                    field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, field);
                const QMargins margins = field->textMargins();
                // The width left for text: the contents rectangle of the style, less the field's
                // own margins and the two pixels on each side.
                room = field->style()
                           ->subElementRect(QStyle::SE_LineEditContents, &frame, field)
                           .width() -
                       margins.left() - margins.right() - 4;
                // Measured in the field's own font, so the check follows the font in use and not a
                // fixed number of letters.
                needed = dialog->Imageaddr->fontMetrics().horizontalAdvance(placeholder);
            },
            false);
        edit ? Edit(current) : NewCamera(m_window.get(), *m_catalogue, m_cams);
        for (const char* form : {"http(s)://", ".jpg", "MJPEG", "rtsp(s)://", ".m3u8"})
            QVERIFY2(placeholder.contains(QLatin1String(form)), form);
        for (const char* form : {"http://", "https://", ".jpg", "MJPEG",
                                 "multipart/x-mixed-replace", "rtsp://", "rtsps://", ".m3u8"})
            QVERIFY2(tip.contains(QLatin1String(form)), form);
        // On failure this gives both widths, such as 250 > 241, which tells how much the
        // placeholder must shrink.
        QVERIFY2(needed <= room, qPrintable(QStringLiteral("%1 > %2").arg(needed).arg(room)));
    }

    // A title of 250 letters is cut to 200 when pasted, and file, record and menu all use the cut
    // one. The rate's field refuses keys, so its odd text is set directly; text that is no number
    // is saved as a rate of 30.
    void longTitleAndOddRateText()
    {
        const QString longTitle = QString(250, u'x');
        Answer([&](TNew_webcam* dialog) {
            Paste(dialog->Title, longTitle);
            dialog->Refresh_rate->setText(QStringLiteral("abc"));
        });
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        const QString cut(200, u'x');
        QCOMPARE(Files(), QStringList{cut + ".ovc"});
        const TCamera saved = Loaded(cut + ".ovc");
        QCOMPARE(saved.CameraTitle, cut);
        QCOMPARE(saved.RefreshRate, 30);
        QCOMPARE(MenuContents(*m_menu), QStringList{"Group:" + cut});
    }

    void cannotCreateChangesNothing_data()
    {
        QTest::addColumn<bool>("edit");
        QTest::addColumn<QString>("pasted");
        QTest::newRow("new, slash") << false << "a/b";
        QTest::newRow("new, escape the folder") << false << "../../evil";
        QTest::newRow("edit, slash") << true << "sub/Harbour";
        // 150 letters fit the title's limit of 200, but each takes 3 bytes in UTF-8. That makes
        // 450 bytes, more than the 255 that common Linux file systems allow for a name.
        QTest::newRow("edit, name too long") << true << QString(150, QChar(0x20ac));
    }

    void cannotCreateChangesNothing()
    {
        QFETCH(bool, edit);
        QFETCH(QString, pasted);
        Seed({MakeCamera("Harbour", "Europe", 45)});
        TCamera current = MakeCamera("Harbour", "Europe", 45);
        const QByteArray before = ReadAll(m_cams + "Harbour.ovc");
        // The listing of the folder two levels above cams, where ../../evil would put its file.
        const QStringList rootBefore =
            QDir(m_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QString typedWithFilter;
        Answer([&](TNew_webcam* dialog) {
            // Pasted because the title refuses a slash typed by key; only so does such a title get
            // as far as the save.
            Paste(dialog->Title, pasted);
            typedWithFilter = dialog->Title->text();
        });
        // The error comes out of the command itself, with no message box in between. Getting past
        // the call without it is a failure.
        try {
            edit ? Edit(current) : NewCamera(m_window.get(), *m_catalogue, m_cams);
            QFAIL("no error");
        } catch (const EStreamError& e) {
            QCOMPARE(e.message(), "Cannot create file " + m_cams + pasted + ".ovc");
        }
        QCOMPARE(typedWithFilter, pasted); // pasted text is not filtered
        QCOMPARE(Files(), QStringList{"Harbour.ovc"});
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc"), before);
        QCOMPARE(
            QDir(m_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            rootBefore);
        QCOMPARE(MenuContents(*m_menu), QStringList{"Europe:Harbour"});
        // The error left Edit() before it read the current camera back, so this is the test's own
        // copy, still as it was.
        QCOMPARE(current, MakeCamera("Harbour", "Europe", 45));
    }

    void cancelChangesNothing_data()
    {
        // Both commands, each left by Esc and by the Cancel button.
        QTest::addColumn<bool>("edit");
        QTest::addColumn<bool>("escape");
        QTest::newRow("new, Esc") << false << true;
        QTest::newRow("new, Cancel") << false << false;
        QTest::newRow("edit, Esc") << true << true;
        QTest::newRow("edit, Cancel") << true << false;
    }

    void cancelChangesNothing()
    {
        QFETCH(bool, edit);
        QFETCH(bool, escape);
        Seed({MakeCamera("Harbour", "Europe", 45)});
        TCamera current = MakeCamera("Harbour", "Europe", 45);
        const QByteArray before = ReadAll(m_cams + "Harbour.ovc");
        // Queued directly, since Answer() cancels by Esc alone and here the button has to be
        // clicked as well.
        m_modals->answer<TNew_webcam>([escape](TNew_webcam* dialog) {
            if (!Activated(dialog, CallSite::Here()))
                return;
            // Title and group are both changed first, so that a cancel which kept either would
            // show in the files or the menu.
            Retype(dialog->Title, "Changed");
            RetypeGroup(dialog->Group, "Other");
            if (escape)
                QTest::keyClick(dialog->Title, Qt::Key_Escape);
            else
                QTest::mouseClick(dialog->Cancel, Qt::LeftButton);
        });
        edit ? Edit(current) : NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(Files(), QStringList{"Harbour.ovc"});
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc"), before);
        QCOMPARE(MenuContents(*m_menu), QStringList{"Europe:Harbour"});
        QCOMPARE(current, MakeCamera("Harbour", "Europe", 45));
    }

    void enterConfirms()
    {
        // Passing false means that Answer() would press Esc if Enter had left the dialog open. No
        // file would then be made and the test would fail.
        Answer(
            [](TNew_webcam* dialog) {
                Type(dialog->Title, "ByEnter");
                QTest::keyClick(dialog->Title, Qt::Key_Return);
            },
            false);
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(Files(), QStringList{"ByEnter.ovc"});
    }

    void editShowsCurrentCamera()
    {
        // The two blanks at the end are part of the title and must be shown, but the file is
        // Harbour.ovc without them.
        Seed({MakeCamera("Harbour  ", "Europe", 45), MakeCamera("Tower", "Asia")});
        TCamera current = MakeCamera("Harbour  ", "Europe", 45);
        QStringList shown;
        Answer(
            [&](TNew_webcam* dialog) {
                shown << dialog->Title->text() << dialog->Title->selectedText()
                      << dialog->Imageaddr->text() << dialog->Homepageaddr->text()
                      << dialog->Group->currentText() << dialog->Refresh_rate->text()
                      << QString::number(dialog->Group->count());
                Type(dialog->Title, "Quay"); // typing replaces the title
            },
            true);
        Edit(current);
        // The second entry is the selected text: all of the title, which is why typing Quay
        // replaces it. The last is the number of groups offered.
        QCOMPARE(shown, (QStringList{"Harbour  ", "Harbour  ", "http://cam.example/Harbour  .jpg",
                                     "http://example.org/", "Europe", "45", "2"}));
        QCOMPARE(Files(), (QStringList{"Quay.ovc", "Tower.ovc"}));
        QCOMPARE(Loaded("Quay.ovc").RefreshRate, 45);
        QCOMPARE(MenuContents(*m_menu), (QStringList{"Europe:Quay", "Asia:Tower"}));
        // The test's copy, read back from the catalogue, agrees with what is now on disk.
        QCOMPARE(current, Loaded("Quay.ovc"));
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Velmorak Orlumen 0.6 - [Harbour]"));
    }

    void editKeepsOrMovesGroup_data()
    {
        // An edited camera goes to the end of its group even if neither title nor group changed:
        // Harbour stood before Pier and ends up behind it.
        QTest::addColumn<QString>("newGroup");
        QTest::addColumn<QString>("newTitle");
        QTest::addColumn<QStringList>("contents");
        QTest::newRow("same title and group: moves to the end")
            << "Europe"
            << "Harbour" << QStringList{"Europe:Pier", "Europe:Harbour", "Asia:Tower"};
        QTest::newRow("trailing blank added: same file")
            << "Europe"
            << "Harbour " << QStringList{"Europe:Pier", "Europe:Harbour ", "Asia:Tower"};
        QTest::newRow("same title, other group")
            << "asia"
            << "Harbour" << QStringList{"Europe:Pier", "Asia:Tower", "Asia:Harbour"};
        QTest::newRow("same title, new group")
            << "Pacific"
            << "Harbour" << QStringList{"Europe:Pier", "Asia:Tower", "Pacific:Harbour"};
        QTest::newRow("new title, other group")
            << "Asia"
            << "Quay" << QStringList{"Europe:Pier", "Asia:Tower", "Asia:Quay"};
    }

    void editKeepsOrMovesGroup()
    {
        QFETCH(QString, newGroup);
        QFETCH(QString, newTitle);
        QFETCH(QStringList, contents);
        Seed({MakeCamera("Harbour", "Europe", 45), MakeCamera("Pier", "Europe"),
              MakeCamera("Tower", "Asia")});
        TCamera current = MakeCamera("Harbour", "Europe", 45);
        Answer([&](TNew_webcam* dialog) {
            Retype(dialog->Title, newTitle);
            RetypeGroup(dialog->Group, newGroup);
            Retype(dialog->Imageaddr, "http://edited/");
        });
        Edit(current);
        QCOMPARE(MenuContents(*m_menu), contents);
        // The file's name leaves out blanks at the end, so the row with Harbour and a blank still
        // expects Harbour.ovc and no second file.
        const QString file = TrimRight(newTitle) + ".ovc";
        QStringList files{file, "Pier.ovc", "Tower.ovc"};
        // Files() gives its names sorted, so the expected ones are sorted too; where the new name
        // falls depends on the row.
        files.sort();
        QCOMPARE(Files(), files);
        const TCamera saved = Loaded(file);
        QCOMPARE(saved.ImageAddress, QStringLiteral("http://edited/"));
        // Saved as typed: asia in the file, though the menu puts the camera under Asia.
        QCOMPARE(saved.GroupName, newGroup);
        QCOMPARE(saved.RefreshRate, 45);
        QCOMPARE(current, saved);
        for (const QMenu* group : m_menu->GroupMenus()) {
            for (const QAction* item : group->actions()) {
                // Titles are compared without blanks at the end, so the item is found in each row.
                if (TrimRight(item->text()) == TrimRight(newTitle))
                    QCOMPARE(m_menu->RecordOf(item), saved);
            }
        }
    }

    // A rate the arrows cannot show is kept unless the user moves them.
    void editRateOffTheArrows_data()
    {
        // The arrows move in fives from 5 to 300. Up from 7 gives 10 and down gives 5, so a step
        // goes to the next multiple of five and not to 12 or 2. From 1000 a step down lands on
        // 300, while a step up changes nothing.
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("arrow"); // 0 none, 1 up, -1 down
        QTest::addColumn<int>("saved");
        QTest::newRow("45 kept") << 45 << 0 << 45;
        QTest::newRow("7 kept") << 7 << 0 << 7;
        QTest::newRow("1000 kept") << 1000 << 0 << 1000;
        QTest::newRow("0 kept") << 0 << 0 << 0;
        QTest::newRow("-5 kept") << -5 << 0 << -5;
        QTest::newRow("above 16 bits kept") << 70000 << 0 << 70000;
        QTest::newRow("7 up") << 7 << 1 << 10;
        QTest::newRow("7 down") << 7 << -1 << 5;
        QTest::newRow("1000 down") << 1000 << -1 << 300;
        QTest::newRow("1000 up stays") << 1000 << 1 << 1000;
        QTest::newRow("0 up") << 0 << 1 << 5;
        QTest::newRow("0 down stays") << 0 << -1 << 0;
    }

    void editRateOffTheArrows()
    {
        QFETCH(int, stored);
        QFETCH(int, arrow);
        QFETCH(int, saved);
        Seed({MakeCamera("Harbour", "Europe", stored)});
        TCamera current = MakeCamera("Harbour", "Europe", stored);
        QString shown;
        Answer([&](TNew_webcam* dialog) {
            shown = dialog->Refresh_rate->text();
            // Without an arrow key the editor is just confirmed, and the stored rate must come
            // through whatever it is.
            if (arrow != 0) {
                dialog->Refresh_rate->setFocus();
                QTest::keyClick(dialog->Refresh_rate, arrow > 0 ? Qt::Key_Up : Qt::Key_Down);
            }
        });
        Edit(current);
        // The field shows the rate as stored, even one that the arrows could not reach.
        QCOMPARE(shown, QString::number(stored));
        QCOMPARE(Loaded("Harbour.ovc").RefreshRate, saved);
        QCOMPARE(current.RefreshRate, saved);
    }

    // The new file is written before the old one goes: when the write fails
    // (the process may not grow files, as on a full disk) both files stay as
    // they were and the command goes on as after a save.
    void editWriteFailureKeepsOldFile()
    {
        Seed({MakeCamera("Harbour", "Europe", 45)});
        TCamera current = MakeCamera("Harbour", "Europe", 45);
        const QByteArray before = ReadAll(m_cams + "Harbour.ovc");
        Answer([&](TNew_webcam* dialog) { Retype(dialog->Title, "Quay"); });
        // 100 bytes are less than the 824 of a camera's record, so the save cannot finish. The
        // limit is set after the seeding, which has to write its file in full.
        FileSizeLimit limit(100);
        QVERIFY(limit.active());
        Edit(current);
        // Lifted before the checks, whose own output may go to a file.
        limit.lift();

        QCOMPARE(m_modals->messages.size(), 1);
        const SeenMessage seen = m_modals->messages.first();
        QCOMPARE(seen.title, QStringLiteral("Error"));
        QCOMPARE(seen.text,
                 QStringLiteral("On error accurred writing the datafile. Operation aborted"));
        QCOMPARE(Files(), QStringList{"Harbour.ovc"});
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc"), before);
        // The catalogue and the menu take the edited camera although it did not reach the disk.
        QCOMPARE(MenuContents(*m_menu), QStringList{"Europe:Quay"});
        QCOMPARE(current.CameraTitle, QStringLiteral("Quay"));
        // The camera is still the old file's: a later edit replaces that one.
        QCOMPARE(m_currentFile, QStringLiteral("Harbour.ovc"));
        QCOMPARE(m_menu->FileOf(m_menu->FirstCameraItem()), QStringLiteral("Harbour.ovc"));
    }

    // The Group box takes exactly what is typed or picked, and Enter presses
    // OK at once: no completion fills in a group's name.
    void groupTakesWhatIsTyped_data()
    {
        // As and eu are the start of a listed group and must be saved as they are, not filled up
        // to Asia or Europe.
        QTest::addColumn<QString>("typed"); // empty: picked with the Down key
        QTest::addColumn<QString>("saved");
        QTest::newRow("start of a group") << "As"
                                          << "As";
        QTest::newRow("start in other case") << "eu"
                                             << "eu";
        QTest::newRow("whole name in other case") << "asia"
                                                  << "asia";
        QTest::newRow("picked from the list") << QString() << "Asia";
    }

    void groupTakesWhatIsTyped()
    {
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        Seed({MakeCamera("Harbour", "Europe"), MakeCamera("Tower", "Asia")});
        bool closedByEnter = false;
        QString shown;
        Answer(
            [&](TNew_webcam* dialog) {
                Type(dialog->Title, "New");
                if (typed.isEmpty()) {
                    dialog->Group->setFocus();
                    // Europe is preselected as the first group, so one step down picks Asia.
                    QTest::keyClick(dialog->Group, Qt::Key_Down);
                } else {
                    RetypeGroup(dialog->Group, typed);
                }
                shown = dialog->Group->currentText();
                // A single Enter, sent to the control that has the focus: it must close the dialog
                // at once and not be used up by the group box.
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                // Noted here, because Answer() would close a dialog that is still open by Esc, and
                // the test could not tell afterwards.
                closedByEnter = !dialog->isVisible();
            },
            false);
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(shown, saved);
        QVERIFY(closedByEnter);
        QCOMPARE(Loaded("New.ovc").GroupName, saved);
    }

    // Every field is announced with its label. The access keys of Title,
    // Image address and Homepage address move the focus to their fields;
    // those of Group and Refresh rate move nothing, as designed.
    void labelsNameTheirFields_data()
    {
        // A key of 0 stands for a label without an access key, for which only the relation to its
        // field is checked.
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("movesFocus");
        QTest::newRow("Title") << "&Title:"
                               << "Title" << int(Qt::Key_T) << true;
        QTest::newRow("Image address") << "&Image address:"
                                       << "Imageaddr" << int(Qt::Key_I) << true;
        QTest::newRow("Homepage address") << "&Homepage address:"
                                          << "Homepageaddr" << int(Qt::Key_H) << true;
        QTest::newRow("Group") << "&Group:"
                               << "Group" << int(Qt::Key_G) << false;
        QTest::newRow("Refresh rate") << "&Refresh rate:"
                                      << "Refresh_rate" << int(Qt::Key_R) << false;
        QTest::newRow("Small stream") << "&Small stream:"
                                      << "Smallstream" << int(Qt::Key_S) << true;
        // The rate has two labels, the one in front and this one behind the arrows, and both must
        // be announced.
        QTest::newRow("seconds") << "seconds."
                                 << "Refresh_rate" << 0 << false;
    }

    void labelsNameTheirFields()
    {
        QFETCH(QString, label);
        QFETCH(QString, field);
        QFETCH(int, key);
        QFETCH(bool, movesFocus);
        TNew_webcam dialog;
        QLabel* found = nullptr;
        for (QLabel* candidate : dialog.findChildren<QLabel*>()) {
            if (candidate->text() == label)
                found = candidate;
        }
        QVERIFY(found);
        auto* control = dialog.findChild<QWidget*>(field);
        QVERIFY(control);

        // Screen readers are given the label without the & that marks its access key.
        const QString name = QString(label).remove(u'&');
        QAccessibleInterface* labelled = QAccessible::queryAccessibleInterface(control);
        QVERIFY(labelled);
        const auto relations = labelled->relations(QAccessible::Label);
        // A field may have more than one label, so it is enough that one of its relations leads to
        // this label under this name.
        bool named = false;
        for (const auto& relation : relations)
            named = named || (relation.first->object() == found &&
                              relation.first->text(QAccessible::Name) == name);
        QVERIFY(named);
        if (key == 0)
            return;
        // On Linux a combo box's name is its text; the label relation names it.
        if (!qobject_cast<QComboBox*>(control))
            QCOMPARE(labelled->text(QAccessible::Name), name);
        // Fields whose label takes them no focus carry the name themselves.
        if (!movesFocus)
            QCOMPARE(control->accessibleName(), name);

        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // A known title, so that a letter typed by mistake would show at the end.
        dialog.Title->setText(QStringLiteral("Harbour"));
        for (QWidget* from :
             {static_cast<QWidget*>(dialog.Ok), static_cast<QWidget*>(dialog.Title)}) {
            // The key is tried from a button and from a text field, since it has to work, or do
            // nothing, from either.
            from->setFocus();
            QTRY_VERIFY(from->hasFocus());
            QTest::keyClick(&dialog, Qt::Key(key), Qt::AltModifier);
            QWidget* focused = QApplication::focusWidget();
            // The focus may sit in a part of the control, so its parent counts as well.
            if (movesFocus)
                QVERIFY(focused == control || focused->parentWidget() == control);
            else
                QCOMPARE(focused, from);
        }
        // The key typed nothing and pressed nothing.
        QCOMPARE(dialog.Title->text(), QStringLiteral("Harbour"));
        // Still open, so no key pressed OK or Cancel on its way.
        QVERIFY(dialog.isVisible());
    }

    // An edit replaces the file the camera came from, also when that file's
    // name is not the one its title gives (a file renamed by hand), so a
    // restart lists the camera once.
    void editReplacesTheFileItCameFrom_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("newTitle"); // empty: title kept
        QTest::addColumn<QString>("newFile");
        QTest::newRow("renamed by hand, title kept") << "renamed.ovc"
                                                     << "Harbour" << QString() << "Harbour.ovc";
        QTest::newRow("renamed by hand, new title") << "renamed.ovc"
                                                    << "Harbour"
                                                    << "Quay"
                                                    << "Quay.ovc";
        // The title .. with the extension .ovc gives a name of three dots and ovc, which begins
        // like a hidden file and must still be found and replaced.
        QTest::newRow("dots") << "...ovc"
                              << ".." << QString() << "...ovc";
        QTest::newRow("dots renamed") << "dots.ovc"
                                      << ".."
                                      << "Dots"
                                      << "Dots.ovc";
        // On a file system that tells case apart these are two files, and the one with the small h
        // has to go.
        QTest::newRow("title differs in case") << "harbour.ovc"
                                               << "Harbour" << QString() << "Harbour.ovc";
    }

    void editReplacesTheFileItCameFrom()
    {
        QFETCH(QString, file);
        QFETCH(QString, title);
        QFETCH(QString, newTitle);
        QFETCH(QString, newFile);
        // Written by hand and not by SaveCamera, which would pick the name from the title.
        QFile written(m_cams + file);
        QVERIFY(written.open(QIODevice::WriteOnly));
        written.write(QByteArray(kCameraSignature, kCameraSignatureSize) +
                      RecordBytes(MakeCamera(title, "Europe", 45)));
        written.close();

        // As start-up and a selection leave them.
        m_catalogue->AddCameraItems(LoadAllCameras(m_cams).Cameras);
        QAction* item = m_menu->FirstCameraItem();
        TCamera current = m_menu->RecordOf(item);
        m_currentFile = m_menu->FileOf(item);
        // The catalogue must remember the name found on disk. Without it the edit could not know
        // which file to replace.
        QCOMPARE(m_currentFile, file);

        Answer([&](TNew_webcam* dialog) {
            if (!newTitle.isEmpty())
                Retype(dialog->Title, newTitle);
            Retype(dialog->Imageaddr, "http://edited/");
        });
        Edit(current);
        QCOMPARE(Files(), QStringList{newFile});
        QCOMPARE(m_currentFile, newFile);
        QCOMPARE(m_menu->FileOf(m_menu->FirstCameraItem()), newFile);
        // Loads the folder once more as a start of the program would. If the old file had stayed,
        // the camera would be counted twice here.
        const TLoadedCameras restarted = LoadAllCameras(m_cams);
        QCOMPARE(restarted.Cameras.size(), 1);
        QCOMPARE(restarted.Cameras.first().Camera, current);
        QCOMPARE(current.ImageAddress, QStringLiteral("http://edited/"));
    }

    // New and Edit leave files only their owner can read, also when the
    // edited camera's old file was open to others.
    void filesArePrivate()
    {
        QFile open(m_cams + "Harbour.ovc");
        QVERIFY(open.open(QIODevice::WriteOnly));
        open.write(QByteArray(kCameraSignature, kCameraSignatureSize) +
                   RecordBytes(MakeCamera("Harbour")));
        open.close();
        // Opens the old file to group and others, so that a save which took over its permissions
        // would be caught below.
        QVERIFY(open.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                    QFile::ReadOther));
        TCamera current = MakeCamera("Harbour");
        m_catalogue->AddCameraItem(current, m_currentFile);

        Answer([](TNew_webcam* dialog) { Retype(dialog->Imageaddr, "http://edited/"); });
        Edit(current);
        Answer([](TNew_webcam* dialog) { Type(dialog->Title, "Tower"); });
        NewCamera(m_window.get(), *m_catalogue, m_cams);

        QCOMPARE(Files(), (QStringList{"Harbour.ovc", "Tower.ovc"}));
        // Qt reports the rights of the user running the test beside those of the owner. The two
        // are the same person here, so both pairs are expected, and none for group or others.
        QCOMPARE(QFileInfo(m_cams + "Harbour.ovc").permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QCOMPARE(QFileInfo(m_cams + "Tower.ovc").permissions(),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    }

    // New on a missing cams folder makes it, for the owner only.
    void newMakesPrivateFolder()
    {
        // init() made the folder, so it is taken away first.
        QVERIFY(QDir(m_cams).removeRecursively());
        Answer([](TNew_webcam* dialog) { Type(dialog->Title, "Harbour"); });
        NewCamera(m_window.get(), *m_catalogue, m_cams);
        QCOMPARE(Files(), QStringList{"Harbour.ovc"});
        // The owner needs the execute right as well, without which a folder cannot be entered.
        QCOMPARE(QFileInfo(m_cams).permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadUser |
                                                      QFile::WriteUser | QFile::ExeUser);
        QCOMPARE(m_menu->FileOf(m_menu->FirstCameraItem()), QStringLiteral("Harbour.ovc"));
    }
};

// Supplies main() with a QApplication, which the widgets, the focus and the clipboard used here
// all need.
QTEST_MAIN(TestCameraEditor)
#include "test_cameraeditor.moc"
