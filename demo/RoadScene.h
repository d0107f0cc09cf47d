#pragma once

#include <QtGlobal>

class QDateTime;
class QImage;

// A valley road: cars come and go, the centre line rushes past, and the weather
// turns from sun to cloud to rain and back once every two minutes.
class RoadScene
{
public:
    static QImage render(const QDateTime& time, quint64 frame);
};
