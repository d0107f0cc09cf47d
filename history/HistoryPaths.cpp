/*
 * Maps camera names and UTC times to the folders and file names of kept pictures, and back again.
 * Writing goes from a time through SplitDay to a day folder and a file name; reading parses both
 * names strictly and adds the day's midnight to the time of day. The two directions must stay
 * exact inverses, since a picture's time is recovered from its names alone. Keys pass through
 * IsUsableHistoryKey before they are returned, and an empty string stands for no key.
 */
#include "history/HistoryPaths.h"

#include <chrono>

#include <QDir>
#include <QFileInfo>

#include "catalogue/Camera.h"
#include "catalogue/CamsFolder.h"

namespace {

constexpr qint64 kMsecsPerDay = 24 * 3600 * 1000;

// Cleaning drops a trailing separator except for the root "/", so the check keeps the root from
// becoming "//".
QString WithSeparator(QString folder)
{
    folder = QDir::cleanPath(folder);
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

// Days since 1970-01-01 and the time of day, also for times before the epoch.
std::pair<qint64, qint64> SplitDay(qint64 utcMsecs)
{
    // Division truncates towards zero, so a negative remainder is moved into the day before: -1 ms
    // first gives day 0 and rest -1, then day -1 and rest 86399999, which is 1969-12-31
    // 23:59:59.999.
    qint64 day = utcMsecs / kMsecsPerDay;
    qint64 rest = utcMsecs % kMsecsPerDay;
    if (rest < 0) {
        rest += kMsecsPerDay;
        --day;
    }
    return {day, rest};
}

// The value of count decimal digits at text[from], or -1.
int Digits(QStringView text, qsizetype from, int count)
{
    // The caller must have checked the length, as text is indexed without a bounds test here.
    // Signs, blanks and non-ASCII digits all give -1.
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[from + i];
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

} // namespace

bool IsUsableHistoryKey(const QString& key)
{
    return !key.isEmpty() && key != QLatin1String(".") && key != QLatin1String("..") &&
           !key.contains(u'/') && !key.contains(QChar(0));
}

QString HistoryKeyFor(const QString& cameraFileName)
{
    const QString suffix = QStringLiteral(".ovc");
    if (!cameraFileName.endsWith(suffix, Qt::CaseInsensitive))
        return {};
    // A file named just ".ovc" leaves an empty key, which the check below turns down.
    const QString key = cameraFileName.chopped(suffix.size());
    return IsUsableHistoryKey(key) ? key : QString();
}

QString HistoryKeyForTitle(const QString& title)
{
    const QString key = TrimRight(title);
    return IsUsableHistoryKey(key) ? key : QString();
}

QString HistoryFolderFor(const QString& executablePath, const QString& overrideFolder)
{
    if (!overrideFolder.isEmpty())
        return WithSeparator(QFileInfo(overrideFolder).absoluteFilePath());
    // The same place rules as the camera folder, so the two stay side by side.
    const QString cams = QDir::cleanPath(CamsFolderFor(executablePath));
    // absolutePath() drops the last part, which works only because cams was cleaned: "/x/cams"
    // gives "/x", while "/x/cams/" would give "/x/cams" and put the history inside it.
    return WithSeparator(QFileInfo(cams).absolutePath() + QStringLiteral("/history"));
}

QString DayFolderName(qint64 utcMsecs)
{
    using namespace std::chrono;
    const year_month_day date{sys_days{days{SplitDay(utcMsecs).first}}};
    return QStringLiteral("%1-%2-%3")
        .arg(int(date.year()), 4, 10, QLatin1Char('0'))
        .arg(unsigned(date.month()), 2, 10, QLatin1Char('0'))
        .arg(unsigned(date.day()), 2, 10, QLatin1Char('0'));
}

QString PictureFileName(qint64 utcMsecs)
{
    // For example, a rest of 50707123 ms gives 14 hours, 845 % 60 = 5 minutes, 50707 % 60 = 7
    // seconds and 123 ms, so "140507.123.jpg". The zero padding keeps the length at the 14
    // characters PictureTime demands.
    const qint64 rest = SplitDay(utcMsecs).second;
    const auto two = [](qint64 value) {
        return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
    };
    return two(rest / 3600000) + two(rest / 60000 % 60) + two(rest / 1000 % 60) + u'.' +
           QStringLiteral("%1").arg(rest % 1000, 3, 10, QLatin1Char('0')) + QStringLiteral(".jpg");
}

QString PicturePath(const QString& folder, const QString& key, qint64 utcMsecs)
{
    QString path = folder;
    if (!path.endsWith(u'/'))
        path += u'/';
    return path + key + u'/' + DayFolderName(utcMsecs) + u'/' + PictureFileName(utcMsecs);
}

std::optional<qint64> DayStart(QStringView dayName)
{
    // The exact length comes first, as it makes the fixed positions below valid to index.
    if (dayName.size() != 10 || dayName[4] != u'-' || dayName[7] != u'-')
        return std::nullopt;
    const int year = Digits(dayName, 0, 4);
    const int month = Digits(dayName, 5, 2);
    const int day = Digits(dayName, 8, 2);
    if (year < 0 || month < 0 || day < 0)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                              std::chrono::day(unsigned(day))};
    // Digits alone would let through a month 13 or a 30 February; ok() knows month lengths and
    // leap years.
    if (!date.ok())
        return std::nullopt;
    return qint64(sys_days(date).time_since_epoch().count()) * kMsecsPerDay;
}

std::optional<qint64> PictureTime(QStringView dayName, QStringView fileName)
{
    // HHMMSS.mmm.jpg
    if (fileName.size() != 14 || fileName[6] != u'.' || !fileName.endsWith(u".jpg"))
        return std::nullopt;
    const std::optional<qint64> start = DayStart(dayName);
    const int hours = Digits(fileName, 0, 2);
    const int minutes = Digits(fileName, 2, 2);
    const int seconds = Digits(fileName, 4, 2);
    const int msecs = Digits(fileName, 7, 3);
    if (!start || hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 ||
        seconds > 59 || msecs < 0)
        return std::nullopt;
    // "140507.123.jpg" adds (14 * 60 + 5) * 60 + 7 = 50707 seconds and 123 ms to the day's
    // midnight.
    return *start + ((hours * 60 + minutes) * 60 + seconds) * qint64(1000) + msecs;
}
