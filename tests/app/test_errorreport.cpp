#include <stdexcept>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "app/ErrorReport.h"
#include "core/Exception.h"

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
    QTest::newRow("standard exception") << false << "bad thing.";
}

void TestErrorReport::guardShowsCriticalBox()
{
    QFETCH(bool, own);
    QFETCH(QString, shown);
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = int(box->buttons().size());
        box->accept();
    });
    // The guard swallows the error: control comes back here.
    Guarded([own] {
        if (own)
            throw EStreamError::cannotOpen(QStringLiteral("/x/cams/a.ovc"));
        throw std::runtime_error("bad thing");
    });
    QCOMPARE(title, QStringLiteral("Velmorak Webcams"));
    QCOMPARE(text, shown);
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons, 1);
}

QTEST_MAIN(TestErrorReport)
#include "test_errorreport.moc"
