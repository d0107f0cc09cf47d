#pragma once

#include <atomic>
#include <functional>

#include <QImage>
#include <QSize>

#include "picture/TJPEGSettings.h"

class QByteArray;
class QIODevice;

// Limits that keep a hostile picture from exhausting memory or time. No camera
// sends more than 100 megapixels; libjpeg's own working memory is capped so that
// a decode stays within a few hundred MiB; real progressive files have a dozen
// scans, so 500 leaves plenty of room. Each scan is a pass over the picture, so
// a large picture gets fewer: scans times pixels stays below what 16 passes over
// the largest picture cost (a 10-scan 100-megapixel file still decodes, a
// 448-scan 8000 x 8000 one, 24 s of work, does not).
inline constexpr qint64 kMaxPicturePixels = 100'000'000;
inline constexpr long kMaxDecoderMemory = 384L * 1024 * 1024;
inline constexpr int kMaxProgressiveScans = 500;
inline constexpr qint64 kMaxScanPixels = 16 * kMaxPicturePixels;

// How many scans a picture of this many pixels may have.
int MaxScansFor(qint64 pixels);

// A decoded picture and the resolution its file declared in dots per
// centimetre (as pixels per metre; empty when the file declared none).
struct TDecodedPicture
{
    QImage picture;
    QSize pixelsPerMetre;
};

// Called whenever the percentage of rows done reaches a new multiple of the
// progress step.
using TProgressCallback = std::function<void()>;

// The number of scans (SOS markers) libjpeg would read from these bytes, found
// without decoding: segments are skipped by their length and entropy-coded data
// by its byte stuffing, so marker-like bytes inside either are not counted.
// Stops counting once the count passes stopAbove.
int CountJpegScans(const QByteArray& bytes, int stopAbove);

// Decodes JPEG bytes with libjpeg as the settings say. The first error or
// warning ends the decode with EJPEGException, and so does cancel once set
// ("Decoding cancelled"). Thread-safe like DecodeScaled.
TDecodedPicture DecodeJpeg(const QByteArray& bytes, const TJPEGSettings& settings,
                           const TProgressCallback& progress,
                           const std::atomic<bool>* cancel = nullptr);

// The N of the N/8 DCT scale (1 to 16) a scaled decode uses: the smallest whose
// output covers the picture fitted into target with its aspect kept, or the
// largest the pixel limit allows when none does.
int ScaleNumeratorFor(QSize picture, QSize target);

// Decodes JPEG bytes scaled down (or up) by libjpeg's DCT to the smallest N/8
// that covers the picture fitted into target, keeping the aspect: full colour, written by libjpeg
// straight as QImage::Format_RGB32 (grey files too), no quantisation, integer
// DCT. The same limits and failure texts as
// DecodeJpeg; on failure returns a null picture and puts the text into error.
// Pure and thread-safe: it shares nothing, so worker threads may run it at once.
QImage DecodeScaled(const QByteArray& jpeg, QSize target, QString* error,
                    const std::atomic<bool>* cancel = nullptr);

// Encodes the picture as a JPEG stream into the device. Fails with
// EJPEGException; a null picture gives "Premature end of input file".
void EncodeJpeg(const QImage& picture, QSize pixelsPerMetre, const TJPEGSettings& settings,
                QIODevice& device, const TProgressCallback& progress);
