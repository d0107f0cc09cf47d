/*
 * Decides where camera files live, in two steps: CamsFolderFor() collects the facts from the
 * system, and ChooseCamsFolder() picks a folder from those facts alone. Neither creates the
 * folder.
 */
#include "catalogue/CamsFolder.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString WithSeparator(QString folder)
{
    folder = QDir::cleanPath(folder);
    // cleanPath() drops a trailing separator except on the root, so "/data/cams/" gets its slash
    // back and "/" is not doubled.
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

} // namespace

QString ChooseCamsFolder(const CamsFolderFacts& facts)
{
    if (!facts.Override.isEmpty())
        return WithSeparator(facts.Override);
    if (facts.ExecutableFolderWritable)
        return WithSeparator(QFileInfo(facts.ExecutablePath).absolutePath() +
                             QStringLiteral("/cams"));
    // The XDG rules ignore a relative data home.
    const QString dataHome = QDir::isAbsolutePath(facts.XdgDataHome)
                                 ? facts.XdgDataHome
                                 : facts.Home + QStringLiteral("/.local/share");
    return WithSeparator(dataHome + QStringLiteral("/Orlumen/cams"));
}

QString CamsFolderFor(const QString& executablePath, const QString& overrideFolder)
{
    CamsFolderFacts facts;
    facts.ExecutablePath = executablePath;
    const QString exeFolder = QFileInfo(executablePath).absolutePath();
    // access() also fails for a folder that does not exist, which then counts as not writable.
    facts.ExecutableFolderWritable = ::access(QFile::encodeName(exeFolder).constData(), W_OK) == 0;
    // Stays empty when no folder was given, which ChooseCamsFolder() takes as no override.
    if (!overrideFolder.isEmpty())
        facts.Override = QFileInfo(overrideFolder).absoluteFilePath();
    facts.XdgDataHome = qEnvironmentVariable("XDG_DATA_HOME");
    facts.Home = QDir::homePath();
    return ChooseCamsFolder(facts);
}
