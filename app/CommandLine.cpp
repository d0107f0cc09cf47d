/*
 * Turns the program's arguments into a TCommandLine, or into an error text that explains why they
 * were refused. The arguments are first rewritten so that --wall may have an optional group, then
 * read by Qt's parser, then run through a chain of checks in which the first failure decides the
 * message. Fields of the result are filled in after that chain, apart from those of the time-lapse
 * export, whose checks store values as they read them. The help text is built from the same option
 * set as the parsing, so an option added there appears in both.
 */
#include "app/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

#include "prefs/VersionInfo.h"

namespace {

// The one list of options, shared by ParseCommandLine and CommandLineHelp. The members are built
// before the constructor's body runs, so the body can hand finished options to the parser.
// Afterwards they serve as keys for isSet and value, which look an option up by its name.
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
    QCommandLineOption historyFolder{
        QStringLiteral("history-folder"),
        QStringLiteral("Keep the pictures to look back in <dir> instead of the usual folder."),
        QStringLiteral("dir")};
    QCommandLineOption exportTimeLapse{
        QStringLiteral("export-timelapse"),
        QStringLiteral("Write the kept pictures of the camera with this title as a time-lapse "
                       "into the file given after the options (Matroska), and exit."),
        QStringLiteral("title")};
    QCommandLineOption from{
        QStringLiteral("from"),
        QStringLiteral("With --export-timelapse: begin at this time (ISO 8601, local time "
                       "unless it says otherwise); default the first kept picture."),
        QStringLiteral("time")};
    QCommandLineOption to{QStringLiteral("to"),
                          QStringLiteral("With --export-timelapse: end at this time; default "
                                         "the last kept picture."),
                          QStringLiteral("time")};
    QCommandLineOption wall{
        QStringLiteral("wall"),
        QStringLiteral("Open the camera wall at start, on the group named after it (a name "
                       "without \"://\"), or on all cameras.")};
    // Takes no part in the help and has no description. WithWallGroup writes this option into the
    // arguments to carry the name given after --wall.
    QCommandLineOption wallGroup{QStringLiteral("wall-group"), QString(), QStringLiteral("group")};
    QCommandLineOption fullScreen{
        QStringLiteral("fullscreen"),
        QStringLiteral("Make the wall (or, without --wall, the window) full screen, on the "
                       "screen it was last on.")};
    QCommandLineOption screen{QStringLiteral("screen"),
                              QStringLiteral("With --fullscreen: on screen <n>, counted from 1."),
                              QStringLiteral("n")};
    QCommandLineOption findCameras{
        QStringLiteral("find-cameras"),
        QStringLiteral("Search the local network (and the host given after the options, if "
                       "any) for ONVIF cameras, print one line per camera found: address, "
                       "name and hardware, tab-separated, and exit.")};
    QCommandLineOption user{QStringLiteral("user"),
                            QStringLiteral("With --find-cameras: log in to each camera found "
                                           "as <user> and print its picture, main and small "
                                           "stream addresses too (the password masked)."),
                            QStringLiteral("user")};
    QCommandLineOption passwordFile{
        QStringLiteral("password-file"),
        QStringLiteral("With --user: the file whose first line is the password."),
        QStringLiteral("file")};
    // The limits and the default in this text are written out by hand. They have to be kept in
    // step with kMinExportFps, kMaxExportFps and the initial value of TCommandLine::exportFps.
    QCommandLineOption fps{QStringLiteral("fps"),
                           QStringLiteral("With --export-timelapse: frames a second, 1 to 120; "
                                          "default 30."),
                           QStringLiteral("n")};

    explicit TOptions(QCommandLineParser& parser)
    {
        parser.setApplicationDescription(QStringLiteral("Viewer for public web cameras."));
        // Makes "-wall" mean the same as "--wall". In Qt's default mode a single dash would
        // introduce a run of one-letter options: w, a, l, l.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        // The group of --wall comes in through an option of its own.
        wallGroup.setFlags(QCommandLineOption::HiddenFromHelp);
        // The parser stores its own copy of each option, so the hidden flag has to be set before
        // this call. An option missing from this list is unknown to the parser even though it is a
        // member.
        parser.addOptions({help, version, camsFolder, camera, start, historyFolder, exportTimeLapse,
                           from, to, fps, wall, wallGroup, fullScreen, screen, findCameras, user,
                           passwordFile});
        parser.addPositionalArgument(
            QStringLiteral("address"),
            QStringLiteral("A picture address to view as a temporary camera, not saved."),
            QStringLiteral("[address]"));
    }
};

// The export's own checks; an empty text when the line is fine.
QString ExportError(const QCommandLineParser& parser, const TOptions& options, TCommandLine& result)
{
    // Runs only when --export-timelapse is set. It writes the times and the frame rate into result
    // while checking them, so after an error result may be half filled; the caller then marks it
    // as Action::Error and returns it.
    const QStringList positional = parser.positionalArguments();
    // Trimming is for this test alone: a title of blanks is refused, but a title that passes is
    // handed on below exactly as typed.
    if (parser.value(options.exportTimeLapse).trimmed().isEmpty())
        return QStringLiteral("--export-timelapse needs a camera title.");
    // In an export the positional argument is the output file, not a picture address.
    if (positional.isEmpty() || positional.first().isEmpty())
        return QStringLiteral("--export-timelapse needs the file to write: --export-timelapse "
                              "TITLE OUT.mkv.");
    if (positional.size() > 1)
        return QStringLiteral("Only one time-lapse file can be given.");
    if (parser.isSet(options.camera) || parser.isSet(options.start))
        return QStringLiteral("--export-timelapse cannot be used with --camera or --start.");
    if (parser.isSet(options.from)) {
        result.exportFrom = ParseIsoTime(parser.value(options.from));
        if (!result.exportFrom.isValid())
            return QStringLiteral("--from needs a time such as 2026-03-01T14:05, not \"%1\".")
                .arg(parser.value(options.from));
    }
    if (parser.isSet(options.to)) {
        // "--to 2026-03-01" is first read as the midnight that begins the day and then moved to
        // its last millisecond. This has to happen before the comparison with --from; otherwise
        // "--from 2026-03-01T14:05 --to 2026-03-01" would be refused as running backwards.
        result.exportTo = ParseIsoTime(parser.value(options.to));
        // A date alone as the end takes in the whole of that day.
        if (result.exportTo.isValid() && parser.value(options.to).trimmed().size() == 10)
            result.exportTo = result.exportTo.date().endOfDay();
        if (!result.exportTo.isValid())
            return QStringLiteral("--to needs a time such as 2026-03-01T18:00, not \"%1\".")
                .arg(parser.value(options.to));
    }
    // An end that was not given is an invalid time and is not compared. Equal times pass.
    if (result.exportFrom.isValid() && result.exportTo.isValid() &&
        result.exportFrom > result.exportTo)
        return QStringLiteral("--from is later than --to.");
    if (parser.isSet(options.fps)) {
        bool ok = false;
        result.exportFps = parser.value(options.fps).toInt(&ok);
        // Both limits are allowed: 1 and 120 pass, 0 and 121 do not. Text that is no whole number,
        // such as "29.97", leaves ok false.
        if (!ok || result.exportFps < kMinExportFps || result.exportFps > kMaxExportFps)
            return QStringLiteral("--fps needs a whole number from %1 to %2, not \"%3\".")
                .arg(kMinExportFps)
                .arg(kMaxExportFps)
                .arg(parser.value(options.fps));
    }
    result.exportTitle = parser.value(options.exportTimeLapse);
    result.exportFile = positional.first();
    return {};
}

} // namespace

// The length of the trimmed text picks the form: 10 characters are a date alone, 16 or more a date
// with a time, and anything else gives an invalid QDateTime.
QDateTime ParseIsoTime(const QString& text)
{
    QString iso = text.trimmed();
    // "2026-03-01 14:05" as well as "2026-03-01T14:05".
    if (iso.size() > 10 && iso.at(10) == u' ')
        iso[10] = u'T';
    // startOfDay gives the first moment that exists on that day, which matters in time zones where
    // a clock change skips midnight.
    if (iso.size() == 10) {
        const QDate date = QDate::fromString(iso, Qt::ISODate);
        return date.isValid() ? date.startOfDay() : QDateTime();
    }
    // "2026-03-01T14:05" has exactly 16 characters, so an hour without minutes, such as
    // "2026-03-01T14", is refused here. The length test comes first and keeps at(10) inside the
    // text.
    if (iso.size() < 16 || iso.at(10) != u'T')
        return {};
    return QDateTime::fromString(iso, Qt::ISODateWithMs);
}

// --wall takes its group as the next word when there is one that is neither
// an option nor an address: "--wall Harbour", "--wall=Harbour", "--wall".
QStringList WithWallGroup(const QStringList& arguments)
{
    // A QCommandLineOption either requires a value or takes none, so an optional group cannot be
    // declared. The group is moved to the hidden option instead: "--wall Harbour --start" becomes
    // "--wall --wall-group=Harbour --start".
    QStringList out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // After "--" everything is positional, even a word that reads "--wall". The rest is copied
        // unchanged, with the "--" itself, so that the parser stops looking for options at the
        // same place.
        if (argument == QLatin1String("--")) {
            out += arguments.mid(i);
            break;
        }
        // 7 is the length of "--wall=". With nothing after the sign the group is empty, which
        // means all cameras.
        if (argument.startsWith(QLatin1String("--wall="))) {
            out << QStringLiteral("--wall") << QStringLiteral("--wall-group=") + argument.mid(7);
            continue;
        }
        out << argument;
        const bool wall = argument == QLatin1String("--wall") || argument == QLatin1String("-wall");
        if (wall && i + 1 < arguments.size()) {
            const QString& next = arguments.at(i + 1);
            // "--wall Harbour" takes the word, while "--wall --start" and an address containing
            // "://" leave it for the parser. A group whose name begins with a dash can be given
            // only as "--wall=-name".
            if (!next.startsWith(u'-') && !next.contains(QLatin1String("://"))) {
                out << QStringLiteral("--wall-group=") + next;
                // Steps over the group just used; without this it would be copied as well and read
                // as a picture address.
                ++i;
            }
        }
    }
    return out;
}

TCommandLine ParseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    const TOptions options(parser);
    TCommandLine result;
    // parse only reports failure, whereas QCommandLineParser::process would print a message and
    // end the program by itself.
    const bool parsed = parser.parse(WithWallGroup(arguments));
    // Asked before the outcome of parse is looked at: the parser notes the options it recognises
    // even when others on the line are wrong, so --help beside an unknown option still shows the
    // help.
    if (parser.isSet(options.help)) {
        result.action = TCommandLine::Action::ShowHelp;
        return result;
    }
    if (parser.isSet(options.version)) {
        result.action = TCommandLine::Action::ShowVersion;
        return result;
    }
    const QStringList positional = parser.positionalArguments();
    const bool exporting = parser.isSet(options.exportTimeLapse);
    const bool finding = parser.isSet(options.findCameras);
    // True when either of the two is present, so that giving just one of them is caught by the
    // check for empty values below.
    const bool login = parser.isSet(options.user) || parser.isSet(options.passwordFile);
    // The order of the branches matters, since only the first that applies is reported. A parse
    // error comes first because the other checks rely on the parsed values. The clash between
    // --find-cameras and --export-timelapse is settled before ExportError runs, and an empty text
    // from ExportError means no error. By the time the positional count is checked for a picture
    // address, an export has left the chain, and the complaint about a stray --from, --to or --fps
    // applies only without one.
    if (!parsed)
        result.error = parser.errorText();
    else if (finding && (exporting || parser.isSet(options.camera) || parser.isSet(options.start) ||
                         parser.isSet(options.wall) || parser.isSet(options.fullScreen)))
        result.error = QStringLiteral("--find-cameras cannot be used with --camera, --start, "
                                      "--wall, --fullscreen or --export-timelapse.");
    else if (login && !finding)
        result.error = QStringLiteral("--user and --password-file go with --find-cameras.");
    else if (login &&
             (parser.value(options.user).isEmpty() || parser.value(options.passwordFile).isEmpty()))
        result.error = QStringLiteral("--user and --password-file go together, each with a "
                                      "value.");
    else if (finding && positional.size() > 1)
        result.error = QStringLiteral("--find-cameras takes one host at most.");
    else if (parser.isSet(options.historyFolder) && parser.value(options.historyFolder).isEmpty())
        result.error = QStringLiteral("--history-folder needs a folder.");
    else if (exporting)
        result.error = ExportError(parser, options, result);
    else if (parser.isSet(options.from) || parser.isSet(options.to) || parser.isSet(options.fps))
        result.error = QStringLiteral("--from, --to and --fps go with --export-timelapse.");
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
    else if (parser.isSet(options.screen) && !parser.isSet(options.fullScreen))
        result.error = QStringLiteral("--screen goes with --fullscreen.");
    else if (parser.isSet(options.screen) && parser.value(options.screen).toInt() < 1)
        result.error = QStringLiteral("--screen needs a screen number from 1, not \"%1\".")
                           .arg(parser.value(options.screen));
    if (!result.error.isEmpty()) {
        result.action = TCommandLine::Action::Error;
        return result;
    }
    // Set before the branches that follow, so the export and the camera search get the folders
    // too.
    result.camsFolder = parser.value(options.camsFolder);
    result.historyFolder = parser.value(options.historyFolder);
    if (exporting) {
        result.action = TCommandLine::Action::ExportTimeLapse;
        return result;
    }
    if (finding) {
        result.action = TCommandLine::Action::FindCameras;
        // value(0) gives an empty string when no host was named, where first() would need a
        // non-empty list. An empty host means the local network only.
        result.findHost = positional.value(0);
        result.findUser = parser.value(options.user);
        result.findPasswordFile = parser.value(options.passwordFile);
        return result;
    }
    result.cameraTitle = parser.value(options.camera);
    result.start = parser.isSet(options.start);
    result.wall = parser.isSet(options.wall);
    result.wallGroup = parser.value(options.wallGroup);
    result.fullScreen = parser.isSet(options.fullScreen);
    // "--screen 2" is stored as 1. Without the option the field keeps -1, and the checks above
    // have already refused numbers below 1.
    if (parser.isSet(options.screen))
        result.screen = parser.value(options.screen).toInt() - 1;
    if (!positional.isEmpty())
        result.address = positional.first();
    return result;
}

QString CommandLineHelp()
{
    // A fresh parser is enough, as the help text depends on the declared options and not on any
    // arguments.
    QCommandLineParser parser;
    const TOptions options(parser);
    return parser.helpText();
}

QString VersionLine(const QString& executablePath)
{
    return NamedString(executablePath, QStringLiteral("ProductName")) + QLatin1Char(' ') +
           NamedString(executablePath, QStringLiteral("Version"));
}
