#pragma once

#include <QDateTime>
#include <QString>

// A time-lapse asked for on the command line.
struct TTimeLapseRequest
{
    QString HistoryFolder;
    QString CamsFolder; // where the camera's file, and so its key, is looked up
    QString Title;      // the camera's title as the catalogue shows it
    QString File;
    QDateTime From; // invalid: from the first kept picture
    QDateTime To;   // invalid: to the last
    int Fps = 30;
};

struct TTimeLapseReport
{
    bool Ok = false;
    QString Message; // for standard output on success, standard error on failure
};

// Writes the time-lapse of a camera's kept pictures, without a display: the
// camera is found by its title in the catalogue, whose file name gives its
// history key; a title no camera has is taken as the key its file would have,
// so the pictures of a camera since removed can still be exported.
TTimeLapseReport ExportTimeLapse(const TTimeLapseRequest& request);
