#pragma once

#include <QtGlobal>

class QDateTime;
class QImage;

// A harbour: boats cross the bay, the tide rises and falls on the quay wall
// once every two minutes, and the lighthouse blinks.
class HarbourScene
{
public:
    static QImage render(const QDateTime& time, quint64 frame);
};
