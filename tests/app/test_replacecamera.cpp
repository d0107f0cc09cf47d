// A camera replaced in the real window, by a rename onto its title or by New
// with it: the window asks, and the replaced camera's kept pictures are put
// aside, never merged into those of the camera that takes its file.
#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/TMainForm.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCatalogue.h"
#include "catalogue/TNew_webcam.h"
#include "history/HistoryPaths.h"
#include "history/THistoryStore.h"
#include "tests/history/HistoryFixtures.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/Settings.h"

class TestReplaceCamera : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { ClearSettings(); }
    void replacedHistoryIsPutAside_data();
    void replacedHistoryIsPutAside();
};

void TestReplaceCamera::replacedHistoryIsPutAside_data()
{
    QTest::addColumn<bool>("rename"); // else New
    QTest::newRow("Beta renamed to Other") << true;
    QTest::newRow("New camera titled Other") << false;
}

void TestReplaceCamera::replacedHistoryIsPutAside()
{
    QFETCH(bool, rename);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString cams = dir.filePath(QStringLiteral("cams"));
    const QString history = dir.filePath(QStringLiteral("history"));
    SaveCamera(cams,
               MakeCameraAt(QStringLiteral("Beta"), QStringLiteral("http://127.0.0.1:9/b.jpg"),
                            QStringLiteral("Europe"), 60));
    SaveCamera(cams,
               MakeCameraAt(QStringLiteral("Other"), QStringLiteral("http://127.0.0.1:9/o.jpg"),
                            QStringLiteral("Asia"), 60));
    const qint64 hourAgo = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
    QVERIFY(PlacePicture(history, QStringLiteral("Beta"), hourAgo, NumberedJpeg(1)));
    QVERIFY(PlacePicture(history, QStringLiteral("Other"), hourAgo + 1000, NumberedJpeg(2)));

    ModalAnswers boxes;
    TMainForm form(dir.filePath(QStringLiteral("orlumen")), cams, history);
    form.show();
    QVERIFY(form.SelectCameraByTitle(QStringLiteral("Beta")));
    QSignalSpy renamed(&form.History(), &THistoryStore::Renamed);

    QString asked;
    boxes.answer<TNew_webcam>([](TNew_webcam* dialog) {
        dialog->Title->setText(QStringLiteral("Other"));
        dialog->Imageaddr->setText(QStringLiteral("http://127.0.0.1:9/n.jpg"));
        QTest::mouseClick(dialog->Ok, Qt::LeftButton);
    });
    boxes.answer<QMessageBox>([&asked](QMessageBox* box) {
        asked = box->text();
        auto* replace = box->findChild<QPushButton*>(QStringLiteral("Replace"));
        QVERIFY(replace);
        QTest::mouseClick(replace, Qt::LeftButton);
    });
    if (rename)
        form.Editcurrentcam1Click();
    else
        form.NewClick();
    QVERIFY(boxes.allAnswered());
    QVERIFY(asked.startsWith(QStringLiteral("Other.ovc\n")));

    // Other's pictures first go aside; a renamed Beta then moves into the
    // emptied key.
    QTRY_COMPARE(renamed.size(), rename ? 2 : 1);
    const QString aside = renamed[0][1].toString();
    QCOMPARE(renamed[0][0].toString(), QStringLiteral("Other"));
    QVERIFY2(aside.startsWith(QStringLiteral("Other.replaced-")), qPrintable(aside));
    const QStringList asideFiles = EntriesUnder(history + u'/' + aside);
    QCOMPARE(asideFiles.size(), 1);
    QCOMPARE(ReadAll(history + u'/' + aside + u'/' + asideFiles.first()), NumberedJpeg(2));

    const QStringList otherFiles = EntriesUnder(history + QStringLiteral("/Other"));
    if (rename) {
        QCOMPARE(otherFiles.size(), 1);
        QCOMPARE(ReadAll(history + QStringLiteral("/Other/") + otherFiles.first()),
                 NumberedJpeg(1));
        QVERIFY(!QFile::exists(cams + QStringLiteral("/Beta.ovc")));
    } else {
        QVERIFY(otherFiles.isEmpty());
        QCOMPARE(EntriesUnder(history + QStringLiteral("/Beta")).size(), 1);
    }
    TCamera other;
    LoadCamera(cams, QStringLiteral("Other.ovc"), other);
    QCOMPARE(other.ImageAddress, QStringLiteral("http://127.0.0.1:9/n.jpg"));
    int listed = 0;
    for (const TCatalogue::TId id : form.Catalogue().AllCameras())
        listed += TrimRight(form.Catalogue().Camera(id).CameraTitle) == u"Other";
    QCOMPARE(listed, 1);
}

QTEST_MAIN(TestReplaceCamera)
#include "test_replacecamera.moc"
