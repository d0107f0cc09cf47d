#pragma once

#include <QList>
#include <QString>

struct TCamera;

// The demo cameras that a first run lays out, all served by the demo camera.
namespace DemoCatalogue {

inline constexpr char kGroup[] = "Demo";

// The demo cameras as they are written for a server on the given port.
QList<TCamera> cameras(quint16 port);

// Makes the folder camsDir (whose name must be "cams") hold the demo
// cameras for a server on the given port. A missing folder is created with
// the demo cameras in it. In an existing folder only demo camera files that
// still point at an earlier demo server get the new port; every other file,
// and every field the user may have changed, stays as it is. A folder laid
// out by an earlier version also gets the demo cameras that came since, where
// no file of that name exists yet. Throws Exception when the folder cannot be
// used.
void ensure(const QString& camsDir, quint16 port);

} // namespace DemoCatalogue
