/*
 * Lists font families in order of preference for Qt to match; a size in pixels does not vary with
 * screen DPI.
 */
#include "catalogue/DesignFont.h"

#include <QString>
#include <QStringList>

QFont DesignFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Nimbus Sans"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(11);
    return font;
}
