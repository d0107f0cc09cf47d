#include <QApplication>

#include "app/TMainForm.h"
#include "app/ErrorReport.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The name the desktop shows for the program (its window class).
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    TMainForm form;
    form.show();
    return QApplication::exec();
}
