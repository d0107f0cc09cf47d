/*
 * Lets the user choose a span of pictures, a frame rate, a kind of video and a file, and allows
 * the export only while that choice makes sense. The widgets hold the state: the getters read them
 * afresh on each call. Changes to the span or the rate go straight to Update(). The file name and
 * the kind steer each other through FileEdited() and FormatChosen(), which also end in Update(),
 * where the pictures are counted and the Export button is switched on or off.
 */
#include "history/TExportDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "history/TimeLapseWriter.h"

namespace {

constexpr char kDateTimeFormat[] = "yyyy-MM-dd HH:mm:ss";

QDateTimeEdit* MakeTimeEdit(QWidget* parent, const char* name, const QString& accessibleName)
{
    auto* edit = new QDateTimeEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setDisplayFormat(QLatin1String(kDateTimeFormat));
    edit->setCalendarPopup(true);
    edit->setAccessibleName(accessibleName);
    return edit;
}

} // namespace

TExportDialog::TExportDialog(const TPictureTimes& times, const QString& suggestedFile,
                             QWidget* parent)
    : QDialog(parent), m_times(times)
{
    setObjectName(QStringLiteral("ExportDialog"));
    setWindowTitle(QStringLiteral("Export time-lapse"));

    From = MakeTimeEdit(this, "From", QStringLiteral("From"));
    To = MakeTimeEdit(this, "To", QStringLiteral("To"));
    // Without pictures there is no first or last time to read; the edits keep their defaults.
    if (!m_times.isEmpty()) {
        // Whole seconds: the last picture is taken in although its
        // milliseconds do not show.
        const QDateTime first = QDateTime::fromMSecsSinceEpoch(m_times.first() / 1000 * 1000);
        const QDateTime last = QDateTime::fromMSecsSinceEpoch(m_times.last());
        for (QDateTimeEdit* edit : {From, To})
            edit->setDateTimeRange(first, last);
        From->setDateTime(first);
        To->setDateTime(last);
    }

    Rate = new QComboBox(this);
    Rate->setObjectName(QStringLiteral("Rate"));
    Rate->setAccessibleName(QStringLiteral("Frame rate"));
    for (const int fps : kTimeLapseRates)
        Rate->addItem(QStringLiteral("%1 frames a second").arg(fps), fps);
    // 30 must be among kTimeLapseRates: otherwise findData() gives -1, no rate is selected and
    // Fps() returns 0.
    Rate->setCurrentIndex(Rate->findData(30));

    Format = new QComboBox(this);
    Format->setObjectName(QStringLiteral("Format"));
    Format->setAccessibleName(QStringLiteral("Kind of video"));
    // The data is the bare lower-case extension, since FileEdited() and FormatChosen() compare it
    // with the file's suffix. The first item added is the one selected at the start.
    Format->addItem(QStringLiteral("MP4 (H.264)"), QStringLiteral("mp4"));
    Format->addItem(QStringLiteral("Matroska (MJPEG, the pictures unchanged)"),
                    QStringLiteral("mkv"));
    Stamp = new QCheckBox(QStringLiteral("&Show each picture's time in a corner"), this);
    Stamp->setObjectName(QStringLiteral("Stamp"));
    Stamp->setAccessibleName(QStringLiteral("Show each picture's time in a corner"));

    File = new QLineEdit(suggestedFile, this);
    File->setObjectName(QStringLiteral("File"));
    File->setAccessibleName(QStringLiteral("File"));
    Browse = new QPushButton(QStringLiteral("&Browse…"), this);
    Browse->setObjectName(QStringLiteral("Browse"));
    Browse->setAccessibleName(QStringLiteral("Choose the file"));
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(File, 1);
    fileRow->addWidget(Browse);

    Summary = new QLabel(this);
    Summary->setObjectName(QStringLiteral("Summary"));

    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Buttons->setObjectName(QStringLiteral("Buttons"));
    Buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Export"));
    Buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("Export"));

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&From:"), From);
    form->addRow(QStringLiteral("&To:"), To);
    form->addRow(QStringLiteral("&Rate:"), Rate);
    form->addRow(QStringLiteral("&Video:"), Format);
    form->addRow(QString(), Stamp);
    // A row holding a layout gets a label without a buddy: its mnemonic
    // would show as "&" and reach nothing.
    auto* fileLabel = new QLabel(QStringLiteral("F&ile:"), this);
    fileLabel->setObjectName(QStringLiteral("FileLabel"));
    fileLabel->setBuddy(File);
    form->addRow(fileLabel, fileRow);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(Summary);
    layout->addWidget(Buttons);

    // Connected only after the widgets are filled, so that filling them runs none of these slots;
    // the one call at the end brings the kind, the check box and the summary in line with the
    // suggested file.
    connect(From, &QDateTimeEdit::dateTimeChanged, this, &TExportDialog::Update);
    connect(To, &QDateTimeEdit::dateTimeChanged, this, &TExportDialog::Update);
    connect(Rate, &QComboBox::currentIndexChanged, this, &TExportDialog::Update);
    connect(File, &QLineEdit::textChanged, this, &TExportDialog::FileEdited);
    connect(Format, &QComboBox::currentIndexChanged, this, &TExportDialog::FormatChosen);
    connect(Browse, &QPushButton::clicked, this, &TExportDialog::ChooseFile);
    connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    FileEdited();
}

void TExportDialog::FileEdited()
{
    // "clip.MKV" gives "mkv" and selects Matroska; an unknown or missing extension finds -1 and
    // leaves the kind as it was.
    const QString suffix = QFileInfo(FileName()).suffix().toLower();
    const int index = Format->findData(suffix);
    if (index >= 0) {
        // Unblocked, the change would run FormatChosen(), which calls this method again.
        const QSignalBlocker quiet(Format);
        Format->setCurrentIndex(index);
    }
    Stamp->setEnabled(Format->currentData().toString() == QLatin1String("mp4"));
    Update();
}

void TExportDialog::FormatChosen()
{
    const QString wanted = Format->currentData().toString();
    QString file = FileName();
    const QFileInfo info(file);
    // An empty name stays empty rather than becoming a bare extension, so Export stays off.
    if (!file.isEmpty() && info.suffix().toLower() != wanted) {
        // The extra one is the dot: "clip.mp4" loses four characters and becomes "clip.mkv".
        if (!info.suffix().isEmpty())
            file.chop(info.suffix().size() + 1);
        File->setText(file + u'.' + wanted);
    }
    // Needed when the name did not change, as setText() then emitted nothing and the check box
    // would keep the state of the previous kind.
    FileEdited();
}

bool TExportDialog::StampTimes() const
{
    // The tick survives a change to Matroska, so a disabled box must count as no.
    return Stamp->isEnabled() && Stamp->isChecked();
}

qint64 TExportDialog::FromMsecs() const
{
    return From->dateTime().toMSecsSinceEpoch();
}

// An end of 9700 ms and one of 9000 ms both give 9999.
qint64 TExportDialog::ToMsecs() const
{
    // The shown seconds take in every millisecond of the last one.
    return To->dateTime().toMSecsSinceEpoch() / 1000 * 1000 + 999;
}

int TExportDialog::Fps() const
{
    return Rate->currentData().toInt();
}

// A name of spaces alone counts as empty.
QString TExportDialog::FileName() const
{
    return File->text().trimmed();
}

// The indices refer to the copy of the times taken at construction.
std::pair<qsizetype, qsizetype> TExportDialog::Chosen() const
{
    return PicturesBetween(m_times, FromMsecs(), ToMsecs());
}

void TExportDialog::Update()
{
    const auto [first, end] = Chosen();
    const qsizetype count = end - first;
    // Part seconds are dropped: 2000 pictures at 30 a second give 66, shown as 1:06. The lower
    // bound of 1 avoids dividing by zero when no rate is selected.
    const qint64 seconds = count / std::max(Fps(), 1);
    Summary->setText(count == 0 ? QStringLiteral("No pictures in this span.")
                                : QStringLiteral("%1 pictures, %2:%3 at %4 frames a second.")
                                      .arg(count)
                                      .arg(seconds / 60)
                                      .arg(seconds % 60, 2, 10, QLatin1Char('0'))
                                      .arg(Fps()));
    Buttons->button(QDialogButtonBox::Ok)->setEnabled(count > 0 && !FileName().isEmpty());
}

void TExportDialog::ChooseFile()
{
    auto* dialog = new QFileDialog(this, QStringLiteral("Export time-lapse to"), FileName());
    dialog->setObjectName(QStringLiteral("ExportFileDialog"));
    // open() returns at once, so the dialog must outlive this method and deletes itself when
    // closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    const bool mp4 = Format->currentData().toString() == QLatin1String("mp4");
    const QString mp4Filter = QStringLiteral("MP4 video (*.mp4)");
    const QString mkvFilter = QStringLiteral("Matroska video (*.mkv)");
    // The first filter is the one preselected, hence the order by current kind.
    dialog->setNameFilters(mp4 ? QStringList{mp4Filter, mkvFilter}
                               : QStringList{mkvFilter, mp4Filter});
    dialog->setDefaultSuffix(mp4 ? QStringLiteral("mp4") : QStringLiteral("mkv"));
    dialog->selectFile(FileName());
    // Setting the text runs FileEdited(), so the chosen file's extension also selects the kind;
    // cancelling leaves the name alone.
    connect(dialog, &QFileDialog::fileSelected, File, &QLineEdit::setText);
    dialog->open();
}
