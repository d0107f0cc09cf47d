#pragma once

#include <cstdint>

#include <QByteArray>
#include <QString>

// A picture in full-range 4:2:0 YCbCr (BT.601, as JPEG defines it), each plane
// readable up to its width and height rounded up to whole JPEG blocks (16 luma
// samples, 8 chroma samples): libjpeg reads whole blocks.
struct TYuvPicture
{
    const uint8_t* Planes[3] = {};
    int Strides[3] = {};
    int Width = 0;
    int Height = 0;
};

// Encodes the picture as a baseline JPEG, the planes going into libjpeg as
// they are (no colour conversion, no resampling). Returns an empty array and
// sets error when libjpeg fails.
QByteArray EncodeYuvJpeg(const TYuvPicture& picture, int quality, QString* error);
