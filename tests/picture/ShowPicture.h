#pragma once

#include <optional>

#include <QTest>

#include "picture/TDecodeService.h"
#include "picture/TJPEGImage.h"

// Decodes bytes as a watch has them decoded, on the decode service's workers,
// and shows the picture in view; the decoder's message when it fails (the
// view is left as it was), empty when the picture is shown.
inline QString Load(TJPEGImage& view, const QByteArray& bytes,
                    const TJPEGSettings& settings = TJPEGSettings())
{
    TDecodeService service;
    std::optional<TDecodeResult> result;
    service.Decode(&view, bytes, TPictureRequest::Whole(settings),
                   [&](const TDecodeResult& answer) { result = answer; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 60000))
        return QStringLiteral("(no answer)");
    if (!result->Ok())
        return result->Error;
    view.ShowDecoded(result->Decoded);
    return QString();
}
