#pragma once

#include <QString>

// The application title: the taskbar name and the title of every error box.
inline constexpr char kApplicationTitle[] = "Velmorak Webcams";

// The text the top-level error report shows: a full stop is appended when the
// last character's code lies above that of the full stop.
QString ErrorReportText(const QString& message);
