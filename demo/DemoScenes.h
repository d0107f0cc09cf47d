#pragma once

#include <span>

#include <QByteArrayView>
#include <QtGlobal>

class QDateTime;
class QImage;
class QPainter;
class QString;

// One picture the demo camera serves: where, under what name on its page, and
// how it is drawn. Every scene is 640 x 480 and moves with the time it is
// given, so a camera fetched every few seconds shows something new each time.
struct DemoScene
{
    const char* path;
    const char* name;
    QImage (*render)(const QDateTime& time, quint64 frame);
};

// Every scene the demo camera serves, the clock first.
std::span<const DemoScene> DemoScenes();
// The scene served at path, or nullptr.
const DemoScene* FindDemoScene(QByteArrayView path);

// The clock that drives a scene's motion: seconds of the day, smooth across
// milliseconds, so that every period of a whole number of seconds that divides
// a day runs without a jump.
double SceneSeconds(const QDateTime& time);
// Where a repeating motion of the given period stands at seconds, 0 to 1.
double SceneCycle(double seconds, double period);
// A number in [0, 1) that stays the same for the same index; places rain
// drops, snow flakes and the like without any random state.
double SceneNoise(int index);

// The caption a web camera stamps on its pictures: the place and the time in
// a band at the foot, the frame number at the top right.
void DrawSceneCaption(QPainter& p, const QString& place, const QDateTime& time, quint64 frame);
