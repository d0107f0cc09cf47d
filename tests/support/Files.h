#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A file's bytes, or nothing when it cannot be read.
inline QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the whole file anew; false when it could not.
[[nodiscard]] inline bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

#ifdef TESTDATA_DIR
// A test picture's bytes, from tests/data.
inline QByteArray TestPicture(const char* name = "testorig.jpg")
{
    return ReadAll(QStringLiteral(TESTDATA_DIR "/") + QLatin1String(name));
}
#endif
