#pragma once

#include <array>
#include <functional>

#include <QDialog>

#include "catalogue/Camera.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TUpDown;

// The camera editor: the five fields of one camera, for New and Edit alike.
class TNew_webcam : public QDialog
{
    Q_OBJECT

public:
    explicit TNew_webcam(QWidget* parent = nullptr);

    // The Group list, in menu order.
    void SetGroups(const QStringList& groups);
    // Fills the fields from a camera, with the title selected; its PTZ
    // fields go into the camera built.
    void ShowCamera(const TCamera& camera);
    // A record from the fields: texts unchanged and cut to 200 characters,
    // the rate 30 when its text is not a whole number.
    TCamera BuildCamera() const;
    // Asked when OK (or Enter) would close the dialog; false keeps it open,
    // with the title selected for changing.
    void SetAcceptCheck(std::function<bool()> check) { m_acceptCheck = std::move(check); }
    void accept() override;

    QLineEdit* Title = nullptr;
    QLineEdit* Imageaddr = nullptr;
    QLineEdit* Homepageaddr = nullptr;
    QComboBox* Group = nullptr;
    QLineEdit* Refresh_rate = nullptr;
    TUpDown* UpDown = nullptr;
    QLineEdit* Smallstream = nullptr;
    QPushButton* Ok = nullptr;
    QPushButton* Cancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Sets key to zero when it is a character file names do not allow.
    void TitleKeyPress(QObject* sender, QChar& key);

    // The labels whose access key moves no focus.
    std::array<QLabel*, 2> m_inertLabels{};
    std::function<bool()> m_acceptCheck;
    // The fields the dialog shows none of, carried from ShowCamera to BuildCamera.
    QString m_ptzService;
    QString m_ptzProfile;
};
