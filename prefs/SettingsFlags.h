#pragma once

#include <exception>
#include <functional>

class QWidget;

// The options as the main window keeps them.
struct TSettingsFlags
{
    bool AutomaticDownload = false;
    bool AdjustWindow = false;
    bool RememberSize = false;
    bool RememberLast = false;
    // The "Watching" page; on unless turned off.
    bool ShowAge = true;
    bool RetryAfterFailures = true;
    // Every new picture kept to look back, for so many hours and at most so
    // many megabytes of disk.
    bool KeepPictures = true;
    int KeepHours = 24;
    int KeepMegabytes = 1024;
    // A desktop notification when a camera goes offline and when it is back.
    bool NotifyOffline = true;
    // Stream cameras play live; off, they show a keyframe per interval.
    bool PlayLive = true;
    // How many stream cameras of the wall play live at most (the first in
    // wall order); the rest show a keyframe per interval. Stored only, as
    // "LiveTiles" in the settings group.
    int LiveTiles = kDefaultLiveTiles;
    static constexpr int kDefaultLiveTiles = 16;

    bool operator==(const TSettingsFlags&) const = default;
};

// How a failure of the settings store reaches the user; the window passes its
// top-level error report.
using TErrorReport = std::function<void(const std::exception& error, QWidget* parent)>;
