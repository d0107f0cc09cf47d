#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

// Base of every error kind the program raises. Each kind carries the text the
// user is shown; the top-level error report (app/ErrorReport.h) displays it.
class Exception : public std::exception
{
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8())
    {
    }
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// File and stream failures, with the fixed texts of the stream layer.
class EStreamError : public Exception
{
public:
    using Exception::Exception;
    static EStreamError cannotCreate(const QString& fileName)
    {
        return EStreamError(QStringLiteral("Cannot create file %1").arg(fileName));
    }
    static EStreamError cannotOpen(const QString& fileName)
    {
        return EStreamError(QStringLiteral("Cannot open file %1").arg(fileName));
    }
    static EStreamError readError() { return EStreamError(QStringLiteral("Stream read error")); }
    static EStreamError writeError() { return EStreamError(QStringLiteral("Stream write error")); }
};

// A menu asked for an item it does not have.
class EMenuError : public Exception
{
public:
    EMenuError() : Exception(QStringLiteral("Menu index out of range")) {}
};
