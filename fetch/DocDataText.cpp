/*
 * Formats download progress; the percentage is rounded down, so 999 of 1000 bytes shows 99%.
 */
#include "fetch/DocDataText.h"

#include <algorithm>

QString DocDataText(qint64 contentLength, qint64 rcvdCount, int* gaugePosition)
{
    if (contentLength <= 0)
        return QStringLiteral("(%1 bytes)").arg(rcvdCount);
    // 64-bit on purpose: count * 100 overflows 32 bits past about 21 MB.
    const qint64 percent = rcvdCount * 100 / contentLength;
    // Only the gauge is clamped; the text may show more than 100%.
    if (gaugePosition)
        *gaugePosition = int(std::clamp<qint64>(percent, 0, 100));
    return QStringLiteral("%1% (%2 bytes)").arg(percent).arg(rcvdCount);
}
