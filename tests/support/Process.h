#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// What a program run to its end gave back.
struct ProcessRun
{
    // -1 when it did not start or finish in time, -2 when it crashed.
    int exitCode = -1;
    QByteArray stdOut;
    // Standard output and error as text; err also says why it did not finish.
    QString out;
    QString err;
};

struct ProcessOptions
{
    QByteArray input;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    int timeoutMs = 120000;
};

// Runs program with arguments, input on its standard input, and waits for it.
inline ProcessRun RunProcess(const QString& program, const QStringList& arguments,
                             const ProcessOptions& options = {})
{
    QProcess process;
    process.setProcessEnvironment(options.env);
    process.start(program, arguments);
    ProcessRun run;
    if (!process.waitForStarted(options.timeoutMs)) {
        run.err = QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
        return run;
    }
    process.write(options.input);
    process.closeWriteChannel();
    if (!process.waitForFinished(options.timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("%1 did not finish: %2").arg(program, process.errorString());
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.stdOut = process.readAllStandardOutput();
    run.out = QString::fromLocal8Bit(run.stdOut);
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}
