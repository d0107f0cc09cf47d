#pragma once

#include <QFont>

// The windows' font: "MS Sans Serif" 8 pt is 11 pixels high; where it is
// missing, these faces fit the captions in the space the design leaves them.
QFont DesignFont();
