#pragma once

#include <QTest>

#include "fetch/TFetchCycle.h"

// Waits, bounded, until the fetch step under way has ended: its download and
// the showing of its picture. False when it did not end in time.
inline bool WaitForStep(const TFetchCycle& cycle, int boundMs = 10000)
{
    return QTest::qWaitFor([&cycle] { return !cycle.StepPending(); }, boundMs);
}
