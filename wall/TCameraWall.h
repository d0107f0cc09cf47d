#pragma once

#include <chrono>
#include <memory>

#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "wall/TWallTile.h"

class QAction;
class QComboBox;
class TFullScreen;
class TCatalogue;
class TDecodeService;
class TDownloadSlots;
class TSparePool;

// The camera wall: a window (not modal) with a group chooser ("All cameras"
// and every group of the catalogue, in menu order) over one tile per camera
// of the chosen group, laid out in the grid that makes the tiles largest.
// Its group, place, size and screen, and whether it was open, live in the
// settings group "CameraWall". F11 makes it full screen (the tiles alone,
// filling the screen); Esc leaves full screen or else closes it, as Ctrl+W
// does; Ctrl+Shift+W brings the main window back.
class TCameraWall : public QWidget
{
    Q_OBJECT
public:
    TCameraWall(TCatalogue& catalogue, TDecodeService& decoder, QWidget* parent = nullptr);
    ~TCameraWall() override;

    // Adds the catalogue's new groups to the chooser, keeping the group, and
    // brings the tiles in line with the catalogue.
    void ReloadGroups();
    // 0 is "All cameras", then the groups in menu order.
    void ChooseGroup(int index);
    int ChosenGroup() const;
    QComboBox* GroupChooser() const { return m_chooser; }
    QList<TWallTile*> Tiles() const { return m_tiles; }
    TDownloadSlots& Slots() const { return *m_slots; }
    // Columns x rows of the grid now shown.
    QSize GridShape() const { return m_grid; }

    // Stores the group, the geometry and whether the wall is open.
    void SaveState(bool open) const;
    // Reads the group and the geometry back; true when it was open.
    bool RestoreState();
    static bool WasOpen();
    // The screen the wall was on when it was last stored; -1 when unknown.
    int StoredScreen() const { return m_storedScreen; }

    TFullScreen& FullScreen() const { return *m_fullScreen; }

    // Live video: stream cameras play live, the first budget of them in wall
    // order; the rest show a keyframe per interval.
    void SetLive(bool playLive, int budget);
    int LiveBudget() const { return m_budget; }
    // Live tiles open their streams this far apart.
    static constexpr std::chrono::milliseconds kLiveStagger{150};
    // "Watch full screen": the tile alone, full screen, on its main stream;
    // LeaveLarge goes back to the wall (and out of full screen when it came
    // in for the tile).
    void WatchLarge(TWallTile* tile);
    void LeaveLarge();
    TWallTile* LargeTile() const { return m_large; }

Q_SIGNALS:
    // A tile was double-clicked or Enter was pressed on it.
    void CameraActivated(quint64 id);
    // A tile was made: for a camera that came into the chosen group, or whose
    // record changed (its old tile goes).
    void TileAdded(TWallTile* tile);
    void LookBackRequested(quint64 id);
    void OpenChanged(bool open);
    void MainWindowRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // One tile per camera of the chosen group, in the catalogue's order. A
    // tile whose camera is unchanged is kept, fetching on; one whose camera
    // changed is made anew; one whose camera left the group goes.
    void SyncTiles();
    // reorder: set the tab order again (it is whenever a tile changes rows).
    void LayoutTiles(bool reorder = false);
    void MoveSelection(TWallTile* from, int dx, int dy);
    // Tells each tile whether it plays live, by the budget in wall order.
    void ApplyLive();
    // Starts tiles, the live ones kLiveStagger apart.
    void StartTiles(const QList<TWallTile*>& tiles);

    TCatalogue& m_catalogue;
    TDecodeService& m_decoder;
    QComboBox* m_chooser = nullptr;
    QWidget* m_area = nullptr;
    TDownloadSlots* m_slots = nullptr;
    // What the tiles receive their pictures in: a few buffers for all of
    // them, not a spare each (a wall may hold a thousand).
    std::shared_ptr<TSparePool> m_spares;
    QList<TWallTile*> m_tiles;
    // The grid's rows, children of m_area, each the parent of its tiles; rows
    // beyond the grid's are hidden, never deleted (a retired tile may still be
    // in one until its step ends).
    QList<QWidget*> m_rows;
    QSize m_grid;
    bool m_filling = false;
    TFullScreen* m_fullScreen = nullptr;
    QAction* m_escapeCloses = nullptr;
    int m_storedScreen = -1;
    bool m_playLive = false;
    int m_budget = 16;
    QPointer<TWallTile> m_large;
    // The wall went full screen for the large tile, and leaves it with it.
    bool m_fullForLarge = false;
    QAction* m_leaveLarge = nullptr;
    // Hands the memory freed on every thread back to the system while open.
    QTimer m_trim;
};
