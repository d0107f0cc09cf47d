#pragma once

#include <QtGlobal>

class QDateTime;
class QImage;

// A ski lift: cabins climb and descend on the cable, skiers wind down the
// slope and snow falls.
class SkiLiftScene
{
public:
    static QImage render(const QDateTime& time, quint64 frame);
};
