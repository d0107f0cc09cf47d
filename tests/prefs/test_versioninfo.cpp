/*
 * Tests the lookup of named version strings in three ways: from a prepared ELF stub, from damaged
 * copies of that stub written to a temporary folder, and from sections built in memory. The
 * damaged copies come from finding the version section's header in the stub and overwriting single
 * fields or cutting the file short. Lookups that find nothing are expected to compare equal to an
 * empty string, and QString equality does not tell null from empty.
 */
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "prefs/VersionInfo.h"

namespace {

// A file that cannot be opened gives an empty array, the same as an empty file, so the caller has
// to check for emptiness.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where in the stub's section header table the version section's header sits,
// found from the section's bytes rather than its name.
qsizetype VersionHeaderOffset(const QByteArray& elf)
{
    // A header matches only when its file offset equals this position, so the section must begin
    // with the magic.
    const qsizetype data = elf.indexOf("OrlumenVersionInfo 1");
    // An ELF64 file header takes 64 bytes; the fixed-offset reads below stay inside it.
    if (data < 0 || elf.size() < 64)
        return -1;
    const auto* bytes = reinterpret_cast<const uchar*>(elf.constData());
    const quint64 shoff = qFromLittleEndian<quint64>(bytes + 0x28);
    const quint16 entsize = qFromLittleEndian<quint16>(bytes + 0x3a);
    const quint16 count = qFromLittleEndian<quint16>(bytes + 0x3c);
    for (quint16 i = 0; i < count; ++i) {
        const quint64 at = shoff + quint64(i) * entsize;
        // Checked before the read at 0x18, so a table running off the file gives -1.
        if (at + 64 > quint64(elf.size()))
            return -1;
        if (qFromLittleEndian<quint64>(bytes + at + 0x18) == quint64(data))
            return qsizetype(at);
    }
    return -1;
}

// Builds a section in memory: the 20-byte magic and a zero, then each text closed by a zero. Names
// and values alternate in the list.
QByteArray Section(std::initializer_list<const char*> texts)
{
    QByteArray bytes("OrlumenVersionInfo 1", 20);
    bytes.append('\0');
    for (const char* text : texts) {
        bytes.append(text);
        bytes.append('\0');
    }
    return bytes;
}

} // namespace

// Qt Test pairs each slot with the _data slot of the same name and runs it once per row.
class TestVersionInfo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void embeddedEntries_data();
    void embeddedEntries();
    void executableWithoutSection();
    void damagedFiles_data();
    void damagedFiles();
    void blockChoice_data();
    void blockChoice();
};

void TestVersionInfo::embeddedEntries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("Version") << "Version"
                             << "0.6";
    QTest::newRow("ProductName") << "ProductName"
                                 << "Orlumen";
    QTest::newRow("LegalCopyright") << "LegalCopyright"
                                    << "Copyright (C) 2026 The Orlumen developers";
    QTest::newRow("FileVersion") << "FileVersion"
                                 << "0.6";
    QTest::newRow("ProductVersion") << "ProductVersion"
                                    << "0.6";
    QTest::newRow("CompanyName") << "CompanyName"
                                 << "Velmorak Software";
    // An empty result is expected here just as for the unknown entry below.
    QTest::newRow("FileDescription") << "FileDescription"
                                     << "";
    QTest::newRow("name in other case") << "productname"
                                        << "Orlumen";
    QTest::newRow("unknown entry") << "Nonexistent"
                                   << "";
    QTest::newRow("translation is no string") << "Translation"
                                              << "";
}

void TestVersionInfo::embeddedEntries()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    const QString text = NamedString(QStringLiteral(VERSIONED_STUB), name);
    QCOMPARE(text, value);
}

void TestVersionInfo::executableWithoutSection()
{
    // An unopenable path also gives an empty string, as the last check shows, so the program's
    // file is first confirmed to exist.
    QVERIFY(QFile::exists(QCoreApplication::applicationFilePath()));
    QCOMPARE(NamedString(QStringLiteral("Version")), QString());
    QCOMPARE(NamedString(QStringLiteral("ProductName")), QString());
    QCOMPARE(NamedString(QStringLiteral("/nonexistent/orlumen"), QStringLiteral("Version")),
             QString());
}

void TestVersionInfo::damagedFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray stub = ReadAll(QStringLiteral(VERSIONED_STUB));
    QVERIFY(!stub.isEmpty());
    const qsizetype header = VersionHeaderOffset(stub);
    // Rejects the -1 of a failed search before the offset is used for cuts and patches.
    QVERIFY(header > 0);

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("garbage") << QByteArray(4096, '\xa5');
    QTest::newRow("magic only") << QByteArray("\x7f"
                                              "ELF\x02\x01\x01",
                                              7);
    QTest::newRow("cut in the ELF header") << stub.left(40);
    QTest::newRow("cut before the section headers") << stub.left(header - 64);
    QTest::newRow("cut in the version header") << stub.left(header + 20);
    QTest::newRow("last byte missing") << stub.left(stub.size() - 1);

    // Copies the stub and writes the value little-endian, so rows do not affect each other. For
    // example, 0xfffe with width 2 at 0x3c stores fe, then ff.
    auto patched = [&](qsizetype at, quint64 value, int width) {
        QByteArray bytes = stub;
        for (int i = 0; i < width; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xff);
        return bytes;
    };
    QTest::newRow("section offset past the end") << patched(header + 0x18, stub.size() + 1, 8);
    // The offset is 2^64 - 5; adding just the magic's 20 bytes wraps to 15, so an end check on the
    // plain sum would pass.
    QTest::newRow("section offset wraps") << patched(header + 0x18, ~quint64(0) - 4, 8);
    QTest::newRow("section size huge") << patched(header + 0x20, quint64(1) << 62, 8);
    // The size alone fits the file; only together with the section's nonzero offset does it run
    // past the end.
    QTest::newRow("section size past the end") << patched(header + 0x20, stub.size(), 8);
    QTest::newRow("header table past the end") << patched(0x28, quint64(stub.size()) * 2, 8);
    // Starts at 2^64 - 101, so two 64-byte entries already wrap the end round to 27.
    QTest::newRow("header table offset huge") << patched(0x28, ~quint64(0) - 100, 8);
    QTest::newRow("header count huge") << patched(0x3c, 0xfffe, 2);
    QTest::newRow("extended count") << patched(0x3c, 0, 2);
    QTest::newRow("name table index out of range") << patched(0x3e, 0xfff0, 2);
    QTest::newRow("header entries too small") << patched(0x3a, 8, 2);
    QTest::newRow("name offset huge") << patched(header, 0xffffffff, 4);
    // Type 8 is SHT_NOBITS in ELF, a section that takes up no space in the file.
    QTest::newRow("section without bytes") << patched(header + 4, 8, 4);
    // Leaves 10 of the magic's 20 bytes inside the section.
    QTest::newRow("section cut in its magic") << patched(header + 0x20, 10, 8);
}

void TestVersionInfo::damagedFiles()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("damaged"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
    // Closing flushes the buffered bytes before the lookup opens the file by path.
    file.close();
    QCOMPARE(NamedString(path, QStringLiteral("Version")), QString());
    QCOMPARE(NamedString(path, QStringLiteral("ProductName")), QString());
}

void TestVersionInfo::blockChoice_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QString>("version");
    QTest::newRow("no translation list: 040904E4")
        << Section({"\\StringFileInfo\\040904E4\\Version", "1.0"}) << "1.0";
    // The pair 0407 04B0 joins to block 040704B0, so "de" wins although the 040904E4 block is
    // stored earlier.
    QTest::newRow("first pair counts")
        << Section({"\\VarFileInfo\\Translation", "0407 04B0 0409 04E4",
                    "\\StringFileInfo\\040904E4\\Version", "us",
                    "\\StringFileInfo\\040704B0\\Version", "de"})
        << "de";
    // Two zeros select 040904E4, the same block as when there is no list.
    QTest::newRow("zero language and code page")
        << Section({"\\VarFileInfo\\Translation", "0000 0000",
                    "\\StringFileInfo\\040904E4\\Version", "2.0"})
        << "2.0";
    // Only the code page is replaced, by 04E4; language 0407 stays, giving 040704E4.
    QTest::newRow("zero code page only") << Section({"\\VarFileInfo\\Translation", "0407 0000",
                                                     "\\StringFileInfo\\040704E4\\Version", "3.0"})
                                         << "3.0";
    // The list names 040704B0, which has no block, and there is no fallback to 040904E4.
    QTest::newRow("block of another translation is not read")
        << Section({"\\VarFileInfo\\Translation", "0407 04B0",
                    "\\StringFileInfo\\040904E4\\Version", "us"})
        << "";
    QTest::newRow("value ends at its zero")
        << Section({"\\StringFileInfo\\040904E4\\Version", "4.0\0hidden"}) << "4.0";
    // Chopping the last byte leaves a name with neither its closing zero nor a value.
    QTest::newRow("unfinished pair")
        << Section({"\\StringFileInfo\\040904E4\\Version"}).chopped(1) << "";
    // Joined by hand because Section puts the magic in front.
    QTest::newRow("no magic") << (QByteArray("\\StringFileInfo\\040904E4\\Version") + '\0' + "5.0")
                              << "";
}

void TestVersionInfo::blockChoice()
{
    QFETCH(QByteArray, section);
    QFETCH(QString, version);
    QCOMPARE(NamedStringIn(section, QStringLiteral("Version")), version);
}

// Creates the application object that applicationFilePath relies on. The moc output is included
// after it because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestVersionInfo)
#include "test_versioninfo.moc"
