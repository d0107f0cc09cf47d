// Finding cameras and steering them, through the real window against the
// tests' ONVIF responder. The test runs in a network namespace of its own
// (see CMakeLists.txt): the search's multicast probe stays on its loopback.
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QWheelEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <memory>

#include "app/TMainForm.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCatalogue.h"
#include "catalogue/TNew_webcam.h"
#include "onvifui/TFindCamerasForm.h"
#include "onvifui/TPtzKeys.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/OnvifResponder.h"
#include "tests/support/Settings.h"
#include "wall/TCameraWall.h"
#include "wall/TWallTile.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBoundMs = 15000;

QStringList RowsOf(const QTreeWidget* list)
{
    QStringList rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list->topLevelItem(i);
        rows << item->text(0) + u'|' + item->text(1) + u'|' + item->text(2);
    }
    rows.sort();
    return rows;
}

// Fills the login dialog and presses OK.
void AnswerLogin(ModalAnswers& boxes, const QString& user, const QString& password,
                 bool* masked = nullptr)
{
    boxes.answer<QDialog>([user, password, masked](QDialog* dialog) {
        QCOMPARE(dialog->objectName(), QStringLiteral("CameraLogin"));
        auto* userEdit = dialog->findChild<QLineEdit*>(QStringLiteral("User"));
        auto* passwordEdit = dialog->findChild<QLineEdit*>(QStringLiteral("Password"));
        QVERIFY(userEdit && passwordEdit);
        if (masked)
            *masked = passwordEdit->echoMode() == QLineEdit::Password;
        userEdit->setText(user);
        passwordEdit->setText(password);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("Ok")), Qt::LeftButton);
    });
}

// The pan and tilt speeds a ContinuousMove asked for.
QPointF Velocity(const QByteArray& body)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("PanTilt x=\"([-0-9.]+)\" y=\"([-0-9.]+)\""))
            .match(QString::fromUtf8(body));
    return m.hasMatch() ? QPointF(m.captured(1).toDouble(), m.captured(2).toDouble())
                        : QPointF(99, 99);
}

int Count(const QStringList& list, const QString& what)
{
    return int(list.count(what));
}

} // namespace

class TestOnvifUi : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString Cams() const { return m_dir.filePath(QStringLiteral("cams")); }
    std::unique_ptr<TMainForm> MakeForm()
    {
        auto form = std::make_unique<TMainForm>(m_dir.filePath(QStringLiteral("orlumen")), Cams(),
                                                m_dir.filePath(QStringLiteral("history")));
        form->show();
        return form;
    }
    // File > Find Cameras, searching the host typed.
    TFindCamerasForm* Search(TMainForm& form, const QString& host)
    {
        auto* item = form.findChild<QAction*>(QStringLiteral("FindCameras"));
        if (!item)
            return nullptr;
        item->trigger();
        auto* find = form.findChild<TFindCamerasForm*>();
        if (!find)
            return nullptr;
        find->SetListenTime(1500ms);
        find->Host->setText(host);
        QTest::mouseClick(find->Search, Qt::LeftButton);
        return find;
    }
    static QString Directed(const OnvifResponder& camera)
    {
        return QStringLiteral("127.0.0.1:%1").arg(camera.DiscoveryPort());
    }
    // A camera file for the responder's PTZ service, the login in its picture address.
    TCamera SavePtzCamera(const OnvifResponder& camera, const QString& title)
    {
        TCamera saved = MakeCameraAt(
            title, QStringLiteral("http://%1:%2@127.0.0.1:%3/snapshot/profile_main.jpg")
                       .arg(camera.user, camera.password)
                       .arg(camera.HttpPort()));
        saved.PtzService =
            QStringLiteral("http://127.0.0.1:%1/onvif/ptz_service").arg(camera.HttpPort());
        saved.PtzProfile = QStringLiteral("profile_main");
        SaveCamera(Cams(), saved);
        return saved;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Nothing of a search may leave the machine: the multicast probe
        // goes out only where loopback is all there is.
        for (const QNetworkInterface& face : QNetworkInterface::allInterfaces())
            QVERIFY2(face.flags() & QNetworkInterface::IsLoopBack,
                     qPrintable(QStringLiteral("not in a network namespace of its own: ") +
                                face.name()));
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        ClearSettings();
        QDir(Cams()).removeRecursively();
    }

    // A camera on another subnet is found by the directed probe to its
    // address (here with the port the responder listens on), listed with
    // its name and hardware from the scopes.
    void directedProbeListsTheDevice()
    {
        OnvifResponder camera;
        QString error;
        QVERIFY2(camera.Start(&error), qPrintable(error));
        auto form = MakeForm();
        TFindCamerasForm* find = Search(*form, Directed(camera));
        QVERIFY(find);
        QTRY_COMPARE_WITH_TIMEOUT(find->Progress->text(), QStringLiteral("1 camera found"),
                                  kBoundMs);
        QCOMPARE(
            RowsOf(find->Devices),
            QStringList{QStringLiteral("Harbour Dome|HD-360|127.0.0.1:%1").arg(camera.HttpPort())});
        QVERIFY(camera.Operations().contains(QStringLiteral("Probe")));
        // Esc closes the search.
        QTest::keyClick(find, Qt::Key_Escape);
        QTRY_VERIFY(!form->findChild<TFindCamerasForm*>());
    }

    // The multicast probe (on the namespace's loopback) finds both devices
    // of the network; nothing answering says so.
    void searchOnTheLocalNetwork()
    {
        OnvifResponder harbour;
        OnvifResponder gate;
        gate.name = QStringLiteral("Gate");
        gate.hardware = QStringLiteral("G-2");
        QString error;
        QVERIFY2(harbour.Start(&error, 3702, true), qPrintable(error));
        QVERIFY2(gate.Start(&error, 3702, true), qPrintable(error));
        auto form = MakeForm();
        TFindCamerasForm* find = Search(*form, QString());
        QVERIFY(find);
        QTRY_COMPARE_WITH_TIMEOUT(find->Progress->text(), QStringLiteral("2 cameras found"),
                                  kBoundMs);
        QCOMPARE(RowsOf(find->Devices),
                 (QStringList{
                     QStringLiteral("Gate|G-2|127.0.0.1:%1").arg(gate.HttpPort()),
                     QStringLiteral("Harbour Dome|HD-360|127.0.0.1:%1").arg(harbour.HttpPort())}));
    }

    void nothingAnswers()
    {
        OnvifResponder silent;
        silent.mode = OnvifResponder::Mode::Silent;
        QString error;
        QVERIFY2(silent.Start(&error), qPrintable(error));
        const quint16 port = silent.DiscoveryPort();
        auto form = MakeForm();
        // A port no one listens on: the directed probe goes unanswered.
        TFindCamerasForm* find = Search(*form, QStringLiteral("127.0.0.1:%1").arg(port + 1));
        QVERIFY(find);
        QTRY_COMPARE_WITH_TIMEOUT(find->Progress->text(), QStringLiteral("No camera answered"),
                                  kBoundMs);
        QCOMPARE(find->Devices->topLevelItemCount(), 0);
        QVERIFY(!find->Add->isEnabled());
    }

    // Add with the login: the device is asked, its proposal shown with the
    // password masked, and the editor saves it as New does: the addresses it
    // named (the login in them) and the PTZ fields (without it). A wrong
    // login says so in words and saves nothing.
    void addFoundCamera_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right login") << "s3cret:pass" << true;
        QTest::newRow("wrong login") << "guess" << false;
    }

    void addFoundCamera()
    {
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        OnvifResponder camera;
        camera.ptz = true;
        QString error;
        QVERIFY2(camera.Start(&error), qPrintable(error));
        ModalAnswers boxes;
        auto form = MakeForm();
        TFindCamerasForm* find = Search(*form, Directed(camera));
        QVERIFY(find);
        QTRY_COMPARE_WITH_TIMEOUT(find->Progress->text(), QStringLiteral("1 camera found"),
                                  kBoundMs);
        bool masked = false;
        AnswerLogin(boxes, QStringLiteral("admin"), password, &masked);
        QString shownTitle;
        QString shownGroup;
        if (accepted) {
            boxes.answer<TNew_webcam>([&](TNew_webcam* editor) {
                shownTitle = editor->Title->text();
                shownGroup = editor->Group->currentText();
                QTest::mouseClick(editor->Ok, Qt::LeftButton);
            });
        }
        find->Devices->setCurrentItem(find->Devices->topLevelItem(0));
        QTest::mouseClick(find->Add, Qt::LeftButton);
        QVERIFY(masked);
        if (!accepted) {
            QTRY_COMPARE_WITH_TIMEOUT(
                find->Progress->text(),
                QStringLiteral("Harbour Dome did not accept the user name or password."), kBoundMs);
            QVERIFY(find->Proposal->isHidden());
            QVERIFY(!QDir(Cams()).exists() || QDir(Cams()).isEmpty());
            QCOMPARE(form->Catalogue().Groups(), QStringList());
            QVERIFY(boxes.allAnswered());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(boxes.allAnswered(), kBoundMs);
        QCOMPARE(shownTitle, QStringLiteral("Harbour Dome"));
        QCOMPARE(shownGroup, QStringLiteral("Cameras")); // a catalogue without groups
        // The proposal as shown: every address, no password.
        const QString proposal = find->Proposal->text();
        QVERIFY2(!proposal.contains(QStringLiteral("s3cret")), qPrintable(proposal));
        QVERIFY2(proposal.contains(QStringLiteral("/snapshot/profile_main.jpg")),
                 qPrintable(proposal));
        QVERIFY2(proposal.contains(QStringLiteral("Pan, tilt and zoom: yes")),
                 qPrintable(proposal));

        TCamera saved;
        LoadCamera(Cams(), QStringLiteral("Harbour Dome.ovc"), saved);
        const QString login = QStringLiteral("admin:s3cret:pass@127.0.0.1");
        QCOMPARE(saved.CameraTitle, QStringLiteral("Harbour Dome"));
        QCOMPARE(saved.ImageAddress, QStringLiteral("http://%1:%2/snapshot/profile_main.jpg")
                                         .arg(login)
                                         .arg(camera.HttpPort()));
        QVERIFY2(saved.SmallStream.startsWith(QStringLiteral("rtsp://") + login) &&
                     saved.SmallStream.contains(QStringLiteral("profile_sub")),
                 qPrintable(saved.SmallStream));
        QCOMPARE(saved.PtzService,
                 QStringLiteral("http://127.0.0.1:%1/onvif/ptz_service").arg(camera.HttpPort()));
        QCOMPARE(saved.PtzProfile, QStringLiteral("profile_main"));
        QCOMPARE(form->Catalogue().Groups(), QStringList{QStringLiteral("Cameras")});
        QCOMPARE(find->Progress->text(),
                 QStringLiteral("\"Harbour Dome\" was added to the group \"Cameras\"."));
        // Every call but the probe carried the login, and only to the device.
        QVERIFY(camera.offHostRequests.isEmpty());
    }

    // A device that names its services on another host than it answered
    // from: the user is asked first; without consent nothing there is
    // called, with it the login goes there and the camera is saved.
    void offHostAddressesAskFirst_data()
    {
        QTest::addColumn<bool>("follow");
        QTest::newRow("Don't Follow") << false;
        QTest::newRow("Follow") << true;
    }

    void offHostAddressesAskFirst()
    {
        QFETCH(bool, follow);
        OnvifResponder camera;
        camera.offHost = QHostAddress(QStringLiteral("127.0.0.2"));
        QString error;
        QVERIFY2(camera.Start(&error), qPrintable(error));
        ModalAnswers boxes;
        auto form = MakeForm();
        TFindCamerasForm* find = Search(*form, Directed(camera));
        QVERIFY(find);
        QTRY_COMPARE_WITH_TIMEOUT(find->Progress->text(), QStringLiteral("1 camera found"),
                                  kBoundMs);
        AnswerLogin(boxes, camera.user, camera.password);
        QString asked;
        boxes.answer<QMessageBox>([&](QMessageBox* box) {
            asked = box->text();
            QTest::mouseClick(box->findChild<QPushButton*>(follow ? QStringLiteral("Follow")
                                                                  : QStringLiteral("DontFollow")),
                              Qt::LeftButton);
        });
        if (follow)
            boxes.answer<TNew_webcam>(
                [](TNew_webcam* editor) { QTest::mouseClick(editor->Ok, Qt::LeftButton); });
        find->Devices->setCurrentItem(find->Devices->topLevelItem(0));
        QTest::mouseClick(find->Add, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(boxes.allAnswered(), kBoundMs);
        QVERIFY2(asked.contains(QStringLiteral("127.0.0.2")), qPrintable(asked));
        QVERIFY2(!asked.contains(camera.password), qPrintable(asked));
        if (!follow) {
            QTRY_COMPARE_WITH_TIMEOUT(
                find->Progress->text(),
                QStringLiteral("Harbour Dome named no picture or stream address that can be used."),
                kBoundMs);
            QVERIFY(camera.offHostRequests.isEmpty());
            QVERIFY(!QDir(Cams()).exists() || QDir(Cams()).isEmpty());
            return;
        }
        QVERIFY(!camera.offHostRequests.isEmpty());
        TCamera saved;
        LoadCamera(Cams(), QStringLiteral("Harbour Dome.ovc"), saved);
        QVERIFY2(
            saved.ImageAddress.startsWith(QStringLiteral("http://admin:s3cret:pass@127.0.0.2:")),
            qPrintable(saved.ImageAddress));
    }

    // A found camera with the title of one in the catalogue asks as New
    // does: Change Title keeps the other camera's file as it was.
    void namesakeAsks()
    {
        OnvifResponder camera;
        QString error;
        QVERIFY2(camera.Start(&error), qPrintable(error));
        const TCamera other = MakeCamera(QStringLiteral("Harbour Dome"), QStringLiteral("Quay"));
        SaveCamera(Cams(), other);
        ModalAnswers boxes;
        auto form = MakeForm();
        TFindCamerasForm* find = Search(*form, Directed(camera));
        QVERIFY(find);
        QTRY_COMPARE_WITH_TIMEOUT(find->Progress->text(), QStringLiteral("1 camera found"),
                                  kBoundMs);
        AnswerLogin(boxes, camera.user, camera.password);
        QString asked;
        boxes.answer<TNew_webcam>([&](TNew_webcam* editor) {
            QCOMPARE(editor->Group->currentText(), QStringLiteral("Quay"));
            QTest::mouseClick(editor->Ok, Qt::LeftButton); // asks, Change Title
            editor->Title->setText(QStringLiteral("Harbour Dome 2"));
            QTest::mouseClick(editor->Ok, Qt::LeftButton);
        });
        boxes.answer<QMessageBox>([&](QMessageBox* box) {
            asked = box->text();
            QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("ChangeTitle")),
                              Qt::LeftButton);
        });
        find->Devices->setCurrentItem(find->Devices->topLevelItem(0));
        QTest::mouseClick(find->Add, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(boxes.allAnswered(), kBoundMs);
        QVERIFY2(asked.contains(QStringLiteral("Harbour Dome.ovc")), qPrintable(asked));
        TCamera kept;
        LoadCamera(Cams(), QStringLiteral("Harbour Dome.ovc"), kept);
        QCOMPARE(kept, other);
        TCamera added;
        LoadCamera(Cams(), QStringLiteral("Harbour Dome 2.ovc"), added);
        QVERIFY2(added.ImageAddress.contains(QStringLiteral("/snapshot/")),
                 qPrintable(added.ImageAddress));
    }

    // In the window, a camera that turns is steered: an arrow held moves it
    // (one ContinuousMove however long the key repeats) and letting go
    // stops it, a drag does the same, and a number goes to that preset. A
    // camera without PTZ sends nothing for its arrows.
    void ptzInTheWindow()
    {
        OnvifResponder camera;
        camera.ptz = true;
        QString error;
        QVERIFY2(camera.Start(&error), qPrintable(error));
        SavePtzCamera(camera, QStringLiteral("Dome"));
        SaveCamera(Cams(), MakeCameraAt(QStringLiteral("Plain"),
                                        QStringLiteral("http://127.0.0.1:9/plain.jpg")));
        ModalAnswers boxes;
        auto form = MakeForm();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));

        QVERIFY(form->SelectCameraByTitle(QStringLiteral("Plain")));
        QVERIFY(!form->Ptz().Active());
        QTest::keyPress(form.get(), Qt::Key_Left);
        QTest::keyRelease(form.get(), Qt::Key_Left);
        QTest::keyClick(form.get(), Qt::Key_2);

        QVERIFY(form->SelectCameraByTitle(QStringLiteral("Dome")));
        QVERIFY(form->Ptz().Active());
        QTest::keyPress(form.get(), Qt::Key_Left);
        for (int i = 0; i < 3; ++i) { // held: the key repeats
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier, QString(), true);
            QApplication::sendEvent(form.get(), &repeat);
        }
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("ContinuousMove")), 1,
                                  kBoundMs);
        QCOMPARE(form->Ptz().OverlayText(), QStringLiteral("Moving left"));
        QTest::keyRelease(form.get(), Qt::Key_Left);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("Stop")), 1, kBoundMs);
        // Only the Dome's arrow reached a camera, and it moved to the left.
        QCOMPARE(Count(camera.Operations(), QStringLiteral("ContinuousMove")), 1);
        const QByteArray move =
            camera.requests.at(camera.Operations().indexOf(QStringLiteral("ContinuousMove"))).body;
        QCOMPARE(Velocity(move), QPointF(-0.5, 0));
        QVERIFY2(move.contains("profile_main"), move.constData());
        QVERIFY(
            camera.requests.at(camera.Operations().indexOf(QStringLiteral("Stop"))).authenticated);

        QTest::keyClick(form.get(), Qt::Key_2);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("GotoPreset")), 1,
                                  kBoundMs);
        QCOMPARE(Count(camera.Operations(), QStringLiteral("GetPresets")), 1);
        const QByteArray go = camera.requests.last().body;
        QVERIFY2(go.contains(">2<"), go.constData());
        QCOMPARE(form->Ptz().OverlayText(), QStringLiteral("Going to preset 2 (Quay)"));
        // The presets are asked once.
        QTest::keyClick(form.get(), Qt::Key_1);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("GotoPreset")), 2,
                                  kBoundMs);
        QCOMPARE(Count(camera.Operations(), QStringLiteral("GetPresets")), 1);

        // A drag to the upper right and back up.
        QWidget* picture = form->findChild<QWidget*>(QStringLiteral("PtzOverlay"))->parentWidget();
        const QPoint from = picture->rect().center();
        QTest::mousePress(picture, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(picture, from + QPoint(picture->width() / 3, -picture->height() / 3));
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("ContinuousMove")), 2,
                                  kBoundMs);
        QCOMPARE(form->Ptz().OverlayText(), QStringLiteral("Moving up and right"));
        QCOMPARE(Velocity(camera.requests.last().body), QPointF(1, 1));
        QTest::mouseRelease(picture, Qt::LeftButton, Qt::NoModifier,
                            from + QPoint(picture->width() / 3, -picture->height() / 3));
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("Stop")), 2, kBoundMs);

        // A notch of the wheel zooms in for a moment.
        QWheelEvent wheel(QPointF(from), QPointF(picture->mapToGlobal(from)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(picture, &wheel);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("ContinuousMove")), 3,
                                  kBoundMs);
        QCOMPARE(form->Ptz().OverlayText(), QStringLiteral("Zooming in"));
        const QRegularExpressionMatch zoom =
            QRegularExpression(QStringLiteral("Zoom x=\"([-0-9.]+)\""))
                .match(QString::fromUtf8(camera.requests.last().body));
        QVERIFY(zoom.hasMatch());
        QCOMPARE(zoom.captured(1).toDouble(), 0.5);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("Stop")), 3, kBoundMs);
    }

    // The login of the picture address is its host's: a PTZ service on
    // another host is called without it, and its refusal is shown in words.
    void ptzLoginStaysWithItsHost()
    {
        OnvifResponder camera;
        camera.ptz = true;
        QString error;
        QVERIFY2(camera.Start(&error), qPrintable(error));
        TCamera other = SavePtzCamera(camera, QStringLiteral("Dome"));
        other.ImageAddress = QStringLiteral("http://%1:%2@127.0.0.2:9/snapshot.jpg")
                                 .arg(camera.user, camera.password);
        SaveCamera(Cams(), other);
        ModalAnswers boxes;
        auto form = MakeForm();
        QVERIFY(form->SelectCameraByTitle(QStringLiteral("Dome")));
        QTest::keyPress(form.get(), Qt::Key_Right);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("ContinuousMove")), 1,
                                  kBoundMs);
        QVERIFY(!camera.requests.last().authenticated);
        QVERIFY(!camera.requests.last().body.contains(camera.user.toUtf8()));
        QTRY_VERIFY_WITH_TIMEOUT(
            form->Ptz().OverlayText().contains(QStringLiteral("did not accept")), kBoundMs);
        QTest::keyRelease(form.get(), Qt::Key_Right);
    }

    // On the wall the arrows move between tiles; on a tile watched full
    // screen they steer its camera.
    void ptzOnTileWatchedFullScreen()
    {
        OnvifResponder camera;
        camera.ptz = true;
        QString error;
        QVERIFY2(camera.Start(&error), qPrintable(error));
        SavePtzCamera(camera, QStringLiteral("Dome"));
        SaveCamera(Cams(), MakeCameraAt(QStringLiteral("Plain"),
                                        QStringLiteral("http://127.0.0.1:9/plain.jpg")));
        ModalAnswers boxes;
        auto form = MakeForm();
        form->CameraWall1Click();
        TCameraWall* wall = form->CameraWall();
        QVERIFY(wall);
        QTRY_COMPARE(wall->Tiles().size(), 2);
        TWallTile* dome = nullptr;
        for (TWallTile* tile : wall->Tiles())
            if (tile->Title() == QStringLiteral("Dome"))
                dome = tile;
        QVERIFY(dome);
        QVERIFY(!dome->Ptz());
        QTest::keyClick(dome, Qt::Key_Right); // moves the selection
        wall->WatchLarge(dome);
        QVERIFY(dome->Ptz() && dome->Ptz()->Active());
        QTest::keyPress(dome, Qt::Key_Up);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("ContinuousMove")), 1,
                                  kBoundMs);
        QCOMPARE(dome->Ptz()->OverlayText(), QStringLiteral("Moving up"));
        // Repeats as an X server without detectable auto-repeat sends them:
        // a release and a press at once, neither marked. The camera moves on.
        for (int i = 0; i < 3; ++i) {
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Up, Qt::NoModifier);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
            QApplication::sendEvent(dome, &release);
            QApplication::sendEvent(dome, &press);
        }
        QTest::keyRelease(dome, Qt::Key_Up);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("Stop")), 1, kBoundMs);
        QCOMPARE(Count(camera.Operations(), QStringLiteral("ContinuousMove")), 1);
        QTest::keyClick(dome, Qt::Key_Plus, Qt::ShiftModifier);
        QTRY_COMPARE_WITH_TIMEOUT(Count(camera.Operations(), QStringLiteral("Stop")), 2, kBoundMs);
        QCOMPARE(Count(camera.Operations(), QStringLiteral("ContinuousMove")), 2);
        // Back to the wall: the arrows are the wall's again.
        wall->findChild<QAction*>(QStringLiteral("LeaveLargeTile"))->trigger();
        QVERIFY(!dome->Ptz()->Active());
    }
};

// The test runs itself again inside a network namespace whose loopback is
// all there is, so the search's multicast probe reaches the test's
// responders and nothing else.
int main(int argc, char** argv)
{
    RunInOwnNetworkNamespace(argc, argv);
    QApplication app(argc, argv);
    TestOnvifUi test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_onvifui.moc"
