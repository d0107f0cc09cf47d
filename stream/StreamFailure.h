#pragma once

#include <chrono>

#include <QString>

#include "fetch/TPictureSource.h"

class TLibavLog;

// How a stream fetch ends when it fails, in the terms the fetch cycle acts on:
// network failures (Failure Network, status 404, or 504 for silence) are
// retried with backoff, and so is a server's "not found" (status 404, as the
// HTTP client's); a refused login and a certificate that fails verification
// halt (status 404); an answer that is no usable stream (502) is tried again
// at the camera's interval.
namespace StreamFailure {

// The status the fetch cycle halts on.
inline constexpr int kHaltStatus = 404;
inline constexpr int kBadStreamStatus = 502;
inline constexpr int kNoPictureStatus = 504;

TFetchResult Make(int status, QString reason, THttpFailure failure);

TFetchResult Aborted();
// No picture within the idle time-out.
TFetchResult NoPicture(std::chrono::milliseconds timeout);
// A stream that delivered but sent no keyframe for that long.
TFetchResult NoKeyframe(std::chrono::milliseconds wait);
TFetchResult NoVideo();
TFetchResult NoStream();
TFetchResult LoginRefused();
TFetchResult BrokeOff();
// The server closed the connection before the stream began.
TFetchResult Closed();
TFetchResult Certificate(const QString& detail);
// A picture the stream's decoder gave no JPEG of; reason says why.
TFetchResult Unusable(const QString& reason);
// A frame grew past the bound of one frame before it ended.
TFetchResult FrameTooLarge();

// The failure a libav error code stands for, with the detail the log holds
// (the status a server answered, what libav's TLS refused). opened says
// whether the stream had been opened when the error came. password is
// removed from any text taken from the log.
TFetchResult FromLibav(int error, const TLibavLog& log, bool opened, const QString& password);

} // namespace StreamFailure
