/*
 * Finds the first JPEG part in a multipart/x-mixed-replace stream that arrives in arbitrary
 * pieces. BoundaryOf gets the boundary from the Content-Type, and the constructor prepares the two
 * delimiter forms to look for. Feed collects bytes in m_pending and moves from delimiter to part
 * headers to data, returning to the delimiter after each part that is not a JPEG. Once it returns
 * Found, the remaining bytes are dropped and the object has done its work.
 */
#include "fetch/MultipartPicture.h"

#include <QList>

namespace {

// Bounds how much may gather while waiting for a line feed in delimiter and header lines; part
// data is not held to it.
constexpr qsizetype kMaxLine = 64 * 1024;

} // namespace

TMultipartPicture::TMultipartPicture(const QByteArray& boundary)
{
    QByteArray bare = boundary;
    // Leading dashes are stripped so that "myb" and "--myb" as parameters both give the bare form
    // "myb" and the dashed form "--myb".
    while (bare.startsWith("--"))
        bare.remove(0, 2);
    m_bare = bare;
    m_dashed = "--" + bare;
}

QByteArray TMultipartPicture::BoundaryOf(const QByteArray& contentType)
{
    const QList<QByteArray> fields = contentType.split(';');
    if (fields.isEmpty() ||
        fields.first().trimmed().compare("multipart/x-mixed-replace", Qt::CaseInsensitive) != 0)
        return {};
    for (qsizetype i = 1; i < fields.size(); ++i) {
        const QByteArray field = fields.at(i).trimmed();
        const qsizetype eq = field.indexOf('=');
        if (eq < 0 || field.left(eq).trimmed().compare("boundary", Qt::CaseInsensitive) != 0)
            continue;
        QByteArray value = field.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        QByteArray bare = value;
        while (bare.startsWith("--"))
            bare.remove(0, 2);
        // A boundary such as "----" leaves nothing after stripping. An empty bare form would make
        // IsDelimiter accept every line, so it counts as no boundary.
        return bare.isEmpty() ? QByteArray() : value;
    }
    return {};
}

bool TMultipartPicture::IsDelimiter(const QByteArray& line) const
{
    const QByteArray t = line.trimmed();
    // Only the start has to match, so a closing "--myb--" is a delimiter too.
    return t.startsWith(m_dashed) || t.startsWith(m_bare);
}

// False means either that the line is unfinished or that it grew too long; callers tell the two
// apart by whether m_error is empty.
bool TMultipartPicture::TakeLine(QByteArray* line)
{
    const qsizetype lf = m_pending.indexOf('\n');
    if (lf < 0) {
        if (m_pending.size() > kMaxLine)
            m_error = QStringLiteral("Malformed multipart answer");
        return false;
    }
    *line = m_pending.left(lf + 1);
    m_pending.remove(0, lf + 1);
    line->chop(1);
    if (line->endsWith('\r'))
        line->chop(1);
    return true;
}

bool TMultipartPicture::PartIsJpeg(const QByteArray& data) const
{
    const QByteArray type = m_partType.trimmed().toLower();
    // Without a Content-Type the part is judged by the two bytes that open a JPEG. A declared type
    // is taken at its word.
    if (type.isEmpty())
        return data.startsWith("\xFF\xD8");
    return type.startsWith("image/jpeg") || type.startsWith("image/pjpeg") ||
           type.startsWith("image/jpg");
}

TMultipartPicture::Result TMultipartPicture::Feed(const char* data, qsizetype len)
{
    m_pending.append(data, len);
    for (;;) {
        QByteArray line;
        switch (m_state) {
        case State::Delimiter:
            if (!TakeLine(&line))
                return m_error.isEmpty() ? Result::More : Result::Error;
            // Other lines are skipped, among them the line break left over after a part of known
            // length.
            if (IsDelimiter(line)) {
                m_state = State::Headers;
                // Cleared for each part, so a part without these headers does not inherit the
                // values of the one before.
                m_partLength = -1;
                m_partType.clear();
            }
            break;
        case State::Headers:
            if (!TakeLine(&line))
                return m_error.isEmpty() ? Result::More : Result::Error;
            if (line.isEmpty()) {
                m_state = State::Data;
                m_scanned = 0;
            } else if (const qsizetype colon = line.indexOf(':'); colon >= 0) {
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name.compare("content-type", Qt::CaseInsensitive) == 0) {
                    m_partType = value;
                } else if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                    bool ok = false;
                    const qint64 length = value.toLongLong(&ok);
                    // A negative or unreadable length becomes -1, which makes the data end at the
                    // next delimiter instead.
                    m_partLength = ok && length >= 0 ? length : -1;
                }
            }
            break;
        case State::Data: {
            QByteArray part;
            if (m_partLength >= 0) {
                if (m_pending.size() < m_partLength)
                    return Result::More;
                part = m_pending.left(qsizetype(m_partLength));
                m_pending.remove(0, qsizetype(m_partLength));
            } else {
                // Up to the line break before the next delimiter.
                // The earlier of the two forms, so where the bytes were split
                // never changes which delimiter ends the part.
                const qsizetype from = std::max<qsizetype>(0, m_scanned - m_dashed.size() - 2);
                qsizetype at = m_pending.indexOf("\n" + m_dashed, from);
                if (!m_bare.isEmpty()) {
                    const qsizetype bare = m_pending.indexOf("\n" + m_bare, from);
                    if (bare >= 0 && (at < 0 || bare < at))
                        at = bare;
                }
                if (at < 0) {
                    m_scanned = m_pending.size();
                    return Result::More;
                }
                // The line break before a delimiter belongs to the delimiter, so neither its
                // carriage return nor its line feed goes into the picture.
                const qsizetype end = at > 0 && m_pending[at - 1] == '\r' ? at - 1 : at;
                part = m_pending.left(end);
                // Removes up to and including the line feed, which leaves the delimiter line at
                // the front for the Delimiter state to read.
                m_pending.remove(0, at + 1);
            }
            if (PartIsJpeg(part)) {
                m_picture = part;
                m_pending.clear();
                return Result::Found;
            }
            // The loop goes on with the bytes already held, so a JPEG part later in the same input
            // is still found in this call.
            m_state = State::Delimiter;
            break;
        }
        }
    }
}
