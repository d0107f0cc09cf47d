// Addresses shown outside the camera editor hide exactly the password the HTTP
// client would send.

#include <QTest>

#include "fetch/MaskPassword.h"
#include "fetch/SplitAddress.h"

class TestMaskPassword : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mask_data();
    void mask();
};

void TestMaskPassword::mask_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shown");

    QTest::newRow("user and password") << "http://user:pw@host/pic.jpg"
                                       << "http://user:***@host/pic.jpg";
    QTest::newRow("with port") << "https://u:secret@cam.example:8443/a/b.jpg?x=1"
                               << "https://u:***@cam.example:8443/a/b.jpg?x=1";
    QTest::newRow("no path") << "http://u:pw@host"
                             << "http://u:***@host";
    QTest::newRow("@ in the password") << "http://u:p@ss@host/x.jpg"
                                       << "http://u:***@host/x.jpg";
    QTest::newRow(": in the password") << "http://u:a:b@host/x.jpg"
                                       << "http://u:***@host/x.jpg";
    QTest::newRow("password equals user") << "http://pw:pw@host/pw.jpg"
                                          << "http://pw:***@host/pw.jpg";
    QTest::newRow("@ in the path") << "http://u:pw@host/pic@2x.jpg"
                                   << "http://u:***@host/pic@2x.jpg";
    QTest::newRow("no scheme") << "u:pw@host/x.jpg"
                               << "u:***@host/x.jpg";
    QTest::newRow("user only") << "http://user@host/x.jpg"
                               << "http://user@host/x.jpg";
    QTest::newRow("empty password") << "http://user:@host/x.jpg"
                                    << "http://user:@host/x.jpg";
    QTest::newRow("none") << "http://host:8080/x.jpg"
                          << "http://host:8080/x.jpg";
    QTest::newRow("@ only in the path") << "http://host/u:pw@x.jpg"
                                        << "http://host/u:pw@x.jpg";
    QTest::newRow("empty") << ""
                           << "";
}

void TestMaskPassword::mask()
{
    QFETCH(QString, address);
    QFETCH(QString, shown);
    QCOMPARE(MaskPassword(address), shown);
    // Whatever the client would send as the password never shows.
    const QString password = SplitAddress(address).Password;
    if (!password.isEmpty())
        QCOMPARE(SplitAddress(MaskPassword(address)).Password, QStringLiteral("***"));
}

QTEST_APPLESS_MAIN(TestMaskPassword)
#include "test_maskpassword.moc"
