#pragma once

#include <atomic>
#include <vector>

#include <QString>
#include <QStringList>

// A kept picture: when it came (UTC, ms since the epoch) and the disk it takes.
struct TKeptPicture
{
    qint64 Time = 0;
    qint64 DiskBytes = 0;

    friend bool operator<(const TKeptPicture& a, const TKeptPicture& b) { return a.Time < b.Time; }
};

// The disk a picture of this many bytes is counted as taking: whole 4 KiB
// blocks, as the usual file systems allocate them.
qint64 DiskUse(qint64 bytes);

// The name prefix of a picture being written; such a file left by a crash is
// removed by the next scan.
inline constexpr char kPartialPrefix[] = ".keeping-";

// The pictures kept for key in folder, oldest first: regular files named as
// the store names them (symbolic links and other names are left alone, but
// the camera folder itself may be a link to a folder).
// Removes the leftovers of interrupted writes. Stops early, with what it
// found, once stop becomes true.
std::vector<TKeptPicture> ScanCameraHistory(const QString& folder, const QString& key,
                                            const std::atomic<bool>* stop = nullptr);

// The keys that have a folder in the history folder, in no particular order.
QStringList HistoryKeys(const QString& folder);
