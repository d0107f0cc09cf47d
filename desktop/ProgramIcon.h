#pragma once

#include <QIcon>

// The program's icon: the desktop theme's "orlumen" where it is installed,
// else the copy built into the program.
QIcon ProgramIcon();
