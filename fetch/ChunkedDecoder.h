#pragma once

#include <QByteArray>
#include <QString>

// Decodes a body sent with "Transfer-Encoding: chunked". Chunk extensions and
// trailer fields are read and dropped.
class TChunkedDecoder
{
public:
    enum class Result
    {
        More,
        Done,
        Error
    };

    // Appends the decoded bytes of data to out. *used tells how many bytes of
    // data belonged to the body; bytes after its end are not taken.
    Result Feed(const char* data, qsizetype len, QByteArray& out, qsizetype* used);
    QString Error() const { return m_error; }

private:
    enum class State
    {
        Size,
        Data,
        DataEnd,
        Trailer,
        Done
    };

    Result Fail(const QString& reason);
    bool LineDone(); // false with m_error set on a malformed line

    State m_state = State::Size;
    QByteArray m_line;
    qint64 m_left = 0;
    QString m_error;
};
