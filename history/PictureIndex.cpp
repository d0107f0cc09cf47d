/*
 * Answers position questions about a camera's picture times by binary search. The list must be
 * ascending, or the results mean nothing.
 */
#include "history/PictureIndex.h"

#include <algorithm>

qsizetype NearestPicture(const TPictureTimes& times, qint64 utcMsecs)
{
    if (times.isEmpty())
        return -1;
    const auto after = std::lower_bound(times.cbegin(), times.cend(), utcMsecs);
    if (after == times.cbegin())
        return 0;
    if (after == times.cend())
        return times.size() - 1;
    const auto before = after - 1;
    return (utcMsecs - *before <= *after - utcMsecs ? before : after) - times.cbegin();
}

qsizetype StepByTime(const TPictureTimes& times, qsizetype index, qint64 msecs)
{
    if (times.isEmpty())
        return -1;
    // An index out of range is pulled to the nearest end, so at() below is valid.
    index = std::clamp<qsizetype>(index, 0, times.size() - 1);
    const qint64 target = times.at(index) + msecs;
    if (msecs >= 0) {
        // With times 0, 10 and 50, a step of +5 from index 1 aims at 15 and lands on index 2.
        const auto at = std::lower_bound(times.cbegin() + index, times.cend(), target);
        return at == times.cend() ? times.size() - 1 : at - times.cbegin();
    }
    // With the same times, -5 from index 2 aims at 45; the first later time is index 2, so the one
    // before it, index 1, is returned.
    const auto after = std::upper_bound(times.cbegin(), times.cbegin() + index + 1, target);
    return after == times.cbegin() ? 0 : (after - 1) - times.cbegin();
}

std::pair<qsizetype, qsizetype> PicturesBetween(const TPictureTimes& times, qint64 fromMsecs,
                                                qint64 toMsecs)
{
    const auto first = std::lower_bound(times.cbegin(), times.cend(), fromMsecs);
    // Times 10, 20 and 30 with a span of 15 to 30 give {1, 3}. A span that ends before it starts
    // gives two equal indices.
    const auto end = std::upper_bound(first, times.cend(), toMsecs);
    return {first - times.cbegin(), std::max(first, end) - times.cbegin()};
}
