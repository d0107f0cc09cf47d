#pragma once

#include <functional>

#include <QDialog>
#include <QList>
#include <QString>

#include "catalogue/Camera.h"
#include "onvif/OnvifTypes.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class TCatalogue;

namespace Onvif {
class TDeviceQuery;
class TDiscovery;
} // namespace Onvif

// File > Find Cameras: searches the local network (and a host the user names,
// for a camera on another subnet) for ONVIF cameras, lists them as they
// answer, and adds the chosen one: asks its login, asks the device what it
// offers, shows that, and saves it through the camera editor as New does.
class TFindCamerasForm : public QDialog
{
    Q_OBJECT
public:
    using TGuard = std::function<void(const std::function<void()>&)>;

    // guard runs what may throw (the save) the way the window's commands do.
    TFindCamerasForm(TCatalogue& catalogue, QString camsFolder, TGuard guard,
                     QWidget* parent = nullptr);
    ~TFindCamerasForm() override;

    // How long a search listens for answers.
    void SetListenTime(std::chrono::milliseconds time) { m_listenFor = time; }
    // The camera a proposal makes: its addresses as the device named them,
    // with the login in them; the PTZ service without one.
    static TCamera CameraOf(const Onvif::TProposal& proposal, const Onvif::TDevice& device);
    // What the proposal box shows, the password masked.
    static QString ProposalText(const Onvif::TProposal& proposal);

    void SearchClick();
    void AddClick();

    QLineEdit* Host = nullptr;
    QPushButton* Search = nullptr;
    QTreeWidget* Devices = nullptr;
    QLabel* Progress = nullptr;
    QLabel* Proposal = nullptr;
    QPushButton* Add = nullptr;
    QPushButton* Close = nullptr;

private:
    void Found(const Onvif::TDevice& device);
    void Finished();
    void Proposed(const Onvif::TProposal& proposal);
    void Consider(const Onvif::TProposal& proposal);
    void QueryFailed(const QString& text);
    void SaveProposed(const Onvif::TProposal& proposal, const Onvif::TDevice& device);
    void ShowProgress(const QString& text, bool failure = false);
    void UpdateButtons();
    void ForgetLogin();

    TCatalogue& m_catalogue;
    QString m_camsFolder;
    TGuard m_guard;
    std::chrono::milliseconds m_listenFor{4000};
    Onvif::TDiscovery* m_discovery = nullptr;
    Onvif::TDeviceQuery* m_query = nullptr;
    QList<Onvif::TDevice> m_devices;
    // The device being asked, and its login while asked.
    Onvif::TDevice m_asked;
    QString m_user;
    QString m_password;
    bool m_offHostAllowed = false;
};
