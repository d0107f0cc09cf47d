/*
 * Checks that an exception thrown inside Guarded() ends up in one critical message box and goes no
 * further. Each data row throws a different kind of exception, and ModalAnswers records the box
 * for comparison.
 */
#include <stdexcept>

#include <QMessageBox>
#include <QTest>

#include "app/ErrorReport.h"
#include "core/Exception.h"
#include "tests/support/ModalAnswers.h"

class TestErrorReport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void guardShowsCriticalBox_data();
    void guardShowsCriticalBox();
};

void TestErrorReport::guardShowsCriticalBox_data()
{
    QTest::addColumn<bool>("own");
    QTest::addColumn<QString>("shown");
    QTest::newRow("own error kind") << true << "Cannot open file /x/cams/a.ovc.";
    // The thrown text is "bad thing"; the box is expected to close it with a full stop.
    QTest::newRow("standard exception") << false << "bad thing.";
}

void TestErrorReport::guardShowsCriticalBox()
{
    QFETCH(bool, own);
    QFETCH(QString, shown);
    ModalAnswers boxes;
    // Returns normally: nothing escapes the guard.
    Guarded([own] {
        if (own)
            throw EStreamError::cannotOpen(QStringLiteral("/x/cams/a.ovc"));
        throw std::runtime_error("bad thing");
    });
    QCOMPARE(boxes.messages.size(), 1);
    const auto& [title, text, icon] = boxes.messages.first();
    QCOMPARE(title, QStringLiteral("Velmorak Webcams"));
    QCOMPARE(text, shown);
    QCOMPARE(icon, QMessageBox::Critical);
}

QTEST_MAIN(TestErrorReport)
#include "test_errorreport.moc"
