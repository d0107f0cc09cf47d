#include "fetch/TFetchCycle.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <QPointer>
#include <QTimer>

#include "fetch/EHttpException.h"
#include "fetch/SplitAddress.h"
#include "fetch/THttpCli.h"

TFetchCycle::TFetchCycle(TFetchHost& host, THttpCli& http, QObject* parent)
    : QObject(parent), m_host(host), m_http(http), m_timer(new QTimer(this))
{
    m_timer->setObjectName(QStringLiteral("Timer"));
    m_timer->setInterval(1000);
    connect(&m_http, &THttpCli::OnSessionConnected, this, [this] { m_host.Connected(); });
    connect(&m_http, &THttpCli::OnDocData, this,
            [this] { m_host.Progress(m_http.RcvdCount(), m_http.ContentLength()); });
}

TFetchCycle::~TFetchCycle() = default;

void TFetchCycle::StartFetching()
{
    m_countdown = 0;
    m_failuresInRow = 0;
    if (!m_timer->isActive())
        m_timer->start();
    SetRunning(true);
    TimerTimer();
}

void TFetchCycle::StopFetching()
{
    m_host.Stopped();
    m_timer->stop();
    SetRunning(false);
    m_http.Abort();
}

void TFetchCycle::SpeedItem5Click()
{
    if (m_running)
        StopFetching();
    else
        StartFetching();
}

void TFetchCycle::TimerTimer()
{
    // Any stored rate is allowed, the lowest 32-bit one included.
    if (m_countdown > std::numeric_limits<qint32>::min())
        --m_countdown;
    if (m_countdown > 0) {
        m_host.Countdown(m_countdown);
        return;
    }
    FetchStep();
}

void TFetchCycle::FetchStep()
{
    m_timer->stop();
    const quint64 step = ++m_step;
    m_pendingStep = 0;
    const QString address = m_host.ImageAddress();
    m_host.Connecting(SplitAddress(address).Host);

    // Shared with the client, which may still hold it after an abort.
    auto body = std::make_shared<QByteArray>();
    // Receiving into memory already in use is cheaper than into new pages:
    // the bytes of an earlier picture, once nothing else holds them.
    if (m_spare.capacity() > 0 && m_spare.isDetached()) {
        m_spare.resize(0);
        *body = std::move(m_spare);
    }
    m_spare = QByteArray();
    m_http.setRcvdStream(body);
    m_http.setURL(address);
    THttpResult result;
    try {
        if (m_guard) {
            // The rest of the step runs when the download has ended.
            const QPointer<TFetchCycle> self(this);
            m_pendingStep = step;
            m_http.Start([self, step, body](const THttpResult& ended) {
                if (self)
                    self->m_guard([&] { self->StepEnded(step, ended, std::move(*body)); });
            });
            return;
        }
        m_http.Get();
        result = {false, m_http.StatusCode(), m_http.ReasonPhrase(), THttpFailure::Server,
                  m_http.LastModified()};
    } catch (const EHttpException& error) {
        result = {true, m_http.StatusCode(), m_http.ReasonPhrase(), error.Failure(), {}};
    } catch (...) {
        m_pendingStep = 0;
        if (step != m_step)
            return;
        throw;
    }
    StepEnded(step, result, std::move(*body));
}

void TFetchCycle::StepEnded(quint64 step, const THttpResult& result, QByteArray body)
{
    if (step != m_step)
        return;
    m_pendingStep = 0;
    if (result.Failed) {
        m_host.Failed(result.StatusCode, result.Reason);
        Rearm(result.StatusCode, result.Failure == THttpFailure::Network);
        return;
    }

    TArrivedPicture picture{std::move(body), false, result.LastModified};
    picture.SameAsShown = m_hasShown && picture.Bytes == m_shownBytes;
    if (const std::optional<QString> error = m_host.ShowPicture(picture)) {
        m_host.DecodeFailed(*error);
        Rearm(result.StatusCode);
        return;
    }
    QByteArray done = picture.SameAsShown ? std::move(picture.Bytes)
                                          : std::exchange(m_shownBytes, std::move(picture.Bytes));
    m_hasShown = true;
    if (done.capacity() <= kMaxSpare)
        m_spare = std::move(done);
    picture = {};
    m_host.Ready();
    Rearm(result.StatusCode);
}

void TFetchCycle::Rearm(int statusCode, bool networkFailure)
{
    const bool retry = networkFailure && m_retryNetworkFailures;
    m_failuresInRow = retry ? m_failuresInRow + 1 : 0;
    if (statusCode == 404 && !retry)
        return;
    // A stop that came after the download had ended but before this step
    // resumed leaves the cycle stopped.
    if (!m_running)
        return;
    m_timer->start();
    m_countdown = retry ? RetryWait() : m_host.RefreshRate();
    m_host.Rearmed();
}

int TFetchCycle::RetryWait() const
{
    // The interval after the first failure, doubled for each further one,
    // at most ten minutes (or the interval itself when that is longer).
    const qint64 rate = m_host.RefreshRate();
    if (rate >= kMaxRetryWait)
        return int(rate);
    qint64 wait = std::max<qint64>(rate, 1);
    for (int i = 1; i < m_failuresInRow && wait < kMaxRetryWait; ++i)
        wait *= 2;
    return int(std::min<qint64>(wait, kMaxRetryWait));
}

void TFetchCycle::SetRunning(bool running)
{
    m_running = running;
    m_host.RunningChanged(running);
}
