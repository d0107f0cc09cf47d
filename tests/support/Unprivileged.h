#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "tests/support/Process.h"

// Permission bits bind every process but one privileged to override them, as
// root is, and the gate runs as root. A test of what a read-only folder or a
// write-protected file does starts with RUN_WHERE_FILE_MODES_BIND(): where
// modes do not bind this process, the test function runs again, with its data
// row, in a child that holds no capabilities at all, and passes only when it
// passed there; it is never skipped.

// Whether this process is kept out of a folder only its owner may read.
inline bool FileModesBind()
{
    QTemporaryDir probe;
    if (!probe.isValid())
        return false;
    QFile::setPermissions(probe.path(), QFile::ReadOwner | QFile::ExeOwner);
    const bool bind = ::access(QFile::encodeName(probe.path()).constData(), W_OK) != 0;
    QFile::setPermissions(probe.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return bind;
}

// Runs the current test function and data row again under setpriv with every
// capability dropped: empty when it passed there, else what the child said.
inline QString PassesWithoutPrivileges()
{
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const char* tag = QTest::currentDataTag();
    const QString selected = tag ? function + u':' + QString::fromUtf8(tag) : function;
    const ProcessRun run =
        RunProcess(QStringLiteral("setpriv"),
                   {QStringLiteral("--bounding-set=-all"), QStringLiteral("--inh-caps=-all"),
                    QStringLiteral("--"), QCoreApplication::applicationFilePath(), selected});
    const QString said = run.out + run.err;
    if (run.exitCode != 0)
        return QStringLiteral("without privileges, %1 failed (exit %2):\n%3")
            .arg(selected)
            .arg(run.exitCode)
            .arg(said);
    if (!said.contains(QStringLiteral("::%1(").arg(function)) ||
        !said.contains(QStringLiteral(" 0 failed, 0 skipped")))
        return QStringLiteral("without privileges, %1 did not run:\n%2").arg(selected, said);
    return {};
}

#define RUN_WHERE_FILE_MODES_BIND()                                                                \
    do {                                                                                           \
        if (!FileModesBind()) {                                                                    \
            const QString failure = PassesWithoutPrivileges();                                     \
            QVERIFY2(failure.isEmpty(), qPrintable(failure));                                      \
            return;                                                                                \
        }                                                                                          \
    } while (false)
