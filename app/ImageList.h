#pragma once

#include <QIcon>

// The toolbar's and menus' picture list. Index meanings: 0 blank page (New),
// 1 floppy disk (Save as), 2 printer, 3 page with margins, 4 video camera
// (camera items), 5 play (fetching stopped), 6 stop (fetching runs), 7 eye
// (camera groups), 8 framed picture (Stretch), 9 page with sparkles (Homepage),
// 10 magnifying glass (Zoom), 11 hand holding a form (Settings).
inline constexpr int kImageListCount = 12;

// An empty icon for an index outside 0..kImageListCount-1 (an item without picture).
QIcon ImageListIcon(int index);
