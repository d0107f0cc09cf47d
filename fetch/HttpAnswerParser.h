#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

class TChunkedDecoder;
class TMultipartPicture;

// Reads a server's answer from the bytes of its connection: the status line,
// the header fields the client acts on, and the body, de-chunked, or the first
// picture of a motion-JPEG stream. It only reads; whoever feeds it decides
// what to do when the header ends and when to stop reading.
class THttpAnswerParser
{
public:
    // A body that grows past this ends the download: a stream, not a picture.
    static constexpr qint64 kMaxBodySize = 64 * 1024 * 1024;
    // Header lines longer than this end the download.
    static constexpr qsizetype kMaxHeaderLine = 64 * 1024;
    // Body bytes are handed on in pieces of at most this size.
    static constexpr qsizetype kMaxPiece = 8192;
    // WWW-Authenticate fields beyond this many are not kept.
    static constexpr qsizetype kMaxChallenges = 16;
    // The status of an answer that cannot be used.
    static constexpr int kBadAnswerStatus = 502;

    enum class TStep
    {
        More,       // every byte given was taken; more are needed
        HeaderDone, // the header ended; the bytes after it are the body
        Body,       // Piece() holds body bytes
        Complete,   // the answer is whole; nothing more is to be read
        Failed      // the answer cannot be used: ErrorText(), ErrorStatus()
    };

    THttpAnswerParser();
    ~THttpAnswerParser();
    THttpAnswerParser(const THttpAnswerParser&) = delete;
    THttpAnswerParser& operator=(const THttpAnswerParser&) = delete;

    // Starts on the answer of a new connection. The status code, reason phrase
    // and content length stay those of the answer before until this one sets
    // them. With keepReading401, a 401 is read to the header's end: it may
    // carry a challenge to answer.
    void NextAnswer(bool keepReading401);

    // Takes bytes of data up to the next step and adds their count to *used;
    // feed the rest again until More. After Complete or Failed nothing more is
    // taken.
    TStep Feed(const char* data, qsizetype len, qsizetype* used);
    // The connection has ended and every byte was fed: Complete, or Failed when
    // what came is no answer.
    TStep Closed();

    // The body bytes of the last Body step; valid until the next call.
    QByteArrayView Piece() const { return m_piece; }

    int StatusCode() const { return m_status; }
    QString ReasonPhrase() const { return m_reason; }
    // The last Content-Length field; -1 when none came. Once the picture of a
    // multipart stream is found, its size.
    qint64 ContentLength() const { return m_contentLength; }
    // This answer's Last-Modified; invalid when absent or unreadable.
    QDateTime LastModified() const { return m_lastModified; }
    bool HasLocation() const { return m_hasLocation; }
    QString Location() const { return m_location; }
    // The WWW-Authenticate field values, at most kMaxChallenges.
    const QList<QByteArray>& Challenges() const { return m_challenges; }
    // The Content-Type names an HLS playlist: the address is a stream's.
    bool IsPlaylist() const;
    // The Content-Type names a multipart/x-mixed-replace stream: a motion
    // JPEG camera, which can also be played live.
    bool IsMultipart() const;
    // After HeaderDone: the body is taken as it comes, neither chunked nor a
    // multipart stream.
    bool PlainBody() const { return !m_dechunk && !m_multipart; }
    // The status is 400 or more: what arrived with it is read, nothing more.
    bool ReadNoMore() const { return m_readNoMore; }

    QString ErrorText() const { return m_error; }
    int ErrorStatus() const { return m_errorStatus; }
    // The failure is the body cap: what was received is to be dropped.
    bool BodyTooLarge() const { return m_tooLarge; }

private:
    enum class TPhase
    {
        Header,
        Body,
        Done
    };

    TStep HeaderLine(const QByteArray& raw);
    TStep HeaderEnded();
    TStep BodyBytes(const char* data, qsizetype len);
    TStep Content(const char* data, qsizetype len);
    TStep NextPending();
    TStep End(TStep step);
    TStep Fail(int status, const QString& text, bool tooLarge = false);

    // Kept from one answer to the next.
    int m_status = 0;
    QString m_reason;
    qint64 m_contentLength = -1;

    // This answer's.
    bool m_keepReading401 = false;
    TPhase m_phase = TPhase::Header;
    qint64 m_taken = 0;
    QByteArray m_line;
    QDateTime m_lastModified;
    bool m_hasLocation = false;
    QString m_location;
    QByteArray m_contentType;
    bool m_chunked = false;
    QList<QByteArray> m_challenges;
    bool m_readNoMore = false;
    qint64 m_rawBody = 0;
    std::unique_ptr<TChunkedDecoder> m_dechunk;
    std::unique_ptr<TMultipartPicture> m_multipart;
    QByteArray m_decoded;
    // Bytes to hand on in pieces before anything else is read, and how the
    // answer ends once they are out.
    QByteArray m_pending;
    qsizetype m_pendingPos = 0;
    std::optional<TStep> m_end;
    QByteArrayView m_piece;
    TStep m_final = TStep::Complete;
    QString m_error;
    int m_errorStatus = 0;
    bool m_tooLarge = false;
};
