#pragma once

#include <QDialog>

#include "history/PictureIndex.h"

class QComboBox;
class QDateTimeEdit;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Asks what to export as a time-lapse: from when to when (local time, both
// included), at which frame rate and into which file.
class TExportDialog : public QDialog
{
    Q_OBJECT
public:
    TExportDialog(const TPictureTimes& times, const QString& suggestedFile, QWidget* parent);

    qint64 FromMsecs() const;
    qint64 ToMsecs() const;
    int Fps() const;
    QString FileName() const;
    // The pictures the choice takes in, as indices into the times.
    std::pair<qsizetype, qsizetype> Chosen() const;

    QDateTimeEdit* From = nullptr;
    QDateTimeEdit* To = nullptr;
    QComboBox* Rate = nullptr;
    QLineEdit* File = nullptr;
    QPushButton* Browse = nullptr;
    QLabel* Summary = nullptr;
    QDialogButtonBox* Buttons = nullptr;

private:
    void Update();
    void ChooseFile();

    TPictureTimes m_times;
};
