#include <cstdio>

#include <QApplication>
#include <QCoreApplication>

#include "app/CommandLine.h"
#include "app/TMainForm.h"
#include "app/ErrorReport.h"
#include "catalogue/CamsFolder.h"
#include "core/Work.h"
#include "history/CommandLineExport.h"
#include "history/HistoryPaths.h"

namespace {

void Print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Qt's own options (-platform, -style, ...) are single-dash words; only
// QApplication knows which it takes, so a line holding one is judged after it.
bool MayHoldQtOptions(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        if (argument.size() > 1 && argument.startsWith(u'-') &&
            !argument.startsWith(QLatin1String("--")))
            return true;
    }
    return false;
}

// --export-timelapse: the kept pictures into a file, with no window at all.
int ExportFromCommandLine(const TCommandLine& commandLine)
{
    const QString executable = QCoreApplication::applicationFilePath();
    TTimeLapseRequest request;
    request.HistoryFolder = HistoryFolderFor(executable, commandLine.historyFolder);
    request.CamsFolder = CamsFolderFor(executable, commandLine.camsFolder);
    request.Title = commandLine.exportTitle;
    request.File = commandLine.exportFile;
    request.From = commandLine.exportFrom;
    request.To = commandLine.exportTo;
    request.Fps = commandLine.exportFps;
    const TTimeLapseReport report = ExportTimeLapse(request);
    Print(report.Ok ? stdout : stderr, (report.Ok ? QString() : QStringLiteral("orlumen: ")) +
                                           report.Message + QLatin1Char('\n'));
    return report.Ok ? 0 : 1;
}

int ReportRefusal(const TCommandLine& commandLine)
{
    Print(stderr, QStringLiteral("orlumen: %1\nTry 'orlumen --help' for more information.\n")
                      .arg(commandLine.error));
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // Help and version need no display: they are answered before the GUI exists.
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments.append(QString::fromLocal8Bit(argv[i]));
    const TCommandLine early = ParseCommandLine(rawArguments);
    if (early.action == TCommandLine::Action::ShowHelp ||
        early.action == TCommandLine::Action::ShowVersion) {
        QCoreApplication core(argc, argv);
        Print(stdout,
              early.action == TCommandLine::Action::ShowHelp
                  ? CommandLineHelp()
                  : VersionLine(QCoreApplication::applicationFilePath()) + QLatin1Char('\n'));
        return 0;
    }
    if (early.action == TCommandLine::Action::ExportTimeLapse) {
        QCoreApplication core(argc, argv);
        return ExportFromCommandLine(early);
    }
    if (early.action == TCommandLine::Action::FindCameras) {
        QCoreApplication core(argc, argv);
        return FindCamerasFromCommandLine(early);
    }
    if (early.action == TCommandLine::Action::Error && !MayHoldQtOptions(rawArguments))
        return ReportRefusal(early);

    QApplication app(argc, argv);
    // The name the desktop shows for the program (its window class).
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    QGuiApplication::setDesktopFileName(QStringLiteral("orlumen"));
    // Parsed again without the options Qt itself took (-platform, -style, ...).
    const TCommandLine commandLine = ParseCommandLine(QCoreApplication::arguments());
    if (commandLine.action == TCommandLine::Action::Error)
        return ReportRefusal(commandLine);

    int code = 0;
    {
        TMainForm form(QString(), commandLine.camsFolder, commandLine.historyFolder);
        // Shown first: what the command line asks for (a camera, a fetch) is
        // seen in the window that does it.
        form.show();
        const QString message = ApplyCommandLine(form, commandLine);
        if (!message.isEmpty())
            Print(stderr, message + QLatin1Char('\n'));
        code = QApplication::exec();
    }
    // What the window started ends before the libraries it runs in go: a
    // decode in hand, an export its closed window cancelled.
    Work::Drain(std::chrono::seconds(2));
    return code;
}
