#pragma once

#include <QDialog>

#include "history/PictureIndex.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Asks what to export as a time-lapse: from when to when (local time, both
// included), at which frame rate, as which kind of video (MP4 unless the
// user chooses otherwise, with the time in a corner when asked) and into
// which file; the kind and the file's extension follow each other.
class TExportDialog : public QDialog
{
    Q_OBJECT
public:
    TExportDialog(const TPictureTimes& times, const QString& suggestedFile, QWidget* parent);

    qint64 FromMsecs() const;
    qint64 ToMsecs() const;
    int Fps() const;
    QString FileName() const;
    // Whether each frame shows its picture's time (MP4 only).
    bool StampTimes() const;
    // The pictures the choice takes in, as indices into the times.
    std::pair<qsizetype, qsizetype> Chosen() const;

    QDateTimeEdit* From = nullptr;
    QDateTimeEdit* To = nullptr;
    QComboBox* Rate = nullptr;
    QComboBox* Format = nullptr;
    QCheckBox* Stamp = nullptr;
    QLineEdit* File = nullptr;
    QPushButton* Browse = nullptr;
    QLabel* Summary = nullptr;
    QDialogButtonBox* Buttons = nullptr;

private:
    void Update();
    void ChooseFile();
    void FormatChosen();
    void FileEdited();

    TPictureTimes m_times;
};
