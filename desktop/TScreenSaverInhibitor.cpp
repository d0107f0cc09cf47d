/*
 * Asks the screen-saver service for an inhibition and keeps the cookie that ends it. Hold() and
 * Release() record what is wanted, and the answer is measured against that when it arrives, so at
 * most one request is under way and at most one cookie is kept.
 */
#include "desktop/TScreenSaverInhibitor.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");

QDBusMessage Call(const QString& method)
{
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

} // namespace

TScreenSaverInhibitor::TScreenSaverInhibitor(const QString& applicationName, const QString& reason,
                                             const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_application(applicationName), m_reason(reason), m_bus(bus)
{
}

TScreenSaverInhibitor::~TScreenSaverInhibitor()
{
    if (m_held) {
        // The cookie is in hand, so it can go back at once.
        UnInhibit(m_cookie);
    } else if (m_asking) {
        // The answer outlives this object: its cookie is given back when it
        // comes. Parented to the application, so nothing leaks at exit.
        QDBusPendingCallWatcher* call = m_asking;
        // Answered() must not run on a destroyed object, and the new parent keeps the base
        // destructor from deleting the watcher with its other children.
        call->disconnect(this);
        call->setParent(QCoreApplication::instance());
        // The lambda takes a copy of the connection because m_bus is gone by the time it runs.
        const QDBusConnection bus = m_bus;
        connect(call, &QDBusPendingCallWatcher::finished, call, [bus](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<uint> reply = *w;
            if (!reply.isError())
                bus.send(Call(QStringLiteral("UnInhibit")) << reply.value());
        });
    }
}

void TScreenSaverInhibitor::Hold()
{
    m_wanted = true;
    // A Hold() after a Release() that the answer has not yet overtaken needs no new request: the
    // pending cookie will simply be kept.
    if (!m_held && !m_asking)
        Ask();
}

void TScreenSaverInhibitor::Release()
{
    m_wanted = false;
    // With a request still pending there is no cookie to return yet; Answered() sees m_wanted and
    // returns it.
    if (m_held) {
        m_held = false;
        UnInhibit(m_cookie);
    }
}

void TScreenSaverInhibitor::Ask()
{
    if (!m_bus.isConnected()) {
        Q_EMIT Failed(QStringLiteral("No session bus: %1").arg(m_bus.lastError().message()));
        return;
    }
    QDBusMessage message = Call(QStringLiteral("Inhibit"));
    message << m_application << m_reason;
    m_asking = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
    connect(m_asking, &QDBusPendingCallWatcher::finished, this, &TScreenSaverInhibitor::Answered);
}

void TScreenSaverInhibitor::Answered(QDBusPendingCallWatcher* call)
{
    call->deleteLater();
    // Cleared before Failed goes out, so a slot that calls Hold() can ask again.
    m_asking = nullptr;
    const QDBusPendingReply<uint> reply = *call;
    if (reply.isError()) {
        // No second try of our own: the next Hold() asks again.
        Q_EMIT Failed(reply.error().message());
        return;
    }
    // m_cookie means something only while m_held is set; a cookie no longer wanted is returned
    // without being stored.
    if (m_wanted) {
        m_held = true;
        m_cookie = reply.value();
    } else {
        UnInhibit(reply.value());
    }
}

void TScreenSaverInhibitor::UnInhibit(uint cookie)
{
    if (!m_bus.isConnected())
        return;
    // No answer is awaited: there is nothing to do about a failure.
    m_bus.send(Call(QStringLiteral("UnInhibit")) << cookie);
}
