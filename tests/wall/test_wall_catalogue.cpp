// The wall follows the catalogue: a camera added, edited or removed through
// the editor changes its own tile; the other tiles' downloads go on.
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "catalogue/CameraEditor.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCatalogue.h"
#include "catalogue/TNew_webcam.h"
#include "fetch/THttpCli.h"
#include "picture/TDecodeService.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/ModalAnswers.h"
#include "stream/TCameraSource.h"
#include "wall/TCameraWall.h"
#include "wall/TDownloadSlots.h"
#include "wall/TWallTile.h"

namespace {

// Takes each request and never answers it, so every download stays running
// until its client gives up: each connection the client closes is an abort,
// counted by the path it asked for.
class HoldingServer : public QTcpServer
{
public:
    // Port 0 lets the system pick a free port, so Address() gives a usable URL only after this has
    // succeeded.
    bool ListenLoopback() { return listen(QHostAddress::LocalHost, 0); }
    QString Address(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }
    int Requests(const QByteArray& path) const { return m_requests.value(path); }
    int Aborted(const QByteArray& path) const { return m_aborted.value(path); }

protected:
    // Taking the descriptor here bypasses the server's own queue of pending connections. The
    // socket is a child of the server and is deleted with it at the latest.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        // Both handlers share these two buffers, which live as long as the socket's connections
        // hold them. An empty path means that the request head is not complete yet.
        auto head = std::make_shared<QByteArray>();
        auto path = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, head, path] {
            *head += socket->readAll();
            // A head may arrive in pieces, so nothing is counted before its blank line. Once the
            // path is set, later bytes on the connection cannot count as a second request.
            if (!path->isEmpty() || !head->contains("\r\n\r\n"))
                return;
            *path = head->split(' ').value(1);
            // The head "GET /A1.jpg HTTP/1.1" split at spaces has "/A1.jpg" at index 1, so counts
            // are kept by path with its leading slash.
            ++m_requests[*path];
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, path] {
            // A connection closed before its head was complete asked for no known path and is left
            // out of the count.
            if (!path->isEmpty())
                ++m_aborted[*path];
            // The socket is still emitting its signal here, so it is deleted later, from the event
            // loop.
            socket->deleteLater();
        });
    }

private:
    QHash<QByteArray, int> m_requests;
    QHash<QByteArray, int> m_aborted;
};

} // namespace

class TestWallCatalogue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before every data row, so the group and geometry a closing wall stores do not carry
    // over into the next row.
    void init()
    {
        QSettings(QSettings::NativeFormat, QSettings::UserScope,
                  QStringLiteral("Velmorak Software"), QStringLiteral("Orlumen"))
            .clear();
    }

    void changeReachesOnlyItsTile_data();
    void changeReachesOnlyItsTile();
};

void TestWallCatalogue::changeReachesOnlyItsTile_data()
{
    // What is done, through the editor, while the wall shows group Alpha
    // (A1, A2, A3 downloading): the tiles of the cameras that must be made
    // anew, with the request each new tile makes, and whether Alpha shows A4.
    QTest::addColumn<QString>("command"); // "new" or "edit <title>"
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("address"); // path on the server
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QStringList>("renewed"); // of A1..A3
    QTest::addColumn<QStringList>("gone");    // of A1..A3
    QTest::addColumn<QStringList>("shown");   // titles of the tiles afterwards
    // An edited camera is expected last in its group, hence A1, A3, A2. The next row expects the
    // same order even though nothing changed and A2 keeps its tile.
    QTest::newRow("address edited")
        << "edit A2"
        << "A2"
        << "/A2-new.jpg"
        << "Alpha" << false << QStringList{"A2"} << QStringList{} << QStringList{"A1", "A3", "A2"};
    QTest::newRow("OK without a change")
        << "edit A2"
        << "A2"
        << "/A2.jpg"
        << "Alpha" << false << QStringList{} << QStringList{} << QStringList{"A1", "A3", "A2"};
    // The address stays the same, so the new tile asks for /A1.jpg a second time: the count goes
    // from 1 to 2.
    QTest::newRow("renamed") << "edit A1"
                             << "A1 renamed"
                             << "/A1.jpg"
                             << "Alpha" << false << QStringList{"A1"} << QStringList{}
                             << QStringList{"A2", "A3", "A1 renamed"};
    // The chooser stays on Alpha, so A2 loses its tile and no new one appears. Its download must
    // end without another request.
    QTest::newRow("moved to another group")
        << "edit A2"
        << "A2"
        << "/A2.jpg"
        << "Beta" << false << QStringList{} << QStringList{"A2"} << QStringList{"A1", "A3"};
    QTest::newRow("edit in another group")
        << "edit B1"
        << "B1"
        << "/B1-new.jpg"
        << "Beta" << false << QStringList{} << QStringList{} << QStringList{"A1", "A2", "A3"};
    QTest::newRow("new camera in the group") << "new"
                                             << "A4"
                                             << "/A4.jpg"
                                             << "Alpha" << false << QStringList{} << QStringList{}
                                             << QStringList{"A1", "A2", "A3", "A4"};
    // The old A3 counts as gone, not renewed: /A3.jpg is aborted while a tile of the same title
    // asks for /A3-new.jpg.
    QTest::newRow("new camera replaces one")
        << "new"
        << "A3"
        << "/A3-new.jpg"
        << "Alpha" << true << QStringList{} << QStringList{"A3"} << QStringList{"A1", "A2", "A3"};
}

void TestWallCatalogue::changeReachesOnlyItsTile()
{
    QFETCH(QString, command);
    QFETCH(QString, title);
    QFETCH(QString, address);
    QFETCH(QString, group);
    QFETCH(bool, replace);
    QFETCH(QStringList, renewed);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, shown);

    HoldingServer server;
    QVERIFY(server.ListenLoopback());
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString cams = root.filePath(QStringLiteral("cams"));
    for (const char* name : {"A1", "A2", "A3"})
        SaveCamera(cams, MakeCameraAt(name, server.Address(QStringLiteral("/%1.jpg").arg(name)),
                                      QStringLiteral("Alpha"), 3600));
    SaveCamera(cams, MakeCameraAt(QStringLiteral("B1"), server.Address(QStringLiteral("/B1.jpg")),
                                  QStringLiteral("Beta"), 3600));

    TDecodeService decoder;
    TCatalogue catalogue;
    // Read in a fixed order, as start-up reads a folder.
    for (const char* name : {"A1", "A2", "A3", "B1"}) {
        TCamera camera;
        const QString file = QStringLiteral("%1.ovc").arg(name);
        LoadCamera(cams, file, camera);
        catalogue.AddCameraItem(camera, file);
    }
    QWidget window;
    // The wall keeps references to the catalogue and the decoder, so both are declared before it
    // and outlive it.
    auto wall = std::make_unique<TCameraWall>(catalogue, decoder);
    // One server stands for many cameras: the per-host limit must not queue them.
    TDownloadSlots::TLimits limits = wall->Slots().Limits();
    // Set before show(), because showing the wall is what starts the tiles' downloads.
    limits.PerHost = 16;
    wall->Slots().SetLimits(limits);
    // Entry 0 is "All cameras", so entry 1 is the first group, which is Alpha because A1 was added
    // first.
    wall->ChooseGroup(1);
    QCOMPARE(wall->GroupChooser()->currentText(), QStringLiteral("Alpha"));
    wall->show();
    for (const QByteArray path : {"/A1.jpg", "/A2.jpg", "/A3.jpg"})
        QTRY_COMPARE(server.Requests(path), 1);

    // Keyed by the title before the change, so "A1" still finds the old tile after a rename. A
    // QPointer turns null once its tile is deleted, which makes later checks possible.
    QHash<QString, QPointer<TWallTile>> before;
    for (TWallTile* tile : wall->Tiles()) {
        before.insert(tile->Title(), tile);
        QVERIFY(tile->Source().Busy());
    }
    QCOMPARE(before.size(), 3);

    // The baseline differs by row: 0 for a new path such as /A2-new.jpg, 1 for a path already
    // being fetched.
    const int requestsBefore = server.Requests(address.toUtf8());
    // The answers are set up before the editor is called, since the dialogs open during that call.
    ModalAnswers modals;
    modals.answer<TNew_webcam>([&](TNew_webcam* dialog) {
        dialog->Title->setText(title);
        dialog->Imageaddr->setText(server.Address(address));
        dialog->Group->setEditText(group);
        QTest::mouseClick(dialog->Ok, Qt::LeftButton);
    });
    if (replace) {
        modals.answer<QMessageBox>([](QMessageBox* box) {
            auto* button = box->findChild<QPushButton*>(QStringLiteral("Replace"));
            // A failure here returns from this lambda only, not from the test function.
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
        });
    }
    if (command == QLatin1String("new")) {
        NewCamera(&window, catalogue, cams);
    } else {
        // Everything after the first space is the title: "edit A2" gives "A2", whose file is
        // A2.ovc.
        const QString edited = command.section(u' ', 1);
        const QList<TCatalogue::TId> ids = catalogue.CamerasInFile(cams, edited + ".ovc");
        QCOMPARE(ids.size(), 1);
        // The editor call takes no id; it works on the catalogue's current camera.
        catalogue.SetCurrent(ids.first());
        EditCurrentCamera(&window, catalogue, cams);
    }
    QVERIFY(modals.allAnswered());

    QStringList titles;
    for (TWallTile* tile : wall->Tiles())
        titles << tile->Title();
    // Compared without waiting: the wall rebuilds its tile list directly in the catalogue's
    // signals, before the editor call returns.
    QCOMPARE(titles, shown);

    // Each tile made anew asks for its picture; the old tile's download was aborted.
    const bool added = command == QLatin1String("new") && group == QLatin1String("Alpha");
    // The remaining rows make no tile in Alpha, so there is no new request to wait for.
    if (!renewed.isEmpty() || added || replace)
        QTRY_COMPARE(server.Requests(address.toUtf8()), requestsBefore + 1);
    for (const QString& name : renewed + gone) {
        // A retired tile may outlive the change for a moment, so either it is deleted already or
        // it has left the wall's list.
        QVERIFY2(before.value(name).isNull() || !wall->Tiles().contains(before.value(name)),
                 qPrintable(name));
        // The server learns of the closed connection through the event loop, hence the wait.
        QTRY_COMPARE(server.Aborted(QStringLiteral("/%1.jpg").arg(name).toUtf8()), 1);
    }
    // The others are the same tiles, downloading on the same connections.
    for (const QString& name : {QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("A3")}) {
        if (renewed.contains(name) || gone.contains(name))
            continue;
        const QPointer<TWallTile> tile = before.value(name);
        QVERIFY2(tile && wall->Tiles().contains(tile.data()), qPrintable(name));
        QVERIFY2(tile->Source().Busy(), qPrintable(name));
        const QByteArray path = QStringLiteral("/%1.jpg").arg(name).toUtf8();
        // Still one request and no abort proves that the first download was never restarted, which
        // Busy() alone would not show.
        QCOMPARE(server.Requests(path), 1);
        QCOMPARE(server.Aborted(path), 0);
    }
    // Closing stops the tiles, and the wall is then destroyed while the catalogue, decoder and
    // server still exist.
    wall->close();
    wall.reset();
}

QTEST_MAIN(TestWallCatalogue)
#include "test_wall_catalogue.moc"
