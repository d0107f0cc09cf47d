/*
 * Shows an error in a box that blocks until it is closed; the exception overload only picks the
 * text and passes it on.
 */
#include "app/ErrorReport.h"

#include <QMessageBox>

#include "core/Exception.h"

void ShowErrorReport(const QString& message, QWidget* parent)
{
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kApplicationTitle),
                    ErrorReportText(message), QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("ErrorReport"));
    box.exec();
}

void ShowErrorReport(const std::exception& error, QWidget* parent)
{
    // An Exception's own QString needs no conversion from the local encoding.
    if (const auto* own = dynamic_cast<const Exception*>(&error))
        ShowErrorReport(own->message(), parent);
    else
        ShowErrorReport(QString::fromLocal8Bit(error.what()), parent);
}
