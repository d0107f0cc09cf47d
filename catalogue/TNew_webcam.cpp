#include "catalogue/TNew_webcam.h"

#include <algorithm>
#include <string_view>

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "catalogue/DesignFont.h"
#include "catalogue/TUpDown.h"

namespace {

constexpr int kDefaultRate = 30;

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top,
                  QWidget* buddy)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    // A screen reader names a field after the label whose buddy it is (Qt on
    // Linux names a combo box in no other way); the label's access key moves
    // the focus there.
    label->setBuddy(buddy);
    label->move(left, top);
    // No layout manages the labels, so each must be sized to its text here.
    label->adjustSize();
    return label;
}

// Hands the widget back with its own type, so that it can be created, placed and stored in one
// expression.
template <typename W>
W* Place(W* widget, const char* name, int left, int top, int width, int height)
{
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

} // namespace

TNew_webcam::TNew_webcam(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("New_webcam"));
    setWindowTitle(QStringLiteral("New Webcam"));
    setFont(DesignFont());
    // The design's 186 pixels, and a row for the small stream.
    setFixedSize(384, 210);
    move(376, 194);

    Title = Place(new QLineEdit(this), "Title", 116, 12, 257, 21);
    Imageaddr = Place(new QLineEdit(this), "Imageaddr", 116, 36, 257, 21);
    // The forms the fetching knows; anything else is refused when fetched.
    Imageaddr->setPlaceholderText(
        QStringLiteral("http(s)://\u2026/pic.jpg, MJPEG, rtsp(s)://\u2026, \u2026.m3u8"));
    Imageaddr->setToolTip(QStringLiteral(
        "The address the camera's picture is fetched from:\n"
        "http://\u2026/picture.jpg or https://\u2026/picture.jpg: a JPEG picture\n"
        "http(s)://\u2026 that answers with an MJPEG stream (multipart/x-mixed-replace)\n"
        "rtsp://\u2026 or rtsps://\u2026: an RTSP stream (H.264 or H.265)\n"
        "http(s)://\u2026/live.m3u8: an HLS playlist"));
    Homepageaddr = Place(new QLineEdit(this), "Homepageaddr", 116, 60, 257, 21);
    Group = Place(new QComboBox(this), "Group", 116, 84, 145, 21);
    Group->setEditable(true);
    Group->setInsertPolicy(QComboBox::NoInsert);
    // The box takes exactly what is typed: an inline completion would turn
    // "As" into "Asia" and make the first Enter accept it instead of OK.
    Group->setCompleter(nullptr);
    Group->setEditText(QStringLiteral("Group"));
    Refresh_rate = Place(new QLineEdit(this), "Refresh_rate", 116, 108, 49, 21);
    Refresh_rate->setReadOnly(true);
    UpDown = Place(new TUpDown(this), "UpDown", 165, 108, 15, 21);
    UpDown->setRange(5, 300);
    UpDown->setSingleStep(5);
    UpDown->setValue(5);
    UpDown->setBuddy(Refresh_rate);
    Smallstream = Place(new QLineEdit(this), "Smallstream", 116, 132, 257, 21);
    Smallstream->setPlaceholderText(QStringLiteral("Optional: a low-resolution stream"));
    Smallstream->setToolTip(
        QStringLiteral("Optional, for a stream camera: the address of its low-resolution\n"
                       "stream (its sub-stream), used where the picture is shown small,\n"
                       "never in the main window"));
    Ok = Place(new QPushButton(QStringLiteral("OK"), this), "Ok", 300, 176, 75, 25);
    Ok->setDefault(true);
    Cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), "Cancel", 220, 176, 75, 25);
    connect(Ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(Cancel, &QPushButton::clicked, this, &QDialog::reject);

    MakeLabel(this, "Label1", QStringLiteral("&Title:"), 12, 16, Title);
    MakeLabel(this, "Label2", QStringLiteral("&Image address:"), 12, 40, Imageaddr);
    MakeLabel(this, "Label3", QStringLiteral("&Homepage address:"), 12, 64, Homepageaddr);
    // As designed, the access keys of these two show but move nothing. They
    // still name their fields, which carry the names themselves as well.
    m_inertLabels = {
        MakeLabel(this, "Label4", QStringLiteral("&Group:"), 12, 88, Group),
        MakeLabel(this, "Label5", QStringLiteral("&Refresh rate:"), 12, 112, Refresh_rate)};
    for (QLabel* label : m_inertLabels) {
        label->installEventFilter(this);
        label->buddy()->setAccessibleName(label->text().remove(u'&'));
    }
    MakeLabel(this, "Label6", QStringLiteral("seconds."), 188, 112, Refresh_rate);
    MakeLabel(this, "Label7", QStringLiteral("&Small stream:"), 12, 136, Smallstream);

    setTabOrder(Title, Imageaddr);
    setTabOrder(Imageaddr, Homepageaddr);
    setTabOrder(Homepageaddr, Smallstream);
    setTabOrder(Smallstream, Ok);
    setTabOrder(Ok, Cancel);
    setTabOrder(Cancel, Refresh_rate);
    setTabOrder(Refresh_rate, Group);

    Title->installEventFilter(this);
    Title->setFocus();
}

void TNew_webcam::SetGroups(const QStringList& groups)
{
    // clear() empties the edit text, and adding items to an empty box selects the first one. The
    // text is therefore saved first and put back last, with no item selected: a typed "As"
    // survives a new list.
    const QString text = Group->currentText();
    Group->clear();
    Group->addItems(groups);
    Group->setCurrentIndex(-1);
    Group->setEditText(text);
}

void TNew_webcam::ShowCamera(const TCamera& camera)
{
    Title->setText(camera.CameraTitle);
    Title->selectAll();
    Imageaddr->setText(camera.ImageAddress);
    Homepageaddr->setText(camera.HomepageAddress);
    Group->setEditText(camera.GroupName);
    // A rate off the arrows' positions (a file made elsewhere) is shown and
    // kept as it is until the user moves the arrows.
    UpDown->setValue(camera.RefreshRate);
    Smallstream->setText(camera.SmallStream);
    // Not edited here, but kept: the camera stays steerable through an edit.
    m_ptzService = camera.PtzService;
    m_ptzProfile = camera.PtzProfile;
}

TCamera TNew_webcam::BuildCamera() const
{
    TCamera camera;
    camera.CameraTitle = RecordText(Title->text());
    camera.ImageAddress = RecordText(Imageaddr->text());
    camera.HomepageAddress = RecordText(Homepageaddr->text());
    camera.GroupName = RecordText(Group->currentText());
    bool ok = false;
    const int rate = Refresh_rate->text().toInt(&ok, 10);
    camera.RefreshRate = ok ? rate : kDefaultRate;
    camera.SmallStream = RecordText(Smallstream->text());
    camera.PtzService = m_ptzService;
    camera.PtzProfile = m_ptzProfile;
    return camera;
}

void TNew_webcam::accept()
{
    if (m_acceptCheck && !m_acceptCheck()) {
        Title->setFocus();
        Title->selectAll();
        return;
    }
    QDialog::accept();
}

// Filters run before the watched widget sees the event, and returning true keeps it from the
// widget. For the two inert labels that stops the access key from moving the focus.
bool TNew_webcam::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Shortcut &&
        std::find(m_inertLabels.begin(), m_inertLabels.end(), watched) != m_inertLabels.end())
        return true;
    if (watched == Title && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString typed = key->text();
        // Keys without text, such as the arrows or Shift, have nothing to check.
        if (typed.isEmpty())
            return QDialog::eventFilter(watched, event);
        QString kept;
        // c is a copy that TitleKeyPress() may set to zero, so typed stays intact for the
        // comparison below.
        for (QChar c : typed) {
            TitleKeyPress(Title, c);
            if (!c.isNull())
                kept += c;
        }
        // Unchanged text goes on to the edit as an ordinary key press. Otherwise the event is
        // swallowed and what is left is inserted: "a:b" arriving in one event gives "ab", a lone
        // ":" nothing.
        if (kept == typed)
            return QDialog::eventFilter(watched, event);
        if (!kept.isEmpty())
            Title->insert(kept);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TNew_webcam::TitleKeyPress(QObject*, QChar& key)
{
    static constexpr char16_t kForbidden[] = u"\"*/:<>?\\|";
    // The view ends before the array's terminating zero, which a loop over the array itself would
    // include.
    for (const char16_t c : std::u16string_view(kForbidden)) {
        if (key == QChar(c)) {
            key = QChar();
            return;
        }
    }
}
