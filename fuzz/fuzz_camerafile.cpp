// Reads arbitrary bytes as a camera file from a real cams folder.
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/CameraRecord.h"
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
    TCameraExtensionRead read = TCameraExtensionRead::None;
    try {
        read = LoadCamera(g_cams, QStringLiteral("fuzz.ovc"), camera);
    } catch (const Exception&) {
        return 0;
    }

    const QByteArray signature(kCameraSignature, kCameraSignatureSize);
    if (!bytes.startsWith(signature)) {
        if (!(camera == TCamera{}))
            std::abort();
        return 0;
    }
    // Extra fields come only from an extension read whole; a camera file made
    // of the camera holds them again, and no more than a reader takes in.
    if (read != TCameraExtensionRead::Read &&
        (!camera.SmallStream.isEmpty() || !camera.PtzService.isEmpty() ||
         !camera.PtzProfile.isEmpty()))
        std::abort();
    if (camera.PtzService.isEmpty() != camera.PtzProfile.isEmpty() ||
        camera.PtzService.toUtf8().size() > TCameraExtension::PtzTextSize ||
        camera.PtzProfile.toUtf8().size() > TCameraExtension::PtzTextSize)
        std::abort();
    const QByteArray extension = TCameraExtension::ToBytes(camera);
    TCamera again = TCameraRecord::fromBytes(bytes.constData() + kCameraSignatureSize).ToCamera();
    if (extension.size() > TCameraExtension::MaxSize ||
        (!extension.isEmpty() &&
         TCameraExtension::FromBytes(extension, again) != TCameraExtensionRead::Read) ||
        !(again == camera))
        std::abort();
    // The record read keeps its bytes, filler included; the camera is what
    // its texts say, and a camera file made of it holds the same texts again.
    TCamera recorded = camera;
    recorded.SmallStream.clear();
    recorded.PtzService.clear();
    recorded.PtzProfile.clear();
    const QByteArray bytesRead = bytes.mid(kCameraSignatureSize, TCameraRecord::RecordSize);
    const TCameraRecord record = TCameraRecord::fromBytes(bytesRead.constData());
    if (record.toBytes() != bytesRead || !(record.ToCamera() == recorded) ||
        !(TCameraRecord::FromCamera(camera).ToCamera() == recorded))
        std::abort();
    for (const QString* text : {&camera.CameraTitle, &camera.ImageAddress, &camera.HomepageAddress,
                                &camera.GroupName, &camera.SmallStream}) {
        if (text->size() > ShortText::Capacity || RecordText(*text) != *text)
            std::abort();
        TrimRight(*text);
        LowerAZ(*text);
    }
    return 0;
}
