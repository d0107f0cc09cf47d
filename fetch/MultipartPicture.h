#pragma once

#include <QByteArray>
#include <QString>

// Finds the first whole JPEG part of a multipart/x-mixed-replace stream, as
// network cameras send their motion JPEG.
class TMultipartPicture
{
public:
    enum class Result
    {
        More,
        Found,
        Error
    };

    // The boundary as the Content-Type field gives it, with or without "--".
    explicit TMultipartPicture(const QByteArray& boundary);

    Result Feed(const char* data, qsizetype len);
    QByteArray Picture() const { return m_picture; }
    QString Error() const { return m_error; }

    // The boundary parameter of a multipart/x-mixed-replace Content-Type
    // value; empty when the value is of another type or names none.
    static QByteArray BoundaryOf(const QByteArray& contentType);

private:
    enum class State
    {
        Delimiter,
        Headers,
        Data
    };

    bool IsDelimiter(const QByteArray& line) const;
    bool TakeLine(QByteArray* line);
    bool PartIsJpeg(const QByteArray& data) const;

    QByteArray m_dashed; // "--" and the boundary
    QByteArray m_bare;   // the boundary alone, as some cameras write it
    State m_state = State::Delimiter;
    QByteArray m_pending; // bytes not yet consumed
    qsizetype m_scanned = 0;
    qint64 m_partLength = -1;
    QByteArray m_partType;
    QByteArray m_picture;
    QString m_error;
};
