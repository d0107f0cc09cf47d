#pragma once

#include <functional>

#include <QDateTime>
#include <QString>

// How old the shown picture is and whether it has gone stale, for the badge
// over a picture. Plain logic fed by the window that fetches; the clock is
// injected so the rules can be checked at any moment.
//
// Stale, with the first reason that holds:
// - the last fetch failed, or no picture came for max(3 intervals, 60 s):
//   "no new picture for 12 min";
// - the camera sent the same bytes again at least 3 times and for at least 3
//   intervals: "unchanged for 25 min";
// - the server's Last-Modified is more than 3 intervals old:
//   "server picture from 13:40" (the day, and the year, when not today), or
//   more than a minute in the future: "server picture from 13:40, ahead of
//   this clock".
class TPictureAge
{
public:
    using Clock = std::function<QDateTime()>;

    // UTC: working ages out needs no time-zone lookups; only the times shown
    // are local.
    explicit TPictureAge(Clock clock = &QDateTime::currentDateTimeUtc);

    // A fetched picture is shown. sameBytes: its bytes equal the previous
    // picture's; lastModified: the server's Last-Modified, or invalid;
    // intervalSeconds: the camera's refresh interval.
    void PictureShown(const QDateTime& arrived, bool sameBytes, const QDateTime& lastModified,
                      int intervalSeconds);
    // A fetch ended without a new picture (the shown one stays).
    void FetchFailed();
    // Another camera: nothing is shown any more.
    void Reset();

    bool HasPicture() const { return m_arrived.isValid(); }
    // "14:03:12 · 2 min ago", or with the reason instead of the age when stale
    // ("14:03:12 · no new picture for 12 min"); empty without a picture.
    QString Text() const;
    // The age alone ("3 s", "2 min"), for a badge kept small while the
    // picture is fresh; empty without a picture.
    QString ShortText() const;
    bool IsStale() const { return !StaleReason().isEmpty(); }
    // Why the picture is stale, empty when it is not.
    QString StaleReason() const;

    // What a badge shows, all read at one moment of the clock.
    struct TTexts
    {
        // Text(), ShortText() and IsStale() as they are now.
        QString Text;
        QString Short;
        bool Stale = false;
        // The part of Text after the clock: the age, or the reason when stale.
        QString Age;
    };
    TTexts Texts() const;

    // "45 s", "12 min", "3 h", "1 day", "4 days" (whole units, rounded down).
    static QString Duration(qint64 seconds);

    static constexpr int kStaleRepeats = 3;
    static constexpr int kStaleIntervals = 3;
    static constexpr int kStaleFloorSeconds = 60;
    static constexpr int kClockSkewSeconds = 60;

private:
    qint64 SecondsSince(const QDateTime& moment) const { return SecondsSince(moment, m_clock()); }
    static qint64 SecondsSince(const QDateTime& moment, const QDateTime& now);
    QString StaleReason(const QDateTime& now) const;
    static QString ServerTime(const QDateTime& time, const QDateTime& now);

    Clock m_clock;
    QDateTime m_arrived;      // the shown picture's arrival
    QString m_arrivedText;    // its local time as shown, worked out once
    QDateTime m_changed;      // arrival of the first picture with the shown bytes
    QDateTime m_lastModified; // the server's, or invalid
    int m_repeats = 0;        // fetches since m_changed that brought the same bytes
    int m_interval = 1;       // seconds
    bool m_failed = false;
};
