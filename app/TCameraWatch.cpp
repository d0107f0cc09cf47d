/*
 * Passes what a fetch cycle reports on to the camera health and the picture history. Follow()
 * connects four signals that share one record of the camera being fetched: a start fills it, and
 * arrivals, failures, the stop and the view's end read it. So a result is booked under the camera
 * whose fetching began, even if the view has chosen another since.
 */
#include "app/TCameraWatch.h"

#include <chrono>
#include <memory>

#include <QDateTime>

#include "desktop/TCameraHealth.h"
#include "fetch/MaskPassword.h"
#include "fetch/TFetchCycle.h"
#include "history/HistoryPaths.h"
#include "history/THistoryStore.h"

TCameraWatch::TCameraWatch(THistoryStore& history, TCameraHealth& health, QObject* parent)
    : QObject(parent), m_history(history), m_health(health)
{
}

QString TCameraWatch::KeyOf(const TCameraEntry& entry)
{
    const QString key = HistoryKeyFor(entry.FileName);
    return key.isEmpty() ? QStringLiteral("address:") + entry.Camera.ImageAddress : key;
}

QString TCameraWatch::TitleOf(const TCameraEntry& entry)
{
    // A title that is empty after trimming gives way to the address, with its password masked.
    const QString title = TrimRight(entry.Camera.CameraTitle);
    return title.isEmpty() ? MaskPassword(entry.Camera.ImageAddress) : title;
}

void TCameraWatch::Follow(TFetchCycle& cycle, QObject* view, TWhich which)
{
    // The camera as it was when the cycle last started: an edit or another
    // choice takes effect at the next start.
    struct Followed
    {
        TCameraEntry Entry;
        QString Key;
        bool Running = false;
    };
    auto followed = std::make_shared<Followed>();
    connect(
        &cycle, &TFetchCycle::RunningChanged, view, [this, view, followed, which](bool running) {
            if (!running) {
                // Clearing the flag as it is read reports a stop once, and a stop without a start
                // not at all.
                if (std::exchange(followed->Running, false))
                    m_health.FetchingStopped(followed->Key, view);
                return;
            }
            const TCameraEntry entry = which();
            const QString key = KeyOf(entry);
            // Another camera: the one before is no longer watched by this view.
            if (followed->Running && key != followed->Key)
                m_health.FetchingStopped(followed->Key, view);
            followed->Running = true;
            followed->Entry = entry;
            followed->Key = key;
            // A refresh rate of 0 or less is passed on as 1 second.
            m_health.FetchingStarted(key, TitleOf(entry),
                                     std::chrono::seconds(qMax(1, entry.Camera.RefreshRate)), view);
        });
    connect(&cycle, &TFetchCycle::PictureArrived, view,
            [this, followed](const QByteArray& bytes, bool same) {
                // The health hears of each arrival, even of bytes that came before; only the
                // history skips those.
                m_health.PictureArrived(followed->Key);
                // Only a camera in a file has a history; the same bytes again
                // are kept once.
                const QString key = HistoryKeyFor(followed->Entry.FileName);
                if (!same && !key.isEmpty())
                    m_history.Keep(key, bytes, QDateTime::currentDateTimeUtc());
            });
    connect(&cycle, &TFetchCycle::FetchFailed, view,
            [this, followed](const QString& text) { m_health.FetchFailed(followed->Key, text); });
    // By then the view is no longer whole, so the context is this object and only the view's
    // pointer is passed on.
    connect(view, &QObject::destroyed, this, [this, view, followed] {
        if (followed->Running)
            m_health.FetchingStopped(followed->Key, view);
    });
}
