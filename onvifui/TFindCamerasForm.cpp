#include "onvifui/TFindCamerasForm.h"

#include <optional>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "catalogue/CameraEditor.h"
#include "catalogue/TCatalogue.h"
#include "fetch/MaskPassword.h"
#include "onvif/TDeviceQuery.h"
#include "onvif/TDiscovery.h"

namespace {

constexpr qint32 kProposedRate = 10;

// Asks the login of a device; false when the user cancels.
bool AskLogin(QWidget* parent, const QString& device, QString* user, QString* password)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("CameraLogin"));
    dialog.setWindowTitle(QStringLiteral("Camera Login"));
    auto* layout = new QFormLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("The user name and password of %1:").arg(device));
    intro->setTextFormat(Qt::PlainText);
    layout->addRow(intro);
    auto* userEdit = new QLineEdit(*user);
    userEdit->setObjectName(QStringLiteral("User"));
    auto* passwordEdit = new QLineEdit;
    passwordEdit->setObjectName(QStringLiteral("Password"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    layout->addRow(QStringLiteral("&User name:"), userEdit);
    layout->addRow(QStringLiteral("&Password:"), passwordEdit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("Ok"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("Cancel"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addRow(buttons);
    userEdit->setFocus();
    if (dialog.exec() != QDialog::Accepted)
        return false;
    *user = userEdit->text();
    *password = passwordEdit->text();
    return true;
}

// Where the list says a device is: the host (and port) of its service, as
// that tells two devices on one machine apart, else where it answered from.
QString AddressOf(const Onvif::TDevice& device)
{
    for (const QUrl& address : device.xaddrs) {
        if (address.host().isEmpty())
            continue;
        const QString host =
            address.host().contains(u':') ? u'[' + address.host() + u']' : address.host();
        return address.port() > 0 ? host + u':' + QString::number(address.port()) : host;
    }
    return device.from.toString();
}

QString NameOf(const Onvif::TDevice& device)
{
    return device.name.isEmpty() ? AddressOf(device) : device.name;
}

// A title the editor could have had typed: none of the characters a file name refuses.
QString TitleFrom(const QString& text)
{
    QString title = text;
    for (QChar& c : title) {
        if (QStringView(u"\"*/:<>?\\|").contains(c) || c.unicode() < 32)
            c = u' ';
    }
    return title.simplified();
}

QString Masked(const QString& address)
{
    return address.isEmpty() ? QStringLiteral("(none)") : MaskPassword(address);
}

} // namespace

TFindCamerasForm::TFindCamerasForm(TCatalogue& catalogue, QString camsFolder, TGuard guard,
                                   QWidget* parent)
    : QDialog(parent), m_catalogue(catalogue), m_camsFolder(std::move(camsFolder)),
      m_guard(std::move(guard)), m_discovery(new Onvif::TDiscovery(this)),
      m_query(new Onvif::TDeviceQuery(this))
{
    setObjectName(QStringLiteral("FindCamerasForm"));
    setWindowTitle(QStringLiteral("Find Cameras"));
    resize(520, 380);

    auto* layout = new QVBoxLayout(this);
    auto* hostRow = new QHBoxLayout;
    auto* hostLabel = new QLabel(QStringLiteral("Camera &address (other subnet):"));
    Host = new QLineEdit;
    Host->setObjectName(QStringLiteral("Host"));
    Host->setPlaceholderText(QStringLiteral("optional, e.g. 192.0.2.7"));
    hostLabel->setBuddy(Host);
    Search = new QPushButton(QStringLiteral("&Search"));
    Search->setObjectName(QStringLiteral("Search"));
    Search->setAutoDefault(false);
    hostRow->addWidget(hostLabel);
    hostRow->addWidget(Host, 1);
    hostRow->addWidget(Search);
    layout->addLayout(hostRow);

    Devices = new QTreeWidget;
    Devices->setObjectName(QStringLiteral("Devices"));
    Devices->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Hardware"), QStringLiteral("Address")});
    Devices->setRootIsDecorated(false);
    Devices->setUniformRowHeights(true);
    Devices->header()->setStretchLastSection(true);
    layout->addWidget(Devices, 1);

    Progress = new QLabel;
    Progress->setObjectName(QStringLiteral("Progress"));
    Progress->setTextFormat(Qt::PlainText);
    Progress->setWordWrap(true);
    layout->addWidget(Progress);
    Proposal = new QLabel;
    Proposal->setObjectName(QStringLiteral("Proposal"));
    Proposal->setTextFormat(Qt::PlainText);
    Proposal->setWordWrap(true);
    Proposal->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Proposal->hide();
    layout->addWidget(Proposal);

    auto* buttons = new QHBoxLayout;
    Add = new QPushButton(QStringLiteral("A&dd\u2026"));
    Add->setObjectName(QStringLiteral("Add"));
    Close = new QPushButton(QStringLiteral("Close"));
    Close->setObjectName(QStringLiteral("Close"));
    Close->setAutoDefault(false);
    buttons->addStretch(1);
    buttons->addWidget(Add);
    buttons->addWidget(Close);
    layout->addLayout(buttons);

    connect(Search, &QPushButton::clicked, this, &TFindCamerasForm::SearchClick);
    connect(Host, &QLineEdit::returnPressed, this, &TFindCamerasForm::SearchClick);
    connect(Add, &QPushButton::clicked, this, &TFindCamerasForm::AddClick);
    connect(Close, &QPushButton::clicked, this, &QDialog::reject);
    connect(Devices, &QTreeWidget::itemSelectionChanged, this, &TFindCamerasForm::UpdateButtons);
    connect(Devices, &QTreeWidget::itemActivated, this, &TFindCamerasForm::AddClick);
    connect(m_discovery, &Onvif::TDiscovery::Found, this, &TFindCamerasForm::Found);
    connect(m_discovery, &Onvif::TDiscovery::Finished, this, &TFindCamerasForm::Finished);
    connect(m_discovery, &Onvif::TDiscovery::Progress, this, [this](const QString& text) {
        // The library's own lines say where it searches and what went wrong;
        // once cameras answer, the count says more.
        if (m_devices.isEmpty())
            ShowProgress(text);
    });
    connect(m_query, &Onvif::TDeviceQuery::Proposed, this, &TFindCamerasForm::Proposed);
    connect(m_query, &Onvif::TDeviceQuery::Failed, this, &TFindCamerasForm::QueryFailed);
    connect(m_query, &Onvif::TDeviceQuery::Progress, this,
            [this](const QString& text) { ShowProgress(text); });
    UpdateButtons();
}

TFindCamerasForm::~TFindCamerasForm()
{
    m_discovery->Stop();
    m_query->Abort();
    ForgetLogin();
}

void TFindCamerasForm::SearchClick()
{
    Devices->clear();
    m_devices.clear();
    Proposal->hide();
    ShowProgress(QStringLiteral("Searching\u2026"));
    m_discovery->Start(Host->text().trimmed(), m_listenFor);
    UpdateButtons();
}

void TFindCamerasForm::Found(const Onvif::TDevice& device)
{
    m_devices.append(device);
    auto* item = new QTreeWidgetItem({NameOf(device), device.hardware, AddressOf(device)});
    Devices->addTopLevelItem(item);
    if (!Devices->currentItem())
        Devices->setCurrentItem(item);
    const qsizetype n = m_devices.size();
    ShowProgress(n == 1 ? QStringLiteral("Searching\u2026 1 camera found")
                        : QStringLiteral("Searching\u2026 %1 cameras found").arg(n));
    UpdateButtons();
}

void TFindCamerasForm::Finished()
{
    const qsizetype n = m_devices.size();
    if (n == 0) {
        // A line that says why (an unknown host) stays in front.
        const QString said = Progress->text();
        const bool why = !said.startsWith(QStringLiteral("Searching")) &&
                         !said.startsWith(QStringLiteral("Looking up")) &&
                         !said.endsWith(QStringLiteral(" answered.")) && !said.isEmpty();
        ShowProgress(why ? said + QStringLiteral(" No camera answered")
                         : QStringLiteral("No camera answered"),
                     why);
    } else {
        ShowProgress(n == 1 ? QStringLiteral("1 camera found")
                            : QStringLiteral("%1 cameras found").arg(n));
    }
    UpdateButtons();
}

void TFindCamerasForm::AddClick()
{
    const int row =
        Devices->currentItem() ? Devices->indexOfTopLevelItem(Devices->currentItem()) : -1;
    if (row < 0 || row >= m_devices.size() || m_query->Running())
        return;
    const Onvif::TDevice device = m_devices.at(row);
    QString user = m_user;
    QString password;
    if (!AskLogin(this, NameOf(device), &user, &password))
        return;
    m_asked = device;
    m_user = user;
    m_password = password;
    m_offHostAllowed = false;
    Proposal->hide();
    ShowProgress(QStringLiteral("Asking %1 what it offers\u2026").arg(NameOf(device)));
    m_query->AllowOffHost(false);
    m_query->Ask(device, m_user, m_password);
    UpdateButtons();
}

void TFindCamerasForm::Proposed(const Onvif::TProposal& proposal)
{
    // Questions and the editor run their own loops, and asking again starts
    // the query anew: neither inside the query's own signal.
    QMetaObject::invokeMethod(
        this, [this, proposal] { Consider(proposal); }, Qt::QueuedConnection);
}

void TFindCamerasForm::Consider(const Onvif::TProposal& proposal)
{
    if (!proposal.offHost.isEmpty() && !m_offHostAllowed) {
        QString list;
        for (const QString& address : proposal.offHost)
            list += QStringLiteral("\n    ") + MaskPassword(address);
        QMessageBox box(QMessageBox::Question, QStringLiteral("Find Cameras"),
                        QStringLiteral("%1 names addresses on another host than the one it "
                                       "answered from:%2\n\nSend the login there too?")
                            .arg(NameOf(m_asked), list),
                        QMessageBox::NoButton, this);
        box.setObjectName(QStringLiteral("OffHostAddresses"));
        QPushButton* follow = box.addButton(QStringLiteral("&Follow"), QMessageBox::YesRole);
        QPushButton* keep = box.addButton(QStringLiteral("&Don't Follow"), QMessageBox::NoRole);
        follow->setObjectName(QStringLiteral("Follow"));
        keep->setObjectName(QStringLiteral("DontFollow"));
        box.setDefaultButton(keep);
        box.setEscapeButton(keep);
        box.exec();
        if (box.clickedButton() == follow) {
            m_offHostAllowed = true;
            m_query->AllowOffHost(true);
            ShowProgress(QStringLiteral("Asking %1 what it offers\u2026").arg(NameOf(m_asked)));
            m_query->Ask(m_asked, m_user, m_password);
            return;
        }
    }
    ForgetLogin();
    Proposal->setText(ProposalText(proposal));
    Proposal->show();
    UpdateButtons();
    if (proposal.picture.isEmpty()) {
        // Nothing to fetch: no camera to save.
        ShowProgress(QStringLiteral("%1 named no picture or stream address that can be used.")
                         .arg(NameOf(m_asked)),
                     true);
        return;
    }
    ShowProgress(QStringLiteral("%1 proposes this camera.").arg(NameOf(m_asked)));
    const Onvif::TDevice device = m_asked;
    SaveProposed(proposal, device);
}

void TFindCamerasForm::SaveProposed(const Onvif::TProposal& proposal, const Onvif::TDevice& device)
{
    TCamera camera = CameraOf(proposal, device);
    // New puts a camera into the first group; with none, into a group of its own.
    if (m_catalogue.Groups().isEmpty())
        camera.GroupName = QStringLiteral("Cameras");
    std::optional<TCatalogue::TId> added;
    const QMetaObject::Connection watch = connect(&m_catalogue, &TCatalogue::Added, this,
                                                  [&added](TCatalogue::TId id) { added = id; });
    m_guard([&] { NewCamera(this, m_catalogue, m_camsFolder, &camera); });
    disconnect(watch);
    if (added && m_catalogue.Contains(*added)) {
        const TCamera saved = m_catalogue.Camera(*added);
        ShowProgress(QStringLiteral("\"%1\" was added to the group \"%2\".")
                         .arg(TrimRight(saved.CameraTitle), saved.GroupName));
    }
}

void TFindCamerasForm::QueryFailed(const QString& text)
{
    ForgetLogin();
    ShowProgress(text, true);
    UpdateButtons();
}

void TFindCamerasForm::ShowProgress(const QString& text, bool failure)
{
    QPalette palette = Progress->palette();
    palette.setColor(QPalette::WindowText,
                     failure ? QColor(170, 0, 0) : this->palette().color(QPalette::WindowText));
    Progress->setPalette(palette);
    Progress->setText(text);
}

void TFindCamerasForm::UpdateButtons()
{
    Add->setEnabled(Devices->currentItem() != nullptr && !m_query->Running());
}

void TFindCamerasForm::ForgetLogin()
{
    m_password.fill(u'\0');
    m_password.clear();
}

TCamera TFindCamerasForm::CameraOf(const Onvif::TProposal& proposal, const Onvif::TDevice& device)
{
    TCamera camera;
    QString title = TitleFrom(proposal.title);
    if (title.isEmpty())
        title = TitleFrom(NameOf(device));
    camera.CameraTitle = RecordText(title);
    camera.ImageAddress = RecordText(proposal.picture);
    if (!device.xaddrs.isEmpty() && !device.xaddrs.first().host().isEmpty()) {
        QUrl home = device.xaddrs.first().adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                                   QUrl::RemoveFragment | QUrl::RemoveUserInfo);
        camera.HomepageAddress = RecordText(home.toString() + u'/');
    }
    camera.RefreshRate = kProposedRate;
    // The small stream only stands in for a stream: a snapshot camera is
    // fetched, not played.
    camera.SmallStream = RecordText(proposal.smallStream);
    if (!proposal.ptzService.isEmpty() && !proposal.ptzProfile.isEmpty()) {
        // The login stays in the picture address alone.
        camera.PtzService =
            QUrl(proposal.ptzService).adjusted(QUrl::RemoveUserInfo).toString(QUrl::FullyEncoded);
        camera.PtzProfile = proposal.ptzProfile;
    }
    return camera;
}

QString TFindCamerasForm::ProposalText(const Onvif::TProposal& proposal)
{
    QString text =
        QStringLiteral("Title: %1\nPicture address: %2\nMain stream: %3\n"
                       "Small stream: %4\nPan, tilt and zoom: %5")
            .arg(proposal.title, Masked(proposal.picture), Masked(proposal.mainStream),
                 Masked(proposal.smallStream),
                 proposal.ptzService.isEmpty() ? QStringLiteral("no") : QStringLiteral("yes"));
    if (!proposal.offHost.isEmpty()) {
        text += QStringLiteral("\nOn another host, without the login:");
        for (const QString& address : proposal.offHost)
            text += QStringLiteral("\n    ") + MaskPassword(address);
    }
    return text;
}
