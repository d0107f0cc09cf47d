#pragma once

#include <memory>

#include <QList>
#include <QString>

class QCheckBox;
class QSettings;
class QSpinBox;
class QWidget;

// Keeps a dialog's check boxes, spin boxes and screen position in the per-user settings
// store, in the group named after the dialog's class. The dialog drives it:
// load on creation, restore when shown, save when closed and, if that saving
// failed, once more when freed.
class FormStorage
{
public:
    // storedBoxes: the boxes whose checked state is kept, in the order their
    // values are loaded and written; storedNumbers: the spin boxes whose value
    // is kept, after them.
    FormStorage(QWidget* form, QString section, QList<QCheckBox*> storedBoxes,
                QList<QSpinBox*> storedNumbers = {});

    // Sets each box whose stored value reads "True" or "False"; anything else,
    // a missing value or one that is not text leaves the box as it is. Sets
    // each spin box whose stored value is a whole number in its range, and
    // leaves it as it is otherwise.
    void RestoreProperties();

    // Moves the form to its stored place. Throws Exception with "Invalid data
    // type for '%s'" for a position value that is not text; the form then stays
    // where it is and nothing is saved later.
    void RestorePlacement();

    // Writes placement and boxes after a close. Does nothing for a form whose
    // placement was never restored. Throws Exception with "Failed to set data
    // for '%s'" when the store cannot be written.
    void SaveAfterClose();

    // The second try of a failed saving, with "Visible" as "1".
    void SaveIfPending();

    static std::unique_ptr<QSettings> OpenStore();

private:
    void Save(bool visible);

    QWidget* m_form = nullptr;
    QString m_section;
    QList<QCheckBox*> m_boxes;
    QList<QSpinBox*> m_numbers;
    bool m_restored = false;
    bool m_saved = false;
};
