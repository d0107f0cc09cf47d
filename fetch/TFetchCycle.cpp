#include "fetch/TFetchCycle.h"

#include <memory>

#include <QBuffer>
#include <QTimer>

#include "core/ErrorReport.h"
#include "fetch/EHttpException.h"
#include "fetch/SplitAddress.h"
#include "fetch/THttpCli.h"

TFetchCycle::TFetchCycle(TFetchHost& host, THttpCli& http, QObject* parent)
    : QObject(parent), m_host(host), m_http(http), m_timer(new QTimer(this))
{
    m_timer->setObjectName(QStringLiteral("Timer"));
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, [this] { Guarded([this] { TimerTimer(); }); });
}

TFetchCycle::~TFetchCycle() = default;

void TFetchCycle::StartFetching()
{
    m_countdown = 0;
    if (!m_timer->isActive())
        m_timer->start();
    m_host.SetRunningLook(true);
    TimerTimer();
}

void TFetchCycle::StopFetching()
{
    m_host.SetPanel0Text(QString());
    m_timer->stop();
    m_host.SetRunningLook(false);
    m_http.Abort();
}

void TFetchCycle::SpeedItem5Click()
{
    if (m_host.RunningLook())
        StopFetching();
    else
        StartFetching();
}

void TFetchCycle::TimerTimer()
{
    --m_countdown;
    if (m_countdown > 0) {
        m_host.SetPanel0Text(QStringLiteral("%1 sec").arg(m_countdown));
        return;
    }
    FetchStep();
}

void TFetchCycle::FetchStep()
{
    m_timer->stop();
    const quint64 step = ++m_step;
    const QString address = m_host.CurrentImageAddress();

    m_host.SetPanel1Mode(TFetchHost::Panel1Mode::EllipsisText);
    m_host.SetPanel1Text(QStringLiteral("Connecting to %1  ...").arg(SplitAddress(address).Host));

    // Shared with the client, which may still hold it after an abort.
    auto body = std::make_shared<QByteArray>();
    m_http.setRcvdStream(body);
    m_http.setURL(address);
    try {
        m_http.Get();
    } catch (const EHttpException&) {
        if (step != m_step)
            return;
        m_host.SetPanel1Text(
            QStringLiteral("Failed: %1 %2").arg(m_http.StatusCode()).arg(m_http.ReasonPhrase()));
        Rearm();
        return;
    } catch (...) {
        if (step != m_step)
            return;
        throw;
    }
    if (step != m_step)
        return;

    QBuffer buffer(body.get());
    buffer.open(QIODevice::ReadOnly);
    if (const std::optional<QString> error = m_host.LoadViews(buffer)) {
        m_host.SetPanel1Text(*error);
        Rearm();
        return;
    }
    m_host.SetPanel1Mode(TFetchHost::Panel1Mode::Normal);
    m_host.SetPanel1LeftJustified();
    buffer.close();
    body.reset();
    m_host.SetPanel1Text(QStringLiteral("Ready"));
    Rearm();
}

void TFetchCycle::Rearm()
{
    if (m_http.StatusCode() == 404)
        return;
    // A stop that came after the download had ended but before this step
    // resumed leaves the cycle stopped.
    if (!m_host.RunningLook())
        return;
    m_timer->start();
    m_countdown = m_host.CurrentRefreshRate();
    m_host.AdjustWindowAfterFetch();
}
