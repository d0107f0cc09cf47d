#pragma once

#include <QString>
#include <QtGlobal>

// The progress text for panel 1 after a piece of body bytes. With a known
// content length it also sets the gauge position, capped to a full bar;
// without one the position is left as it was.
QString DocDataText(qint64 contentLength, qint64 rcvdCount, int* gaugePosition);
