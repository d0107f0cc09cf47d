#pragma once

#include <memory>
#include <optional>

#include <QEventLoop>
#include <QMetaType>
#include <QString>
#include <QTimer>

#include "fetch/EHttpException.h"
#include "fetch/ESocketException.h"
#include "fetch/THttpCli.h"

// What one download came to.
struct GetOutcome
{
    bool Ok = false;
    bool SocketError = false;
    int Code = 0;
    QString Reason;
    THttpFailure Failure = THttpFailure::Server;
    bool StreamAddress = false;
    // The end as the client told it (status, reason and Last-Modified also
    // of a download that went well).
    TFetchResult Result;
    // The last progress the client told: bytes received, announced length.
    qint64 Received = 0;
    qint64 Total = -1;
};

// Runs a download of address into body and waits for its end in a local
// event loop. What Fetch() throws comes back as a failed outcome. The watchdog only turns a hung
// download into a failing outcome; no result depends on it.
inline GetOutcome RunGet(THttpCli& client, const QString& address, std::shared_ptr<QByteArray> body,
                         int watchdogMs = 60000)
{
    GetOutcome outcome;
    auto ended = std::make_shared<std::optional<TFetchResult>>();
    QEventLoop loop;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &client, [&client] { client.Abort(); });
    const QMetaObject::Connection progress = QObject::connect(
        &client, &TPictureSource::Progress, &client, [&outcome](qint64 received, qint64 total) {
            outcome.Received = received;
            outcome.Total = total;
        });
    try {
        client.Fetch(address, std::move(body), [ended, &loop](const TFetchResult& result) {
            *ended = result;
            loop.quit();
        });
    } catch (const EHttpException& e) {
        QObject::disconnect(progress);
        outcome.Code = e.ErrorCode();
        outcome.Reason = e.message();
        outcome.Failure = e.Failure();
        return outcome;
    } catch (const ESocketException& e) {
        QObject::disconnect(progress);
        outcome.SocketError = true;
        outcome.Reason = e.message();
        return outcome;
    }
    watchdog.start(watchdogMs);
    if (!*ended)
        loop.exec();
    QObject::disconnect(progress);
    if (!*ended) {
        outcome.Reason = QStringLiteral("The event loop ended before the download");
        return outcome;
    }
    const TFetchResult& result = **ended;
    outcome.Result = result;
    outcome.Ok = !result.Failed;
    outcome.StreamAddress = result.StreamAddress;
    if (result.Failed) {
        outcome.Code = result.StatusCode;
        outcome.Reason = result.Reason;
        outcome.Failure = result.Failure;
    }
    return outcome;
}

Q_DECLARE_METATYPE(THttpFailure)
