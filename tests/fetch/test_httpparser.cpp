// The answer parser on its own: bytes in, steps out, no socket. Every answer
// is read whole, byte by byte and in odd pieces, and must come out the same.
#include <algorithm>

#include <QDateTime>
#include <QTest>
#include <QTimeZone>

#include "fetch/HttpAnswerParser.h"

using TStep = THttpAnswerParser::TStep;

namespace {

// What reading one answer to its end came to.
struct Outcome
{
    // More here means that no step has ended the answer yet; Read replaces it with the step that
    // did, whether that came from Feed or from Closed.
    TStep End = TStep::More;
    // The status the client reports: the answer's, or the failure's own.
    int Status = 0;
    QString Reason;
    // Stays at -1 when the answer gave no length. For a multipart stream the rows expect the size
    // of the picture taken from it.
    qint64 ContentLength = -1;
    // The pieces in the order they came. Read passes the same Outcome to several FeedAll calls, so
    // this grows across them.
    QByteArray Body;
    QString Error;
    bool HeaderDone = false;
    // The answer ended before the connection did.
    bool EndedItself = false;
    // The largest body piece handed on.
    qsizetype LargestPiece = 0;
};

// Feeds bytes as the client does: every step taken until the bytes are used
// up. Returns the step that ended the answer, or More.
TStep FeedAll(THttpAnswerParser& parser, const QByteArray& bytes, Outcome& out)
{
    // Feed may stop in the middle of its input, at the end of a header or of a body piece, so the
    // place reached is kept here and the rest is offered again.
    qsizetype taken = 0;
    for (;;) {
        qsizetype used = 0;
        const TStep step = parser.Feed(bytes.constData() + taken, bytes.size() - taken, &used);
        taken += used;
        if (step == TStep::Body) {
            out.Body.append(parser.Piece());
            out.LargestPiece = std::max(out.LargestPiece, parser.Piece().size());
        } else if (step == TStep::HeaderDone) {
            // Neither this branch nor the one for Body looks at how much is left. When the header
            // ends on the last byte, Feed is called once more with no bytes, and its More then
            // ends the loop.
            out.HeaderDone = true;
        } else if (step != TStep::More || taken >= bytes.size()) {
            // More with bytes left goes round again, so the parser has to use some bytes whenever
            // it returns More, or this loop would not end. When the answer ends early, the bytes
            // behind it are dropped here.
            return step;
        }
    }
}

// Reads answer in pieces of pieceSize bytes (0: whole), then the connection's end.
Outcome Read(THttpAnswerParser& parser, const QByteArray& answer, qsizetype pieceSize)
{
    Outcome out;
    TStep step = TStep::More;
    // The lower limit of 1 keeps the loop's stride above zero. An empty answer does not enter the
    // loop at all: Feed is not called, and Closed alone decides what came of it.
    const qsizetype size = pieceSize > 0 ? pieceSize : std::max<qsizetype>(answer.size(), 1);
    for (qsizetype pos = 0; pos < answer.size() && step == TStep::More; pos += size)
        step = FeedAll(parser, answer.mid(pos, size), out);
    // Has to be noted before Closed is asked. Afterwards step can be Complete in both cases, and
    // nothing would tell an answer that ended itself from one the connection's end completed.
    out.EndedItself = step != TStep::More;
    if (step == TStep::More)
        step = parser.Closed();
    out.End = step;
    // A failure has a status of its own, such as 502 for a broken header, while StatusCode may
    // still hold the 200 of the status line. ReasonPhrase has no such counterpart, so the failure
    // rows still expect "OK".
    out.Status = step == TStep::Failed ? parser.ErrorStatus() : parser.StatusCode();
    out.Reason = parser.ReasonPhrase();
    out.ContentLength = parser.ContentLength();
    out.Error = parser.ErrorText();
    return out;
}

// Reads with a parser of its own, so nothing from an earlier answer can colour the result. Tests
// that look at the parser afterwards use the overload above with a parser they keep.
Outcome Read(const QByteArray& answer, qsizetype pieceSize, bool keepReading401 = false)
{
    THttpAnswerParser parser;
    parser.NextAnswer(keepReading401);
    return Read(parser, answer, pieceSize);
}

QByteArray Jpeg(int size, char fill)
{
    return "\xFF\xD8" + QByteArray(size - 4, fill) + "\xFF\xD9";
}

// One part of a multipart stream. The delimiter is written as given, dashes included, and an empty
// type leaves that field out. The length counts data alone: the line end after it belongs to the
// delimiter that follows.
QByteArray Part(const QByteArray& delimiter, const QByteArray& type, const QByteArray& data,
                bool length)
{
    QByteArray out = delimiter + "\r\n";
    if (!type.isEmpty())
        out += "Content-Type: " + type + "\r\n";
    if (length)
        out += "Content-Length: " + QByteArray::number(data.size()) + "\r\n";
    return out + "\r\n" + data + "\r\n";
}

} // namespace

// QTest runs a slot once for each row of the slot with the same name plus _data, and the slot
// fetches the row's columns by name. The larger tests go through Read or FeedAll, which behave as
// a client would, and then compare the Outcome or ask the parser itself. Each test makes its own
// parser and calls NextAnswer before the first byte.
class TestHttpParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answers_data();
    void answers();
    void readNoMore_data();
    void readNoMore();
    void nextAnswerKeepsStatusAndLength();
    void fields_data();
    void fields();
    void playlistTypes_data();
    void playlistTypes();
    void bodyCap_data();
    void bodyCap();
    void endedAnswerTakesNothing();
};

// The columns match the fields of Outcome. In a row where complete is false, status is the
// parser's own failure status. The last column is true when Feed ended the answer, and false when
// that took the connection's end.
void TestHttpParser::answers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint64>("contentLength");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("headerDone");
    QTest::addColumn<bool>("endsItself");

    const QString none;
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray mixed = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;"
                             " boundary=\"frame\"\r\n\r\n";
    // With pieces of 8192 bytes the first picture arrives over several feeds, while the second
    // fits into one. The sizes differ so that contentLength shows which of the two was taken.
    const QByteArray first = Jpeg(20000, 'a');
    const QByteArray second = Jpeg(300, 'b');
    const QByteArray big(100000, 'z');

    // All seven promised bytes are there, yet the answer does not end itself: Content-Length is
    // reported but does not close the body, so the last column is false.
    QTest::newRow("plain answer") << QByteArray(
                                         "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\npicture")
                                  << true << 200 << "OK" << qint64(7) << QByteArray("picture")
                                  << none << true << false;
    // Twelve bytes are promised and three come. The connection's end still makes the answer
    // complete, and the length is reported as it was sent, so comparing the two is left to the
    // caller.
    QTest::newRow("LF alone ends lines, HTTP/1.1")
        << QByteArray("HTTP/1.1 201 Created here\nContent-length:  12 \n\nabc") << true << 201
        << "Created here" << qint64(12) << QByteArray("abc") << none << true << false;
    // Far larger than one piece, so this row puts the LargestPiece check to work when the answer
    // is fed whole.
    QTest::newRow("large body") << "HTTP/1.0 200 OK\r\n\r\n" + big << true << 200 << "OK"
                                << qint64(-1) << big << none << true << false;
    // The first line is passed over and leaves the status at 0, but the header goes on: the
    // Content-Length after it is read as usual.
    QTest::newRow("other version is no status line")
        << QByteArray("HTTP/2 500 Oops\r\nContent-Length: 7\r\n\r\npayload") << true << 0 << ""
        << qint64(7) << QByteArray("payload") << none << true << false;
    // 5 is replaced by 9, and "lots" then leaves the 9 standing, since an unreadable length does
    // not reset the one before it.
    QTest::newRow("last length field wins, an unreadable one is ignored")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n"
                      "Content-Length: lots\r\n\r\nx")
        << true << 200 << "OK" << qint64(9) << QByteArray("x") << none << true << false;
    // An html line where a status line was due starts the body, and that line is part of it. No
    // blank line ended a header, so HeaderDone does not come.
    QTest::newRow("no header at all")
        << QByteArray("<HTML><body>hi</body>\r\nrest\n") << true << 0 << "" << qint64(-1)
        << QByteArray("<HTML><body>hi</body>\r\nrest\n") << none << false << false;
    // The Content-Length here follows the html line and is therefore text of the page: the length
    // stays at -1 and the field turns up in the body.
    QTest::newRow("html line ends the header, fields after it are body")
        << QByteArray("HTTP/1.0 200 OK\r\n<html>\r\nContent-Length: 9\r\n") << true << 200 << "OK"
        << qint64(-1) << QByteArray("<html>\r\nContent-Length: 9\r\n") << none << false << false;
    // The line has 60006 characters, below the limit for a header line. It has to be held until it
    // is known to be html and then handed on as body, in pieces no larger than the cap.
    QTest::newRow("60 KB html line")
        << "<html>" + QByteArray(60000, 'h') + "\n"
        << true << 0 << "" << qint64(-1) << "<html>" + QByteArray(60000, 'h') + "\n"
        << none << false << false;
    QTest::newRow("header line that just fits")
        << "HTTP/1.0 200 OK\r\nX-Full: " + QByteArray(65534 - 8, 'b') + "\r\n\r\nbody" << true
        << 200 << "OK" << qint64(-1) << QByteArray("body") << none << true << false;
    // One character more than the row above: 65535 and the line end come to 65537 bytes, and the
    // answer fails. The reason phrase read before the failure is kept.
    QTest::newRow("header line too long")
        << "HTTP/1.0 200 OK\r\nX-Over: " + QByteArray(65535 - 8, 'c') + "\r\n\r\nbody" << false
        << 502 << "OK" << qint64(-1) << QByteArray() << "Header line longer than 64 KiB" << false
        << true;
    // No line end ever comes, so the limit has to act on the bytes gathered so far. Waiting for
    // the LF would let the line grow until the connection closed.
    QTest::newRow("header line too long, never ended")
        << "HTTP/1.0 200 OK\r\nX-Endless: " + QByteArray(70000, 'e') << false << 502 << "OK"
        << qint64(-1) << QByteArray() << "Header line longer than 64 KiB" << false << true;
    // Closing without a single byte is a failure, unlike closing early in a header or a body that
    // has begun.
    QTest::newRow("nothing at all")
        << QByteArray() << false << 502 << "" << qint64(-1) << QByteArray()
        << "The server closed the connection without answering" << false << false;
    // One status line is enough for a complete answer, even though the blank line that ends the
    // header is missing and HeaderDone was not returned.
    QTest::newRow("closed after the status line")
        << QByteArray("HTTP/1.0 200 OK\r\n") << true << 200 << "OK" << qint64(-1) << QByteArray()
        << none << false << false;
    // ReadNoMore holds from the status line on here, but it only tells the caller that it may
    // stop. Feed goes on handing out the body as long as bytes are given to it.
    QTest::newRow("error page read on")
        << QByteArray("HTTP/1.0 404 Not Found\r\n\r\n<html>gone") << true << 404 << "Not Found"
        << qint64(-1) << QByteArray("<html>gone") << none << true << false;

    // Whatever follows the semicolon is skipped, and so is the blank before it. A is hexadecimal
    // for 10, so the body is 5 + 10 = 15 bytes long.
    QTest::newRow("chunked, extensions")
        << chunked + "5;name=value\r\nhello\r\nA ; x=\"y\"\r\n0123456789\r\n0\r\n\r\n"
        << true << 200 << "OK" << qint64(-1) << QByteArray("hello0123456789") << none << true
        << true;
    // The blank line after the trailer ends the answer. "garbage" stays unused, whether it came in
    // the same piece or would have come in a later one.
    QTest::newRow("chunked, trailers, then bytes that are no part of it")
        << chunked + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\ngarbage" << true << 200 << "OK"
        << qint64(-1) << QByteArray("abc") << none << true << true;
    // The size is hexadecimal: 10 means sixteen, the letters a to p. A lone LF is taken after the
    // chunk's data too, not just in the header.
    QTest::newRow("chunked, upper case, LF alone")
        << QByteArray("HTTP/1.1 200 OK\nTRANSFER-ENCODING: Chunked\n\n10\nabcdefghijklmnop\n0\n\n")
        << true << 200 << "OK" << qint64(-1) << QByteArray("abcdefghijklmnop") << none << true
        << true;
    // 186A0 is hexadecimal for 100000, the size of big. A single chunk is still handed on in
    // several pieces.
    QTest::newRow("chunked, large chunk")
        << chunked + "186A0\r\n" + big + "\r\n0\r\n\r\n"
        << true << 200 << "OK" << qint64(-1) << big << none << true << true;
    // Hexadecimal 10 promises sixteen bytes and eight arrive. As with a short Content-Length body,
    // the connection's end makes this complete, not failed.
    QTest::newRow("chunked, cut short")
        << chunked + "10\r\nonly8byt" << true << 200 << "OK" << qint64(-1) << QByteArray("only8byt")
        << none << true << false;
    // The header was whole, so HeaderDone was returned before the failure, and the body is still
    // empty when the size line is refused.
    QTest::newRow("chunked, size not hex") << chunked + "zz\r\nabc\r\n0\r\n\r\n"
                                           << false << 502 << "OK" << qint64(-1) << QByteArray()
                                           << "Malformed chunk size in the answer" << true << true;
    // The size does not fit a signed 64-bit number. It has to be refused as malformed; wrapped
    // round, it would pass for some other size or a negative one.
    QTest::newRow("chunked, size too large")
        << chunked + "FFFFFFFFFFFFFFFFF\r\nabc\r\n"
        << false << 502 << "OK" << qint64(-1) << QByteArray()
        << "Malformed chunk size in the answer" << true << true;
    // The three bytes the size allows are handed on first. The "d" where the line end is due then
    // fails the answer, and the caller keeps the "abc" it already has.
    QTest::newRow("chunked, data longer than its size")
        << chunked + "3\r\nabcdef\r\n0\r\n\r\n"
        << false << 502 << "OK" << qint64(-1) << QByteArray("abc")
        << "Malformed chunk in the answer" << true << true;
    // Zeros are valid digits, so the size itself is not malformed. The length of the line stops
    // it, with an error text of its own.
    QTest::newRow("chunked, endless size line")
        << chunked + QByteArray(70000, '0') << false << 502 << "OK" << qint64(-1) << QByteArray()
        << "Chunk line longer than 64 KiB" << true << true;

    // The first picture ends the answer: its part's length becomes the content length, and the
    // second part is left unread.
    QTest::newRow("multipart, lengths")
        << mixed + Part("--frame", "image/jpeg", first, true) +
               Part("--frame", "image/jpeg", second, true)
        << true << 200 << "OK" << qint64(first.size()) << first << none << true << true;
    // The preamble and the text part are passed over. A part without a type counts as a picture,
    // so second is taken, and its size is found from the delimiter that follows it.
    QTest::newRow("multipart, no lengths, text part first")
        << mixed + "preamble\r\n" + Part("--frame", "text/plain", "status: ok", false) +
               Part("--frame", "", second, false) + Part("--frame", "image/jpeg", first, false)
        << true << 200 << "OK" << qint64(second.size()) << second << none << true << true;
    // Two layers at once: the chunks are undone first, and what comes out is read as multipart.
    // The chunk borders must leave no trace in the picture.
    QTest::newRow("multipart inside chunks")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
           "multipart/x-mixed-replace; boundary=b\r\n\r\n" +
               [&] {
                   // The first part takes 356 bytes: 54 of delimiter and fields, 300 of picture
                   // and 2 of line end. The first chunk thus holds all of it and 644 bytes of the
                   // next part.
                   const QByteArray stream = Part("--b", "image/jpeg", second, true) +
                                             Part("--b", "image/jpeg", first, true);
                   QByteArray out;
                   // The stream is 20414 bytes long, which makes twenty chunks of 1000 and a last
                   // one of 414, as mid stops at the end of the data.
                   for (qsizetype pos = 0; pos < stream.size(); pos += 1000) {
                       const QByteArray piece = stream.mid(pos, 1000);
                       // Chunk sizes are written in hexadecimal: 3e8 for 1000 and 19e for the last
                       // 414.
                       out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
                   }
                   return out + "0\r\n\r\n";
               }()
        << true << 200 << "OK" << qint64(second.size()) << second << none << true << true;
    // A camera that writes the boundary bare: the earlier delimiter ends the
    // part, wherever the bytes were split.
    QTest::newRow("multipart, bare delimiter before a dashed one")
        << mixed + "--frame\r\nContent-Type: image/jpeg\r\n\r\n" + second + "\r\nframe\r\n" +
               "more\r\n--frame\r\n"
        << true << 200 << "OK" << qint64(second.size()) << second << none << true << true;
    // Two of 900 bytes came. No part of the picture is handed on and the content length stays at
    // -1, so a caller does not mistake a torn picture for a whole one.
    QTest::newRow("multipart, stream ends inside a part")
        << mixed + "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 900\r\n\r\n\xFF\xD8"
        << false << 502 << "OK" << qint64(-1) << QByteArray()
        << "The stream ended before a whole picture" << true << false;
    // With a 503 the multipart type is not followed. The delimiter, the part's fields and the data
    // all come out as body, and the part's Content-Length is not taken for the answer's.
    QTest::newRow("multipart type on an error is a plain body")
        << "HTTP/1.0 503 Busy\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n" +
               Part("--b", "image/jpeg", second, true)
        << true << 503 << "Busy" << qint64(-1) << Part("--b", "image/jpeg", second, true) << none
        << true << false;
}

// Reads the row's answer four times, each time with a new parser, and expects the same Outcome
// whatever the size of the pieces.
void TestHttpParser::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, complete);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(qint64, contentLength);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(bool, headerDone);
    QFETCH(bool, endsItself);

    // 0 feeds the answer whole. 1 splits every CRLF, marker and delimiter, 7 puts the cuts in
    // places unrelated to the lines, and 8192 cuts just the long answers.
    for (const qsizetype pieceSize : {qsizetype(0), qsizetype(1), qsizetype(7), qsizetype(8192)}) {
        const Outcome out = Read(answer, pieceSize);
        const QByteArray label = "in pieces of " + QByteArray::number(pieceSize);
        // The label names the piece size, which the row's name alone would not tell when a check
        // fails.
        QVERIFY2(out.End == (complete ? TStep::Complete : TStep::Failed), label.constData());
        QCOMPARE(out.Status, status);
        QCOMPARE(out.Reason, reason);
        QCOMPARE(out.ContentLength, contentLength);
        // The sizes are compared first because two numbers say more in a failure than two bodies
        // of 100000 bytes. The contents are then checked without being printed.
        QCOMPARE(out.Body.size(), body.size());
        QVERIFY2(out.Body == body, label.constData());
        QCOMPARE(out.Error, error);
        QCOMPARE(out.HeaderDone, headerDone);
        QCOMPARE(out.EndedItself, endsItself);
        QVERIFY2(out.LargestPiece <= THttpAnswerParser::kMaxPiece, label.constData());
    }
}

// Rows for the point at which a client may stop reading. The counts in from include the line end,
// as the rule can hold only after the line's LF has been fed.
void TestHttpParser::readNoMore_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("keepReading401");
    // Where, fed byte by byte, the rule first holds: the count of bytes fed
    // by then, or -1 for never.
    QTest::addColumn<int>("from");

    const QByteArray notFound = "HTTP/1.0 404 Not Found\r\n";
    const QByteArray denied = "HTTP/1.0 401 Unauthorized\r\n";
    QTest::newRow("200") << QByteArray() << QByteArray("HTTP/1.0 200 OK\r\nA: b\r\n\r\nbody")
                         << false << -1;
    // 22 characters and the line end: the rule holds from byte 24 on, before any other field is
    // read.
    QTest::newRow("404 at its status line")
        << QByteArray() << notFound + "A: b\r\n\r\nbody" << false << int(notFound.size());
    QTest::newRow("401 at its status line")
        << QByteArray() << denied + "A: b\r\n\r\nbody" << false << int(denied.size());
    // With keepReading401 set, a 401 is read to the end of its header, where the challenges are.
    // "A: b" and the blank line add 6 + 2 = 8 bytes to the 27 of the status line.
    QTest::newRow("401 with credentials at the header's end")
        << QByteArray() << denied + "A: b\r\n\r\nbody" << true << int(denied.size() + 8);
    // The html line ends the header just as a blank line does, and with its line end it is 8 bytes
    // long as well.
    QTest::newRow("401 with credentials at an html line")
        << QByteArray() << denied + "<html>\r\nbody" << true << int(denied.size() + 8);
    // "X: y" is no status line, so the 404 of the answer before still counts. The rule holds after
    // that line's 6 bytes, not before the first byte.
    QTest::newRow("status of the answer before, at the first line")
        << QByteArray("HTTP/1.0 404 Not Found\r\n\r\n") << QByteArray("X: y\r\n\r\n") << false << 6;
    // The 401 carried over waits for the header's end like one of the answer's own: 6 bytes of
    // field and 2 of blank line.
    QTest::newRow("status of the answer before, 401 with credentials")
        << QByteArray("HTTP/1.0 401 Unauthorized\r\n\r\n") << QByteArray("X: y\r\n\r\nbody") << true
        << 8;
}

void TestHttpParser::readNoMore()
{
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, answer);
    QFETCH(bool, keepReading401);
    QFETCH(int, from);

    THttpAnswerParser parser;
    // The earlier answer goes through the same parser, since its status has to carry over into the
    // answer under test.
    if (!previous.isEmpty()) {
        parser.NextAnswer(false);
        Read(parser, previous, 0);
    }
    parser.NextAnswer(keepReading401);
    // The status may still be a 404 at this point, but the rule starts anew with each answer.
    QVERIFY(!parser.ReadNoMore());
    Outcome out;
    int first = -1;
    for (qsizetype i = 0; i < answer.size(); ++i) {
        // One byte at a time, so that i + 1 is the exact count fed when the rule first holds.
        FeedAll(parser, answer.mid(i, 1), out);
        if (parser.ReadNoMore() && first < 0)
            first = int(i + 1);
        // Once it holds, it holds to the answer's end.
        QCOMPARE(parser.ReadNoMore(), first >= 0);
    }
    QCOMPARE(first, from);
}

// Runs three answers through one parser and checks what NextAnswer clears and what it leaves
// standing.
void TestHttpParser::nextAnswerKeepsStatusAndLength()
{
    THttpAnswerParser parser;
    parser.NextAnswer(false);
    // A redirect that sets a length, a location, a date and a challenge, so that there is
    // something to lose or to keep in the next answer.
    const Outcome moved = Read(parser,
                               "HTTP/1.0 302 Found\r\nContent-Length: 0\r\nLocation: /b\r\n"
                               "Last-Modified: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
                               "Content-Type: image/jpeg\r\nWWW-Authenticate: Basic\r\n\r\n",
                               0);
    QVERIFY(moved.HeaderDone);
    QVERIFY(parser.HasLocation());
    QVERIFY(parser.LastModified().isValid());

    // A second answer that sets nothing: the status, reason and length stay
    // the first's; its own fields start empty.
    parser.NextAnswer(false);
    // Starts with html, so there is neither a status line nor a field that could replace the old
    // values.
    const Outcome next = Read(parser, "<html>page\n", 0);
    QCOMPARE(next.End, TStep::Complete);
    QCOMPARE(next.Status, 302);
    QCOMPARE(next.Reason, QString("Found"));
    QCOMPARE(next.ContentLength, qint64(0));
    QCOMPARE(next.Body, QByteArray("<html>page\n"));
    QVERIFY(!parser.HasLocation());
    QVERIFY(parser.Location().isEmpty());
    QVERIFY(!parser.LastModified().isValid());
    QVERIFY(parser.Challenges().isEmpty());
    QVERIFY(parser.PlainBody());

    // One that sets them.
    parser.NextAnswer(false);
    // With a status line and a length of its own, nothing of the first answer shows through any
    // more.
    const Outcome third = Read(parser, "HTTP/1.0 200 Fine\r\nContent-Length: 3\r\n\r\nabc", 0);
    QCOMPARE(third.Status, 200);
    QCOMPARE(third.Reason, QString("Fine"));
    QCOMPARE(third.ContentLength, qint64(3));
    QCOMPARE(third.Body, QByteArray("abc"));
}

// Each row is a set of header fields and what the parser makes of them. A location of "-" stands
// for no such field, because an empty text is a value the field can have.
void TestHttpParser::fields_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QString>("location"); // "-" for none
    QTest::addColumn<QDateTime>("lastModified");
    QTest::addColumn<int>("challenges");

    const QDateTime sample(QDate(1994, 11, 6), QTime(8, 49, 37), QTimeZone::utc());
    QTest::newRow("none") << QByteArray() << "-" << QDateTime() << 0;
    // The field's name is matched in any letter case. The blank after the colon goes, while the
    // blank inside the address and the one at its end are kept.
    QTest::newRow("location kept as it came")
        << QByteArray("LOCATION: /a b?c=d \r\n") << "/a b?c=d " << QDateTime() << 0;
    // The field is there but empty: HasLocation is true while Location is an empty text.
    QTest::newRow("empty location") << QByteArray("Location:\r\n") << "" << QDateTime() << 0;
    // This row, the RFC 850 form and the asctime form all write the same moment, so they share
    // sample as the expected value.
    QTest::newRow("date, preferred form")
        << QByteArray("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n") << "-" << sample << 0;
    QTest::newRow("date, RFC 850 form")
        << QByteArray("last-modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n") << "-" << sample << 0;
    // Two-digit years before 70 are this century's; 70 is the first kept.
    // The weekday is that of the date meant, which is not of the 1900s.
    QTest::newRow("date, RFC 850 form, year 07")
        << QByteArray("Last-Modified: Sunday, 15-Jul-07 08:49:37 GMT\r\n") << "-"
        << QDateTime(QDate(2007, 7, 15), QTime(8, 49, 37), QTimeZone::utc()) << 0;
    QTest::newRow("date, RFC 850 form, year 69")
        << QByteArray("Last-Modified: Tuesday, 31-Dec-69 23:59:59 GMT\r\n") << "-"
        << QDateTime(QDate(2069, 12, 31), QTime(23, 59, 59), QTimeZone::utc()) << 0;
    QTest::newRow("date, RFC 850 form, year 70")
        << QByteArray("Last-Modified: Thursday, 01-Jan-70 00:00:00 GMT\r\n") << "-"
        << QDateTime(QDate(1970, 1, 1), QTime(0, 0), QTimeZone::utc()) << 0;
    // This form pads a one-digit day with a second blank and names no zone. It is read as UTC like
    // the others.
    QTest::newRow("date, asctime form")
        << QByteArray("Last-Modified: Sun Nov  6 08:49:37 1994\r\n") << "-" << sample << 0;
    // A date that cannot be read gives an invalid QDateTime, the same as no date at all; the
    // answer itself goes on.
    QTest::newRow("date, unreadable")
        << QByteArray("Last-Modified: yesterday\r\n") << "-" << QDateTime() << 0;
    // Forty fields, numbered in their realm so that the ones kept can be told from the ones
    // dropped. The row needs kMaxChallenges to be no more than 40.
    QByteArray many;
    for (int i = 0; i < 40; ++i)
        many +=
            "WWW-Authenticate: Digest realm=\"r" + QByteArray::number(i) + "\", nonce=\"n\"\r\n";
    QTest::newRow("challenges, capped")
        << many << "-" << QDateTime() << int(THttpAnswerParser::kMaxChallenges);
    QTest::newRow("challenges, any letter case")
        << QByteArray("www-authenticate: Basic realm=\"x\"\r\nWWW-AUTHENTICATE:Digest x\r\n") << "-"
        << QDateTime() << 2;
}

// Puts the row's fields between a status line and a blank line, feeds that byte by byte and then
// asks the parser itself.
void TestHttpParser::fields()
{
    QFETCH(QByteArray, fields);
    QFETCH(QString, location);
    QFETCH(QDateTime, lastModified);
    QFETCH(int, challenges);

    THttpAnswerParser parser;
    parser.NextAnswer(false);
    const Outcome out = Read(parser, "HTTP/1.0 200 OK\r\n" + fields + "\r\n", 1);
    QVERIFY(out.HeaderDone);
    QCOMPARE(parser.HasLocation(), location != "-");
    if (location != "-")
        QCOMPARE(parser.Location(), location);
    // Two invalid QDateTime values compare equal, which the rows without a date rely on.
    QCOMPARE(parser.LastModified(), lastModified);
    QCOMPARE(parser.Challenges().size(), challenges);
    // In the capped row the first challenge has to be r0, so the cap keeps the earliest fields and
    // drops the later ones.
    if (challenges > 0)
        QVERIFY(parser.Challenges().first().startsWith("Basic") ||
                parser.Challenges().first() == "Digest realm=\"r0\", nonce=\"n\"");
}

// The type is compared as a whole name, in any letter case, once the parameters and the blanks
// around it are gone.
void TestHttpParser::playlistTypes_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<bool>("playlist");
    QTest::newRow("Apple's type") << QByteArray("application/vnd.apple.mpegurl") << true;
    QTest::newRow("x- type, any case") << QByteArray("Application/X-MpegURL") << true;
    QTest::newRow("audio type, parameters") << QByteArray("audio/mpegurl ; charset=utf-8") << true;
    QTest::newRow("blanks around") << QByteArray("  application/vnd.apple.mpegurl  ") << true;
    // One character more than a playlist's type, so comparing just the beginning would wrongly
    // accept it.
    QTest::newRow("longer name") << QByteArray("application/vnd.apple.mpegurl2") << false;
    QTest::newRow("a picture") << QByteArray("image/jpeg") << false;
    // A playlist's type inside a parameter does not count; searching the whole field for it would.
    QTest::newRow("in a parameter") << QByteArray("text/plain; x=audio/mpegurl") << false;
    QTest::newRow("none") << QByteArray() << false;
}

void TestHttpParser::playlistTypes()
{
    QFETCH(QByteArray, type);
    QFETCH(bool, playlist);
    THttpAnswerParser parser;
    parser.NextAnswer(false);
    QByteArray answer = "HTTP/1.0 200 OK\r\n";
    if (!type.isEmpty())
        answer += "Content-Type: " + type + "\r\n";
    // The body starts like a playlist in every row, including those that expect false, so the
    // Content-Type alone decides.
    Read(parser, answer + "\r\n#EXTM3U\n", 0);
    QCOMPARE(parser.IsPlaylist(), playlist);
}

// The filler is repeated until rawBytes have been fed after the header. The cap itself is still
// allowed and one byte more is not, so the plain rows sit on both sides of it.
void TestHttpParser::bodyCap_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("filler");
    QTest::addColumn<qint64>("rawBytes");
    QTest::addColumn<bool>("complete");

    const qint64 cap = THttpAnswerParser::kMaxBodySize;
    const QByteArray plain = "HTTP/1.0 200 OK\r\n\r\n";
    QTest::newRow("plain, at the cap") << plain << QByteArray(8192, 'p') << cap << true;
    QTest::newRow("plain, past the cap") << plain << QByteArray(8192, 'p') << cap + 1 << false;
    // A chunk header every 8 KiB: the raw bytes count, not the decoded.
    const QByteArray chunk = "1FF8\r\n" + QByteArray(8184, 'c') + "\r\n";
    // 1FF8 is hexadecimal for 8184. The size line takes 6 bytes and the closing line end 2, so the
    // filler is 8192 raw bytes. Its decoded data is 8 bytes less, so counting decoded bytes would
    // miss the cap here.
    QTest::newRow("chunked, past the cap")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << chunk << cap + 1
        << false;
    // The text part is passed over and no body comes out, so the cap has to count what goes in.
    // Otherwise a stream without a picture could run on without end.
    QTest::newRow("multipart without a picture")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n"
                      "\r\n--b\r\nContent-Type: text/plain\r\n\r\n")
        << QByteArray(8192, 't') << cap + 1 << false;
}

// The body cap holds whatever the body's kind, without storing what it stops.
void TestHttpParser::bodyCap()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, filler);
    QFETCH(qint64, rawBytes);
    QFETCH(bool, complete);

    THttpAnswerParser parser;
    parser.NextAnswer(false);
    Outcome head;
    // The header goes in by itself first, and still counts as neither complete nor failed. After
    // that, just the filler is counted as fed.
    QCOMPARE(FeedAll(parser, header, head), TStep::More);
    QVERIFY(head.HeaderDone);
    qint64 fed = 0;
    qint64 body = 0;
    TStep step = TStep::More;
    while (fed < rawBytes && step == TStep::More) {
        // The last piece is cut to what is left, so that exactly rawBytes are fed. That single
        // byte over the cap is what the failing rows are about.
        const QByteArray piece =
            filler.left(qsizetype(std::min<qint64>(filler.size(), rawBytes - fed)));
        fed += piece.size();
        // A new Outcome for each piece lets its body go again at once. The test sums up sizes and
        // does not hold the whole body in memory.
        Outcome out;
        step = FeedAll(parser, piece, out);
        body += out.Body.size();
    }
    // At the cap the plain body is still open, and the connection's end completes it.
    if (step == TStep::More)
        step = parser.Closed();
    QCOMPARE(step, complete ? TStep::Complete : TStep::Failed);
    QCOMPARE(parser.BodyTooLarge(), !complete);
    if (!complete) {
        // The status is the answer's 200 here, not the 502 of a malformed answer, so a caller
        // needs BodyTooLarge to tell this failure apart.
        QCOMPARE(parser.ErrorStatus(), 200);
        QCOMPARE(parser.ErrorText(),
                 QString("Picture too large: the server sent more than 64 MiB"));
        QVERIFY(body <= THttpAnswerParser::kMaxBodySize);
    } else {
        QCOMPARE(body, rawBytes);
    }
}

// After its last step the parser must stay as it is, whether the answer completed or failed.
void TestHttpParser::endedAnswerTakesNothing()
{
    // The first answer completes at its last chunk and the second fails at the line limit. Both
    // end in Feed, before the connection does.
    for (const QByteArray& answer :
         {QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"),
          QByteArray("HTTP/1.0 200 OK\r\nX-Endless: ") + QByteArray(70000, 'e')}) {
        THttpAnswerParser parser;
        parser.NextAnswer(false);
        const Outcome out = Read(parser, answer, 0);
        QVERIFY(out.End == TStep::Complete || out.End == TStep::Failed);
        qsizetype used = 0;
        // The same step comes back and no byte is taken, so a caller that feeds once too often
        // sees the same result again.
        QCOMPARE(parser.Feed("more", 4, &used), out.End);
        QCOMPARE(used, qsizetype(0));
        // The connection's end does not change the result either: a failed answer does not turn
        // into a complete one.
        QCOMPARE(parser.Closed(), out.End);
        QVERIFY(parser.Piece().isEmpty());
    }
}

// The parser needs no window system, so a plain core application is enough. The class with
// Q_OBJECT lives in this source file, which is why the generated moc code is included after it.
QTEST_GUILESS_MAIN(TestHttpParser)
#include "test_httpparser.moc"
