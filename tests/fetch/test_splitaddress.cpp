#include <QTest>

#include "fetch/SplitAddress.h"

class TestSplitAddress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void split_data();
    void split();
};

void TestSplitAddress::split_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("expected"); // scheme, user, password, host, port, path

    auto row = [](const char* name, const char* address, QStringList parts) {
        QTest::newRow(name) << QString::fromLatin1(address) << parts;
    };
    row("empty", "", {"", "", "", "", "", ""});
    row("port and path", "http://cam1:8080/live/pic.jpg",
        {"http", "", "", "cam1", "8080", "/live/pic.jpg"});
    row("no scheme", "cam1/pic.jpg", {"", "", "", "cam1", "", "/pic.jpg"});
    row("host only", "http://cam1", {"http", "", "", "cam1", "", ""});
    row("other scheme", "ftp://cam1/pic.jpg", {"ftp", "", "", "cam1", "", "/pic.jpg"});
    row("user and password", "http://joe:secret@cam1:81/a.jpg",
        {"http", "joe", "secret", "cam1", "81", "/a.jpg"});
    row("user only", "http://joe@cam1/a.jpg", {"http", "joe", "", "cam1", "", "/a.jpg"});
    row("password with colon", "http://joe:se:cr@cam1/a",
        {"http", "joe", "se:cr", "cam1", "", "/a"});
    row("last at wins", "http://a@b@cam1/x", {"http", "a@b", "", "cam1", "", "/x"});
    row("colon before at", "http://joe:pw@cam1", {"http", "joe", "pw", "cam1", "", ""});
    row("path only", "/pic.jpg", {"http", "", "", "", "", "/pic.jpg"});
    row("slash alone", "/", {"http", "", "", "", "", ""});
    row("double slash", "//cam1/pic.jpg", {"http", "", "", "", "", "/cam1/pic.jpg"});
    row("http colon path", "http:pic.jpg", {"http", "", "", "", "", "pic.jpg"});
    row("http colon slash path", "HTTP:/cam1/pic.jpg", {"http", "", "", "", "", "/cam1/pic.jpg"});
    row("http colon short", "http:x", {"http", "", "", "", "", ""});
    row("http colon seventh slash", "http:a/cam1/p", {"http", "", "", "", "", "/cam1/p"});
    row("mailto", "MAILTO:joe@example.org", {"mailto", "joe", "", "example.org", "", ""});
    row("scheme case kept", "HTTPS://Cam1/P.jpg", {"HTTPS", "", "", "Cam1", "", "/P.jpg"});
    row("blanks kept", " cam1 /a b", {"", "", "", " cam1 ", "", "/a b"});
    row("query stays in path", "http://cam1/p.cgi?a=1:2@x",
        {"http", "", "", "cam1", "", "/p.cgi?a=1:2@x"});
    row("empty port", "http://cam1:/p", {"http", "", "", "cam1", "", "/p"});
}

void TestSplitAddress::split()
{
    QFETCH(QString, address);
    QFETCH(QStringList, expected);
    const TAddressParts parts = SplitAddress(address);
    const QStringList actual{parts.Scheme, parts.User, parts.Password,
                             parts.Host,   parts.Port, parts.Path};
    QCOMPARE(actual, expected);
}

QTEST_GUILESS_MAIN(TestSplitAddress)
#include "test_splitaddress.moc"
