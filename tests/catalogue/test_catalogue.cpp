/*
 * Checks the camera files and the menu built from them, running the real functions on a temporary
 * folder that is cleared before each test. The first half pins the file format: a 16-byte
 * signature, an 808-byte record and an optional tagged extension, each compared with bytes put
 * together by hand, so a mistake shared by the program's writer and reader still shows. The middle
 * covers listing, loading, saving and deleting, including what is left on disk after a failure.
 * The last part feeds cameras to a catalogue and its menu and watches grouping, order, ids and
 * signals. Most tests are pairs: a slot ending in _data fills a table, and the slot of the same
 * name runs once for each row.
 */
#include <cstring>

#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/CameraRecord.h"
#include "catalogue/CamsFolder.h"
#include "catalogue/TCameraMenu.h"
#include "core/Exception.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/Unprivileged.h"

namespace {

// These 16 bytes open a camera file with no terminator, so offsets into a file are offsets into
// the record plus 16.
const QByteArray kSignature("Velmorak Webcams");

// What follows the record, written field by field apart from the program's
// own writer: "ORLUMEN" and 1, then each field's 4-letter tag, its length in
// 16 bits little-endian and its bytes.
QByteArray ExtensionBytes(const QList<QPair<QByteArray, QByteArray>>& fields)
{
    // The head is 8 bytes long, seven letters and the byte 1. Tests that join two field lists cut
    // those 8 bytes off the second one with mid(8).
    QByteArray bytes("ORLUMEN\x01", 8);
    for (const auto& [tag, value] : fields) {
        bytes += tag;
        // Low byte first: a value of 300 bytes, 0x012C, gives 2C 01. The two length bytes limit a
        // value here to 65535 bytes.
        bytes += char(value.size() & 0xFF);
        bytes += char(value.size() >> 8);
        bytes += value;
    }
    return bytes;
}

// The folder's entries in the order the system lists them, read with readdir.
QStringList SystemOrder(const QString& folder)
{
    QStringList names;
    DIR* dir = opendir(QFile::encodeName(folder).constData());
    while (dirent* entry = readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        // The same ending that ListCameraFiles is expected to take, hidden names included, so the
        // two lists hold the same names and can differ only in order.
        if (name.endsWith(QStringLiteral(".ovc")))
            names << name;
    }
    closedir(dir);
    return names;
}

QStringList ItemTitles(const QMenu* group)
{
    QStringList titles;
    const QList<QAction*> items = group->actions();
    for (const QAction* item : items)
        titles << item->text();
    return titles;
}

// A file's permission bits, or -1.
int ModeOf(const QString& path)
{
    // The word struct is needed because a function called stat hides the type of that name. The
    // braces start it zeroed.
    struct stat status
    {
    };
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    // A link is followed, so the result is the mode of its target.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777)
                                                                     : -1;
}

// A listening Unix socket bound to a path, closed at the end of the test.
class UnixSocket
{
public:
    // Closing the descriptor doesn't remove the socket's entry from the folder; the clearing in
    // init does that before the next test.
    ~UnixSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Returns false if any step fails. Call it once for an object: m_fd holds a single descriptor,
    // and the destructor closes that one, also when bind or listen failed after the socket was
    // made.
    bool Bind(const QString& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // A name as long as sun_path is refused too, because one byte must stay free for the
        // closing zero. The zeroed address supplies that byte, so the copy below takes the name's
        // bytes alone.
        if (name.size() >= qsizetype(sizeof address.sun_path))
            return false;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return m_fd >= 0 &&
               ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(m_fd, 1) == 0;
    }

private:
    int m_fd = -1;
};

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order of
// declaration, with init before each test and before each row of its table. No test may therefore
// count on files an earlier one left.
class TestCatalogue : public QObject
{
    Q_OBJECT

private:
    // One folder for the whole run, emptied by init and removed when the test object goes.
    QTemporaryDir m_root;
    // Ends in a slash, so a path is made by adding a file name straight to it. The functions under
    // test get it in this form as well.
    QString m_cams;

    // Hidden entries are listed so that a temporary file with a leading dot would show up. The
    // order is by name with capitals first, as in "Taken.ovc" before "a", and expected lists must
    // follow it.
    QStringList CamsEntries() const
    {
        return QDir(m_cams).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                      QDir::Name);
    }

private Q_SLOTS:
    // QSignalSpy keeps signal arguments as QVariant, which needs the pointer type to be known to
    // the meta-type system. CameraChosen carries a QAction*.
    void initTestCase() { qRegisterMetaType<QAction*>(); }

    void init()
    {
        QVERIFY(m_root.isValid());
        // This takes the root folder itself as well as what is in it; mkpath then makes the root
        // again together with app/cams.
        QDir(m_root.path()).removeRecursively();
        QVERIFY(QDir().mkpath(m_root.path() + "/app/cams"));
        m_cams = m_root.path() + "/app/cams/";
    }

    // The rows fix the order of precedence: an override first, then a writable folder beside the
    // executable, then the data home, then .local/share under the home folder. Each expected
    // folder ends in a single slash.
    void camsFolderChoice_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QString>("override");
        QTest::addColumn<QString>("dataHome");
        QTest::addColumn<QString>("folder");
        QTest::newRow("portable: beside the executable") << "/home/ann/build/orlumen" << true << ""
                                                         << "/home/ann/data"
                                                         << "/home/ann/build/cams/";
        // The executable's folder is "/" here, so joining with one more slash would give
        // "//cams/".
        QTest::newRow("portable at the root") << "/orlumen" << true << ""
                                              << ""
                                              << "/cams/";
        QTest::newRow("installed: data home") << "/usr/bin/orlumen" << false << ""
                                              << "/home/ann/data"
                                              << "/home/ann/data/Orlumen/cams/";
        QTest::newRow("installed, data home unset") << "/usr/bin/orlumen" << false << ""
                                                    << ""
                                                    << "/home/ann/.local/share/Orlumen/cams/";
        QTest::newRow("installed, relative data home ignored")
            << "/usr/bin/orlumen" << false << ""
            << "data"
            << "/home/ann/.local/share/Orlumen/cams/";
        QTest::newRow("override over portable") << "/home/ann/build/orlumen" << true << "/srv/cams"
                                                << ""
                                                << "/srv/cams/";
        // Cleaning turns "/srv//my cams/" into "/srv/my cams/": the doubled slash goes, the blank
        // inside the name stays and one slash ends the path.
        QTest::newRow("override over installed, cleaned")
            << "/usr/bin/orlumen" << false << "/srv//my cams/"
            << "/home/ann/data"
            << "/srv/my cams/";
    }

    void camsFolderChoice()
    {
        QFETCH(QString, executable);
        QFETCH(bool, writable);
        QFETCH(QString, override);
        QFETCH(QString, dataHome);
        QFETCH(QString, folder);
        // The choice gets its facts as plain values, so the rows can describe folders that needn't
        // exist on the machine running the test. Home is the same in each row.
        CamsFolderFacts facts;
        facts.ExecutablePath = executable;
        facts.ExecutableFolderWritable = writable;
        facts.Override = override;
        facts.XdgDataHome = dataHome;
        facts.Home = QStringLiteral("/home/ann");
        QCOMPARE(ChooseCamsFolder(facts), folder);
    }

    // The facts come from the machine: a folder this process may write is
    // portable, and a relative override is taken from the current folder.
    void camsFolderForThisProcess()
    {
        // The executable itself doesn't exist; what counts is its folder app, which init has just
        // made and this process may write.
        QCOMPARE(CamsFolderFor(m_root.path() + "/app/orlumen"), m_cams);
        QCOMPARE(CamsFolderFor(m_root.path() + "/app/orlumen", m_root.path() + "/other"),
                 m_root.path() + "/other/");
        QCOMPARE(CamsFolderFor(m_root.path() + "/app/orlumen", "rel"),
                 QDir::currentPath() + "/rel/");
    }

    void fileLayoutByteForByte()
    {
        // The two blanks after the title must stay in the record although the file name loses
        // them, and the negative rate must be stored as it is.
        TCamera camera;
        camera.CameraTitle = RecordText(QStringLiteral("Harbour  "));
        camera.ImageAddress = RecordText(QStringLiteral("http://h.example/a.jpg"));
        camera.HomepageAddress = RecordText(QStringLiteral("http://h.example/"));
        camera.GroupName = RecordText(QStringLiteral("Z\u00fcrich"));
        camera.RefreshRate = -2;
        QCOMPARE(SaveCamera(m_cams, camera), QStringLiteral("Harbour.ovc"));

        const QByteArray file = ReadAll(m_cams + "Harbour.ovc");
        // 16 bytes of signature and 808 of record: four text fields of 201 bytes each, a length
        // byte and 200 characters, make 804, and the refresh rate takes the last 4.
        QCOMPARE(file.size(), 824);
        QCOMPARE(file.left(16), kSignature);
        QCOMPARE(file.mid(16), CameraRecordBytes("Harbour  ", "http://h.example/a.jpg",
                                                 "http://h.example/", "Z\xfcrich", -2));
        // Nothing else may lie beside the camera file after a save, not even a temporary.
        QCOMPARE(CamsEntries(), QStringList{QStringLiteral("Harbour.ovc")});
    }

    void recordKeepsFillerVerbatim()
    {
        // The four bytes of the rate all differ, so reading them in another byte order would give
        // another number.
        QByteArray bytes = CameraRecordBytes("Cam", "", "", "G", 0x01020304);
        // The title's length byte is at 0 and its three letters at 1 to 3, which makes offset 4
        // the first byte that belongs to no text.
        bytes[1 + 3] = 'X'; // filler after the title
        // The second text field starts at 201 with a length of 0, so whatever stands in its 200
        // characters is filler.
        bytes[201 + 150] = '\x7f';
        const TCameraRecord record = TCameraRecord::fromBytes(bytes.constData());
        QCOMPARE(record.CameraTitle.text(), QStringLiteral("Cam"));
        QCOMPARE(record.ImageAddress.text(), QString());
        QCOMPARE(record.RefreshRate, 0x01020304);
        // A record read and written again must give the same 808 bytes, filler included.
        QCOMPARE(record.toBytes(), bytes);
        // The filler tells records apart, yet the camera is the same.
        const TCameraRecord plain =
            TCameraRecord::fromBytes(CameraRecordBytes("Cam", "", "", "G", 0x01020304).constData());
        QVERIFY(!(record == plain));
        // Going through TCamera loses the filler: two records that differ only there give equal
        // cameras, and writing those cameras gives equal bytes.
        QCOMPARE(record.ToCamera(), plain.ToCamera());
        QCOMPARE(RecordBytes(record.ToCamera()), RecordBytes(plain.ToCamera()));
    }

    // The last column differs from the first where a character has no byte in Windows-1252: it is
    // stored as a question mark, and a later load can't bring it back.
    void windows1252_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("readBack");
        const QString zurich = QStringLiteral("Z\u00fcrich");
        QTest::newRow("Zurich") << zurich << QByteArray("Z\xfcrich") << zurich;
        // These four sit in the range 0x80 to 0x9F, where Windows-1252 departs from Latin-1. A
        // plain Latin-1 conversion would pass the Zurich row and fail here.
        QTest::newRow("euro, quotes, oe")
            << QStringLiteral("\u20ac\u201c\u0153\u0178") << QByteArray("\x80\x93\x9c\x9f")
            << QStringLiteral("\u20ac\u201c\u0153\u0178");
        // Windows-1252 assigns no character to bytes 81 and 9D. They map to the control characters
        // of the same number and back, so such a byte isn't lost by loading and saving.
        QTest::newRow("undefined byte survives")
            << QStringLiteral("\u0081\u009d") << QByteArray("\x81\x9d")
            << QStringLiteral("\u0081\u009d");
        // U+0080 becomes a question mark as well, because byte 80 already stands for the euro
        // sign. With U+65E5 and U+0100 that makes three.
        QTest::newRow("not in the code page") << QStringLiteral("a\u65e5\u0100\u0080b")
                                              << QByteArray("a???b") << QStringLiteral("a???b");
        // In a QString this character takes two code units, a surrogate pair. Converting unit by
        // unit would store two question marks instead of one.
        QTest::newRow("outside the BMP is one character")
            << QStringLiteral("x\U0001F600y") << QByteArray("x?y") << QStringLiteral("x?y");
    }

    void windows1252()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, stored);
        QFETCH(QString, readBack);
        TCamera camera = MakeCamera(QStringLiteral("Cam"));
        camera.GroupName = RecordText(text);
        SaveCamera(m_cams, camera);
        const QByteArray file = ReadAll(m_cams + "Cam.ovc");
        QCOMPARE(file.mid(16 + 603, 1 + stored.size()), char(stored.size()) + stored);
        TCamera loaded;
        LoadCamera(m_cams, QStringLiteral("Cam.ovc"), loaded);
        QCOMPARE(loaded.GroupName, readBack);
    }

    void textsAreCutTo200()
    {
        TCamera camera;
        // RecordText does the cutting when the text is put into the camera, before anything is
        // written.
        camera.CameraTitle = RecordText(QString(250, u'a'));
        QCOMPARE(camera.CameraTitle.size(), 200);
        QCOMPARE(camera.CameraTitle, QString(200, u'a'));

        // A file claiming more than 200 characters gives the first 200.
        QByteArray record = CameraRecordBytes(QByteArray(200, 'b'), "", "", "", 5);
        // The length byte now claims 250 characters in a field that has room for 200. Taken at its
        // word, it would pull 50 bytes of the next field into the title.
        record[0] = char(250);
        QVERIFY(WriteFile(m_cams + "long.ovc", kSignature + record));
        TCamera loaded;
        LoadCamera(m_cams, QStringLiteral("long.ovc"), loaded);
        QCOMPARE(loaded.CameraTitle, QString(200, u'b'));
        // The fields after the overlong one must still be read from their fixed places.
        QCOMPARE(loaded.RefreshRate, 5);
    }

    // Both helpers are narrower than Qt's own: QString::trimmed would also cut leading blanks and
    // no-break spaces, and toLower would also change accented letters. File names depend on the
    // first.
    void trimAndLower_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("trimmed");
        QTest::addColumn<QString>("lowered");
        QTest::newRow("blanks") << "Harbour  "
                                << "Harbour"
                                << "harbour  ";
        // What is cut at the end is the blank and the control characters below it, here tab,
        // return, line feed and 0x1F. The blank between A and B stays because a letter follows it.
        QTest::newRow("controls") << QString("A B\t\r\n\x1f ") << "A B"
                                  << QString("a b\t\r\n\x1f ");
        QTest::newRow("leading kept") << "  X"
                                      << "  X"
                                      << "  x";
        // The accented capitals keep their case while B and C between them are lowered. The
        // grouping test expects the same of group names.
        QTest::newRow("only A to Z") << QString("\u00c4BC\u00dc!") << QString("\u00c4BC\u00dc!")
                                     << QString("\u00c4bc\u00dc!");
        QTest::newRow("all blank") << "   "
                                   << ""
                                   << "   ";
        QTest::newRow("nbsp stays")
            << QString("A\u00a0") << QString("A\u00a0") << QString("a\u00a0");
    }

    void trimAndLower()
    {
        QFETCH(QString, text);
        QFETCH(QString, trimmed);
        QFETCH(QString, lowered);
        QCOMPARE(TrimRight(text), trimmed);
        QCOMPARE(LowerAZ(text), lowered);
    }

    // A file name is the title without its trailing blanks plus ".ovc", so different titles can
    // lead to one file, and the files column is then shorter than the titles column.
    void fileNames_data()
    {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("trailing blanks") << QStringList{"Harbour  "} << QStringList{"Harbour.ovc"};
        QTest::newRow("same file twice")
            << QStringList{"Harbour", "Harbour "} << QStringList{"Harbour.ovc"};
        // This row needs a file system that tells letter case apart.
        QTest::newRow("case kept")
            << QStringList{"Harbour", "harbour"} << QStringList{"Harbour.ovc", "harbour.ovc"};
        // An empty title still gives a name, one that counts as hidden, which CamsEntries lists
        // nevertheless.
        QTest::newRow("empty") << QStringList{""} << QStringList{".ovc"};
        QTest::newRow("blanks only") << QStringList{"   "} << QStringList{".ovc"};
        QTest::newRow("leading blank") << QStringList{" Cam"} << QStringList{" Cam.ovc"};
        // Two dots and ".ovc" make an ordinary file name in the folder, not a step up to its
        // parent.
        QTest::newRow("dots") << QStringList{".."} << QStringList{"...ovc"};
    }

    void fileNames()
    {
        QFETCH(QStringList, titles);
        QFETCH(QStringList, files);
        // The title's length serves as the refresh rate and tells the saves apart. "Harbour" is
        // saved with 7 and "Harbour " with 8 into the same file, and the load below must find 8.
        for (const QString& title : titles)
            QCOMPARE(SaveCamera(m_cams, MakeCamera(title, "G", title.size())),
                     TrimRight(title) + ".ovc");
        QCOMPARE(CamsEntries(), files);
        // The last save of a name wins.
        TCamera loaded;
        LoadCamera(m_cams, files.last(), loaded);
        QCOMPARE(loaded, MakeCamera(titles.last(), "G", titles.last().size()));
    }

    // A file that doesn't open with the exact signature, or is too short to hold it, loads as an
    // empty camera without an error. Once the signature matches, a record that isn't whole is an
    // error.
    void loadOutcomes_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("record");
        const QByteArray good = CameraRecordBytes("Cam", "http://x/", "", "G", 15);
        // A record of zero bytes stands for four empty texts and a refresh rate of 0.
        const QByteArray empty(808, '\0');
        QTest::newRow("good") << kSignature + good << QString() << good;
        QTest::newRow("longer than 824")
            << kSignature + good + QByteArray(100, 'z') << QString() << good;
        QTest::newRow("signature in other case")
            << QByteArray("VELMORAK WEBCAMS") + good << QString() << empty;
        QTest::newRow("12 bytes") << QByteArray("Velmorak Web") << QString() << empty;
        QTest::newRow("0 bytes") << QByteArray() << QString() << empty;
        QTest::newRow("signature only") << kSignature << "Stream read error" << empty;
        // 16 + 484 = 500 bytes, a record broken off in the middle.
        QTest::newRow("500 bytes") << kSignature + good.left(484) << "Stream read error" << empty;
        // 16 + 807 = 823 bytes, a single byte short of a whole record.
        QTest::newRow("823 bytes") << kSignature + good.left(807) << "Stream read error" << empty;
    }

    void loadOutcomes()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFETCH(QByteArray, record);
        QVERIFY(WriteFile(m_cams + "x.ovc", content));
        // Starting from a filled camera shows that loading sets each field, also when the file
        // yields an empty one.
        TCamera loaded = MakeCamera(QStringLiteral("stale"));
        QString raised;
        try {
            LoadCamera(m_cams, QStringLiteral("x.ovc"), loaded);
        } catch (const EStreamError& e) {
            raised = e.message();
        }
        QCOMPARE(raised, error);
        // After an error the camera's content isn't compared, so callers must not rely on it.
        if (error.isEmpty())
            QCOMPARE(loaded, TCameraRecord::fromBytes(record.constData()).ToCamera());
    }

    // A camera without a small stream is written as the 824 bytes of old,
    // byte for byte as another program writes it; one with it gets the field
    // after them, where older readers stop, and reads back the same. Saving
    // again without it gives the 824 bytes again.
    void smallStreamRoundTrip_data()
    {
        QTest::addColumn<QString>("small");
        QTest::addColumn<QByteArray>("after"); // what follows byte 824
        QTest::newRow("none") << QString() << QByteArray();
        // The expected bytes come from ExtensionBytes, not from the program's writer, so the tag
        // and the length order are checked as well.
        QTest::newRow("a sub-stream")
            << "rtsp://viewer:pw@127.0.0.1:8554/sub"
            << ExtensionBytes({{"SMAL", "rtsp://viewer:pw@127.0.0.1:8554/sub"}});
        // The small stream is stored in Windows-1252 like the texts of the record: one byte E9 for
        // each accented letter and 80 for the euro sign.
        QTest::newRow("Windows-1252 text")
            << "http://x/\u00e9t\u00e9\u20ac.m3u8"
            << ExtensionBytes({{"SMAL", "http://x/\xe9t\xe9\x80.m3u8"}});
        // The writer shortens the text to 200 characters, so the stored length is C8 00. The
        // reader refuses a longer one, as the row with 201 in extensionOutcomes_data shows.
        QTest::newRow("cut to 200")
            << QString(250, u'a') << ExtensionBytes({{"SMAL", QByteArray(200, 'a')}});
    }

    void smallStreamRoundTrip()
    {
        QFETCH(QString, small);
        QFETCH(QByteArray, after);
        TCamera camera = MakeCamera(QStringLiteral("Harbour"), "Europe", 45);
        // Spelled out with the addresses MakeCamera derives from the title, so this half of the
        // comparison doesn't go through the program's writer.
        const QByteArray plain =
            kSignature + CameraRecordBytes("Harbour", "http://cam.example/Harbour.jpg",
                                           "http://example.org/", "Europe", 45);
        // Assigned without RecordText, so the text may be too long here and the cut must happen on
        // the way to the file.
        camera.SmallStream = small;
        QCOMPARE(SaveCamera(m_cams, camera), QStringLiteral("Harbour.ovc"));
        const QByteArray written = ReadAll(m_cams + "Harbour.ovc");
        QCOMPARE(written, plain + after);
        QCOMPARE(written.size(), 824 + after.size());

        TCamera loaded;
        const TCameraExtensionRead read = LoadCamera(m_cams, QStringLiteral("Harbour.ovc"), loaded);
        QCOMPARE(read, small.isEmpty() ? TCameraExtensionRead::None : TCameraExtensionRead::Read);
        TCamera expected = camera;
        // The loaded text is the one that was stored: 200 letters where 250 were given.
        expected.SmallStream = RecordText(small);
        QCOMPARE(loaded, expected);
        // What an older reader sees is the camera without it.
        TCamera older;
        QVERIFY(WriteFile(m_cams + "older.ovc", written.left(824)));
        QCOMPARE(LoadCamera(m_cams, QStringLiteral("older.ovc"), older),
                 TCameraExtensionRead::None);
        expected.SmallStream.clear();
        QCOMPARE(older, expected);

        // Saving over the longer file must also shorten it. An extension left at the end would
        // bring the small stream back on the next load.
        loaded.SmallStream.clear();
        SaveCamera(m_cams, loaded);
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc"), plain);
    }

    // Bytes after the record: an extension of ours is read only when whole
    // and within bounds; anything else leaves the camera as its record says,
    // without a small stream, and the file as it was. Fields of tags this
    // version does not know are passed over.
    void extensionOutcomes_data()
    {
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<int>("read"); // TCameraExtensionRead
        QTest::addColumn<QString>("small");
        // For the rows that need a broken extension, which ExtensionBytes can't produce.
        const QByteArray sig("ORLUMEN\x01", 8);
        const auto Read = int(TCameraExtensionRead::Read);
        const auto Refused = int(TCameraExtensionRead::Refused);
        const auto Foreign = int(TCameraExtensionRead::Foreign);
        QTest::newRow("exactly 824 bytes")
            << QByteArray() << int(TCameraExtensionRead::None) << QString();
        // Foreign means the bytes don't open with the whole extension signature. Refused means
        // they do, but what follows breaks a rule. In both cases the small stream stays empty.
        QTest::newRow("other bytes") << QByteArray(100, 'z') << Foreign << QString();
        // Five of the eight signature bytes aren't enough to call it an extension, so this is
        // foreign and not refused.
        QTest::newRow("our signature cut short") << sig.left(5) << Foreign << QString();
        QTest::newRow("signature, no fields") << sig << Read << QString();
        QTest::newRow("unknown field passed over")
            << ExtensionBytes({{"XTRA", "abc"}, {"SMAL", "rtsp://h/sub"}}) << Read
            << "rtsp://h/sub";
        QTest::newRow("empty small stream") << ExtensionBytes({{"SMAL", ""}}) << Read << QString();
        // A field head takes 6 bytes, the tag and the length; only 3 are there.
        QTest::newRow("field head cut") << sig + "SMA" << Refused << QString();
        // The length says 12, but after the last two bytes are gone only 10 follow. The part that
        // is there must not be used.
        QTest::newRow("length beyond the end")
            << ExtensionBytes({{"SMAL", "rtsp://h/sub"}}).chopped(2) << Refused << QString();
        QTest::newRow("text longer than a field")
            << ExtensionBytes({{"SMAL", QByteArray(201, 'a')}}) << Refused << QString();
        // Neither the first nor the last of the two wins: a repeated field makes the whole
        // extension void.
        QTest::newRow("twice") << ExtensionBytes({{"SMAL", "rtsp://a/"}, {"SMAL", "rtsp://b/"}})
                               << Refused << QString();
        // Each field is whole in itself here. It is the total of 8 + 18 + 4102 = 4128 bytes that
        // is too much, and the good small stream is dropped with the rest.
        QTest::newRow("longer than an extension may be")
            << ExtensionBytes({{"SMAL", "rtsp://h/sub"}, {"XTRA", QByteArray(4096, 'x')}})
            << Refused << QString();
        // Read no further than the bound: a huge file costs no more.
        QTest::newRow("64 MB after it")
            << ExtensionBytes({{"SMAL", "rtsp://h/sub"}}) + QByteArray(64 * 1024 * 1024, 'x')
            << Refused << QString();
    }

    void extensionOutcomes()
    {
        QFETCH(QByteArray, after);
        QFETCH(int, read);
        QFETCH(QString, small);
        const QByteArray file = kSignature + CameraRecordBytes("Cam", "rtsp://h/main", "", "G", 15);
        QVERIFY(WriteFile(m_cams + "x.ovc", file + after));
        TCamera loaded = MakeCamera(QStringLiteral("stale"));
        // A leftover from the camera's earlier content would pass for a small stream of this file,
        // so each outcome must overwrite it.
        loaded.SmallStream = QStringLiteral("stale");
        QCOMPARE(int(LoadCamera(m_cams, QStringLiteral("x.ovc"), loaded)), read);
        // The 16 skipped bytes are the signature. The record counts whatever the verdict on the
        // bytes after it.
        TCamera expected = TCameraRecord::fromBytes(file.constData() + 16).ToCamera();
        expected.SmallStream = small;
        QCOMPARE(loaded, expected);
        // Loading must not trim or rewrite a file whose tail it didn't accept.
        QCOMPARE(QFileInfo(m_cams + "x.ovc").size(), file.size() + after.size());
    }

    // The PTZ fields go after the record beside the small stream, byte for
    // byte as tagged fields; a file without them (an older one, or one cut
    // back to 824 bytes) reads as a camera without steering.
    void ptzFieldsRoundTrip_data()
    {
        // Service and token are written as a pair or not at all, in the order small stream,
        // service, token. The last column holds the exact bytes expected after byte 824.
        QTest::addColumn<QString>("small");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QByteArray>("after");
        const QByteArray service("http://192.168.1.20/onvif/ptz_service");
        QTest::newRow("PTZ alone") << QString() << QString::fromLatin1(service) << "prof_main"
                                   << ExtensionBytes({{"PTZS", service}, {"PTZP", "prof_main"}});
        QTest::newRow("beside the small stream")
            << "rtsp://h/sub" << QString::fromLatin1(service) << "Profile_1"
            << ExtensionBytes({{"SMAL", "rtsp://h/sub"}, {"PTZS", service}, {"PTZP", "Profile_1"}});
        // The PTZ fields are UTF-8, unlike the small stream: U+4E00 takes the three bytes E4 B8
        // 80. A question mark in its place would no longer name the device's profile.
        QTest::newRow("token beyond Windows-1252")
            << QString() << "http://h/ptz" << QStringLiteral("prof\u4e00")
            << ExtensionBytes({{"PTZS", "http://h/ptz"}, {"PTZP", "prof\xe4\xb8\x80"}});
        // Half a pair steers nothing and is not written.
        QTest::newRow("service without token")
            << "rtsp://h/sub"
            << "http://h/ptz" << QString() << ExtensionBytes({{"SMAL", "rtsp://h/sub"}});
        // 9 + 1100 = 1109 bytes. A shortened address would lead elsewhere, so the field is left
        // out instead of being cut as the small stream is, and the token goes with it.
        QTest::newRow("address longer than the field")
            << QString() << "http://h/" + QString(1100, u'p') << "t" << QByteArray();
    }

    void ptzFieldsRoundTrip()
    {
        QFETCH(QString, small);
        QFETCH(QString, service);
        QFETCH(QString, profile);
        QFETCH(QByteArray, after);
        TCamera camera = MakeCamera(QStringLiteral("Dome"), "Europe", 10);
        camera.SmallStream = small;
        camera.PtzService = service;
        camera.PtzProfile = profile;
        SaveCamera(m_cams, camera);
        const QByteArray written = ReadAll(m_cams + "Dome.ovc");
        QCOMPARE(written.mid(824), after);

        TCamera expected = camera;
        // Where the expected bytes hold no service field the pair wasn't written, so the loaded
        // camera must have neither half, even if the saved one had.
        if (after.indexOf("PTZS") < 0) {
            expected.PtzService.clear();
            expected.PtzProfile.clear();
        }
        TCamera loaded;
        LoadCamera(m_cams, QStringLiteral("Dome.ovc"), loaded);
        QCOMPARE(loaded, expected);
        QCOMPARE(loaded.HasPtz(), after.indexOf("PTZS") >= 0);

        // Cutting at 824 bytes takes the extension away and leaves the record as it was.
        QVERIFY(WriteFile(m_cams + "older.ovc", written.left(824)));
        TCamera older;
        QCOMPARE(LoadCamera(m_cams, QStringLiteral("older.ovc"), older),
                 TCameraExtensionRead::None);
        QVERIFY(!older.HasPtz());
        QCOMPARE(older.CameraTitle, camera.CameraTitle);
    }

    // Hostile or damaged PTZ fields: a length past the end, a field twice or
    // longer than it may be refuses the extension whole (no small stream
    // either); unknown tags around them are passed over.
    void ptzFieldsHostile_data()
    {
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<int>("read"); // TCameraExtensionRead
        QTest::addColumn<QString>("small");
        QTest::addColumn<QString>("service");
        const auto Read = int(TCameraExtensionRead::Read);
        const auto Refused = int(TCameraExtensionRead::Refused);
        // Without the 8-byte signature these fields can be put in the middle of another extension.
        const QByteArray pair = ExtensionBytes({{"PTZS", "http://h/ptz"}, {"PTZP", "p1"}}).mid(8);
        // The field of 300 bytes at the end has a length of 2C 01, so it is passed over correctly
        // only if both length bytes are used.
        QTest::newRow("unknown tags around them")
            << ExtensionBytes({{"XTRA", "abc"}, {"SMAL", "rtsp://h/sub"}}) + pair +
                   ExtensionBytes({{"NEXT", QByteArray(300, 'n')}}).mid(8)
            << Read << "rtsp://h/sub"
            << "http://h/ptz";
        // FF 0F is 0x0FFF, a length of 4095 with three bytes behind it. The literal is split
        // because "abc" would otherwise be read as more hex digits of the escape, and 9 counts the
        // tag, the length and those three bytes.
        QTest::newRow("token length past the end")
            << ExtensionBytes({{"SMAL", "rtsp://h/sub"}, {"PTZS", "http://h/ptz"}}) +
                   QByteArray("PTZP\xff\x0f"
                              "abc",
                              9)
            << Refused << QString() << QString();
        // The tag is followed by one of its two length bytes. The small stream before it was
        // whole, yet it is given up too.
        QTest::newRow("service cut in its head")
            << ExtensionBytes({{"SMAL", "rtsp://h/sub"}}) + QByteArray("PTZS\x05", 5) << Refused
            << QString() << QString();
        QTest::newRow("service twice")
            << ExtensionBytes({{"PTZS", "http://a/"}, {"PTZS", "http://b/"}, {"PTZP", "p"}})
            << Refused << QString() << QString();
        QTest::newRow("service longer than its field")
            << ExtensionBytes({{"PTZS", QByteArray(1025, 'a')}, {"PTZP", "p"}}) << Refused
            << QString() << QString();
        // The extension itself is in order, so it counts as read, but without a service the camera
        // has nothing to steer.
        QTest::newRow("token alone")
            << ExtensionBytes({{"PTZP", "p1"}}) << Read << QString() << QString();
        // Bytes that are no UTF-8 would be written back as other bytes.
        QTest::newRow("service no UTF-8")
            << ExtensionBytes(
                   {{"SMAL", "rtsp://h/sub"}, {"PTZS", "http://h/\xff\xfe"}, {"PTZP", "p"}})
            << Refused << QString() << QString();
    }

    void ptzFieldsHostile()
    {
        QFETCH(QByteArray, after);
        QFETCH(int, read);
        QFETCH(QString, small);
        QFETCH(QString, service);
        const QByteArray file = kSignature + CameraRecordBytes("Cam", "rtsp://h/main", "", "G", 15);
        QVERIFY(WriteFile(m_cams + "x.ovc", file + after));
        TCamera loaded = MakeCamera(QStringLiteral("stale"));
        loaded.PtzService = QStringLiteral("stale");
        loaded.PtzProfile = QStringLiteral("stale");
        QCOMPARE(int(LoadCamera(m_cams, QStringLiteral("x.ovc"), loaded)), read);
        // A refused extension costs only its own fields: the title from the record is there in
        // each row.
        QCOMPARE(loaded.CameraTitle, QStringLiteral("Cam"));
        QCOMPARE(loaded.SmallStream, small);
        QCOMPARE(loaded.PtzService, service);
        // In the row with a token alone this must be false although the extension was read.
        QCOMPARE(loaded.HasPtz(), !service.isEmpty());
    }

    // An entry that is no regular file is refused at once, like a folder: a
    // pipe would block the open, and start-up with it, for ever.
    void loadRefusesWhatIsNoFile_data()
    {
        // The links matter as much as the entries themselves, because opening a link opens what it
        // points to. The row called missing puts nothing in the folder.
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("folder") << "folder";
        QTest::newRow("named pipe") << "fifo";
        QTest::newRow("link to a named pipe") << "fifo link";
        QTest::newRow("socket") << "socket";
        QTest::newRow("link to a device") << "device link";
    }

    void loadRefusesWhatIsNoFile()
    {
        QFETCH(QString, kind);
        const QString path = m_cams + "x.ovc";
        // Either the pipe is the camera entry itself, or it lies outside the folder and a link
        // stands in for it.
        const QString fifo = kind == "fifo" ? path : m_root.path() + "/pipe";
        // Declared at this level so that the socket is still listening while the folder is loaded.
        UnixSocket socket;
        if (kind == "folder")
            QVERIFY(QDir().mkdir(path));
        if (kind.startsWith("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        if (kind == "fifo link")
            QVERIFY(QFile::link(fifo, path));
        if (kind == "socket")
            QVERIFY(socket.Bind(path));
        // This device never reaches an end, so nothing may try to read it to the end.
        if (kind == "device link")
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));

        // Loaded on a thread of its own, so a blocked open fails the test
        // instead of hanging it.
        TLoadedCameras loaded;
        // The lambda writes to the local variable loaded, so the thread must have ended before
        // that variable is looked at or goes out of scope.
        std::unique_ptr<QThread> loader(QThread::create([&] { loaded = LoadAllCameras(m_cams); }));
        loader->start();
        const bool finished = loader->wait(QDeadlineTimer(10000));
        if (!finished) {
            // A writer releases the blocked open.
            const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            // Waits without a limit now, since the thread still uses the locals of this function
            // and must be over before the test returns with its failure.
            loader->wait();
        }
        QVERIFY2(finished, "loading blocked");
        QVERIFY(loaded.Cameras.isEmpty());
        // An entry that isn't there is never listed, so loading the folder reports nothing. Asking
        // for that one file by name is an error.
        if (kind == "missing") {
            QVERIFY(!loaded.Failure);
            TCamera camera;
            QVERIFY_THROWS_EXCEPTION(EStreamError, LoadCamera(m_cams, "x.ovc", camera));
            return;
        }
        try {
            // The loader thread keeps the error in its result, and ThrowFailure raises it here,
            // where it can be caught.
            loaded.ThrowFailure();
            QFAIL("no error");
        } catch (const EStreamError& e) {
            QCOMPARE(e.message(), "Cannot open file " + path);
        }
    }

    void loadAllMissingOrEmptyFolder()
    {
        QVERIFY(LoadAllCameras(m_cams).Cameras.isEmpty());
        // The content is a valid camera file, so it is the ending of the name alone that keeps it
        // out.
        QVERIFY(WriteFile(m_cams + "notes.txt", kSignature + RecordBytes(MakeCamera("x"))));
        QVERIFY(LoadAllCameras(m_cams).Cameras.isEmpty());
        // From here on the folder itself is gone, which counts as no cameras and not as a failure.
        QVERIFY(QDir(m_cams).removeRecursively());
        const TLoadedCameras loaded = LoadAllCameras(m_cams);
        QVERIFY(loaded.Cameras.isEmpty());
        QVERIFY(!loaded.Failure);
        CatalogueWithMenu c;
        QMenu& webcams = c.Webcams;
        TCameraMenu& menu = c.Menu;
        TCatalogue& catalogue = c.Cameras;
        // Adding an empty list must not leave an empty group or any other entry in the menu.
        catalogue.AddCameraItems(loaded.Cameras);
        QVERIFY(webcams.actions().isEmpty());
        QVERIFY_THROWS_EXCEPTION(EMenuError, menu.FirstCameraItem());
        // Loading never creates the folder.
        QVERIFY(!QFileInfo::exists(m_cams));
    }

    void loadAllTakesEveryEntry()
    {
        QVERIFY(WriteFile(m_cams + "A.ovc", kSignature + RecordBytes(MakeCamera("A"))));
        QVERIFY(WriteFile(m_cams + ".hidden.ovc", kSignature + RecordBytes(MakeCamera("Hidden"))));
        // Nine bytes, too few for the signature, give an empty camera without an error. It appears
        // below with no group and no title.
        QVERIFY(WriteFile(m_cams + "short.ovc", QByteArray("tiny file")));
        // The item's title comes from the record, "Tower", while FileOf still gives the name on
        // disk. The two needn't agree.
        QVERIFY(WriteFile(m_cams + "renamed.ovc", kSignature + RecordBytes(MakeCamera("Tower"))));
        QVERIFY(WriteFile(m_cams + "ignored.ov", kSignature + RecordBytes(MakeCamera("Ignored"))));
        // Loading may need no more than the right to read.
        QFile::setPermissions(m_cams + "A.ovc", QFile::ReadOwner);
        const TLoadedCameras loaded = LoadAllCameras(m_cams);
        QVERIFY(!loaded.Failure);
        CatalogueWithMenu c;
        QMenu& webcams = c.Webcams;
        TCameraMenu& menu = c.Menu;
        TCatalogue& catalogue = c.Cameras;
        QSignalSpy changed(&menu, &TCameraMenu::Changed);
        catalogue.AddCameraItems(loaded.Cameras);
        // One signal for the whole list, whereas AddCameraItem gives one for each camera.
        QCOMPARE(changed.size(), 1);

        // Each item knows the file its camera came from.
        QStringList titles;
        for (const QMenu* group : menu.GroupMenus()) {
            for (const QAction* item : group->actions())
                titles << group->title() + "/" + item->text() + " in " + menu.FileOf(item);
        }
        // Group order isn't the subject here, so the lines are sorted to make the comparison
        // independent of it.
        titles.sort();
        QCOMPARE(titles,
                 (QStringList{"/ in short.ovc", "Europe/A in A.ovc", "Europe/Hidden in .hidden.ovc",
                              "Europe/Tower in renamed.ovc"}));
    }

    // The system lists a folder in an order of its own (on ext4 and tmpfs
    // neither creation order nor sorted); the cameras come sorted by name
    // without regard to letter case, "_" after the letters as upper case
    // puts it, names alike but for case by their exact text. The menu keeps
    // that order: it sorts nothing itself.
    void loadAllYieldsNamesSortedWithoutCase()
    {
        // The names include pairs that differ only in case, names with a common beginning, digits,
        // a hidden file and one with an underscore.
        const QStringList created{"b.ovc",     "A.ovc",      "c.ovc",       "Zebra.ovc",
                                  "apple.ovc", "_first.ovc", "B.ovc",       "10.ovc",
                                  "2.ovc",     "mid.ovc",    "Harbour.ovc", "harbor.ovc",
                                  "Lift.ovc",  "a.ovc",      "Tower.ovc",   ".hidden.ovc",
                                  "yard.ovc",  "Quay.ovc",   "dock.ovc",    "Beach.ovc"};
        for (const QString& name : created) {
            QVERIFY(
                WriteFile(m_cams + name, kSignature + RecordBytes(MakeCamera(name.chopped(4)))));
        }
        // "10" comes before "2" because the comparison goes by characters and not by value. "A"
        // comes before "a" because only the exact text can separate them, and "harbor" before
        // "Harbour" because R precedes U. The underscore follows Z, though it would precede a
        // small z.
        const QStringList sorted{".hidden.ovc", "10.ovc",    "2.ovc",     "A.ovc",
                                 "a.ovc",       "apple.ovc", "B.ovc",     "b.ovc",
                                 "Beach.ovc",   "c.ovc",     "dock.ovc",  "harbor.ovc",
                                 "Harbour.ovc", "Lift.ovc",  "mid.ovc",   "Quay.ovc",
                                 "Tower.ovc",   "yard.ovc",  "Zebra.ovc", "_first.ovc"};
        // Shown to matter: the system's own order is another one here.
        QVERIFY(SystemOrder(m_cams) != sorted);
        QCOMPARE(ListCameraFiles(m_cams), sorted);

        const TLoadedCameras loaded = LoadAllCameras(m_cams);
        QVERIFY(!loaded.Failure);
        QStringList files;
        for (const TCameraEntry& entry : loaded.Cameras)
            files << entry.FileName;
        QCOMPARE(files, sorted);

        // Every camera of MakeCamera's group is one submenu, in the listing's order.
        CatalogueWithMenu c;
        // Passed on in the order loaded; the comparison at the end would show any sorting by the
        // menu.
        c.Cameras.AddCameraItems(loaded.Cameras);
        QCOMPARE(c.Menu.GroupMenus().size(), 1);
        QStringList titles;
        for (const QString& name : sorted)
            titles << name.chopped(4);
        QCOMPARE(ItemTitles(c.Menu.GroupMenus().first()), titles);
    }

    // The listing stops at the failing file: those listed before it are
    // returned with the error, those after it are not read.
    void loadAllStopsAtFailingEntry_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("500-byte file") << false;
        QTest::newRow("folder named like a camera file") << true;
    }

    void loadAllStopsAtFailingEntry()
    {
        QFETCH(bool, folder);
        // As text, the twelve names list as Cam0, Cam1, Cam10, Cam11, Cam2, Cam3, Cam4 and so on,
        // which is why the order is asked for and not assumed.
        for (int i = 0; i < 12; ++i) {
            const QString name = QStringLiteral("Cam%1").arg(i);
            QVERIFY(WriteFile(m_cams + name + ".ovc", kSignature + RecordBytes(MakeCamera(name))));
        }
        // Pick the bad entry from the middle of the listing's order.
        const QStringList order = ListCameraFiles(m_cams);
        // With these names this is Cam4.ovc, with six entries before it and five after it.
        const QString bad = order.at(6);
        // The bad entry takes over the name of a good one, so it keeps its place in the listing.
        QVERIFY(QFile::remove(m_cams + bad));
        if (folder)
            QVERIFY(QDir().mkdir(m_cams + bad));
        else
            QVERIFY(
                WriteFile(m_cams + bad, (kSignature + RecordBytes(MakeCamera("Bad"))).left(500)));
        // Also proves that listing goes by name alone: a folder or a broken file is listed like
        // the others and fails only on loading.
        QCOMPARE(ListCameraFiles(m_cams), order);

        const TLoadedCameras loaded = LoadAllCameras(m_cams);
        QString raised;
        try {
            loaded.ThrowFailure();
        } catch (const EStreamError& e) {
            raised = e.message();
        }
        QCOMPARE(raised, folder ? "Cannot open file " + m_cams + bad : "Stream read error");
        QStringList titles;
        QStringList files;
        for (const TCameraEntry& entry : loaded.Cameras) {
            titles << entry.Camera.CameraTitle;
            files << entry.FileName;
        }
        // Cameras loaded before the failure are kept, so one bad entry doesn't empty the list.
        QCOMPARE(files, order.mid(0, 6));
        // Without the ending the file names equal the titles, which shows that each camera is
        // paired with its own file.
        for (QString& file : files)
            file.chop(4);
        QCOMPARE(titles, files);
    }

    void saveCannotCreate_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("blockFolder");
        QTest::newRow("folder cannot be made") << "Harbour" << true;
        // From app/cams two steps up lead to the test root, where "outside.ovc" could really be
        // made. The listing of the root before and after would show it.
        QTest::newRow("slash") << "../../outside" << false;
        QTest::newRow("slash inside") << "a/b" << false;
        // Without its trailing blanks this is "sub/", so the slash is found whether blanks are cut
        // before or after the check.
        QTest::newRow("slash before blanks") << "sub/  " << false;
        // The length is given because the text would otherwise end at the zero character. A system
        // call given this name would stop there as well.
        QTest::newRow("NUL") << QString::fromLatin1("a\0name", 6) << false;
        // The euro sign fits the record as one byte but takes three in a UTF-8 file name: 600
        // bytes and the ending, beyond the 255 common on Linux file systems.
        QTest::newRow("name too long") << QString(200, QChar(0x20ac)) << false;
        QTest::newRow("folder of that name") << "Taken" << false;
    }

    void saveCannotCreate()
    {
        QFETCH(QString, title);
        QFETCH(bool, blockFolder);
        if (blockFolder) {
            // A file where the cams folder should be.
            QVERIFY(QDir(m_cams).removeRecursively());
            QVERIFY(WriteFile(m_root.path() + "/app/cams", "in the way"));
        } else {
            // With a folder "a" in place, the title "a/b" would lead to a valid path if its slash
            // were let through.
            QVERIFY(QDir().mkpath(m_cams + "a"));
            QVERIFY(QDir().mkpath(m_cams + "Taken.ovc"));
        }
        const QStringList before =
            QDir(m_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const TCamera camera = MakeCamera(title);
        // The save must report by exception alone. That no message was collected shows it opened
        // no box.
        ModalAnswers boxes;
        try {
            SaveCamera(m_cams, camera);
            QFAIL("saved");
        } catch (const EStreamError& e) {
            QCOMPARE(e.message(), "Cannot create file " + CameraFileName(m_cams, camera));
        }
        QVERIFY(boxes.messages.isEmpty());
        // Covers the level above the cams folder, which a title with "../" could reach.
        QCOMPARE(
            QDir(m_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            before);
        if (blockFolder) {
            QCOMPARE(ReadAll(m_root.path() + "/app/cams"), QByteArray("in the way"));
        } else {
            // The folders are those made above and nothing was added, not even a temporary.
            QCOMPARE(CamsEntries(), (QStringList{"Taken.ovc", "a"}));
            QVERIFY(QDir(m_cams + "a").isEmpty());
        }
    }

    // A missing cams folder is made on the first save, with the folders
    // above it, for the owner only whatever the umask.
    void saveCreatesPrivateFolder()
    {
        QVERIFY(QDir(m_cams).removeRecursively());
        // Three folders are absent here, data, Orlumen and cams, and each must get the private
        // mode, not just the last one.
        const QString cams = m_root.path() + "/app/data/Orlumen/cams/";
        // With a mask of 0 the system takes away no permission, so the modes found later are those
        // the program asked for.
        const mode_t previousMask = ::umask(0);
        QString written;
        try {
            written = SaveCamera(cams, MakeCamera(QStringLiteral("Harbour")));
        } catch (...) {
            ::umask(previousMask);
            QFAIL("threw");
        }
        ::umask(previousMask);
        QCOMPARE(written, QStringLiteral("Harbour.ovc"));
        QCOMPARE(ReadAll(cams + "Harbour.ovc").size(), 824);
        QCOMPARE(ModeOf(cams), 0700);
        QCOMPARE(ModeOf(m_root.path() + "/app/data/Orlumen"), 0700);
        QCOMPARE(ModeOf(m_root.path() + "/app/data"), 0700);
        QCOMPARE(ModeOf(cams + "Harbour.ovc"), 0600);
    }

    // Camera files may hold passwords: they are the owner's alone, also when
    // a save replaces a file that others could read.
    void savedFilesArePrivate_data()
    {
        QTest::addColumn<int>("oldMode"); // 0: no old file
        QTest::newRow("new file") << 0;
        QTest::newRow("over a 644 file") << 0644;
        QTest::newRow("over a 666 file") << 0666;
    }

    void savedFilesArePrivate()
    {
        QFETCH(int, oldMode);
        if (oldMode != 0) {
            QVERIFY(WriteFile(m_cams + "Harbour.ovc", kSignature + RecordBytes(MakeCamera("Old"))));
            // Set with chmod because the mode a new file gets depends on the umask in force.
            QCOMPARE(
                ::chmod(QFile::encodeName(m_cams + "Harbour.ovc").constData(), mode_t(oldMode)), 0);
        }
        const mode_t previousMask = ::umask(0);
        SaveCamera(m_cams, MakeCamera(QStringLiteral("Harbour")));
        ::umask(previousMask);
        // The old file's mode must not pass to the new one: after a save over a 666 file nobody
        // but the owner can read it.
        QCOMPARE(ModeOf(m_cams + "Harbour.ovc"), 0600);
        TCamera loaded;
        LoadCamera(m_cams, QStringLiteral("Harbour.ovc"), loaded);
        QCOMPARE(loaded, MakeCamera(QStringLiteral("Harbour")));
    }

    // A write that fails (here: the process may not grow a file beyond 100
    // bytes, as on a full disk) is a typed error, shows nothing, keeps the
    // old file and leaves no temporary.
    void saveWriteFailureKeepsOldFile()
    {
        const TCamera old = MakeCamera(QStringLiteral("Harbour"), "Old", 5);
        SaveCamera(m_cams, old);
        const QByteArray oldBytes = ReadAll(m_cams + "Harbour.ovc");

        // 100 bytes is less than the 824 of a camera file, so the write begins and then fails part
        // of the way.
        FileSizeLimit limit(100);
        QVERIFY(limit.active());
        ModalAnswers boxes;
        QString raised;
        QString named;
        try {
            SaveCamera(m_cams, MakeCamera(QStringLiteral("Harbour"), "New", 10));
        } catch (const ECameraWriteError& e) {
            raised = e.message();
            named = e.FileName();
        } catch (...) {
        }
        // Lifted before the checks, since the limit also holds for anything else this process
        // writes.
        limit.lift();

        QCOMPARE(raised, QStringLiteral("Stream write error"));
        // The error names the camera file the user knows, not the temporary that was being
        // written.
        QCOMPARE(named, m_cams + "Harbour.ovc");
        QVERIFY(boxes.messages.isEmpty());
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc"), oldBytes);
        QCOMPARE(CamsEntries(), QStringList{QStringLiteral("Harbour.ovc")});
    }

    void saveIntoReadOnlyFolder()
    {
        // Root passes over permission bits, and the refused save below can be seen only where they
        // have an effect.
        RUN_WHERE_FILE_MODES_BIND();
        SaveCamera(m_cams, MakeCamera(QStringLiteral("Harbour")));
        const QByteArray oldBytes = ReadAll(m_cams + "Harbour.ovc");
        // Without the write right no entry can be made or renamed in the folder, though the files
        // in it can still be opened. A save must fail before it touches the old file.
        QFile::setPermissions(m_cams, QFile::ReadOwner | QFile::ExeOwner);
        QVERIFY_THROWS_EXCEPTION(EStreamError,
                                 SaveCamera(m_cams, MakeCamera(QStringLiteral("Harbour"))));
        // Given back so that init can clear the folder for the next test.
        QFile::setPermissions(m_cams, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc"), oldBytes);
        QCOMPARE(CamsEntries(), QStringList{QStringLiteral("Harbour.ovc")});
    }

    // Replacing a link puts the camera file in its place and leaves the
    // file it pointed to, outside the folder, alone.
    void saveReplacesLinkNotTarget()
    {
        const QString outside = m_root.path() + "/outside.txt";
        QVERIFY(WriteFile(outside, "keep me"));
        // Opening this name for writing would go through the link and overwrite the file outside.
        QVERIFY(QFile::link(outside, m_cams + "Harbour.ovc"));
        SaveCamera(m_cams, MakeCamera(QStringLiteral("Harbour")));
        QCOMPARE(ReadAll(outside), QByteArray("keep me"));
        QVERIFY(!QFileInfo(m_cams + "Harbour.ovc").isSymLink());
        // The name now holds a whole camera file of its own.
        QCOMPARE(ReadAll(m_cams + "Harbour.ovc").size(), 824);
    }

    // The editor writes a name it found free without leave to replace: what
    // is there by then (another camera's file, a link, even a dangling one)
    // stays as it was, and nothing of the write is left behind.
    void writeNeverReplacesUnlessAllowed_data()
    {
        QTest::addColumn<QString>("there"); // "file", "link", "dangling"
        QTest::newRow("another camera's file") << "file";
        QTest::newRow("a link") << "link";
        QTest::newRow("a dangling link") << "dangling";
    }

    void writeNeverReplacesUnlessAllowed()
    {
        QFETCH(QString, there);
        const QString name = m_cams + "Harbour.ovc";
        // Same title but another address and group, so a replaced file would differ in its bytes.
        const QByteArray other =
            kSignature + CameraRecordBytes("Harbour", "http://other/", "", "B", 5);
        // Made in each row, so the last check can show that the link's target wasn't written to.
        QVERIFY(WriteFile(m_root.path() + "/target.ovc", other));
        if (there == u"file")
            QVERIFY(WriteFile(name, other));
        else
            QVERIFY(QFile::link(there == u"link" ? m_root.path() + "/target.ovc"
                                                 : m_root.path() + "/missing.ovc",
                                name));
        // QDir::System is needed to have a dangling link listed. Without it that row would compare
        // two lists that both leave the link out.
        const QStringList before = QDir(m_cams).entryList(QDir::AllEntries | QDir::Hidden |
                                                          QDir::System | QDir::NoDotAndDotDot);
        const TCamera camera = MakeCamera(QStringLiteral("Harbour"), "A", 45);
        // The last argument is the leave to replace. A dangling link counts as taken although an
        // existence check that follows links would call the name free.
        QVERIFY_THROWS_EXCEPTION(EStreamError,
                                 WriteCameraFile(m_cams, "Harbour.ovc", camera, false));
        QCOMPARE(QDir(m_cams).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                        QDir::NoDotAndDotDot),
                 before);
        // The entry must still be of the kind it was, not only have the same name.
        QCOMPARE(QFileInfo(name).isSymLink(), there != u"file");
        QCOMPARE(ReadAll(m_root.path() + "/target.ovc"), other);
        if (there == u"file")
            QCOMPARE(ReadAll(name), other);

        // Allowed, it replaces the name itself, never what a link points to.
        QCOMPARE(WriteCameraFile(m_cams, "Harbour.ovc", camera, true),
                 QStringLiteral("Harbour.ovc"));
        QVERIFY(!QFileInfo(name).isSymLink());
        TCamera loaded;
        LoadCamera(m_cams, "Harbour.ovc", loaded);
        QCOMPARE(loaded, camera);
        QCOMPARE(ReadAll(m_root.path() + "/target.ovc"), other);
    }

    void deleteStaysInsideFolder()
    {
        // One level above the cams folder, exactly where "../victim.ovc" leads.
        const QString outside = m_root.path() + "/app/victim.ovc";
        QVERIFY(WriteFile(outside, "x"));
        QVERIFY(QDir().mkdir(m_cams + "Taken.ovc"));
        QVERIFY(!DeleteCameraFile(m_cams, QStringLiteral("../victim.ovc")));
        QVERIFY(WriteFile(m_cams + "Harbour", "not a camera"));
        // Nine characters with a zero after "Harbour". Cut at the zero by a system call, the name
        // would delete the file just written.
        QVERIFY(!DeleteCameraFile(m_cams, QString::fromLatin1("Harbour\0x", 9)));
        QVERIFY(QFile::exists(m_cams + "Harbour"));
        QVERIFY(!DeleteCameraFile(m_cams, QStringLiteral("Taken.ovc")));
        QVERIFY(!DeleteCameraFile(m_cams, QStringLiteral("Missing.ovc")));
        // An empty name or ".." added to the folder's path gives the folder or its parent, and
        // neither may be touched.
        QVERIFY(!DeleteCameraFile(m_cams, QString()));
        QVERIFY(!DeleteCameraFile(m_cams, QStringLiteral("..")));
        QVERIFY(QFile::exists(outside));
        QVERIFY(QFileInfo(m_cams + "Taken.ovc").isDir());

        // The plain case comes last, so the refusals above can't be explained by a function that
        // never deletes.
        SaveCamera(m_cams, MakeCamera(QStringLiteral("Harbour")));
        QVERIFY(DeleteCameraFile(m_cams, QStringLiteral("Harbour.ovc")));
        QVERIFY(!QFile::exists(m_cams + "Harbour.ovc"));
    }

    void grouping_data()
    {
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<QList<int>>("sizes");
        // The caption is the spelling that came first; later ones join it without changing it.
        QTest::newRow("A to Z case ignored")
            << QStringList{"Europe", "EUROPE", "europe"} << QStringList{"Europe"} << QList<int>{3};
        // Only A to Z are compared without case. The third name differs from the first just in
        // those letters and joins it, while the second begins with another accented letter and
        // gets its own group.
        QTest::newRow("accented case counts")
            << QStringList{"\u00c4gypten", "\u00e4gypten", "\u00c4GYPTEN"}
            << QStringList{"\u00c4gypten", "\u00e4gypten"} << QList<int>{2, 1};
        // Blanks at the end are part of a group's name, unlike in file names.
        QTest::newRow("trailing blank counts") << QStringList{"Asia", "Asia ", "asia"}
                                               << QStringList{"Asia", "Asia "} << QList<int>{2, 1};
        // Groups stand in the order in which they first appeared and are not sorted.
        QTest::newRow("creation order") << QStringList{"B", "A", "b", "C", "a"}
                                        << QStringList{"B", "A", "C"} << QList<int>{2, 2, 1};
        QTest::newRow("empty group")
            << QStringList{"", "X", ""} << QStringList{"", "X"} << QList<int>{2, 1};
    }

    void grouping()
    {
        QFETCH(QStringList, groups);
        QFETCH(QStringList, captions);
        QFETCH(QList<int>, sizes);
        CatalogueWithMenu c;
        QMenu& webcams = c.Webcams;
        TCameraMenu& menu = c.Menu;
        TCatalogue& catalogue = c.Cameras;
        QSignalSpy changed(&menu, &TCameraMenu::Changed);
        for (int i = 0; i < groups.size(); ++i)
            catalogue.AddCameraItem(MakeCamera(QStringLiteral("Cam%1").arg(i), groups[i]));
        // Each single add reports a change, also when it opens no new group.
        QCOMPARE(changed.size(), groups.size());
        QCOMPARE(menu.GroupCaptions(), captions);
        QCOMPARE(webcams.actions().size(), captions.size());
        QList<int> actual;
        for (const QMenu* group : menu.GroupMenus()) {
            actual << int(group->actions().size());
            QCOMPARE(group->menuAction()->data().toInt(), 7);
        }
        QCOMPARE(actual, sizes);
        // Items keep the order in which they were added.
        const QStringList first = ItemTitles(menu.GroupMenus().first());
        QCOMPARE(first.first(), QStringLiteral("Cam0"));
        // No row has more than five cameras, so the titles Cam0 to Cam4 sort as text in the order
        // of their numbers.
        QVERIFY(std::is_sorted(first.begin(), first.end()));
    }

    void itemsOwnTheirRecords()
    {
        CatalogueWithMenu c;
        QMenu& webcams = c.Webcams;
        TCameraMenu& menu = c.Menu;
        TCatalogue& catalogue = c.Cameras;
        // The ampersands and the blanks must come back unchanged, since the item's text and the
        // group's caption are compared with the stored texts.
        TCamera camera = MakeCamera(QStringLiteral("A&B  "), "Eu&rope", 45);
        catalogue.AddCameraItem(camera);
        catalogue.AddCameraItem(camera); // no check for a known title
        // Changes the test's own copy only; the menu must go on giving 45.
        camera.RefreshRate = 99;
        QAction* first = menu.FirstCameraItem();
        QCOMPARE(first->text(), QStringLiteral("A&B  "));
        QCOMPARE(menu.GroupCaptions(), QStringList{"Eu&rope"});
        QCOMPARE(menu.RecordOf(first).RefreshRate, 45);
        QCOMPARE(menu.RecordOf(first).CameraTitle, QStringLiteral("A&B  "));
        QCOMPARE(menu.GroupMenus().first()->actions().size(), 2);

        QSignalSpy chosen(&menu, &TCameraMenu::CameraChosen);
        // Both items have the same text, so only the action passed with the signal can tell which
        // one was chosen.
        menu.GroupMenus().first()->actions().at(1)->trigger();
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first().first().value<QAction*>(),
                 menu.GroupMenus().first()->actions().at(1));
    }

    void emptyRecordAndSeparator()
    {
        CatalogueWithMenu c;
        QMenu& webcams = c.Webcams;
        TCameraMenu& menu = c.Menu;
        TCatalogue& catalogue = c.Cameras;
        QSignalSpy chosen(&menu, &TCameraMenu::CameraChosen);
        catalogue.AddCameraItem(TCamera{});
        // A title of a single hyphen becomes a separator line. It still takes a place in its group
        // and counts as an item.
        catalogue.AddCameraItem(MakeCamera(QStringLiteral("-"), ""));
        QCOMPARE(menu.GroupCaptions(), QStringList{QString()});
        const QList<QAction*> items = menu.GroupMenus().first()->actions();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->text(), QString());
        QVERIFY(!items[0]->isSeparator());
        QVERIFY(items[1]->isSeparator());
        // A separator can be triggered from code but must choose no camera. The empty record in
        // the next step is a camera like any other.
        items[1]->trigger();
        QCOMPARE(chosen.size(), 0);
        items[0]->trigger();
        QCOMPARE(chosen.size(), 1);
    }

    // A camera goes by its entry: namesakes, in its group or another, stay.
    void removal_data()
    {
        QTest::addColumn<QStringList>("added"); // "group:title"
        QTest::addColumn<int>("removed");       // index into added
        QTest::addColumn<QStringList>("left");
        // "B:" is how a group without cameras shows in the menu's contents: its caption stays
        // after its last camera has gone.
        QTest::newRow("namesake in another group stays")
            << QStringList{"A:Cam", "B:Cam"} << 1 << QStringList{"A:Cam", "B:"};
        QTest::newRow("namesake in the same group stays")
            << QStringList{"G:Cam", "G:Cam", "G:X"} << 0 << QStringList{"G:Cam", "G:X"};
        // Both titles would give the same file name, so a removal that looked for the name could
        // take the wrong one.
        QTest::newRow("trailing blanks are no key")
            << QStringList{"G:Harbour  ", "G:Harbour"} << 1 << QStringList{"G:Harbour  "};
        QTest::newRow("emptied group stays")
            << QStringList{"A:Cam", "B:X"} << 0 << QStringList{"A:", "B:X"};
    }

    void removal()
    {
        QFETCH(QStringList, added);
        QFETCH(int, removed);
        QFETCH(QStringList, left);
        CatalogueWithMenu c;
        TCameraMenu& menu = c.Menu;
        TCatalogue& catalogue = c.Cameras;
        QList<TCatalogue::TId> ids;
        for (int i = 0; i < added.size(); ++i) {
            const QStringList parts = added[i].split(u':');
            // The index becomes both the refresh rate and the file's number, which identifies an
            // entry even when titles are alike.
            ids.append(catalogue.AddCameraItem(MakeCamera(parts[1], parts[0], i),
                                               QStringLiteral("file%1.ovc").arg(i)));
        }
        // Done before the spies are set up, so they count only what the removal causes.
        catalogue.SetCurrent(ids[removed]);
        QSignalSpy changed(&menu, &TCameraMenu::Changed);
        QSignalSpy gone(&catalogue, &TCatalogue::Removed);
        QSignalSpy current(&catalogue, &TCatalogue::CurrentChanged);
        catalogue.RemoveCameraItem(ids[removed]);
        QCOMPARE(MenuContents(menu), left);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(gone.size(), 1);
        QCOMPARE(gone[0][0].value<TCatalogue::TId>(), ids[removed]);
        // The signal carries the entry as it was, because the catalogue no longer has it when the
        // receiver runs.
        const auto entry = gone[0][1].value<TCameraEntry>();
        QCOMPARE(entry.FileName, QStringLiteral("file%1.ovc").arg(removed));
        QCOMPARE(entry.Camera.RefreshRate, removed);
        // The survivors keep their own records.
        for (int i = 0; i < ids.size(); ++i) {
            if (i != removed)
                QCOMPARE(catalogue.Camera(ids[i]).RefreshRate, i);
        }
        // The current camera is still shown, but no file is its any more.
        QCOMPARE(current.size(), 1);
        QVERIFY(!catalogue.CurrentId());
        QCOMPARE(catalogue.CurrentFile(), QString());
        QCOMPARE(catalogue.Current().RefreshRate, removed);
        // An id that has already been removed is passed over in silence, with no second signal.
        catalogue.RemoveCameraItem(ids[removed]);
        QCOMPARE(gone.size(), 1);
    }

    // An edit keeps the camera's id; it goes to the end of its group (a new
    // one when the group changed), and the rename is told with the old file.
    void update_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("same group: to its end")
            << "A" << QStringList{"A:One", "A:Three", "A:Renamed", "B:Four"};
        // Group "b" joins the existing "B" and the caption keeps its capital, as when a camera is
        // added.
        QTest::newRow("other group, other case")
            << "b" << QStringList{"A:One", "A:Three", "B:Four", "B:Renamed"};
        QTest::newRow("new group") << "C" << QStringList{"A:One", "A:Three", "B:Four", "C:Renamed"};
    }

    void update()
    {
        QFETCH(QString, group);
        QFETCH(QStringList, after);
        CatalogueWithMenu c;
        TCatalogue& catalogue = c.Cameras;
        catalogue.AddCameraItem(MakeCamera("One", "A"), "One.ovc");
        const TCatalogue::TId two = catalogue.AddCameraItem(MakeCamera("Two", "A"), "Two.ovc");
        catalogue.AddCameraItem(MakeCamera("Three", "A"), "Three.ovc");
        catalogue.AddCameraItem(MakeCamera("Four", "B"), "Four.ovc");
        // The edited camera is also the current one, so the edit must reach what Current and
        // CurrentFile give.
        catalogue.SetCurrent(two);
        QSignalSpy updated(&catalogue, &TCatalogue::Updated);
        QSignalSpy removed(&catalogue, &TCatalogue::Removed);
        QSignalSpy added(&catalogue, &TCatalogue::Added);
        QSignalSpy current(&catalogue, &TCatalogue::CurrentChanged);
        const TCamera renamed = MakeCamera("Renamed", group);
        catalogue.UpdateCameraItem(two, {renamed, "Renamed.ovc"});
        QCOMPARE(MenuContents(c.Menu), after);
        QCOMPARE(updated.size(), 1);
        QCOMPARE(updated[0][0].value<TCatalogue::TId>(), two);
        // The receiver gets the entry from before the edit; the new one can be asked for by id.
        const auto before = updated[0][1].value<TCameraEntry>();
        QCOMPARE(before.FileName, QStringLiteral("Two.ovc"));
        QCOMPARE(before.Camera, MakeCamera("Two", "A"));
        QCOMPARE(catalogue.Entry(two), (TCameraEntry{renamed, "Renamed.ovc"}));
        // An edit must not look like a removal and an addition, since a receiver would then take
        // it for another camera.
        QCOMPARE(removed.size() + added.size(), 0);
        QCOMPARE(catalogue.Current(), renamed);
        QCOMPARE(catalogue.CurrentFile(), QStringLiteral("Renamed.ovc"));
        QCOMPARE(current.size(), 1);
        // Item and id must still lead to each other after the camera has moved in the menu.
        QCOMPARE(c.Menu.IdOf(c.Menu.ItemOf(two)), two);
    }

    void emptiedFirstGroupHasNoFirstItem()
    {
        CatalogueWithMenu c;
        QMenu& webcams = c.Webcams;
        TCameraMenu& menu = c.Menu;
        TCatalogue& catalogue = c.Cameras;
        catalogue.AddCameraItem(MakeCamera("Cam", "A"));
        catalogue.AddCameraItem(MakeCamera("Other", "B"));
        // Group 0 is "A", which stays in the menu without cameras.
        catalogue.RemoveCameraItem(catalogue.CamerasIn(0).first());
        // The search for a first item doesn't go on to the next group, although "B" still has a
        // camera.
        QVERIFY_THROWS_EXCEPTION(EMenuError, menu.FirstCameraItem());
        // "a" falls into the emptied group "A", which kept its place at the front, so the new
        // camera comes before "Other".
        catalogue.AddCameraItem(MakeCamera("New", "a"));
        QCOMPARE(menu.FirstCameraItem()->text(), QStringLiteral("New"));
    }
};

// The macro supplies main with the application object that menus need. The moc file is included
// after it because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestCatalogue)
#include "test_catalogue.moc"
