#pragma once

#include <functional>

#include <QObject>
#include <QString>

#include "catalogue/CameraFiles.h"

class TCameraHealth;
class TFetchCycle;
class THistoryStore;

// Watches every camera that is fetching, in the main window and on the wall:
// keeps each new picture for looking back, and tells the camera health what
// became of each fetch. A view's fetch cycle is followed for as long as the
// view lives.
class TCameraWatch : public QObject
{
    Q_OBJECT
public:
    TCameraWatch(THistoryStore& history, TCameraHealth& health, QObject* parent = nullptr);

    // The camera a view fetches, read whenever its cycle starts.
    using TWhich = std::function<TCameraEntry()>;
    // Follows cycle, which belongs to view; view's going away ends the watch.
    void Follow(TFetchCycle& cycle, QObject* view, TWhich which);

    // The key a camera is watched under: its history key, or its address for
    // a camera in no file; and the name it is told by.
    static QString KeyOf(const TCameraEntry& entry);
    static QString TitleOf(const TCameraEntry& entry);

private:
    THistoryStore& m_history;
    TCameraHealth& m_health;
};
