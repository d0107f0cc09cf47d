/*
 * Creates both views as children of one parent, which therefore frees them, and hands each the
 * same decoded picture.
 */
#include "picture/TPictureViews.h"

#include "picture/JpegCodec.h"
#include "picture/TJPEGImage.h"

TPictureViews TPictureViews::Make(QWidget* parent)
{
    TPictureViews views;
    views.Shown = new TJPEGImage(parent);
    views.Shown->setObjectName(QStringLiteral("JPEGImage1"));
    views.Shown->setCenter(true);
    views.Shown->setStretch(false);
    views.Shown->setAutoSize(false);
    views.Probe = new TJPEGImage(parent);
    views.Probe->setObjectName(QStringLiteral("JPEGImage2"));
    views.Probe->setAutoSize(true);
    views.Probe->setGeometry(4, 33, 401, 264);
    // An explicit hide holds when the parent is shown later; otherwise this child would appear
    // with it.
    views.Probe->hide();
    return views;
}

void TPictureViews::ShowDecoded(const TDecodedPicture& decoded) const
{
    Shown->ShowDecoded(decoded);
    Probe->ShowDecoded(decoded);
}
