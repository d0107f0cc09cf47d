#include <QTest>

#include "core/ErrorText.h"

class TestCore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fullStopRule_data();
    void fullStopRule();
};

void TestCore::fullStopRule_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Menu index out of range"
                            << "Menu index out of range.";
    QTest::newRow("full stop") << "DNS lookup: invalid host name."
                               << "DNS lookup: invalid host name.";
    QTest::newRow("digit") << "Error #10061"
                           << "Error #10061.";
    QTest::newRow("closing paren") << "Refused (Error #10061)"
                                   << "Refused (Error #10061)";
    QTest::newRow("comma") << "a,"
                           << "a,";
    QTest::newRow("slash") << "a/"
                           << "a/.";
    QTest::newRow("umlaut") << QString::fromUtf8("Zürich ü") << QString::fromUtf8("Zürich ü.");
    QTest::newRow("empty") << ""
                           << "";
}

void TestCore::fullStopRule()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorReportText(message), shown);
}

QTEST_GUILESS_MAIN(TestCore)
#include "test_core.moc"
