/*
 * Turns the bytes of one connection into steps the feeder acts on, with a phase going from header
 * to body to done. Header bytes are gathered into lines, and the fields found there decide how the
 * body passes: through the chunk decoder first, if there is one, then through the multipart reader
 * or straight out as a view. Bytes that must go out before more input is read wait in a pending
 * buffer, together with the step that ends the answer after them. NextAnswer must come before each
 * further connection, since a finished parser only repeats its last step.
 */
#include "fetch/HttpAnswerParser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <QLocale>
#include <QTimeZone>

#include "fetch/ChunkedDecoder.h"
#include "fetch/MultipartPicture.h"

namespace {

// An HTTP date in the preferred form, or in either obsolete one.
QDateTime ParseHttpDate(const QByteArray& value)
{
    // Collapses the double space the asctime form puts before a one-digit day, so that the single
    // "d" format fits it.
    const QString text = QString::fromLatin1(value).simplified();
    // The C locale keeps the English day and month names readable whatever the user's language is.
    const QLocale c = QLocale::c();
    for (const char* format : {"ddd, dd MMM yyyy HH:mm:ss 'GMT'", "ddd MMM d HH:mm:ss yyyy"}) {
        const QDateTime time = c.toDateTime(text, QLatin1String(format));
        if (time.isValid())
            return QDateTime(time.date(), time.time(), QTimeZone::utc());
    }
    // The RFC 850 form's weekday belongs to a year its two digits leave open,
    // while Qt reads them as the 1900s and refuses a weekday that does not fit
    // there: the date is read without it, years before 70 in this century.
    const qsizetype comma = text.indexOf(u',');
    if (comma > 0) {
        const QDateTime time =
            c.toDateTime(text.mid(comma + 1).trimmed(), QStringLiteral("dd-MMM-yy HH:mm:ss 'GMT'"));
        if (time.isValid()) {
            // "06-Nov-25" is read as 1925 and becomes 2025, while "06-Nov-94" stays 1994.
            const QDate date = time.date().year() < 1970 ? time.date().addYears(100) : time.date();
            return QDateTime(date, time.time(), QTimeZone::utc());
        }
    }
    return {};
}

bool NameIs(const QByteArray& name, const char* wanted)
{
    return name.compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

THttpAnswerParser::THttpAnswerParser() = default;

// Defined here, where the decoder and multipart types are complete: the unique_ptr members cannot
// delete types the header only declares.
THttpAnswerParser::~THttpAnswerParser() = default;

// Clears what belongs to one answer. m_taken must go back to zero, or Closed could not tell a
// silent connection from an answered one; m_decoded needs no clearing, as BodyBytes empties it
// before each use.
void THttpAnswerParser::NextAnswer(bool keepReading401)
{
    m_keepReading401 = keepReading401;
    m_phase = TPhase::Header;
    m_taken = 0;
    m_line.clear();
    m_lastModified = QDateTime();
    m_hasLocation = false;
    m_location.clear();
    m_contentType.clear();
    m_chunked = false;
    m_challenges.clear();
    m_readNoMore = false;
    m_rawBody = 0;
    m_dechunk.reset();
    m_multipart.reset();
    m_pending.clear();
    m_pendingPos = 0;
    m_end.reset();
    m_piece = {};
    m_final = TStep::Complete;
    m_error.clear();
    m_errorStatus = 0;
    m_tooLarge = false;
}

bool THttpAnswerParser::IsPlaylist() const
{
    // Parameters are cut off before comparing: "audio/mpegurl; charset=utf-8" counts as
    // "audio/mpegurl".
    const qsizetype semicolon = m_contentType.indexOf(';');
    const QByteArray type = m_contentType.left(semicolon < 0 ? m_contentType.size() : semicolon);
    const QByteArray media = type.trimmed();
    return NameIs(media, "application/vnd.apple.mpegurl") ||
           NameIs(media, "application/x-mpegurl") || NameIs(media, "audio/mpegurl");
}

THttpAnswerParser::TStep THttpAnswerParser::Feed(const char* data, qsizetype len, qsizetype* used)
{
    m_piece = {};
    if (m_phase == TPhase::Done)
        return m_final;
    // Waiting bytes or a waiting end go first. Nothing of data is taken and *used stays as it is,
    // so the caller has to offer the same bytes again.
    if (m_pendingPos < m_pending.size() || m_end)
        return NextPending();

    if (m_phase == TPhase::Header) {
        qsizetype pos = 0;
        TStep step = TStep::More;
        // Stops at the first step other than More, so body bytes behind the blank line are left
        // uncounted for the next call.
        while (pos < len && step == TStep::More) {
            const auto* lf =
                static_cast<const char*>(std::memchr(data + pos, '\n', size_t(len - pos)));
            const qsizetype end = lf ? lf - data + 1 : len;
            m_line.append(data + pos, end - pos);
            pos = end;
            // A line of exactly 65536 bytes passes if its line feed is among them; without one it
            // fails at that size, as it could only grow longer.
            if (m_line.size() > kMaxHeaderLine || (!lf && m_line.size() >= kMaxHeaderLine)) {
                m_line.clear();
                step = Fail(kBadAnswerStatus, QStringLiteral("Header line longer than 64 KiB"));
            } else if (lf) {
                step = HeaderLine(std::exchange(m_line, QByteArray()));
            }
        }
        m_taken += pos;
        *used += pos;
        return step;
    }

    const qsizetype take = std::min(len, kMaxPiece);
    if (take <= 0)
        return TStep::More;
    // Counts bytes as received, chunk framing included, and checks before taking them: exactly 64
    // MiB still passes. The failure carries the server's own status, not kBadAnswerStatus.
    if (m_rawBody + take > kMaxBodySize) {
        return Fail(m_status,
                    QStringLiteral("Picture too large: the server sent more than %1 MiB")
                        .arg(kMaxBodySize / (1024 * 1024)),
                    true);
    }
    m_rawBody += take;
    m_taken += take;
    *used += take;
    return BodyBytes(data, take);
}

THttpAnswerParser::TStep THttpAnswerParser::Closed()
{
    m_piece = {};
    if (m_phase == TPhase::Done)
        return m_final;
    if (m_taken == 0)
        return Fail(kBadAnswerStatus,
                    QStringLiteral("The server closed the connection without answering"));
    // Content drops the multipart reader once it has a picture, so one still here means none was
    // completed.
    if (m_multipart && m_status < 400)
        return Fail(kBadAnswerStatus, QStringLiteral("The stream ended before a whole picture"));
    return End(TStep::Complete);
}

THttpAnswerParser::TStep THttpAnswerParser::HeaderLine(const QByteArray& raw)
{
    QByteArray line = raw;
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);

    TStep step = TStep::More;
    if (line.left(6).compare("<HTML>", Qt::CaseInsensitive) == 0) {
        // An answer without a header: its first line is the body's.
        m_phase = TPhase::Body;
        m_chunked = false;
        // The raw line, line ending included, is body and counts towards the size cap. HeaderEnded
        // is not run on this path, so no decoder is made and HeaderDone is not reported.
        m_rawBody = raw.size();
        m_pending = raw;
        m_pendingPos = 0;
        step = NextPending();
    } else if (line.startsWith("HTTP/1.0") || line.startsWith("HTTP/1.1")) {
        // In "HTTP/1.1 404 Not Found" the code stands at 9 to 11 and the reason begins at 13. A
        // code that is no number gives 0.
        m_status = line.mid(9, 3).toInt();
        m_reason = QString::fromLatin1(line.mid(13));
    } else if (line.isEmpty()) {
        return HeaderEnded();
    } else if (const qsizetype colon = line.indexOf(':'); colon >= 0) {
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 2);
        if (NameIs(name, "content-length")) {
            bool ok = false;
            const qint64 length = value.trimmed().toLongLong(&ok);
            if (ok)
                m_contentLength = length;
        } else if (NameIs(name, "location")) {
            m_hasLocation = true;
            m_location = QString::fromLatin1(value);
        } else if (NameIs(name, "content-type")) {
            m_contentType = value.trimmed();
        } else if (NameIs(name, "transfer-encoding")) {
            // Only the last coding named counts: "gzip, chunked" is de-chunked here, but not
            // unzipped.
            m_chunked = value.trimmed().toLower().endsWith("chunked");
        } else if (NameIs(name, "www-authenticate")) {
            if (m_challenges.size() < kMaxChallenges)
                m_challenges.append(line.mid(colon + 1).trimmed());
        } else if (NameIs(name, "last-modified")) {
            m_lastModified = ParseHttpDate(value);
        }
    }
    // An error status stops further reading from its status line on, except a 401 whose challenges
    // are wanted: HeaderEnded sets the flag for that one.
    if (m_status >= 400 && (m_phase == TPhase::Body || !(m_status == 401 && m_keepReading401)))
        m_readNoMore = true;
    return step;
}

THttpAnswerParser::TStep THttpAnswerParser::HeaderEnded()
{
    m_phase = TPhase::Body;
    if (m_status >= 400)
        m_readNoMore = true;
    if (m_chunked)
        m_dechunk = std::make_unique<TChunkedDecoder>();
    // An error answer's body is not searched for a picture, even if its type names a boundary.
    if (m_status < 400) {
        const QByteArray boundary = TMultipartPicture::BoundaryOf(m_contentType);
        if (!boundary.isEmpty())
            m_multipart = std::make_unique<TMultipartPicture>(boundary);
    }
    return TStep::HeaderDone;
}

THttpAnswerParser::TStep THttpAnswerParser::BodyBytes(const char* data, qsizetype len)
{
    if (!m_dechunk)
        return Content(data, len);

    // m_piece may view this buffer, so it is overwritten only on a later call, when the piece has
    // lapsed.
    m_decoded.resize(0);
    qsizetype used = 0;
    const TChunkedDecoder::Result result = m_dechunk->Feed(data, len, m_decoded, &used);
    const TStep step = Content(m_decoded.constData(), m_decoded.size());
    // A picture just found, or a multipart failure, has already settled how the answer ends; a
    // chunk error in the same bytes must not replace that.
    if (m_phase == TPhase::Done || m_end || result == TChunkedDecoder::Result::More)
        return step;
    // What came before a malformed line is handed on like a body cut short;
    // what follows the last chunk is no part of the answer.
    if (result == TChunkedDecoder::Result::Error) {
        m_error = m_dechunk->Error();
        m_errorStatus = kBadAnswerStatus;
        m_end = TStep::Failed;
    } else {
        m_end = TStep::Complete;
    }
    // If the last bytes also gave content, Body is returned now and the next Feed reports the end,
    // taking no input; otherwise the answer ends at once.
    return step == TStep::More ? End(*m_end) : step;
}

THttpAnswerParser::TStep THttpAnswerParser::Content(const char* data, qsizetype len)
{
    if (len <= 0)
        return TStep::More;
    if (!m_multipart) {
        m_piece = QByteArrayView(data, len);
        return TStep::Body;
    }

    const TMultipartPicture::Result result = m_multipart->Feed(data, len);
    if (result == TMultipartPicture::Result::Error)
        return Fail(kBadAnswerStatus, m_multipart->Error());
    if (result == TMultipartPicture::Result::More)
        return TStep::More;

    // The first whole picture is the answer: handed on as a body would be,
    // and the stream is left.
    m_pending = m_multipart->Picture();
    m_pendingPos = 0;
    m_multipart.reset();
    // The size of the whole stream means nothing for one picture, so the length becomes the
    // picture's own.
    m_contentLength = m_pending.size();
    m_end = TStep::Complete;
    return NextPending();
}

THttpAnswerParser::TStep THttpAnswerParser::NextPending()
{
    // 20000 waiting bytes go out as 8192, 8192 and 3616. The buffer is kept after the last piece,
    // which still points into it, and released on a later call.
    if (m_pendingPos < m_pending.size()) {
        const qsizetype len = std::min(kMaxPiece, m_pending.size() - m_pendingPos);
        m_piece = QByteArrayView(m_pending.constData() + m_pendingPos, len);
        m_pendingPos += len;
        return TStep::Body;
    }
    m_pending = QByteArray();
    m_pendingPos = 0;
    if (m_end)
        return End(*m_end);
    return TStep::More;
}

// Remembers the step, so that further calls to Feed or Closed give the same result.
THttpAnswerParser::TStep THttpAnswerParser::End(TStep step)
{
    m_phase = TPhase::Done;
    m_final = step;
    m_end.reset();
    return step;
}

THttpAnswerParser::TStep THttpAnswerParser::Fail(int status, const QString& text, bool tooLarge)
{
    m_error = text;
    m_errorStatus = status;
    m_tooLarge = tooLarge;
    // Bytes still waiting are dropped, so Failed is not followed by more of the body.
    m_pending = QByteArray();
    m_pendingPos = 0;
    return End(TStep::Failed);
}

bool THttpAnswerParser::IsMultipart() const
{
    // Asks the Content-Type again instead of m_multipart, which is gone once the picture has been
    // found.
    return m_status < 400 && !TMultipartPicture::BoundaryOf(m_contentType).isEmpty();
}
