/*
 * Builds the options dialog in code and ties its controls to the per-user store and to the
 * TSettingsFlags of the caller. Controls first get their defaults, then FormStorage overwrites
 * those that have a usable stored value; the live tile count bypasses it and has its own load and
 * save functions here. Showing the dialog restores its position, and closing it writes everything
 * back, with failures going to the report callback. Start-up code can read the flags through a
 * dialog that is never shown, while the modal run copies them out only after OK.
 */
#include "prefs/TSettings.h"

#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>

#include "core/Exception.h"
#include "prefs/FormStorage.h"

namespace {

QIcon CheckMarkIcon()
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0, 128, 0), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    QPainterPath tick;
    tick.moveTo(2.5, 8.5);
    tick.lineTo(6.5, 12.5);
    tick.lineTo(13.5, 3.5);
    painter.drawPath(tick);
    return QIcon(pixmap);
}

// A disabled box still takes part in loading, saving and the flags; the user just cannot change
// it.
QCheckBox* MakeBox(QWidget* page, const char* name, const char* caption, QRect place, bool enabled)
{
    auto* box = new QCheckBox(QString::fromLatin1(caption), page);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(place);
    box->setEnabled(enabled);
    return box;
}

// The label must already carry its text: it is copied as the accessible name, and the label
// becomes the number's buddy.
QSpinBox* MakeNumber(QWidget* page, const char* name, QLabel* label, const char* suffix,
                     QRect place, int minimum, int maximum, int value)
{
    auto* number = new QSpinBox(page);
    number->setObjectName(QString::fromLatin1(name));
    number->setGeometry(place);
    // The range goes before the value, because setValue clamps to the range in force. With the
    // spin box's initial limit of 99, a value of 1024 would end up as 99.
    number->setRange(minimum, maximum);
    number->setValue(value);
    number->setSuffix(QString::fromLatin1(suffix));
    number->setAccessibleName(label->text());
    label->setBuddy(number);
    return number;
}

QLabel* MakeLabel(QWidget* page, const char* name, const char* caption, QRect place)
{
    auto* label = new QLabel(QString::fromLatin1(caption), page);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(place);
    return label;
}

QPushButton* MakeButton(QWidget* dialog, const char* name, const char* caption, QRect place)
{
    auto* button = new QPushButton(QString::fromLatin1(caption), dialog);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(place);
    // Push buttons in a dialog are auto-default, so a focused Cancel would take over the Enter
    // key's default role. Turning that off leaves the role with the button given setDefault.
    button->setAutoDefault(false);
    return button;
}

} // namespace

// The order matters here: controls and their defaults come first, then the storage that points at
// them, then the restore. RestoreProperties leaves a control as it is when its stored value is
// missing or unusable, so whatever was set before it serves as the default.
TSettings::TSettings(QWidget* owner, TErrorReport report)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_report(std::move(report))
{
    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(QStringLiteral("Settings"));
    setFixedSize(399, 273);
    move(233, 211);

    // The design's 8-point face has no match here; the family is the
    // platform's, the size the design's.
    QFont designFont = font();
    designFont.setPointSize(8);
    setFont(designFont);

    PageControl = new QTabWidget(this);
    PageControl->setObjectName(QStringLiteral("PageControl"));
    PageControl->setGeometry(7, 8, 386, 225);
    Camera = new QWidget;
    Camera->setObjectName(QStringLiteral("Camera"));
    PageControl->addTab(Camera, QStringLiteral("Options"));

    AutomaticDownload = MakeBox(Camera, "AutomaticDownload",
                                "Start downloading automatically when a camera is selected.",
                                {16, 28, 329, 17}, true);
    AdjustWindow = MakeBox(Camera, "AdjustWindow", "Adjust window-size to zoom-level 100%",
                           {16, 52, 329, 17}, true);
    RememberSize = MakeBox(Camera, "RememberSize", "Remember picture-size on each camera",
                           {16, 76, 329, 17}, false);
    RememberLast = MakeBox(Camera, "RememberLast", "Remember selected webcam on exit.",
                           {16, 100, 201, 17}, false);

    // Left running for hours: how the picture's age shows and what a network
    // failure does. Both are on until the user turns them off.
    Watching = new QWidget;
    Watching->setObjectName(QStringLiteral("Watching"));
    PageControl->addTab(Watching, QStringLiteral("Watching"));
    ShowAge = MakeBox(Watching, "ShowAge", "Show the picture's age", {16, 8, 329, 17}, true);
    ShowAge->setChecked(true);
    RetryAfterFailures = MakeBox(Watching, "RetryAfterFailures", "Retry after network failures",
                                 {16, 30, 329, 17}, true);
    RetryAfterFailures->setChecked(true);
    // Every new picture is kept to look back at, within these limits (and
    // never so many that less than 5 % of the disk stays free).
    KeepPictures =
        MakeBox(Watching, "KeepPictures", "Keep pictures to look back", {16, 52, 329, 17}, true);
    KeepPictures->setChecked(true);
    KeepHoursLabel = MakeLabel(Watching, "KeepHoursLabel", "Keep them for", {32, 78, 150, 17});
    KeepHours = MakeNumber(Watching, "KeepHours", KeepHoursLabel, " hours", {190, 75, 170, 22}, 1,
                           24 * 365, 24);
    KeepMegabytesLabel =
        MakeLabel(Watching, "KeepMegabytesLabel", "Use at most", {32, 104, 150, 17});
    KeepMegabytes = MakeNumber(Watching, "KeepMegabytes", KeepMegabytesLabel, " MB of disk",
                               {190, 101, 170, 22}, 10, 1024 * 1024, 1024);
    KeepMegabytes->setSingleStep(256);
    connect(KeepPictures, &QCheckBox::toggled, this, &TSettings::EnableLimits);
    // A desktop notification when a camera goes offline, and when it is back.
    NotifyOffline = MakeBox(Watching, "NotifyOffline", "Notify when a camera goes offline",
                            {16, 130, 329, 17}, true);
    NotifyOffline->setChecked(true);
    // Stream cameras play as they move; off, they show a keyframe per interval.
    PlayLive = MakeBox(Watching, "PlayLive", "Play stream cameras live", {16, 152, 329, 17}, true);
    PlayLive->setChecked(true);
    // How many wall tiles play at once; the rest show keyframes. Kept under
    // its own key, which the wall reads at start-up without this dialog.
    LiveTilesLabel =
        MakeLabel(Watching, "LiveTilesLabel", "Live tiles on the wall:", {16, 177, 170, 17});
    // Filled straight from the store and left out of the lists given to FormStorage below.
    // SaveLiveTiles writes it back, so adding it to those lists would give the key two writers.
    LiveTiles = MakeNumber(Watching, "LiveTiles", LiveTilesLabel, "", {190, 174, 170, 22}, 0, 256,
                           StoredLiveTiles());

    Ok = MakeButton(this, "Ok", "OK", {312, 240, 75, 25});
    Ok->setIcon(CheckMarkIcon());
    Ok->setDefault(true);
    Cancel = MakeButton(this, "Cancel", "Cancel", {228, 240, 75, 25});
    Cancel->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));

    // Each call places its second control right after its first, so the calls form one chain and
    // must run in this order. A new control has to be linked in between its neighbours.
    setTabOrder(AutomaticDownload, AdjustWindow);
    setTabOrder(AdjustWindow, RememberSize);
    setTabOrder(RememberSize, RememberLast);
    setTabOrder(RememberLast, Ok);
    setTabOrder(Ok, Cancel);
    // The second page's boxes come last: the first page keeps its order.
    setTabOrder(Cancel, ShowAge);
    setTabOrder(ShowAge, RetryAfterFailures);
    setTabOrder(RetryAfterFailures, KeepPictures);
    setTabOrder(KeepPictures, KeepHours);
    setTabOrder(KeepHours, KeepMegabytes);
    setTabOrder(KeepMegabytes, NotifyOffline);
    setTabOrder(NotifyOffline, PlayLive);
    setTabOrder(PlayLive, LiveTiles);

    connect(Ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);

    FitCaptions();

    // These lists decide what is kept: a control missing from them returns to its default the next
    // time a dialog is created. The order is also the order of loading and writing.
    m_storage = std::make_unique<FormStorage>(
        this, QStringLiteral("TSettings"),
        QList<QCheckBox*>{AdjustWindow, AutomaticDownload, RememberLast, RememberSize, ShowAge,
                          RetryAfterFailures, KeepPictures, NotifyOffline, PlayLive},
        QList<QSpinBox*>{KeepHours, KeepMegabytes});
    m_storage->RestoreProperties();
    // Needed even though the toggled signal is connected: a stored value equal to the current
    // state emits no signal.
    EnableLimits();
}

// The limits mean something only while pictures are kept. Their values stay in the disabled
// controls and are still saved and read.
void TSettings::EnableLimits()
{
    for (QWidget* control :
         {static_cast<QWidget*>(KeepHoursLabel), static_cast<QWidget*>(KeepHours),
          static_cast<QWidget*>(KeepMegabytesLabel), static_cast<QWidget*>(KeepMegabytes)})
        control->setEnabled(KeepPictures->isChecked());
}

// Writes the count under its own key, apart from FormStorage. Once the key exists, the default is
// written too: going from a stored 8 back to 16 must replace the 8, or the old count would return.
void TSettings::SaveLiveTiles()
{
    const auto store = FormStorage::OpenStore();
    const QString key = QStringLiteral("TSettings/LiveTiles");
    // Untouched on a first run, the default stays implicit.
    if (!store->contains(key) && LiveTiles->value() == TSettingsFlags::kDefaultLiveTiles)
        return;
    store->setValue(key, QString::number(LiveTiles->value()));
    // Writes are buffered, so a failure to reach the store shows in the status only after this
    // sync.
    store->sync();
    if (store->status() != QSettings::NoError)
        throw Exception(QStringLiteral("Failed to set data for 'LiveTiles'"));
}

// The last chance for a save that failed at closing. It runs in the destructor's body because the
// child controls still exist there; QWidget deletes them afterwards. An exception must not leave a
// destructor, as that would end the program, so it is reported here instead.
TSettings::~TSettings()
{
    try {
        m_storage->SaveIfPending();
    } catch (const std::exception& error) {
        m_report(error, nullptr);
    }
}

// Keeps every caption whole: a box grows to the right within its page when the
// platform's font is wider than the design's, and the font shrinks only when
// that is not enough.
void TSettings::FitCaptions()
{
    const QList<QCheckBox*> boxes{AutomaticDownload, AdjustWindow, RememberSize, RememberLast};
    // The space available to a box, measured from the page's left edge. When the page has no
    // usable area yet, the tab widget's width less 8 stands in: 386 - 8 = 378, so a box at x = 16
    // may grow to 362.
    const int room = Camera->contentsRect().isEmpty() ? PageControl->width() - 8
                                                      : Camera->contentsRect().width();
    // Starting from 8 points, the font steps through 7.5, 7 and 6.5 down to 6, and the loop gives
    // up there if a caption still does not fit. Boxes widened in an earlier pass keep their width.
    for (int pass = 0; pass < 6; ++pass) {
        bool allFit = true;
        for (QCheckBox* box : boxes) {
            const int needed = box->sizeHint().width();
            if (needed > box->width())
                box->resize(std::min(needed, room - box->x()), box->height());
            // Measured again after the resize, since the box may have been stopped by the page's
            // edge. Up to 4 pixels of missing height are tolerated, so that a slightly tall size
            // hint alone does not shrink the font.
            allFit = allFit && box->sizeHint().width() <= box->width() &&
                     box->sizeHint().height() <= box->height() + 4;
        }
        if (allFit)
            return;
        QFont smaller = font();
        if (smaller.pointSizeF() <= 6)
            return;
        smaller.setPointSizeF(smaller.pointSizeF() - 0.5);
        // Setting the dialog's font passes it on to the controls that have none of their own,
        // which changes the size hints the next pass reads.
        setFont(smaller);
    }
}

void TSettings::setVisible(bool visible)
{
    // Only the change from hidden to shown restores the place; a repeated call on an open dialog
    // must not pull it back from where the user moved it. The restore comes before the base call
    // so the dialog appears in position, and a failed one is reported without keeping the dialog
    // closed.
    if (visible && !isVisible()) {
        try {
            m_storage->RestorePlacement();
        } catch (const std::exception& error) {
            m_report(error, parentWidget());
        }
    }
    QDialog::setVisible(visible);
}

void TSettings::done(int result)
{
    // Qt may come here twice for one close (close box, then reject); only the
    // call that hides the dialog saves.
    const bool wasVisible = isVisible();
    QDialog::done(result);
    if (!wasVisible || isVisible())
        return;
    // Both saves run whatever the result is. If the first throws, the tile count is not written in
    // this close.
    try {
        m_storage->SaveAfterClose();
        SaveLiveTiles();
    } catch (const std::exception& error) {
        m_report(error, parentWidget());
    }
}

// Creates a dialog without showing it, so the defaults and the checks on stored values are the
// same as in the real one.
TSettingsFlags ReadSettingsFlags(QWidget* owner, const TErrorReport& report)
{
    const TSettings dialog(owner, report);
    // The values are matched to the struct's fields by position. Two swapped booleans would still
    // compile, so a field added to TSettingsFlags needs its value at the same place here.
    return {dialog.AutomaticDownload->isChecked(), dialog.AdjustWindow->isChecked(),
            dialog.RememberSize->isChecked(),      dialog.RememberLast->isChecked(),
            dialog.ShowAge->isChecked(),           dialog.RetryAfterFailures->isChecked(),
            dialog.KeepPictures->isChecked(),      dialog.KeepHours->value(),
            dialog.KeepMegabytes->value(),         dialog.NotifyOffline->isChecked(),
            dialog.PlayLive->isChecked(),          StoredLiveTiles()};
}

// A missing key converts to no number and gives 16, as does a stored 300; a stored 0 is valid and
// is returned. The bounds match the spin box's range, and the two must change together.
int StoredLiveTiles()
{
    const auto store = FormStorage::OpenStore();
    bool ok = false;
    const int tiles = store->value(QStringLiteral("TSettings/LiveTiles")).toInt(&ok);
    // Anything but a number in range is the default: a wall is not turned
    // to a thousand decoders by a stray value.
    return ok && tiles >= 0 && tiles <= 256 ? tiles : TSettingsFlags::kDefaultLiveTiles;
}

void RunSettingsDialog(QWidget* owner, TSettingsFlags& flags, const TErrorReport& report)
{
    // The owner may be destroyed during the modal loop and take the dialog with it. The pointer
    // then becomes null, which stops both the reads below and a second delete.
    QPointer<TSettings> dialog = new TSettings(owner, report);
    const auto freeDialog = qScopeGuard([&dialog] { delete dialog.data(); });
    const int result = dialog->exec();
    // Anything but OK leaves the caller's flags untouched.
    if (result != QDialog::Accepted || !dialog)
        return;
    // The values come from the controls, not from the store, so the choices apply to the running
    // program even when saving them failed.
    flags.AutomaticDownload = dialog->AutomaticDownload->isChecked();
    flags.AdjustWindow = dialog->AdjustWindow->isChecked();
    flags.RememberSize = dialog->RememberSize->isChecked();
    flags.RememberLast = dialog->RememberLast->isChecked();
    flags.ShowAge = dialog->ShowAge->isChecked();
    flags.RetryAfterFailures = dialog->RetryAfterFailures->isChecked();
    flags.KeepPictures = dialog->KeepPictures->isChecked();
    flags.KeepHours = dialog->KeepHours->value();
    flags.KeepMegabytes = dialog->KeepMegabytes->value();
    flags.NotifyOffline = dialog->NotifyOffline->isChecked();
    flags.PlayLive = dialog->PlayLive->isChecked();
    flags.LiveTiles = dialog->LiveTiles->value();
}
