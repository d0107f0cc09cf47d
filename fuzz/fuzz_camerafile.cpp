// Reads arbitrary bytes as a camera file from a real cams folder.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "core/Exception.h"

namespace {

QTemporaryDir* g_folder = nullptr;
QString g_cams;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_folder = new QTemporaryDir;
    if (!g_folder->isValid() || !QDir(g_folder->path()).mkpath(QStringLiteral("cams")))
        std::abort();
    g_cams = g_folder->filePath(QStringLiteral("cams"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    {
        QFile file(g_cams + QStringLiteral("/fuzz.ovc"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size())
            std::abort();
    }

    TCamera camera;
    try {
        LoadCamera(g_cams, QStringLiteral("fuzz.ovc"), camera);
    } catch (const Exception&) {
        return 0;
    }

    const QByteArray signature(kCameraSignature, kCameraSignatureSize);
    if (!bytes.startsWith(signature)) {
        if (!(camera == TCamera{}))
            std::abort();
        return 0;
    }
    // The record is kept byte for byte, filler included, so saving it again
    // writes what was read.
    if (camera.toBytes() != bytes.mid(kCameraSignatureSize, TCamera::RecordSize))
        std::abort();
    for (const ShortText* text :
         {&camera.CameraTitle, &camera.ImageAddress, &camera.HomepageAddress, &camera.GroupName}) {
        const QString value = text->text();
        if (value.size() > ShortText::Capacity)
            std::abort();
        TrimRight(value);
        LowerAZ(value);
    }
    return 0;
}
