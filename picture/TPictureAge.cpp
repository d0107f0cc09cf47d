#include "picture/TPictureAge.h"

#include <algorithm>
#include <limits>

#include <QLocale>

namespace {

// The local time of day to the second. A wall's cameras deliver hundreds of
// pictures a second, most of them within the same second as the one before:
// the local-time conversion is done once a second, not once a picture.
QString LocalClockText(const QDateTime& moment)
{
    thread_local qint64 lastSecond = std::numeric_limits<qint64>::min();
    thread_local QString lastText;
    const qint64 second = moment.toSecsSinceEpoch();
    if (second != lastSecond || lastText.isEmpty()) {
        lastText = moment.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
        lastSecond = second;
    }
    return lastText;
}

} // namespace

TPictureAge::TPictureAge(Clock clock) : m_clock(std::move(clock)) {}

void TPictureAge::PictureShown(const QDateTime& arrived, bool sameBytes,
                               const QDateTime& lastModified, int intervalSeconds)
{
    if (sameBytes && m_changed.isValid()) {
        ++m_repeats;
    } else {
        m_changed = arrived;
        m_repeats = 0;
    }
    m_arrived = arrived;
    m_arrivedText = LocalClockText(arrived);
    m_lastModified = lastModified;
    m_interval = qMax(1, intervalSeconds);
    m_failed = false;
}

void TPictureAge::FetchFailed()
{
    // Holds until the next PictureShown clears it; the recorded times stay.
    m_failed = true;
}

// Only the clock is carried over; everything else returns to its initial value.
void TPictureAge::Reset()
{
    *this = TPictureAge(std::move(m_clock));
}

qint64 TPictureAge::SecondsSince(const QDateTime& moment, const QDateTime& now)
{
    // A clock set back shows no negative ages.
    return qMax<qint64>(0, moment.secsTo(now));
}

QString TPictureAge::StaleReason() const
{
    return HasPicture() ? StaleReason(m_clock()) : QString();
}

QString TPictureAge::StaleReason(const QDateTime& now) const
{
    if (!HasPicture())
        return {};
    if (m_failed)
        return QStringLiteral("no new picture for %1").arg(Duration(SecondsSince(m_changed, now)));
    const qint64 staleAfter = qint64(kStaleIntervals) * m_interval;
    if (m_repeats >= kStaleRepeats && SecondsSince(m_changed, now) >= staleAfter)
        return QStringLiteral("unchanged for %1").arg(Duration(SecondsSince(m_changed, now)));
    // Nothing came, whatever the download under way is doing (a server that
    // drips its answer keeps it going for hours).
    if (SecondsSince(m_arrived, now) > std::max<qint64>(staleAfter, kStaleFloorSeconds))
        return QStringLiteral("no new picture for %1").arg(Duration(SecondsSince(m_changed, now)));
    if (!m_lastModified.isValid())
        return {};
    // A server clock a minute or more ahead dates its picture in the future.
    if (now.secsTo(m_lastModified) > kClockSkewSeconds)
        return QStringLiteral("server picture from %1, ahead of this clock")
            .arg(ServerTime(m_lastModified, now));
    if (SecondsSince(m_lastModified, now) > staleAfter)
        return QStringLiteral("server picture from %1").arg(ServerTime(m_lastModified, now));
    return {};
}

QString TPictureAge::ServerTime(const QDateTime& time, const QDateTime& now)
{
    // The day when it is not today, the year when it is not this year.
    const QDateTime local = time.toLocalTime();
    const QDate today = now.toLocalTime().date();
    const QString format = local.date() == today ? QStringLiteral("HH:mm")
                           : local.date().year() == today.year()
                               ? QStringLiteral("d MMM HH:mm")
                               : QStringLiteral("d MMM yyyy HH:mm");
    // The C locale keeps month names English on any system.
    return QLocale::c().toString(local, format);
}

TPictureAge::TTexts TPictureAge::Texts() const
{
    TTexts texts;
    if (!HasPicture())
        return texts;
    // One reading of the clock: the texts never disagree about the second.
    const QDateTime now = m_clock();
    const QString reason = StaleReason(now);
    texts.Short = Duration(SecondsSince(m_arrived, now));
    texts.Stale = !reason.isEmpty();
    texts.Age = texts.Stale ? reason : texts.Short + QStringLiteral(" ago");
    texts.Text = m_arrivedText + QStringLiteral(" \u00B7 ") + texts.Age;
    return texts;
}

QString TPictureAge::Text() const
{
    return Texts().Text;
}

QString TPictureAge::ShortText() const
{
    return HasPicture() ? Duration(SecondsSince(m_arrived)) : QString();
}

QString TPictureAge::Duration(qint64 seconds)
{
    // Asked for by every badge every second: no format string parsed.
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral(" s");
    if (seconds < 3600)
        return QStringLiteral("%1 min").arg(seconds / 60);
    if (seconds < 86400)
        return QStringLiteral("%1 h").arg(seconds / 3600);
    const qint64 days = seconds / 86400;
    return days == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(days);
}
