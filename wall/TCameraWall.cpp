#include "wall/TCameraWall.h"

#include <QCloseEvent>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QHash>
#include <QScreen>
#include <QPalette>
#include <QSettings>
#include <QVBoxLayout>

#include <malloc.h>

#include <chrono>

#include "catalogue/TCatalogue.h"
#include "core/Work.h"
#include "desktop/ScreenFit.h"
#include "desktop/TFullScreen.h"
#include "fetch/TSparePool.h"
#include "prefs/FormStorage.h"
#include "wall/TDownloadSlots.h"
#include "wall/TWallTile.h"
#include "wall/WallGrid.h"

namespace {
const QString kGroup = QStringLiteral("CameraWall");
const QString kAll = QStringLiteral("All cameras");
} // namespace

TCameraWall::TCameraWall(TCatalogue& catalogue, TDecodeService& decoder, QWidget* parent)
    : QWidget(parent, Qt::Window), m_catalogue(catalogue), m_decoder(decoder),
      m_chooser(new QComboBox(this)), m_area(new QWidget(this)), m_slots(new TDownloadSlots(this)),
      m_spares(std::make_shared<TSparePool>())
{
    setObjectName(QStringLiteral("CameraWall"));
    // Pictures waiting to be decoded hold new downloads back.
    m_slots->SetDecodeQueue([this] { return m_decoder.Pending(); });
    setWindowTitle(QStringLiteral("Camera Wall"));
    m_chooser->setObjectName(QStringLiteral("GroupChooser"));
    m_chooser->setAccessibleName(QStringLiteral("Group"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_chooser);
    layout->addWidget(m_area, 1);
    // Cells the grid leaves empty look like the tiles' own dark ground.
    QPalette ground = m_area->palette();
    ground.setColor(QPalette::Window, QColor(24, 24, 24));
    m_area->setPalette(ground);
    m_area->setAutoFillBackground(true);
    // The grid follows the area, which also changes without the window: the
    // chooser and the margins go and come back with full screen.
    m_area->installEventFilter(this);
    resize(800, 600);
    // A thousand cameras free a picture's bytes and decodes hundreds of times
    // a second, on several threads; glibc keeps what they freed in its heaps.
    // What the wall holds stays what it shows only if that goes back.
    m_trim.setInterval(std::chrono::seconds(10));
    connect(&m_trim, &QTimer::timeout, this, [] { Work::Run([] { malloc_trim(0); }); });
    connect(m_chooser, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_filling)
            SyncTiles();
    });
    // Each change reaches only its camera's tile; the others fetch on.
    connect(&m_catalogue, &TCatalogue::Added, this, &TCameraWall::SyncTiles);
    connect(&m_catalogue, &TCatalogue::Removed, this, &TCameraWall::SyncTiles);
    connect(&m_catalogue, &TCatalogue::Updated, this, &TCameraWall::SyncTiles);
    connect(&m_catalogue, &TCatalogue::Changed, this, &TCameraWall::ReloadGroups);

    // Full screen is the tiles alone, edge to edge.
    m_fullScreen = new TFullScreen(this);
    m_escapeCloses = new QAction(QStringLiteral("Close"), this);
    m_escapeCloses->setObjectName(QStringLiteral("EscapeClosesWall"));
    m_escapeCloses->setShortcut(QKeySequence(Qt::Key_Escape));
    addAction(m_escapeCloses);
    connect(m_escapeCloses, &QAction::triggered, this, &QWidget::close);
    auto* closeWall = new QAction(QStringLiteral("Close"), this);
    closeWall->setObjectName(QStringLiteral("CloseWall"));
    closeWall->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    addAction(closeWall);
    connect(closeWall, &QAction::triggered, this, &QWidget::close);
    auto* mainWindow = new QAction(QStringLiteral("Main Window"), this);
    mainWindow->setObjectName(QStringLiteral("MainWindow"));
    mainWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W));
    addAction(mainWindow);
    connect(mainWindow, &QAction::triggered, this, &TCameraWall::MainWindowRequested);
    // While a tile is shown large, Esc goes back to the wall.
    m_leaveLarge = new QAction(QStringLiteral("Back to the Wall"), this);
    m_leaveLarge->setObjectName(QStringLiteral("LeaveLargeTile"));
    m_leaveLarge->setShortcut(QKeySequence(Qt::Key_Escape));
    m_leaveLarge->setEnabled(false);
    addAction(m_leaveLarge);
    connect(m_leaveLarge, &QAction::triggered, this, &TCameraWall::LeaveLarge);
    connect(m_fullScreen, &TFullScreen::Changed, this, [this, layout](bool full) {
        // Leaving full screen another way (F11) leaves the large tile too.
        if (!full && m_large)
            LeaveLarge();
        // Esc belongs to full screen while there is one to leave.
        m_escapeCloses->setEnabled(!full);
        m_chooser->setVisible(!full);
        const int margin = full ? 0 : 4;
        layout->setContentsMargins(margin, margin, margin, margin);
    });
    ReloadGroups();
}

TCameraWall::~TCameraWall()
{
    // Destroyed while full screen, the window leaves it on its way out, when
    // what the change touches here is gone.
    disconnect(m_fullScreen, nullptr, this, nullptr);
    for (TWallTile* tile : std::as_const(m_tiles))
        tile->Stop();
}

void TCameraWall::ReloadGroups()
{
    // Groups keep their places and never go, so the chooser only grows and
    // the chosen entry stays what it was.
    const QStringList groups = m_catalogue.Groups();
    m_filling = true;
    if (m_chooser->count() == 0)
        m_chooser->addItem(kAll);
    for (qsizetype g = m_chooser->count() - 1; g < groups.size(); ++g)
        m_chooser->addItem(groups.at(g));
    if (m_chooser->currentIndex() < 0)
        m_chooser->setCurrentIndex(0);
    m_filling = false;
    SyncTiles();
}

void TCameraWall::ChooseGroup(int index)
{
    // The tiles are rebuilt through the chooser's signal, which stays silent when the index is
    // already the current one.
    m_chooser->setCurrentIndex(index);
}

int TCameraWall::ChosenGroup() const
{
    return m_chooser->currentIndex();
}

void TCameraWall::SyncTiles()
{
    const int chosen = m_chooser->currentIndex();
    const QList<TCatalogue::TId> ids =
        chosen <= 0 ? m_catalogue.AllCameras() : m_catalogue.CamerasIn(chosen - 1);
    // A tile whose camera is unchanged goes on as it is; a changed camera
    // gets a new tile, a gone one loses its own.
    QHash<TCatalogue::TId, TWallTile*> kept;
    for (TWallTile* tile : std::as_const(m_tiles))
        kept.insert(tile->Id(), tile);
    QList<TWallTile*> tiles;
    QList<TWallTile*> made;
    for (const TCatalogue::TId id : ids) {
        const TCamera camera = m_catalogue.Camera(id);
        // A lone hyphen is the menu's separator line, not a camera.
        if (camera.CameraTitle == QLatin1String("-"))
            continue;
        TWallTile* tile = kept.value(id);
        if (tile && tile->Camera() == camera) {
            kept.remove(id);
            tiles.append(tile);
            continue;
        }
        tile = new TWallTile(camera, id, *m_slots, m_decoder, m_area);
        tile->Cycle().setSparePool(m_spares);
        connect(tile, &TWallTile::Activated, this, [this](TWallTile* t) {
            if (m_catalogue.Contains(t->Id()))
                Q_EMIT CameraActivated(t->Id());
        });
        connect(tile, &TWallTile::MoveRequested, this, &TCameraWall::MoveSelection);
        // Enter on the full-screen wall shows the tile large (and back);
        // on the window it shows the camera in the main window.
        connect(tile, &TWallTile::EnterPressed, this, [this](TWallTile* t) {
            if (m_large == t)
                LeaveLarge();
            else if (m_fullScreen->IsFullScreen())
                WatchLarge(t);
            else if (m_catalogue.Contains(t->Id()))
                Q_EMIT CameraActivated(t->Id());
        });
        connect(tile, &TWallTile::FullScreenRequested, this, &TCameraWall::WatchLarge);
        connect(tile, &TWallTile::LookBackRequested, this, [this](TWallTile* t) {
            if (m_catalogue.Contains(t->Id()))
                Q_EMIT LookBackRequested(t->Id());
        });
        tiles.append(tile);
        made.append(tile);
    }
    // Aborts the downloads of the tiles that go; a tile whose step is still
    // on the stack goes when the step unwinds.
    if (m_large && kept.contains(m_large->Id()) && kept.value(m_large->Id()) == m_large)
        LeaveLarge();
    for (TWallTile* tile : std::as_const(kept))
        tile->Retire();
    if (made.isEmpty() && kept.isEmpty() && tiles == m_tiles)
        return;
    m_tiles = tiles;
    for (TWallTile* tile : std::as_const(made))
        Q_EMIT TileAdded(tile);
    // The budget goes by wall order, which may have changed.
    ApplyLive();
    LayoutTiles(true);
    for (TWallTile* tile : std::as_const(made))
        tile->show();
    if (m_large)
        LayoutTiles();
    if (isVisible())
        StartTiles(made);
}

void TCameraWall::SetLive(bool playLive, int budget)
{
    m_playLive = playLive;
    m_budget = std::max(0, budget);
    ApplyLive();
}

void TCameraWall::ApplyLive()
{
    int live = 0;
    for (TWallTile* tile : std::as_const(m_tiles)) {
        // A motion JPEG camera, known only by its answer, stays on the
        // fetch cycle: the budget counts the streams it can see.
        const bool within = m_playLive && tile->StreamCamera() && live < m_budget;
        if (within)
            ++live;
        tile->SetLive(m_playLive, within, m_budget);
    }
}

void TCameraWall::StartTiles(const QList<TWallTile*>& tiles)
{
    // Each live stream opens a connection and starts a decoder: spread out,
    // a wall of many does not ask its servers (and the processor) for all
    // of them in one instant.
    int live = 0;
    for (TWallTile* tile : tiles) {
        if (tile->PlaysLive())
            tile->Start(kLiveStagger * live++);
        else
            tile->Start();
    }
}

void TCameraWall::WatchLarge(TWallTile* tile)
{
    if (!tile || !m_tiles.contains(tile))
        return;
    if (m_large && m_large != tile)
        m_large->SetLarge(false);
    m_large = tile;
    if (!m_fullScreen->IsFullScreen()) {
        m_fullForLarge = true;
        m_fullScreen->Enter();
    }
    // Esc is the large tile's while it is shown.
    m_fullScreen->LeaveAction()->setEnabled(false);
    m_leaveLarge->setEnabled(true);
    tile->SetLarge(true);
    LayoutTiles();
    tile->setFocus(Qt::OtherFocusReason);
}

void TCameraWall::LeaveLarge()
{
    TWallTile* const tile = m_large;
    if (!tile)
        return;
    m_large = nullptr;
    m_leaveLarge->setEnabled(false);
    tile->SetLarge(false);
    if (std::exchange(m_fullForLarge, false))
        m_fullScreen->Leave();
    m_fullScreen->LeaveAction()->setEnabled(m_fullScreen->IsFullScreen());
    for (TWallTile* t : std::as_const(m_tiles))
        t->show();
    LayoutTiles();
    tile->setFocus(Qt::OtherFocusReason);
}

void TCameraWall::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A minimised wall converts no frames; its streams play on.
    if (event->type() == QEvent::WindowStateChange) {
        const bool seen = !(windowState() & Qt::WindowMinimized);
        for (TWallTile* tile : std::as_const(m_tiles))
            tile->SetWindowSeen(seen);
    }
}

void TCameraWall::LayoutTiles(bool reorder)
{
    const QSize size = m_area->size();
    m_grid = BestGrid(int(m_tiles.size()), size);
    const int columns = m_grid.width();
    const int rows = m_grid.height();
    // Each row of the grid is a widget of its own, holding its tiles: for
    // every widget it repaints, Qt walks the siblings above it and its
    // parent's opaque children, so a thousand tiles side by side made each
    // repainted tile (and age badge) cost a walk over all the others.
    while (m_rows.size() < rows) {
        auto* row = new QWidget(m_area);
        row->setObjectName(QStringLiteral("WallRow"));
        m_rows.append(row);
    }
    for (int r = 0; r < m_rows.size(); ++r) {
        if (r >= rows) {
            m_rows[r]->hide();
            continue;
        }
        const int y0 = size.height() * r / rows;
        const int y1 = size.height() * (r + 1) / rows;
        m_rows[r]->setGeometry(0, y0, size.width(), y1 - y0);
        m_rows[r]->show();
    }
    QWidget* const focused = QApplication::focusWidget();
    for (int i = 0; i < m_tiles.size(); ++i) {
        const int c = i % columns;
        const int r = i / columns;
        TWallTile* tile = m_tiles[i];
        if (tile->parentWidget() != m_rows[r]) {
            // A new tile is shown by the caller once it is in place.
            const bool shown = !tile->isHidden();
            tile->setParent(m_rows[r]);
            if (shown)
                tile->show();
            reorder = true;
        }
        const int x0 = size.width() * c / columns;
        const int x1 = size.width() * (c + 1) / columns;
        tile->setGeometry(x0, 0, x1 - x0, m_rows[r]->height());
    }
    if (m_large && m_tiles.contains(m_large)) {
        // The large tile alone fills the area; the others are hidden, and so
        // convert no frames.
        QWidget* const row = m_large->parentWidget();
        for (QWidget* other : std::as_const(m_rows))
            if (other != row)
                other->hide();
        row->setGeometry(QRect(QPoint(0, 0), size));
        for (TWallTile* tile : std::as_const(m_tiles))
            if (tile != m_large && tile->parentWidget() == row)
                tile->hide();
        m_large->setGeometry(row->rect());
    }
    if (!reorder)
        return;
    // Tab order follows the grid's reading order.
    for (int i = 1; i < m_tiles.size(); ++i)
        setTabOrder(m_tiles[i - 1], m_tiles[i]);
    // Moving to another row takes the keyboard focus away from a tile.
    if (focused && QApplication::focusWidget() != focused &&
        m_tiles.contains(qobject_cast<TWallTile*>(focused)))
        focused->setFocus(Qt::OtherFocusReason);
}

void TCameraWall::MoveSelection(TWallTile* from, int dx, int dy)
{
    const int i = int(m_tiles.indexOf(from));
    if (i < 0 || m_grid.width() <= 0)
        return;
    const int columns = m_grid.width();
    // Left and right run on across row ends and stop at the first and last tile; up and down do
    // nothing where no tile is. With 7 tiles in 3 columns, right from 2 goes to 3, right from 6
    // stays at 6, and down from 4 would be 7, so the focus stays.
    int next = i + dx + dy * columns;
    if (dx != 0)
        next = std::clamp(next, 0, int(m_tiles.size()) - 1);
    if (next < 0 || next >= m_tiles.size())
        return;
    m_tiles[next]->setFocus(Qt::OtherFocusReason);
}

bool TCameraWall::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_area && event->type() == QEvent::Resize)
        LayoutTiles();
    return QWidget::eventFilter(watched, event);
}

void TCameraWall::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Stored on another screen, or at another scale factor: it fits this one,
    // frame and all.
    QScreen* here = screen();
    if (here && !m_fullScreen->IsFullScreen()) {
        const QRect frame = frameGeometry();
        const QRect fitted = FitToScreen(frame, here->availableGeometry());
        if (fitted.isValid() && fitted != frame) {
            move(fitted.topLeft());
            resize(size() - (frame.size() - fitted.size()));
        }
    }
    Q_EMIT OpenChanged(true);
    m_trim.start();
    LayoutTiles();
    StartTiles(m_tiles);
}

void TCameraWall::closeEvent(QCloseEvent* event)
{
    LeaveLarge();
    for (TWallTile* tile : std::as_const(m_tiles))
        tile->Stop();
    m_trim.stop();
    SaveState(false);
    event->accept();
    Q_EMIT OpenChanged(false);
}

void TCameraWall::SaveState(bool open) const
{
    const auto store = FormStorage::OpenStore();
    store->beginGroup(kGroup);
    store->setValue(QStringLiteral("Group"), m_chooser->currentText());
    store->setValue(QStringLiteral("Geometry"), saveGeometry());
    store->setValue(QStringLiteral("Screen"), QGuiApplication::screens().indexOf(screen()));
    store->setValue(QStringLiteral("Open"), open);
    store->endGroup();
}

bool TCameraWall::RestoreState()
{
    const auto store = FormStorage::OpenStore();
    store->beginGroup(kGroup);
    const int index = m_chooser->findText(store->value(QStringLiteral("Group")).toString());
    if (index >= 0)
        ChooseGroup(index);
    restoreGeometry(store->value(QStringLiteral("Geometry")).toByteArray());
    m_storedScreen = store->value(QStringLiteral("Screen"), -1).toInt();
    return store->value(QStringLiteral("Open"), false).toBool();
}

bool TCameraWall::WasOpen()
{
    // Static, so the answer needs no wall: the path joins group and key to the same entry
    // SaveState() writes.
    const auto store = FormStorage::OpenStore();
    return store->value(kGroup + QStringLiteral("/Open"), false).toBool();
}
