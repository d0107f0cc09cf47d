/*
 * Takes the chunked transfer coding off an HTTP body that arrives in pieces of any size. Feed()
 * copies chunk data straight to the output and gathers other bytes into lines, which LineDone()
 * judges by the current state: size, end of data or trailer. The state, the partial line and the
 * bytes left in a chunk survive between calls. After the end or an error, further input is not
 * consumed.
 */
#include "fetch/ChunkedDecoder.h"

#include <cstring>
#include <utility>

namespace {

// A size line with extensions, or a trailer field, is never this long in an
// honest answer.
constexpr qsizetype kMaxLine = 64 * 1024;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

TChunkedDecoder::Result TChunkedDecoder::Fail(const QString& reason)
{
    m_error = reason;
    m_state = State::Done;
    return Result::Error;
}

bool TChunkedDecoder::LineDone()
{
    QByteArray line = std::exchange(m_line, QByteArray());
    // Feed() calls this only with a line that ends in LF, so there is a byte to drop; a CR before
    // it is optional.
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    switch (m_state) {
    case State::Size: {
        qsizetype i = 0;
        qint64 size = 0;
        for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
            // Fifteen hex digits reach at most 2^60 - 1, which fits a qint64; a sixteenth is
            // refused, even after leading zeros.
            if (i >= 15) {
                m_error = QStringLiteral("Malformed chunk size in the answer");
                return false;
            }
            size = size * 16 + HexValue(line[i]);
        }
        const qsizetype digits = i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // "1A;name=x" has two digits and gives 1 * 16 + 10 = 26; "1Ax" or an empty line is
        // refused.
        if (digits == 0 || (i < line.size() && line[i] != ';')) {
            m_error = QStringLiteral("Malformed chunk size in the answer");
            return false;
        }
        m_left = size;
        m_state = size == 0 ? State::Trailer : State::Data;
        return true;
    }
    case State::DataEnd:
        // Only the line break may follow the data; anything else means the stated size was wrong.
        if (!line.isEmpty()) {
            m_error = QStringLiteral("Malformed chunk in the answer");
            return false;
        }
        m_state = State::Size;
        return true;
    case State::Trailer:
        // Trailer fields are read and dropped until the empty line that ends the body.
        if (line.isEmpty())
            m_state = State::Done;
        return true;
    case State::Data:
    case State::Done:
        return true;
    }
    return true;
}

TChunkedDecoder::Result TChunkedDecoder::Feed(const char* data, qsizetype len, QByteArray& out,
                                              qsizetype* used)
{
    qsizetype pos = 0;
    while (pos < len && m_state != State::Done) {
        if (m_state == State::Data) {
            // With 26 bytes left and 10 at hand, 10 are copied and 16 remain for the next call.
            const qsizetype take = qsizetype(std::min<qint64>(m_left, len - pos));
            out.append(data + pos, take);
            pos += take;
            m_left -= take;
            if (m_left == 0)
                m_state = State::DataEnd;
            continue;
        }
        const char* lf = static_cast<const char*>(memchr(data + pos, '\n', size_t(len - pos)));
        const qsizetype end = lf ? lf - data + 1 : len;
        // A line may be split between calls: "1" and then "0" with its line break make one size
        // line, 16.
        m_line.append(data + pos, end - pos);
        pos = end;
        if (m_line.size() > kMaxLine)
            return Fail(QStringLiteral("Chunk line longer than 64 KiB"));
        if (!lf)
            break;
        if (!LineDone())
            return Fail(m_error);
    }
    *used = pos;
    // Fail() leaves the state at Done, so the error text is what tells a failed body from a
    // finished one on later calls.
    if (!m_error.isEmpty())
        return Result::Error;
    return m_state == State::Done ? Result::Done : Result::More;
}
