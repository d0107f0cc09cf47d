#pragma once

#include <QString>

// What decides where the camera files live.
struct CamsFolderFacts
{
    // Full path of the running executable.
    QString ExecutablePath;
    // Whether the user may write the folder that holds the executable: a
    // build folder or an unpacked copy is, an installed program's is not.
    bool ExecutableFolderWritable = false;
    // The folder given with --cams-folder; empty when none was given.
    QString Override;
    // The value of XDG_DATA_HOME (empty when unset) and the home folder.
    QString XdgDataHome;
    QString Home;
};

// The cams folder, ending with a separator: the override when there is one;
// "cams" beside a writable executable; else $XDG_DATA_HOME/Orlumen/cams, with
// ~/.local/share for an unset or relative XDG_DATA_HOME. A pure function.
QString ChooseCamsFolder(const CamsFolderFacts& facts);

// ChooseCamsFolder with the facts of this process and machine. A relative
// override is taken from the current folder.
QString CamsFolderFor(const QString& executablePath, const QString& overrideFolder = QString());
