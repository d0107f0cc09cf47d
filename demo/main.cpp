/*
 * Starts the demo camera server, optionally prepares a camera folder for it, prints the port and
 * runs the event loop until something quits it. The order matters: the folder needs the port the
 * server really got, and the printed port tells the caller that both are ready. Any failure on the
 * way ends the program with a message on stderr and exit code 1.
 */
#include <cstdio>

#include <QGuiApplication>
#include <QCommandLineParser>

#include "demo/DemoCatalogue.h"
#include "demo/DemoServer.h"
#include "demo/TerminationSignals.h"

namespace {

constexpr quint16 kPreferredPort = 8765;

int fail(const QString& message)
{
    std::fprintf(stderr, "orlumen-democam: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // The scenes are drawn with fonts, which need a GUI application; no window
    // is ever shown, so a machine without a display still runs the camera.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // The platform is chosen in this constructor, so the variable has to be set before it.
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("orlumen-democam"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QuitOnTerminationSignals(app);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A demo web camera for Orlumen: serves moving pictures on "
                       "http://127.0.0.1:<port>/ (clock.jpg, harbour.jpg, road.jpg, "
                       "skilift.jpg) and prints the port."));
    parser.addHelpOption();
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("Port to listen on; 0 takes any free port. Default: %1, or any free port "
                       "when it is taken.")
            .arg(kPreferredPort),
        QStringLiteral("N"));
    const QCommandLineOption camsOption(
        QStringLiteral("cams"),
        QStringLiteral("Camera folder (named cams) to hold the demo cameras: created with them "
                       "when missing, their port brought up to date when present."),
        QStringLiteral("DIR"));
    parser.addOption(portOption);
    parser.addOption(camsOption);
    // For --help or an unknown option this call prints its text and exits the program itself.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(
            QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    DemoServer server;
    if (parser.isSet(portOption)) {
        bool ok = false;
        const uint port = parser.value(portOption).toUInt(&ok);
        // The upper limit matters because the cast to quint16 would turn 65536 into 0, which means
        // any free port.
        if (!ok || port > 65535)
            return fail(QStringLiteral("not a port number: %1").arg(parser.value(portOption)));
        // A port asked for by name gets no fallback; only the default one does.
        if (!server.start(quint16(port)))
            return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                            .arg(port)
                            .arg(server.errorString()));
    } else if (!server.start(kPreferredPort) && !server.start(0)) {
        return fail(QStringLiteral("cannot listen on 127.0.0.1: %1").arg(server.errorString()));
    }

    if (parser.isSet(camsOption)) {
        try {
            // The server is asked for its port because after start(0) the system has picked it.
            DemoCatalogue::ensure(parser.value(camsOption), server.serverPort());
        } catch (const std::exception& error) {
            return fail(QString::fromUtf8(error.what()));
        }
    }

    // The port goes out only once the catalogue is ready, so whoever waits
    // for it can start the viewer at once.
    std::printf("%u\n", unsigned(server.serverPort()));
    // Output to a pipe is buffered, and exec does not return until the program quits, so a waiting
    // reader would see nothing without this.
    std::fflush(stdout);
    return QGuiApplication::exec();
}
