#include "app/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include "prefs/VersionInfo.h"

namespace {

struct TOptions
{
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help and exit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the program's version and exit.")};
    QCommandLineOption camsFolder{
        QStringLiteral("cams-folder"),
        QStringLiteral("Keep the camera files in <dir> instead of the usual camera folder."),
        QStringLiteral("dir")};
    QCommandLineOption camera{
        QStringLiteral("camera"),
        QStringLiteral("Start on the camera with this title instead of the first one."),
        QStringLiteral("title")};
    QCommandLineOption start{QStringLiteral("start"), QStringLiteral("Start fetching at once.")};

    explicit TOptions(QCommandLineParser& parser)
    {
        parser.setApplicationDescription(QStringLiteral("Viewer for public web cameras."));
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({help, version, camsFolder, camera, start});
        parser.addPositionalArgument(
            QStringLiteral("address"),
            QStringLiteral("A picture address to view as a temporary camera, not saved."),
            QStringLiteral("[address]"));
    }
};

} // namespace

TCommandLine ParseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    const TOptions options(parser);
    TCommandLine result;
    const bool parsed = parser.parse(arguments);
    if (parser.isSet(options.help)) {
        result.action = TCommandLine::Action::ShowHelp;
        return result;
    }
    if (parser.isSet(options.version)) {
        result.action = TCommandLine::Action::ShowVersion;
        return result;
    }
    const QStringList positional = parser.positionalArguments();
    if (!parsed)
        result.error = parser.errorText();
    else if (positional.size() > 1)
        result.error = QStringLiteral("Only one picture address can be given.");
    else if (!positional.isEmpty() && parser.isSet(options.camera))
        result.error = QStringLiteral("--camera and a picture address cannot be used together.");
    else if (parser.isSet(options.camsFolder) && parser.value(options.camsFolder).isEmpty())
        result.error = QStringLiteral("--cams-folder needs a folder.");
    else if (parser.isSet(options.camera) && parser.value(options.camera).isEmpty())
        result.error = QStringLiteral("--camera needs a title.");
    else if (!positional.isEmpty() && positional.first().trimmed().isEmpty())
        result.error = QStringLiteral("The picture address is empty.");
    if (!result.error.isEmpty()) {
        result.action = TCommandLine::Action::Error;
        return result;
    }
    result.camsFolder = parser.value(options.camsFolder);
    result.cameraTitle = parser.value(options.camera);
    result.start = parser.isSet(options.start);
    if (!positional.isEmpty())
        result.address = positional.first();
    return result;
}

QString CommandLineHelp()
{
    QCommandLineParser parser;
    const TOptions options(parser);
    return parser.helpText();
}

QString VersionLine(const QString& executablePath)
{
    return NamedString(executablePath, QStringLiteral("ProductName")) + QLatin1Char(' ') +
           NamedString(executablePath, QStringLiteral("Version"));
}
