#pragma once

#include <QDialog>
#include <QString>

class QFrame;
class QLabel;
class QLocale;
class QPushButton;
class QWidget;

// Physical memory of the machine, in bytes.
struct MemoryStatus
{
    quint64 total = 0;
    quint64 available = 0;
};

// The About box: product name, version and copyright line from the version
// information of executablePath (the running executable when empty), and the
// machine's memory at the moment the box is created.
class TAboutBox : public QDialog
{
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* owner = nullptr, const QString& executablePath = {});

    QFrame* Panel1 = nullptr;
    QLabel* ProgramIcon = nullptr;
    QLabel* ProductName = nullptr;
    QLabel* Version = nullptr;
    QLabel* Copyright = nullptr;
    QLabel* Comments = nullptr;
    QFrame* Seperator = nullptr;
    QLabel* TotalMemLbl = nullptr;
    QLabel* TotalMem = nullptr;
    QLabel* AvailMemLbl = nullptr;
    QLabel* AvailMem = nullptr;
    QPushButton* OKButton = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate(const QString& executablePath);
    void SetRightAligned(QLabel* label, const QString& text, int rightEdge);

    bool m_centred = false;
};

// "%.2n MB" with a million bytes to the megabyte: two decimals and thousands
// separators of locale, exact for any 64-bit count.
QString FormatMemoryMB(quint64 bytes, const QLocale& locale);

// Total and available physical memory from the system.
MemoryStatus ReadMemoryStatus();

// The About command: shows the box modally and frees it on every path.
void RunAboutBox(QWidget* owner);
