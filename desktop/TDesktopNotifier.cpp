/*
 * Sends desktop notifications over D-Bus without blocking the caller. Notify() queues a note in
 * m_waiting; the first one makes AskCapabilities() ask the service whether it reads markup in
 * bodies, and the reply, kept in m_markup, decides whether Send() escapes them. Notes that come in
 * meanwhile wait and leave together. A missing bus and failed sends are reported through Failed.
 */
#include "desktop/TDesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The markup of notification bodies is a small XML dialect: these three are
// all that must be escaped.
QString EscapeMarkup(const QString& text)
{
    // Each character is looked at once, so the ampersand of an inserted entity is not escaped
    // again. The reserved size is a lower bound; escaping makes the text longer.
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QLatin1String("&amp;");
        else if (c == u'<')
            escaped += QLatin1String("&lt;");
        else if (c == u'>')
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

TDesktopNotifier::TDesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected())
        return;
    // Another notification service may read markup differently.
    m_watcher =
        new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // With m_markup unset, the next note asks the new owner before it is sent.
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this] { m_markup.reset(); });
}

TDesktopNotifier::~TDesktopNotifier() = default;

QString TDesktopNotifier::OfflineSummary(const QString& title)
{
    return QStringLiteral("%1 is offline").arg(title);
}

QString TDesktopNotifier::BackSummary(const QString& title)
{
    return QStringLiteral("%1 is back").arg(title);
}

void TDesktopNotifier::CameraOffline(const QString& title, const QString& failureText)
{
    Notify(OfflineSummary(title), failureText, QStringLiteral("network.disconnected"));
}

void TDesktopNotifier::CameraBack(const QString& title)
{
    Notify(BackSummary(title), QString(), QStringLiteral("network.connected"));
}

void TDesktopNotifier::Notify(const QString& summary, const QString& body, const QString& category)
{
    if (!m_bus.isConnected()) {
        Q_EMIT Failed(QStringLiteral("No session bus: %1").arg(m_bus.lastError().message()));
        return;
    }
    // A full queue loses its oldest note, so the newest is kept.
    if (m_waiting.size() >= kMaxWaiting)
        m_waiting.removeFirst();
    // The body is cut before Send() escapes it, so an entity is never cut in half.
    m_waiting.append({summary, body.left(kMaxBody), category});
    // When a question is already open, nothing is done here: its reply handler sends the whole
    // queue.
    if (m_markup)
        Send(*m_markup);
    else if (!m_asking)
        AskCapabilities();
}

void TDesktopNotifier::AskCapabilities()
{
    m_asking = true;
    const QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                                QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                m_asking = false;
                const QDBusPendingReply<QStringList> reply = *call;
                // m_markup stays unset on an error, so the next note asks again.
                if (reply.isError()) {
                    // Sent anyway (and escaped, to be safe): the service may
                    // have come since, or lack only this call.
                    Send(true);
                    return;
                }
                // A service without body markup shows text as it is, so escaped characters would
                // appear there as entities.
                m_markup = reply.value().contains(QStringLiteral("body-markup"));
                Send(*m_markup);
            });
}

void TDesktopNotifier::Send(bool escape)
{
    const QList<Note> notes = std::exchange(m_waiting, {});
    for (const Note& note : notes) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("orlumen")}};
        if (!note.category.isEmpty())
            hints.insert(QStringLiteral("category"), note.category);
        // The order and types follow the Notify call's signature: 0u is the id of a note to
        // replace, here none, and -1 leaves the display time to the service.
        message << QStringLiteral("Orlumen") << 0u << QStringLiteral("orlumen") << note.summary
                << (escape ? EscapeMarkup(note.body) : note.body) << QStringList() << hints << -1;
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* call) {
                    call->deleteLater();
                    // A note that fails is reported, not queued again.
                    if (call->isError())
                        Q_EMIT Failed(call->error().message());
                });
    }
}
