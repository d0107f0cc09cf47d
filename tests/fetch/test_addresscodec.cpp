#include <QTest>

#include "fetch/AddressCodec.h"
#include "fetch/SplitAddress.h"

class TestAddressCodec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void split_data();
    void split();
    void firstRequest_data();
    void firstRequest();
    void relativeReferences_data();
    void relativeReferences();
    void locations_data();
    void locations();
};

void TestAddressCodec::split_data()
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

void TestAddressCodec::split()
{
    QFETCH(QString, address);
    QFETCH(QStringList, expected);
    const TAddressParts parts = SplitAddress(address);
    const QStringList actual{parts.Scheme, parts.User, parts.Password,
                             parts.Host,   parts.Port, parts.Path};
    QCOMPARE(actual, expected);
}

void TestAddressCodec::firstRequest_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("port named") << "http://cam1:8080/live/pic.jpg"
                                << "cam1" << 8080 << false << QByteArray("/live/pic.jpg");
    QTest::newRow("no path asks for root") << "http://cam1"
                                           << "cam1" << 80 << false << QByteArray("/");
    QTest::newRow("no scheme") << "cam1/pic.jpg"
                               << "cam1" << 80 << false << QByteArray("/pic.jpg");
    QTest::newRow("other scheme fetched with http") << "ftp://cam1/p"
                                                    << "cam1" << 80 << false << QByteArray("/p");
    QTest::newRow("https in any case") << "HtTpS://cam1/p"
                                       << "cam1" << 443 << true << QByteArray("/p");
    QTest::newRow("https, port named") << "https://cam1:8443/p"
                                       << "cam1" << 8443 << true << QByteArray("/p");
    QTest::newRow("largest port") << "http://cam1:65535/p"
                                  << "cam1" << 65535 << false << QByteArray("/p");
    QTest::newRow("port out of range") << "http://cam1:65536/p"
                                       << "cam1" << 0 << false << QByteArray("/p");
    QTest::newRow("port not a number") << "http://cam1:http/p"
                                       << "cam1" << 0 << false << QByteArray("/p");
    QTest::newRow("blanks and brackets encoded, escapes kept")
        << "http://cam1/a b<c>\"{|}\\^`.jpg?x=%41 y"
        << "cam1" << 80 << false << QByteArray("/a%20b%3Cc%3E%22%7B%7C%7D%5C%5E%60.jpg?x=%41%20y");
    QTest::newRow("record bytes above 0x7F go out as they are")
        << QString::fromLatin1("http://cam1/\x80\xE9\xFF") << "cam1" << 80 << false
        << QByteArray("/\x80\xE9\xFF");
}

void TestAddressCodec::firstRequest()
{
    QFETCH(QString, address);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);
    QFETCH(QByteArray, target);
    const TRequestAddress request = RequestAddressOf(SplitAddress(address));
    QCOMPARE(request.Host, host);
    QCOMPARE(int(request.Port), port);
    QCOMPARE(request.Tls, tls);
    QCOMPARE(request.Target, target);
}

// The examples of RFC 3986, section 5.4, whose reference is neither a path
// nor an absolute address, resolved against the RFC's base path.
void TestAddressCodec::relativeReferences_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("path");
    const QList<std::pair<const char*, const char*>> examples = {
        {"g", "/b/c/g"},
        {"./g", "/b/c/g"},
        {"g/", "/b/c/g/"},
        {"?y", "/b/c/d;p?y"},
        {"g?y", "/b/c/g?y"},
        {"#s", "/b/c/d;p?q"},
        {"g#s", "/b/c/g"},
        {"g?y#s", "/b/c/g?y"},
        {";x", "/b/c/;x"},
        {"g;x", "/b/c/g;x"},
        {"g;x?y#s", "/b/c/g;x?y"},
        {"", "/b/c/d;p?q"},
        {".", "/b/c/"},
        {"./", "/b/c/"},
        {"..", "/b/"},
        {"../", "/b/"},
        {"../g", "/b/g"},
        {"../..", "/"},
        {"../../", "/"},
        {"../../g", "/g"},
        {"../../../g", "/g"},
        {"../../../../g", "/g"},
        {"g.", "/b/c/g."},
        {".g", "/b/c/.g"},
        {"g..", "/b/c/g.."},
        {"..g", "/b/c/..g"},
        {"./../g", "/b/g"},
        {"./g/.", "/b/c/g/"},
        {"g/./h", "/b/c/g/h"},
        {"g/../h", "/b/c/h"},
        {"g;x=1/./y", "/b/c/g;x=1/y"},
        {"g;x=1/../y", "/b/c/y"},
        {"g?y/./x", "/b/c/g?y/./x"},
        {"g?y/../x", "/b/c/g?y/../x"},
        {"g#s/./x", "/b/c/g"},
        {"g#s/../x", "/b/c/g"},
    };
    for (const auto& [reference, path] : examples)
        QTest::newRow(*reference ? reference : "(empty)") << reference << path;
}

void TestAddressCodec::relativeReferences()
{
    QFETCH(QString, reference);
    QFETCH(QString, path);
    TRequestAddress request = RequestAddressOf(SplitAddress("http://a:8080/b/c/d;p?q"));
    QCOMPARE(FollowLocation(reference, &request), QString());
    QCOMPARE(request.Path, path);
    QCOMPARE(request.Target, path.toLatin1());
    QCOMPARE(request.Host, QString("a"));
    QCOMPARE(int(request.Port), 8080);
}

void TestAddressCodec::locations_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("target");

    const QString none;
    QTest::newRow("a path, on the same server, as it is")
        << "/x/./y?z" << none << "cam" << 8080 << false << QByteArray("/x/./y?z");
    QTest::newRow("a path that looks like a server")
        << "//elsewhere/p" << none << "cam" << 8080 << false << QByteArray("//elsewhere/p");
    QTest::newRow("absolute, port named")
        << "http://h:8081/x" << none << "h" << 8081 << false << QByteArray("http://h:8081/x");
    QTest::newRow("absolute, no port")
        << "http://h/x" << none << "h" << 80 << false << QByteArray("http://h/x");
    QTest::newRow("absolute, default port named")
        << "http://h:80/x" << none << "h" << 80 << false << QByteArray("http://h:80/x");
    QTest::newRow("absolute, no path")
        << "https://h:8443" << none << "h" << 8443 << true << QByteArray("https://h:8443/");
    QTest::newRow("absolute, credentials left out of the target")
        << "https://u:pw@h/x" << none << "h" << 443 << true << QByteArray("https://h/x");
    QTest::newRow("absolute, blanks encoded")
        << "http://h:81/a b" << none << "h" << 81 << false << QByteArray("http://h:81/a%20b");
    QTest::newRow("absolute, bad port")
        << "http://h:99999/x" << none << "h" << 0 << false << QByteArray("http://h:99999/x");
    QTest::newRow("scheme without a host") << "http:x"
                                           << "Redirect refused: the new address names no host"
                                           << "cam" << 8080 << false << QByteArray("/live/pic.jpg");
    QTest::newRow("empty host") << "https:///x"
                                << "Redirect refused: the new address names no host"
                                << "cam" << 8080 << false << QByteArray("/live/pic.jpg");
    QTest::newRow("line break") << "/a\r\nX-Injected: 1"
                                << "Redirect refused: the new address holds a control character"
                                << "cam" << 8080 << false << QByteArray("/live/pic.jpg");
    QTest::newRow("NUL") << QString("http://h/a") + QChar(0)
                         << "Redirect refused: the new address holds a control character"
                         << "cam" << 8080 << false << QByteArray("/live/pic.jpg");
}

void TestAddressCodec::locations()
{
    QFETCH(QString, location);
    QFETCH(QString, refused);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);
    QFETCH(QByteArray, target);
    TRequestAddress request = RequestAddressOf(SplitAddress("http://cam:8080/live/pic.jpg"));
    QCOMPARE(FollowLocation(location, &request), refused);
    QCOMPARE(request.Host, host);
    QCOMPARE(int(request.Port), port);
    QCOMPARE(request.Tls, tls);
    QCOMPARE(request.Target, target);
}

QTEST_GUILESS_MAIN(TestAddressCodec)
#include "test_addresscodec.moc"
