#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

class TMainForm;

// What the command line asks for. Parsing is pure: it reads the arguments only,
// so --help and --version work before (and without) a display.
struct TCommandLine
{
    enum class Action
    {
        Run,
        ShowHelp,
        ShowVersion,
        ExportTimeLapse,
        FindCameras,
        Error
    };

    Action action = Action::Run;
    QString camsFolder;      // --cams-folder DIR; empty: the usual folder
    QString historyFolder;   // --history-folder DIR; empty: the usual folder
    QString cameraTitle;     // --camera TITLE; empty: the first camera
    bool start = false;      // --start
    QString address;         // the one positional argument: a temporary camera
    bool wall = false;       // --wall [GROUP]
    QString wallGroup;       // its group; empty: all cameras
    bool fullScreen = false; // --fullscreen
    int screen = -1;         // --screen N, counted from 0 here (from 1 on the line)
    QString error;           // why the arguments were refused (Action::Error)

    // --export-timelapse TITLE OUT.mkv [--from TIME] [--to TIME] [--fps N]
    QString exportTitle;
    QString exportFile;
    QDateTime exportFrom; // invalid: from the first kept picture
    QDateTime exportTo;   // invalid: to the last
    int exportFps = 30;

    // --find-cameras [HOST] [--user U --password-file F]
    QString findHost;         // also probed directly; empty: the local network only
    QString findUser;         // with a login, each camera found is asked for its addresses
    QString findPasswordFile; // the password's file: its first line
};

// The frame rates a time-lapse may have on the command line.
inline constexpr int kMinExportFps = 1;
inline constexpr int kMaxExportFps = 120;

// A time as ISO 8601 writes it: "2026-03-01T14:05", with seconds, a blank
// for the "T", "Z" or an offset such as "+01:00" (else local time), or a
// date alone for its midnight. Invalid when the text is none of these.
QDateTime ParseIsoTime(const QString& text);

// arguments[0] is the program; Qt's own options must already be removed for a
// Run (QApplication does that). --help and --version win over any error, so
// they answer whatever else is on the line. --export-timelapse is answered
// without a display, like them.
TCommandLine ParseCommandLine(const QStringList& arguments);

// --find-cameras: searches, prints one line per camera found and returns the
// exit code (0 when a camera answered, 1 when none did). Needs a
// QCoreApplication and runs its event loop; no window.
int FindCamerasFromCommandLine(const TCommandLine& commandLine);

// The --help text. Needs a QCoreApplication for the program name.
QString CommandLineHelp();

// "Orlumen 0.6": the product name and version of the executable's version
// information, the same entries the About box shows.
QString VersionLine(const QString& executablePath);

// Applies --camera, a temporary address, --start, --wall and --fullscreen to
// a window that has run its start-up. --start is queued, so the first fetch runs in the event loop
// once the window is shown. Returns a message for standard error, or an
// empty text.
//
// Entry points the window offers for this (TMainForm):
//   SelectCameraByTitle(title) -> bool   choose a catalogued camera by its
//                                        right-trimmed title, as start-up
//                                        chooses the first (no automatic fetch)
//   ViewTemporaryCamera(camera)          make an uncatalogued camera current
//   StartFromCommandLine()               start fetching when a camera is current
QString ApplyCommandLine(TMainForm& form, const TCommandLine& commandLine);
