#pragma once

#include <utility>

#include <QList>

// A camera's kept pictures as the look-back window and the export see them:
// their UTC times in milliseconds since the epoch, ascending, one per picture.
using TPictureTimes = QList<qint64>;

// The picture nearest to utcMsecs (the earlier one on a tie); -1 when there is none.
qsizetype NearestPicture(const TPictureTimes& times, qint64 utcMsecs);

// From the picture at index by a span of time (negative: back): forward, the
// first picture at least that much later, else the last; back, the last one at
// least that much earlier, else the first. A gap is jumped over whole.
qsizetype StepByTime(const TPictureTimes& times, qsizetype index, qint64 msecs);

// The pictures kept from fromMsecs to toMsecs, both included, as the index of
// the first and one past the last.
std::pair<qsizetype, qsizetype> PicturesBetween(const TPictureTimes& times, qint64 fromMsecs,
                                                qint64 toMsecs);
