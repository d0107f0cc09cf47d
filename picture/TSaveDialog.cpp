#include "picture/TSaveDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QMessageBox>

namespace {

// Qt's own dialog asks before replacing a file; this one also insists on an
// existing folder and asks before creating a file that is not there yet.
class ConfirmingFileDialog : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;

    void accept() override
    {
        const QStringList files = selectedFiles();
        if (files.isEmpty())
            return;
        const QFileInfo info(files.first());
        if (!info.isDir()) {
            if (!info.dir().exists()) {
                QMessageBox::warning(this, windowTitle(),
                                     tr("%1\nPath does not exist.\nCheck the path and try again.")
                                         .arg(QDir::toNativeSeparators(info.absolutePath())));
                return;
            }
            if (!info.exists() &&
                QMessageBox::question(this, windowTitle(),
                                      tr("%1\nThis file does not exist.\nDo you want to create it?")
                                          .arg(info.fileName()),
                                      QMessageBox::Yes | QMessageBox::No,
                                      QMessageBox::Yes) != QMessageBox::Yes)
                return;
        }
        QFileDialog::accept();
    }
};

} // namespace

bool TSaveDialog::Execute(QWidget* parent)
{
    ConfirmingFileDialog dialog(parent, QStringLiteral("Save picture"));
    dialog.setObjectName(QStringLiteral("SaveDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QString allFiles = QStringLiteral("All files (*.*)");
    dialog.setNameFilters({QStringLiteral("JPEG Image (*.jpg)"), allFiles});
    // On this system "*.*" matches only names with a dot; all files means all.
    // The dialog has applied the chosen filter to its model before it reports it.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                     [&dialog, allFiles](const QString& filter) {
                         if (filter != allFiles)
                             return;
                         if (auto* model = dialog.findChild<QFileSystemModel*>())
                             model->setNameFilters({});
                     });
    dialog.selectNameFilter(QStringLiteral("JPEG Image (*.jpg)"));
    dialog.setDefaultSuffix(QStringLiteral("jpg"));
    if (!m_fileName.isEmpty())
        dialog.selectFile(m_fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    m_fileName = dialog.selectedFiles().first();
    return true;
}
