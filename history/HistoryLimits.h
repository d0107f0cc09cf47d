#pragma once

#include <functional>

#include <QString>

// How much is kept, as the "Watching" page of the settings sets it.
struct THistoryLimits
{
    bool Keep = true;
    qint64 MaxAgeMsecs = qint64(24) * 3600 * 1000;
    qint64 MaxDiskBytes = qint64(1024) * 1024 * 1024;
    // Never so much that less than this share of the disk stays free.
    int MinFreePercent = 5;

    bool operator==(const THistoryLimits&) const = default;
};

// The limits from the settings' values: on or off, hours, megabytes.
THistoryLimits HistoryLimitsFor(bool keep, int hours, int megabytes);

// The size of the disk that holds a folder and what of it is free to the user;
// negative figures when unknown.
struct TDiskSpace
{
    qint64 Total = -1;
    qint64 Available = -1;
};

// The current time, UTC, in milliseconds since the epoch.
using THistoryClock = std::function<qint64()>;
// Measures the disk holding a folder (called on the store's worker thread).
using TDiskSpaceProbe = std::function<TDiskSpace(const QString& folder)>;

// The statvfs figures of the disk holding folder.
TDiskSpace MeasureDiskSpace(const QString& folder);

// While keeping is stopped (a full disk, a failing write, another program
// keeping in the same folder), a new picture tries again at most this often.
inline constexpr qint64 kKeepRetryMsecs = 30 * 1000;
