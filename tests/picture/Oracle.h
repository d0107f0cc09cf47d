#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include "tests/support/Files.h"

// Reading pictures through the reference tools of libjpeg-turbo-progs.
namespace Oracle {

QString TestData(const QString& name);

// Runs a program and returns its standard output; fails the test on error.
QByteArray Run(const QString& program, const QStringList& args, const QByteArray& input = {});

// The pixels of a BMP file as djpeg writes them (8-bit with palette or 24-bit),
// looked up through the palette, as an RGB32 picture.
QImage ParseBmp(const QByteArray& bmp);

// djpeg <args> -bmp of the file, parsed.
QImage Djpeg(const QString& file, const QStringList& args);

// Every pixel of the picture as RGB32, for comparing.
QImage AsRgb(const QImage& picture);

// Encodes a grey picture with a progressive scan script of (maxAl + 1) scans
// for every one of the 64 coefficients, so 64 * (maxAl + 1) scans in all.
QByteArray ManyScansJpeg(int maxAl);

// A colour picture encoded progressively with the given number of scans (at
// least 192: every coefficient of every component first at low precision,
// then refined), a restart marker every restartRows rows of blocks.
QByteArray ManyScansColourJpeg(const QImage& picture, int scans, int restartRows);

// The pixels of a binary PPM as djpeg -ppm writes it.
QImage ParsePpm(const QByteArray& ppm);

// The offset of the first start-of-frame marker.
int FindSof(const QByteArray& jpeg);

// The file with the size in its start-of-frame header changed (the data left
// as it was).
QByteArray WithSize(QByteArray jpeg, int width, int height);

// A solid-colour PPM, for pictures with a known number of colours.
QByteArray SolidPpm(int width, int height, QRgb colour);

} // namespace Oracle
