#pragma once

#include <QString>

class QWidget;

// The save-file dialog of the Save picture command. It lives as long as the
// main window and opens with the name chosen last.
class TSaveDialog
{
public:
    // Runs the dialog modally; true when the user confirmed a file name.
    bool Execute(QWidget* parent);
    QString FileName() const { return m_fileName; }

private:
    QString m_fileName;
};
