#pragma once

#include <QMetaType>
#include <QString>
#include <QTimer>

#include "fetch/EHttpException.h"
#include "fetch/ESocketException.h"
#include "fetch/THttpCli.h"

// What one blocking GET came to.
struct GetOutcome
{
    bool Ok = false;
    bool SocketError = false;
    int Code = 0;
    QString Reason;
    THttpFailure Failure = THttpFailure::Server;
};

// Runs a GET. The watchdog only turns a hung download into a failing
// outcome; no result depends on it.
inline GetOutcome RunGet(THttpCli& client, int watchdogMs = 60000)
{
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &client, [&client] { client.Abort(); });
    watchdog.start(watchdogMs);
    GetOutcome outcome;
    try {
        client.Get();
        outcome.Ok = true;
    } catch (const EHttpException& e) {
        outcome.Code = e.ErrorCode();
        outcome.Reason = e.message();
        outcome.Failure = e.Failure();
    } catch (const ESocketException& e) {
        outcome.SocketError = true;
        outcome.Reason = e.message();
    }
    return outcome;
}

Q_DECLARE_METATYPE(THttpFailure)
