#include "app/ImageList.h"

#include <array>

#include <QString>

namespace {

constexpr std::array<const char*, kImageListCount> kFiles = {
    "blank-page.svg",     "floppy-disk.svg",   "printer.svg",   "page-margins.svg",
    "video-camera.svg",   "play.svg",          "stop.svg",      "eye.svg",
    "framed-picture.svg", "page-sparkles.svg", "magnifier.svg", "hand-form.svg",
};

} // namespace

// The resource lives in a static library; without this its registration would be
// dropped by the linker. Q_INIT_RESOURCE must be used outside any namespace.
static void initImageResource()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(images);
        return true;
    }();
    Q_UNUSED(done);
}

QIcon ImageListIcon(int index)
{
    if (index < 0 || index >= kImageListCount)
        return {};
    initImageResource();
    return QIcon(QStringLiteral(":/images/") + QLatin1String(kFiles[static_cast<size_t>(index)]));
}
