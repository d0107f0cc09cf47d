#pragma once

#include <QString>

// The address with the password the HTTP client would send replaced by "***",
// for every place outside the camera editor that shows an address. The rest of
// the address, the user name included, is shown as it is.
QString MaskPassword(const QString& address);
