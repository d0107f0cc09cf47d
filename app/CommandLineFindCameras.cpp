// orlumen --find-cameras: the ONVIF search for scripts and kiosks, with no
// window: one line per camera as it answers, or, with a login, once its
// addresses are known.

#include <cstdio>
#include <map>
#include <memory>

#include <QCoreApplication>
#include <QFile>

#include "app/CommandLine.h"
#include "fetch/MaskPassword.h"
#include "onvif/TDeviceQuery.h"
#include "onvif/TDiscovery.h"

namespace {

using namespace std::chrono_literals;

// How long the search listens for answers.
constexpr auto kListen = 3s;

// Flushes after every text, because output going to a pipe or a file is otherwise held back in a
// buffer, and a script would not see a camera at the moment it answers.
void Print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The address a camera is known by: its device service on the host that
// answered, else that host.
QString AddressOf(const Onvif::TDevice& device)
{
    // Takes the first service address whose host is a name (QHostAddress is null for those) or
    // equals the sender. One that gives some other numeric address is passed over. The tolerant
    // comparison treats an IPv4 address and its IPv6-mapped form as equal.
    for (const QUrl& xaddr : device.xaddrs) {
        const QHostAddress host(xaddr.host());
        if (host.isNull() || host.isEqual(device.from, QHostAddress::TolerantConversion))
            return xaddr.toString();
    }
    return device.from.toString();
}

QString Columns(const Onvif::TDevice& device)
{
    // A tab or line break from the device must not make columns or lines of its own.
    auto clean = [](QString text) { return text.replace(u'\t', u' ').replace(u'\n', u' '); };
    // The two tabs are written even when a field is empty, so a column keeps its position.
    return clean(AddressOf(device)) + u'\t' + clean(device.name) + u'\t' + clean(device.hardware);
}

// Runs one search and, with a login, one query for each camera found. The program's event loop is
// ended from here once the search has finished and no query is left, in whichever order that
// happens.
class TFinder : public QObject
{
public:
    TFinder(const TCommandLine& commandLine, QString password)
        : m_user(commandLine.findUser), m_password(std::move(password))
    {
        connect(&m_discovery, &Onvif::TDiscovery::Found, this, &TFinder::Found);
        connect(&m_discovery, &Onvif::TDiscovery::Finished, this, [this] {
            m_searching = false;
            EndWhenDone();
        });
        connect(&m_discovery, &Onvif::TDiscovery::Progress, this,
                [this](const QString& text) { m_lastProgress = text; });
        // Comes after the connections, so that no signal sent from the start onwards is missed.
        m_discovery.Start(commandLine.findHost, kListen);
    }

    int found = 0;

private:
    void Found(const Onvif::TDevice& device)
    {
        // Counted before any login, so a camera whose query fails still makes the exit code 0.
        ++found;
        if (m_user.isEmpty()) {
            Print(stdout, Columns(device) + u'\n');
            return;
        }
        auto query = std::make_unique<Onvif::TDeviceQuery>();
        // The plain pointer is taken first because the unique_ptr is empty after the move. It
        // serves as the map's key and lets Done find the query again. The query is stored and
        // connected before Ask, so an immediate answer would find everything in place.
        Onvif::TDeviceQuery* raw = query.get();
        m_queries.emplace(raw, std::move(query));
        connect(raw, &Onvif::TDeviceQuery::Proposed, this,
                [this, raw, device](const Onvif::TProposal& proposal) {
                    Print(stdout, Columns(device) + u'\t' + MaskPassword(proposal.picture) + u'\t' +
                                      MaskPassword(proposal.mainStream) + u'\t' +
                                      MaskPassword(proposal.smallStream) + u'\n');
                    if (!proposal.offHost.isEmpty())
                        Print(stderr, QStringLiteral("orlumen: %1 names addresses on another "
                                                     "host, not asked with the login: %2\n")
                                          .arg(proposal.title,
                                               proposal.offHost.join(QStringLiteral(", "))));
                    Done(raw);
                });
        // A failed query still prints the camera, with three columns instead of six; the reason
        // goes to standard error and leaves the list on standard output readable by a script.
        connect(raw, &Onvif::TDeviceQuery::Failed, this, [this, raw, device](const QString& text) {
            Print(stdout, Columns(device) + u'\n');
            Print(stderr, QStringLiteral("orlumen: ") + text + u'\n');
            Done(raw);
        });
        raw->Ask(device, m_user, m_password);
    }

    void Done(Onvif::TDeviceQuery* query)
    {
        const auto it = m_queries.find(query);
        if (it != m_queries.end()) {
            // Done runs inside a signal of this very query, so the object must outlive the call.
            // release stops the map's erase from deleting it at once, and deleteLater leaves that
            // to the event loop.
            it->second.release()->deleteLater();
            m_queries.erase(it);
        }
        EndWhenDone();
    }

    void EndWhenDone()
    {
        // Called at the end of the search and after each query. Until both conditions are met it
        // does nothing, so a quick query cannot cut the search short.
        if (m_searching || !m_queries.empty())
            return;
        if (found == 0)
            Print(stderr, QStringLiteral("orlumen: ") +
                              (m_lastProgress.isEmpty() ? QStringLiteral("No camera answered.")
                                                        : m_lastProgress) +
                              u'\n');
        QCoreApplication::exit(found > 0 ? 0 : 1);
    }

    Onvif::TDiscovery m_discovery;
    QString m_user, m_password;
    QString m_lastProgress;
    // Starts as true, so that queries completed during the search do not end the program.
    bool m_searching = true;
    std::map<Onvif::TDeviceQuery*, std::unique_ptr<Onvif::TDeviceQuery>> m_queries;
};

} // namespace

int FindCamerasFromCommandLine(const TCommandLine& commandLine)
{
    QString password;
    if (!commandLine.findUser.isEmpty()) {
        QFile file(commandLine.findPasswordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            Print(stderr, QStringLiteral("orlumen: cannot read the password file %1: %2\n")
                              .arg(commandLine.findPasswordFile, file.errorString()));
            return 1;
        }
        // The first line, without its line break; a password may hold blanks.
        QByteArray line = file.readLine(4096);
        // Removes "\r\n" as well as "\n", so a file with Windows line ends gives the same
        // password.
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        password = QString::fromUtf8(line);
    }
    // The constructor already starts the search. exec then returns the code that EndWhenDone
    // passes to exit.
    TFinder finder(commandLine, password);
    return QCoreApplication::exec();
}
