/*
 * Looks the icon up in the theme, with two bundled sizes as the fallback.
 */
#include "desktop/ProgramIcon.h"

QIcon ProgramIcon()
{
    QIcon bundled;
    bundled.addFile(QStringLiteral(":/orlumen/icons/orlumen-48.png"), QSize(48, 48));
    bundled.addFile(QStringLiteral(":/orlumen/icons/orlumen-128.png"), QSize(128, 128));
    return QIcon::fromTheme(QStringLiteral("orlumen"), bundled);
}
