#pragma once

#include <optional>

#include <QString>
#include <QStringView>

// Where kept pictures live: <history folder>/<key>/<YYYY-MM-DD>/<HHMMSS.mmm>.jpg,
// the names in UTC so that a clock change or a journey never reorders them.

// A camera's history key: the bare name of its camera file without ".ovc"
// ("Harbour.ovc" -> "Harbour"). Empty for a camera without a file (a
// temporary address) and for a name that cannot be a folder of its own.
QString HistoryKeyFor(const QString& cameraFileName);

// The key of a camera title, named as its camera file would be: the title
// trimmed at the right. Empty when that cannot be a folder of its own.
QString HistoryKeyForTitle(const QString& title);

// Whether key may name a folder inside the history folder: not empty, not "."
// or "..", no '/' and no NUL, so it can never lead out of that folder.
bool IsUsableHistoryKey(const QString& key);

// The history folder, ending with a separator: overrideFolder when given (a
// relative one taken from the current folder); else "history" beside the cams
// folder the program uses without --cams-folder, that is beside a writable
// executable or $XDG_DATA_HOME/Orlumen/history.
QString HistoryFolderFor(const QString& executablePath, const QString& overrideFolder = {});

// "2026-03-01" and "140507.123.jpg" for a UTC time in milliseconds since the epoch.
QString DayFolderName(qint64 utcMsecs);
QString PictureFileName(qint64 utcMsecs);

// <folder>/<key>/<day>/<file> of the picture kept at this time.
QString PicturePath(const QString& folder, const QString& key, qint64 utcMsecs);

// The UTC time that a day folder's name and a picture's file name stand for;
// nothing for names the store does not write.
std::optional<qint64> PictureTime(QStringView dayName, QStringView fileName);
// The UTC midnight a day folder's name stands for.
std::optional<qint64> DayStart(QStringView dayName);
