#pragma once

#include <QMetaType>
#include <QString>

// A camera as the program holds it. Its texts are what a camera file can
// hold: RecordText() makes any text so.
struct TCamera
{
    QString CameraTitle;
    QString ImageAddress;
    QString HomepageAddress;
    QString GroupName;
    qint32 RefreshRate = 0;
    // A stream camera's low-resolution stream, for where its picture is shown
    // small; empty for none. Camera files keep it after the record.
    QString SmallStream;
    // A camera that can be turned: its device's PTZ service address (without
    // a login: the one of its picture address is used) and the media profile
    // token its calls name; both empty for none. Kept after the record too.
    QString PtzService;
    QString PtzProfile;

    // Whether the camera can be steered.
    bool HasPtz() const { return !PtzService.isEmpty() && !PtzProfile.isEmpty(); }

    friend bool operator==(const TCamera&, const TCamera&) = default;
};

Q_DECLARE_METATYPE(TCamera)

// The text as a camera file holds it: its first 200 characters, each one that
// Windows-1252 lacks stored as '?'.
QString RecordText(const QString& text);
// Removes trailing characters whose code is below 33 (blanks, controls).
QString TrimRight(const QString& text);
// Lower case for group names: only A to Z have a lower-case form.
QString LowerAZ(const QString& text);
