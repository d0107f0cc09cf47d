/*
 * Qt Test cases for the about box and for the way it writes memory sizes. FormatMemoryMB is
 * checked with a table of locales and byte counts. The box is then built directly, with and
 * without version information, and its texts, geometry and memory figures are compared, the total
 * with what sysinfo reports. The last test runs RunAboutBox twice with a queued handler that
 * clicks OK, since the call returns only after the box has closed.
 */
#include <sys/sysinfo.h>

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "prefs/TAboutBox.h"
#include "tests/support/ModalAnswers.h"

class TestAboutBox : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void memoryFormat_data();
    void memoryFormat();
    void withVersionInformation();
    void withoutVersionInformation();
    void memoryFromSystem();
    void commandShowsAndFrees();
};

void TestAboutBox::memoryFormat_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("shown");
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    // Swiss German: an apostrophe between thousands and a full stop before the
    // decimals.
    const QLocale swiss(QLocale::German, QLocale::Switzerland);
    // One MB is a million bytes here, not 2^20: 2^28 = 268,435,456 bytes are shown as 268.44 MB.
    const quint64 two28 = quint64(1) << 28;
    const quint64 two30 = quint64(1) << 30;
    // The 1 is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const quint64 two32m1 = (quint64(1) << 32) - 1;

    QTest::newRow("us 2^28") << us << two28 << "268.44 MB";
    QTest::newRow("us 2^30") << us << two30 << "1,073.74 MB";
    QTest::newRow("us 3*2^30") << us << 3 * two30 << "3,221.23 MB";
    QTest::newRow("us 2^32-1") << us << two32m1 << "4,294.97 MB";
    QTest::newRow("us 0") << us << quint64(0) << "0.00 MB";
    // Exactly 1.005 MB, which has to round up. The nearest double to 1.005 lies slightly below it,
    // so formatting through a double could give 1.00.
    QTest::newRow("us rounds half up") << us << quint64(1005000) << "1.01 MB";
    QTest::newRow("us below half") << us << quint64(1004999) << "1.00 MB";
    // The largest value, 18,446,744,073,709,551,615 bytes. Adding half a unit in 64 bits before
    // dividing would wrap round, and a double cannot hold all its digits.
    QTest::newRow("us 2^64-1") << us << ~quint64(0) << "18,446,744,073,709.55 MB";
    QTest::newRow("german 2^28") << german << two28 << "268,44 MB";
    QTest::newRow("german 2^30") << german << two30 << "1.073,74 MB";
    QTest::newRow("german 3*2^30") << german << 3 * two30 << "3.221,23 MB";
    QTest::newRow("german 2^32-1") << german << two32m1 << "4.294,97 MB";
    // The separator is the typographic apostrophe U+2019, not the ASCII one, hence fromUtf8.
    QTest::newRow("swiss 2^30") << swiss << two30 << QString::fromUtf8("1’073.74 MB");
    QTest::newRow("swiss 2^32-1") << swiss << two32m1 << QString::fromUtf8("4’294.97 MB");
    // The C locale leaves out group separators unless asked; the format asks.
    QTest::newRow("C 2^30") << QLocale::c() << two30 << "1,073.74 MB";
}

void TestAboutBox::memoryFormat()
{
    QFETCH(QLocale, locale);
    QFETCH(quint64, bytes);
    QFETCH(QString, shown);
    QCOMPARE(FormatMemoryMB(bytes, locale), shown);
}

void TestAboutBox::withVersionInformation()
{
    TAboutBox box(nullptr, QStringLiteral(VERSIONED_STUB));
    QCOMPARE(box.objectName(), QStringLiteral("AboutBox"));
    QCOMPARE(box.windowTitle(), QStringLiteral("About"));
    QCOMPARE(box.size(), QSize(298, 281));
    QCOMPARE(box.ProductName->text(), QStringLiteral("Orlumen"));
    QCOMPARE(box.Version->text(), QStringLiteral("Version 0.6"));
    QCOMPARE(box.Copyright->text(), QStringLiteral("Copyright (C) 2026 The Orlumen developers"));
    QVERIFY(box.Comments->text().startsWith(QStringLiteral("This software is alpha software.\n")));
    // Exactly one line break, so the comment consists of two lines.
    QCOMPARE(box.Comments->text().count(u'\n'), 1);
    QCOMPARE(box.TotalMemLbl->text(), QStringLiteral("Total Memory Available:"));
    QCOMPARE(box.AvailMemLbl->text(), QStringLiteral("Free memory:"));
    QCOMPARE(box.OKButton->text(), QStringLiteral("OK"));
    QCOMPARE(box.OKButton->geometry(), QRect(111, 248, 75, 25));
    QVERIFY(box.OKButton->isDefault());
    QCOMPARE(box.Panel1->geometry(), QRect(8, 8, 281, 233));
    QVERIFY(!box.ProgramIcon->pixmap().isNull());

    // Every text shows whole inside the panel.
    for (QLabel* label : {box.ProductName, box.Version, box.Copyright, box.TotalMemLbl,
                          box.TotalMem, box.AvailMemLbl, box.AvailMem}) {
        // sizeHint is the room that the whole text needs; a narrower label would cut it off.
        QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->objectName()));
        QVERIFY2(box.Panel1->rect().contains(label->geometry()), qPrintable(label->objectName()));
    }
    // This text may wrap, so the height it needs at its present width is what counts.
    QVERIFY(box.Comments->heightForWidth(box.Comments->width()) <= box.Comments->height());
    // left + width is the first column after the label. QRect::right() would give one less, so the
    // two forms must not be mixed here.
    QCOMPARE(box.TotalMem->geometry().left() + box.TotalMem->width(), 265);
    QCOMPARE(box.AvailMem->geometry().left() + box.AvailMem->width(), 264);
    QVERIFY(box.TotalMemLbl->geometry().right() < box.TotalMem->geometry().left());
}

void TestAboutBox::withoutVersionInformation()
{
    // The test executable itself carries no version information.
    TAboutBox box;
    QCOMPARE(box.ProductName->text(), QString());
    QCOMPARE(box.Copyright->text(), QString());
    QCOMPARE(box.Version->text(), QStringLiteral("Version "));
}

void TestAboutBox::memoryFromSystem()
{
    struct sysinfo info = {};
    QCOMPARE(sysinfo(&info), 0);
    // totalram counts units of mem_unit bytes. Widening it first keeps the product in 64 bits.
    const quint64 total = quint64(info.totalram) * info.mem_unit;
    TAboutBox box;
    QCOMPARE(box.TotalMem->text(), FormatMemoryMB(total, QLocale()));
    // Free memory changes from one moment to the next, so unlike the total it is checked only for
    // its range and the unit in its text.
    const MemoryStatus status = ReadMemoryStatus();
    QVERIFY(status.available > 0);
    QVERIFY(status.available <= status.total);
    QVERIFY(box.AvailMem->text().endsWith(QStringLiteral(" MB")));
}

void TestAboutBox::commandShowsAndFrees()
{
    QWidget owner;
    QStringList versions;
    QPoint centreOffset;
    ModalAnswers boxes;
    // The second run shows that the command works again after the first box has been freed.
    for (int run = 0; run < 2; ++run) {
        boxes.answer<TAboutBox>([&](TAboutBox* box) {
            versions.append(box->Version->text());
            // Measured while the box is on screen, because its frame is part of the centring.
            centreOffset = box->frameGeometry().center() - owner.screen()->geometry().center();
            QTest::mouseClick(box->OKButton, Qt::LeftButton);
        });
        RunAboutBox(&owner);
        // Once the call has returned, no box may be left among the owner's children.
        QVERIFY(owner.findChildren<TAboutBox*>().isEmpty());
    }
    QCOMPARE(versions.size(), 2);
    // One pixel of play, because QRect::center() has to round when a width or height is even.
    QVERIFY(qAbs(centreOffset.x()) <= 1 && qAbs(centreOffset.y()) <= 1);
}

QTEST_MAIN(TestAboutBox)
#include "test_aboutbox.moc"
