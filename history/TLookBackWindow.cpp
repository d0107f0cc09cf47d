/*
 * Lets the user look back through one camera's kept pictures: move along a time line, play them in
 * sequence, save one or export a span as a time-lapse. The store supplies the picture times and
 * signals later changes, while the picture files are read directly from its folder. Movements of
 * the time line lead to ShowCurrent, which starts a background decode; OnDecoded shows the result
 * and decodes again if the position has changed since. Saving and exporting are background jobs
 * too, reporting back to the window. OpenLookBack reuses a window already open for the camera
 * under the same parent.
 */
#include "history/TLookBackWindow.h"

#include <utility>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QDateTimeEdit>
#include <QVBoxLayout>

#include "core/Work.h"
#include "desktop/WindowPlacement.h"
#include "history/HistoryPaths.h"
#include "history/TExportDialog.h"
#include "history/THistoryStore.h"
#include "history/TPictureFrame.h"
#include "history/TTimeLine.h"
#include "history/TimeLapseWriter.h"
#include "picture/JpegCodec.h"

namespace {

constexpr int kPlaySpeeds[] = {10, 25, 30, 60};
// Must be one of kPlaySpeeds: the constructor selects it with findData, which gives -1 for a value
// not in the list and would leave no speed selected.
constexpr int kDefaultPlaySpeed = 25;

QString LocalText(qint64 utcMsecs)
{
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(utcMsecs), QLocale::LongFormat);
}

// A name for a file: the local time without characters some file systems refuse.
QString FileStamp(qint64 utcMsecs)
{
    // Hyphens stand where the time would have colons, as in "2024-05-01 13-45-10". Milliseconds
    // are dropped, so two pictures of the same second get the same stamp.
    return QDateTime::fromMSecsSinceEpoch(utcMsecs).toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
}

// Runs call on the user-interface thread, dropped when the window is gone by then.
template <class Call> void Deliver(QPointer<QObject> window, Call call)
{
    // The cast is unchecked, so window must have been made from a TLookBackWindow. The export job
    // uses this for both its progress and its result, since it may not touch widgets from its own
    // thread.
    PostTo(window, [window, call = std::move(call)]() mutable {
        call(*static_cast<TLookBackWindow*>(window.data()));
    });
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const QString& accessibleName)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setAccessibleName(accessibleName);
    button->setAutoDefault(false);
    return button;
}

} // namespace

// The widgets are made first, then connected, and the index is asked for last, so that its answer
// finds everything in place. The folder is copied from the store, which lets picture paths be
// built without asking the store again.
TLookBackWindow::TLookBackWindow(THistoryStore& store, const QString& key, const QString& title,
                                 QWidget* parent)
    : QWidget(parent, Qt::Window), m_store(&store), m_folder(store.Folder()), m_key(key)
{
    setObjectName(QStringLiteral("LookBack"));
    SetTitle(title);

    Picture = new TPictureFrame(this);
    Picture->setObjectName(QStringLiteral("Picture"));
    Picture->setAccessibleName(QStringLiteral("Picture"));
    TimeLabel = new QLabel(this);
    TimeLabel->setObjectName(QStringLiteral("TimeLabel"));
    TimeLabel->setAccessibleName(QStringLiteral("Time of the picture"));
    TimeLabel->setAlignment(Qt::AlignCenter);
    TimeLine = new TTimeLine(this);
    TimeLine->setObjectName(QStringLiteral("TimeLine"));

    PlayButton = MakeButton(this, "PlayButton", QStringLiteral("&Play"),
                            QStringLiteral("Play as a time-lapse"));
    SpeedChoice = new QComboBox(this);
    SpeedChoice->setObjectName(QStringLiteral("SpeedChoice"));
    SpeedChoice->setAccessibleName(QStringLiteral("Speed"));
    for (const int speed : kPlaySpeeds)
        SpeedChoice->addItem(QStringLiteral("%1 pictures a second").arg(speed), speed);
    SpeedChoice->setCurrentIndex(SpeedChoice->findData(kDefaultPlaySpeed));
    auto* speedLabel = new QLabel(QStringLiteral("S&peed:"), this);
    speedLabel->setObjectName(QStringLiteral("SpeedLabel"));
    speedLabel->setBuddy(SpeedChoice);
    SavePicture = MakeButton(this, "SavePicture", QStringLiteral("&Save picture…"),
                             QStringLiteral("Save picture"));
    ExportTimeLapse = MakeButton(this, "ExportTimeLapse", QStringLiteral("&Export time-lapse…"),
                                 QStringLiteral("Export time-lapse"));
    Status = new QLabel(this);
    Status->setObjectName(QStringLiteral("Status"));
    Status->setAccessibleName(QStringLiteral("Status"));
    KeepingStatus = new QLabel(this);
    KeepingStatus->setObjectName(QStringLiteral("KeepingStatus"));
    KeepingStatus->setAccessibleName(QStringLiteral("Keeping"));
    KeepingStatus->setWordWrap(true);
    GoToTime = new QDateTimeEdit(this);
    GoToTime->setObjectName(QStringLiteral("GoToTime"));
    GoToTime->setAccessibleName(QStringLiteral("Go to the time"));
    GoToTime->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    GoToTime->setCalendarPopup(true);
    // Lets eventFilter see Return and Enter in this field before the field does, so that they act
    // like the Go button.
    GoToTime->installEventFilter(this);
    auto* goToLabel = new QLabel(QStringLiteral("&Go to:"), this);
    goToLabel->setObjectName(QStringLiteral("GoToLabel"));
    goToLabel->setBuddy(GoToTime);
    GoTo = MakeButton(this, "GoTo", QStringLiteral("Go"), QStringLiteral("Go to the time"));

    auto* controls = new QHBoxLayout;
    controls->addWidget(PlayButton);
    controls->addWidget(speedLabel);
    controls->addWidget(SpeedChoice);
    controls->addStretch(1);
    controls->addWidget(goToLabel);
    controls->addWidget(GoToTime);
    controls->addWidget(GoTo);
    controls->addStretch(1);
    controls->addWidget(SavePicture);
    controls->addWidget(ExportTimeLapse);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Picture, 1);
    layout->addWidget(TimeLabel);
    layout->addWidget(TimeLine);
    layout->addLayout(controls);
    layout->addWidget(Status);
    layout->addWidget(KeepingStatus);

    setTabOrder(TimeLine, PlayButton);
    setTabOrder(PlayButton, SpeedChoice);
    setTabOrder(SpeedChoice, GoToTime);
    setTabOrder(GoToTime, GoTo);
    setTabOrder(GoTo, SavePicture);
    setTabOrder(SavePicture, ExportTimeLapse);
    // Buttons would take the arrows to move the focus; here they move in time.
    for (QPushButton* button : {PlayButton, SavePicture, ExportTimeLapse})
        button->installEventFilter(this);

    connect(TimeLine, &TTimeLine::valueChanged, this, &TLookBackWindow::ShowCurrent);
    connect(Picture, &TPictureFrame::Resized, this, &TLookBackWindow::ShowCurrent);
    connect(PlayButton, &QPushButton::clicked, this, [this] { SetPlaying(!IsPlaying()); });
    // A running timer takes the new interval at once, so the speed can change during play. The
    // division is whole: 25 pictures a second give 40 ms, 60 give 16 ms, slightly faster than
    // named.
    connect(SpeedChoice, &QComboBox::currentIndexChanged, this,
            [this] { m_play.setInterval(1000 / Speed()); });
    connect(SavePicture, &QPushButton::clicked, this, &TLookBackWindow::AskSaveFile);
    connect(ExportTimeLapse, &QPushButton::clicked, this, &TLookBackWindow::AskExport);
    connect(GoTo, &QPushButton::clicked, this, &TLookBackWindow::GoToTyped);
    m_play.setInterval(1000 / Speed());
    connect(&m_play, &QTimer::timeout, this, &TLookBackWindow::Step);

    connect(&store, &THistoryStore::Kept, this, &TLookBackWindow::OnKept);
    connect(&store, &THistoryStore::Removed, this, &TLookBackWindow::OnRemoved);
    connect(&store, &THistoryStore::Renamed, this, &TLookBackWindow::OnRenamed);
    connect(&store, &THistoryStore::KeepingStopped, this, &TLookBackWindow::UpdateKeeping);
    connect(&store, &THistoryStore::KeepingResumed, this, &TLookBackWindow::UpdateKeeping);
    // The signals only tell of changes from now on; a keeping that had already stopped before the
    // window opened is shown by this call.
    UpdateKeeping();

    // Opened over a full-screen wall on a bare X server, the window has no
    // title bar: the keys that close the wall close it too.
    auto* closeWindow = new QAction(QStringLiteral("Close"), this);
    closeWindow->setObjectName(QStringLiteral("CloseLookBack"));
    closeWindow->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)});
    addAction(closeWindow);
    connect(closeWindow, &QAction::triggered, this, &QWidget::close);

    resize(800, 640);
    Picture->SetText(QStringLiteral("Looking for the kept pictures…"));
    // With the index not yet loaded this only disables the controls; the text set just before
    // stays until the answer comes.
    UpdateControls();
    LoadIndex();
}

TLookBackWindow::~TLookBackWindow()
{
    // A running export stops at its next picture and leaves no file.
    if (m_exportCancel)
        m_exportCancel->store(true);
}

void TLookBackWindow::SetTitle(const QString& title)
{
    m_title = title;
    setWindowTitle(QStringLiteral("Look Back - %1").arg(title));
}

int TLookBackWindow::Speed() const
{
    // With nothing selected the data converts to 0; the lower bound of 1 keeps the 1000 / Speed()
    // of the callers from dividing by zero.
    return std::max(SpeedChoice->currentData().toInt(), 1);
}

// Asks for the times kept under the current key. Until the answer comes m_indexLoaded is false,
// and OnKept and OnRemoved ignore what they are told. Each call takes a new request number, so
// after a rename a late answer for the old key no longer matches and is dropped.
void TLookBackWindow::LoadIndex()
{
    if (!m_store)
        return;
    const int request = ++m_indexRequest;
    m_indexLoaded = false;
    m_store->RequestIndex(m_key, this, [this, request](const TPictureTimes& times) {
        if (request != m_indexRequest)
            return;
        // Worked out before m_indexLoaded is set, which would make it false. UpdateControls has to
        // run before the focus is given, because a disabled time line cannot take it.
        const bool first = !m_indexLoaded && m_shownTime < 0;
        m_indexLoaded = true;
        TimeLine->SetTimes(times);
        UpdateControls();
        // The keys work on the time line from the start.
        if (first && TimeLine->isEnabled())
            TimeLine->setFocus();
        ShowCurrent();
        Q_EMIT IndexLoaded();
    });
}

void TLookBackWindow::OnKept(const QString& key, qint64 utcMsecs)
{
    // Changes before the index came are in it already.
    if (key != m_key || !m_indexLoaded)
        return;
    // Must be read before the insertion changes the count. With 5 pictures and the position at 4
    // this is true, and after the insertion the position moves to 5. During play the position is
    // left alone, and Step reaches the new picture in its turn.
    const bool atNewest = TimeLine->Count() == 0 || TimeLine->value() == TimeLine->Count() - 1;
    TimeLine->Insert(utcMsecs);
    UpdateControls();
    // Someone watching the newest picture keeps watching the newest.
    if (atNewest && !IsPlaying())
        TimeLine->setValue(int(TimeLine->Count() - 1));
    ShowCurrent();
}

void TLookBackWindow::OnRemoved(const QString& key, qint64 throughUtcMsecs)
{
    if (key != m_key || !m_indexLoaded)
        return;
    // When this takes the last picture, UpdateControls clears the view and shows the text for an
    // empty history, and ShowCurrent then returns at once.
    TimeLine->RemoveThrough(throughUtcMsecs);
    UpdateControls();
    ShowCurrent();
}

void TLookBackWindow::OnRenamed(const QString& oldKey, const QString& newKey)
{
    if (oldKey != m_key)
        return;
    m_key = newKey;
    // The pictures may have joined others kept under the new key, and the
    // shown one is read again from its new place.
    m_shownTime = -1;
    LoadIndex();
}

// Serves both the stopped and the resumed signal by asking the store for its present reason; an
// empty reason hides the line.
void TLookBackWindow::UpdateKeeping()
{
    const QString why = m_store ? m_store->StoppedBecause() : QString();
    KeepingStatus->setText(why);
    KeepingStatus->setVisible(!why.isEmpty());
}

void TLookBackWindow::GoToTyped()
{
    if (TimeLine->Count() == 0)
        return;
    // The typed time need not match a picture: the nearest one is chosen. Moving the time line
    // then shows it through valueChanged, as a drag would.
    const qsizetype index =
        NearestPicture(TimeLine->Times(), GoToTime->dateTime().toMSecsSinceEpoch());
    if (index >= 0)
        TimeLine->setValue(int(index));
}

// Brings the controls in line with the time line and the running export. Call it after the set of
// times changes or an export starts or ends.
void TLookBackWindow::UpdateControls()
{
    const bool any = TimeLine->Count() > 0;
    TimeLine->setEnabled(any);
    GoToTime->setEnabled(any);
    GoTo->setEnabled(any);
    if (any) {
        // A new range can force the field's time to change; the blocker keeps the field from
        // signalling that as an edit.
        const QSignalBlocker quiet(GoToTime);
        // The field shows whole seconds, so the lower bound is rounded down to one. A first
        // picture at 5700 ms gives 5000; otherwise typing its second, 5000, would fall below the
        // range. The upper bound needs no rounding, as a whole second of the last picture's time
        // is never after it.
        GoToTime->setDateTimeRange(
            QDateTime::fromMSecsSinceEpoch(TimeLine->Times().first() / 1000 * 1000),
            QDateTime::fromMSecsSinceEpoch(TimeLine->Times().last()));
    }
    PlayButton->setEnabled(any);
    SavePicture->setEnabled(any && !m_shownBytes.isEmpty());
    ExportTimeLapse->setEnabled(any && !IsExporting());
    // Only a loaded index proves that nothing is kept. Resetting the shown time and bytes also
    // makes the next picture to arrive decode afresh and leaves nothing old to save.
    if (m_indexLoaded && !any) {
        m_shownTime = -1;
        m_shownBytes.clear();
        TimeLabel->clear();
        Picture->SetText(QStringLiteral("No pictures of this camera are kept yet."));
    }
}

void TLookBackWindow::ShowCurrent()
{
    if (TimeLine->Count() == 0)
        return;
    // The time of the position shows at once, its picture once decoded.
    const qint64 time = TimeLine->CurrentTime();
    TimeLabel->setText(LocalText(time));
    // While the user is typing a time, play or a new picture must not overwrite it.
    if (!GoToTime->hasFocus()) {
        const QSignalBlocker quiet(GoToTime);
        GoToTime->setDateTime(QDateTime::fromMSecsSinceEpoch(time));
    }
    // One decode runs at a time. Positions passed meanwhile are not queued; OnDecoded picks up
    // whichever is current when it ends.
    if (!m_decoding)
        StartDecode();
}

// Decodes the picture at the current position at the size of its frame, in the background. It does
// not check m_decoding itself, so callers must make sure that no decode is running.
void TLookBackWindow::StartDecode()
{
    const qint64 time = TimeLine->CurrentTime();
    QSize size = Picture->DecodeSize();
    if (size.isEmpty())
        size = QSize(640, 480);
    // This ends the chain in which OnDecoded calls StartDecode again: once the shown time and size
    // match the wanted ones, nothing is left to do. A resize changes only the size, and that is
    // enough to decode the same picture again.
    if (time < 0 || (time == m_shownTime && size == m_shownSize))
        return;
    m_decoding = true;
    const QString path = PicturePath(m_folder, m_key, time);
    struct Decoded
    {
        QByteArray Bytes;
        QImage Picture;
        QString Error;
    };
    // The job holds copies of the path and size and uses nothing of the window; the second
    // function hands its result to OnDecoded.
    Work::Run(
        this,
        [path, size] {
            Decoded decoded;
            QFile file(path);
            // The size is checked before reading, so that a file above the limit is never loaded
            // into memory.
            if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFrameBytes)
                decoded.Error = QStringLiteral("This picture is no longer kept.");
            else
                decoded.Bytes = file.readAll();
            if (decoded.Error.isEmpty()) {
                decoded.Picture = DecodeScaled(decoded.Bytes, size, &decoded.Error);
                if (!decoded.Picture.isNull())
                    decoded.Picture.convertTo(QImage::Format_RGB32);
            }
            return decoded;
        },
        [this, time, size](Decoded decoded) {
            OnDecoded(time, size, decoded.Bytes, decoded.Picture, decoded.Error);
        });
}

// Takes the result of one decode. If the time line went from 100 to 200 to 300 while 100 was
// decoding, 100 is shown first, then 300 is decoded, and 200 is skipped.
void TLookBackWindow::OnDecoded(qint64 utcMsecs, QSize size, const QByteArray& bytes,
                                const QImage& picture, const QString& error)
{
    m_decoding = false;
    // The last picture can be removed while it is being decoded; it is then not shown, and the
    // empty view is restored.
    if (TimeLine->Count() == 0) {
        UpdateControls();
        return;
    }
    // Set even when the decode failed: otherwise the StartDecode at the end would try the same
    // unreadable picture again without end.
    m_shownTime = utcMsecs;
    m_shownSize = size;
    // These are the file's own bytes, not the scaled picture, so saving keeps full resolution and
    // quality. They stay empty after a failed decode, which disables saving.
    m_shownBytes = picture.isNull() ? QByteArray() : bytes;
    const QString when = LocalText(utcMsecs);
    TimeLabel->setText(when);
    if (picture.isNull())
        Picture->SetText(error);
    else
        Picture->SetPicture(picture);
    Picture->setAccessibleDescription(picture.isNull() ? error : when);
    SavePicture->setEnabled(!m_shownBytes.isEmpty());
    Q_EMIT PictureShown(utcMsecs);
    // The time line moved on meanwhile: the latest position is what counts.
    StartDecode();
}

// Starts or stops play and keeps the button's caption in step. Asking for the present state
// changes nothing, and play does not start with fewer than two pictures.
void TLookBackWindow::SetPlaying(bool playing)
{
    if (playing == IsPlaying())
        return;
    if (playing) {
        if (TimeLine->Count() < 2)
            return;
        // From the start again when there is nothing left to play.
        if (TimeLine->value() >= TimeLine->Count() - 1)
            TimeLine->setValue(0);
        m_play.start();
    } else {
        m_play.stop();
    }
    PlayButton->setText(playing ? QStringLiteral("&Pause") : QStringLiteral("&Play"));
    PlayButton->setAccessibleName(playing ? QStringLiteral("Pause")
                                          : QStringLiteral("Play as a time-lapse"));
}

// Advances one picture per tick without waiting for its decode. When decoding is slower than the
// timer, play keeps its pace and leaves pictures out. The last picture stays up for one interval
// before the next tick stops play.
void TLookBackWindow::Step()
{
    if (TimeLine->value() >= TimeLine->Count() - 1) {
        SetPlaying(false);
        return;
    }
    TimeLine->setValue(TimeLine->value() + 1);
}

namespace {

// Equal is included because on many keyboards plus is the shifted form of that key.
bool IsTimeLineKey(int key)
{
    return key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_PageUp ||
           key == Qt::Key_PageDown || key == Qt::Key_Home || key == Qt::Key_End ||
           key == Qt::Key_Plus || key == Qt::Key_Minus || key == Qt::Key_Equal;
}

} // namespace

bool TLookBackWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && watched == GoToTime) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            GoToTyped();
            return true;
        }
        // The other keys stay with the field, where the arrows move between its parts and change
        // them.
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Returning true keeps the button from seeing the key as well. With a modifier held, the
        // button gets it first, and what it leaves unused can still reach keyPressEvent.
        if (IsTimeLineKey(key->key()) && key->modifiers() == Qt::NoModifier) {
            QCoreApplication::sendEvent(TimeLine, key);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TLookBackWindow::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    // A focused button takes Space as its own click, so this is reached only when the focused
    // control did not use the key.
    case Qt::Key_Space:
        SetPlaying(!IsPlaying());
        event->accept();
        return;
    default:
        // The keys of the time line work wherever the focus is, unless the
        // control with the focus used them itself.
        if (IsTimeLineKey(event->key())) {
            QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text());
            QCoreApplication::sendEvent(TimeLine, &copy);
            event->setAccepted(copy.isAccepted());
            return;
        }
        QWidget::keyPressEvent(event);
    }
}

// The exchange sets m_placed and returns its former value, so only the first show fits the window;
// later shows keep the size the user gave it.
void TLookBackWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Its size comes from its controls' at first: it fits the screen it opens on.
    if (!std::exchange(m_placed, true))
        FitWindowToScreen(*this);
}

void TLookBackWindow::Tell(const QString& message)
{
    Status->setText(message);
    QAccessibleEvent changed(Status, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

void TLookBackWindow::AskSaveFile()
{
    if (m_shownBytes.isEmpty())
        return;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // Both values go in with one arg call, so a title that itself contains "%2" is not filled in
    // with the time. The same holds for the export's file name.
    auto* dialog = new QFileDialog(
        this, QStringLiteral("Save picture"),
        QDir(folder).filePath(
            QStringLiteral("%1 %2.jpg").arg(m_title.trimmed(), FileStamp(m_shownTime))));
    dialog->setObjectName(QStringLiteral("SavePictureDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilters({QStringLiteral("JPEG picture (*.jpg)")});
    // A name typed without an ending gets this one: "gate" is saved as "gate.jpg".
    dialog->setDefaultSuffix(QStringLiteral("jpg"));
    // The picture shown when the dialog opened is the one saved.
    connect(dialog, &QFileDialog::fileSelected, this,
            [this, bytes = m_shownBytes](const QString& file) { SaveBytes(bytes, file); });
    dialog->open();
}

void TLookBackWindow::SaveShownPicture(const QString& file)
{
    SaveBytes(m_shownBytes, file);
}

// Writes in the background and emits SaveFinished with the outcome. With nothing to save it
// returns without a message or the signal.
void TLookBackWindow::SaveBytes(const QByteArray& bytes, const QString& file)
{
    if (bytes.isEmpty())
        return;
    Work::Run(
        this,
        [bytes, file] {
            // QSaveFile writes to a temporary file and replaces the target only on commit. A
            // failed open or a short write skips the commit, and a file already there under that
            // name stays as it was.
            QSaveFile out(file);
            const bool ok =
                out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.commit();
            const QString shown = QDir::toNativeSeparators(file);
            return std::pair(ok, ok ? QStringLiteral("Saved the picture to %1.").arg(shown)
                                    : QStringLiteral("Cannot save the picture to %1: %2")
                                          .arg(shown, out.errorString()));
        },
        [this](const std::pair<bool, QString>& result) {
            const auto& [ok, message] = result;
            Tell(message);
            if (!ok)
                QMessageBox::warning(this, QStringLiteral("Save picture"), message);
            Q_EMIT SaveFinished(ok, message);
        });
}

void TLookBackWindow::AskExport()
{
    if (TimeLine->Count() == 0 || IsExporting())
        return;
    const TPictureTimes& times = TimeLine->Times();
    const QString suggested =
        QDir(ExportFolder())
            .filePath(QStringLiteral("%1 %2.mp4").arg(m_title.trimmed(), FileStamp(times.first())));
    auto* dialog = new TExportDialog(times, suggested, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // StartExport takes the pictures from the time line when the dialog is accepted, so what was
    // kept or removed while it was open is taken into account.
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        StartExport(dialog->FromMsecs(), dialog->ToMsecs(), dialog->Fps(), dialog->FileName(),
                    dialog->StampTimes());
    });
    dialog->open();
}

QString TLookBackWindow::ExportFolder()
{
    // A fresh account has no videos folder yet.
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    // mkpath also succeeds when the folder exists already. The home folder serves when there is no
    // videos location or it cannot be made.
    if (!videos.isEmpty() && QDir().mkpath(videos))
        return videos;
    return QDir::homePath();
}

void TLookBackWindow::StartExport(qint64 fromMsecs, qint64 toMsecs, int fps, const QString& file,
                                  bool stamp)
{
    if (IsExporting())
        return;
    const TPictureTimes& times = TimeLine->Times();
    // The span is half open: first 3 and end 7 give the four pictures 3 to 6. The paths are fixed
    // here, so pictures kept later do not join a running export.
    const auto [first, end] = PicturesBetween(times, fromMsecs, toMsecs);
    QStringList pictures;
    QList<qint64> stampTimes;
    pictures.reserve(end - first);
    for (qsizetype i = first; i < end; ++i) {
        pictures.append(PicturePath(m_folder, m_key, times.at(i)));
        // When filled, this list runs parallel to pictures, one time for each path; left empty, it
        // asks for no stamps.
        if (stamp)
            stampTimes.append(times.at(i));
    }
    if (pictures.isEmpty()) {
        // Goes through the common ending, so ExportFinished is emitted for an empty span too,
        // although no job was started.
        OnExportDone(false, QStringLiteral("No pictures are kept in that span."));
        return;
    }

    // The flag is shared by the window, the Cancel connection and the job, so the job can still
    // read it after the window is gone.
    m_exportCancel = std::make_shared<std::atomic<bool>>(false);
    m_progress = new QProgressDialog(QStringLiteral("Writing the time-lapse…"),
                                     QStringLiteral("Cancel"), 0, int(pictures.size()), this);
    m_progress->setObjectName(QStringLiteral("ExportProgress"));
    m_progress->setWindowTitle(QStringLiteral("Export time-lapse"));
    m_progress->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: looking at pictures goes on while the file is written.
    m_progress->setAutoClose(false);
    // Reaching the last picture must not close or reset the progress window, as the file may still
    // have to be finished; OnExportDone closes it.
    m_progress->setAutoReset(false);
    m_progress->setMinimumDuration(0);
    connect(m_progress, &QProgressDialog::canceled, this,
            [cancel = m_exportCancel] { cancel->store(true); });
    m_progress->show();
    UpdateControls();

    // A window closed meanwhile cancels it: the job ends at its next picture
    // and leaves no file; Work::Drain waits for that at the program's end.
    Work::RunLong([window = QPointer<QObject>(this), pictures, stampTimes, file, fps,
                   cancel = m_exportCancel] {
        // At most a hundred progress reports, however many pictures.
        int reported = -1;
        // Runs in the job and posts a report only when the whole percentage changes. Of 1000
        // pictures, 10 to 19 all give 1 percent, and only the first of them is posted. Starting
        // from -1 lets 0 percent through, and the lower bound on total prevents a division by
        // zero.
        const auto progress = [&](qsizetype done, qsizetype total) {
            const int percent = int(done * 100 / std::max<qsizetype>(total, 1));
            if (percent == reported)
                return;
            reported = percent;
            Deliver(window, [done](TLookBackWindow& self) { self.OnExportProgress(done); });
        };
        bool ok = false;
        QString message;
        try {
            const TTimeLapseOutcome outcome =
                WriteTimeLapse(pictures, file, fps, progress, cancel.get(), stampTimes);
            ok = !outcome.Cancelled;
            // The path is filled in last, so a percent sign in it is not taken for a place to
            // fill.
            message = outcome.Cancelled
                          ? QStringLiteral("The export was cancelled; no file was written.")
                          : QStringLiteral("Wrote %1 pictures to %2.")
                                .arg(outcome.Frames)
                                .arg(QDir::toNativeSeparators(file));
            if (!outcome.Cancelled && outcome.Skipped > 0)
                message += u' ' + SkippedSummary(outcome);
        } catch (const std::exception& error) {
            // A failed export arrives as an exception. ok is still false then, as it is set only
            // after WriteTimeLapse returns, and the window gets the error's text as its message.
            message = QString::fromUtf8(error.what());
        }
        Deliver(window, [ok, message](TLookBackWindow& self) { self.OnExportDone(ok, message); });
    });
}

void TLookBackWindow::OnExportProgress(qsizetype done)
{
    // A report can arrive after the progress window was closed and deleted.
    if (m_progress)
        m_progress->setValue(int(done));
}

void TLookBackWindow::OnExportDone(bool ok, const QString& message)
{
    // Read before the flag is let go and before the close below, because a QProgressDialog emits
    // canceled when it closes, which would make a failure look like a cancellation. The Cancel
    // connection holds its own pointer, so that late signal does no harm after the reset.
    const bool cancelled = m_exportCancel && m_exportCancel->load();
    m_exportCancel.reset();
    if (m_progress)
        m_progress->close();
    UpdateControls();
    Tell(message);
    // The user who cancelled needs no warning; the status line says so already. open() does not
    // wait for an answer, so ExportFinished follows at once.
    if (!ok && !cancelled) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Export time-lapse"),
                                    message, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    Q_EMIT ExportFinished(ok, message);
}

// Returns the window showing this camera, or null for a key that cannot be used. Windows are
// sought only among the direct children of parent, so without a parent each call makes a new one.
// The window deletes itself when closed, so callers must not hold the plain pointer beyond that.
TLookBackWindow* OpenLookBack(THistoryStore& store, const QString& key, const QString& title,
                              QWidget* parent, QWidget* opener)
{
    if (!IsUsableHistoryKey(key))
        return nullptr;
    TLookBackWindow* window = nullptr;
    if (parent) {
        const QList<TLookBackWindow*> open =
            parent->findChildren<TLookBackWindow*>(Qt::FindDirectChildrenOnly);
        for (TLookBackWindow* candidate : open) {
            // Key() is compared afresh on each call, and OnRenamed updates the window's key, so a
            // window is still found after its camera was renamed.
            if (candidate->Key() == key)
                window = candidate;
        }
    }
    QWidget* const over = opener ? opener : parent;
    if (!window) {
        window = new TLookBackWindow(store, key, title, parent);
        window->setAttribute(Qt::WA_DeleteOnClose);
        if (over)
            PlaceOver(*window, *over);
    } else {
        // An open window takes the new title but keeps its place, unless it is on another screen
        // than the one it is now opened from.
        window->SetTitle(title);
        if (over && window->screen() != over->screen())
            PlaceOver(*window, *over);
    }
    // Closed, it gives the keyboard back to the window it came from.
    SetFocusReturn(*window, over);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}
