#pragma once

enum class TNumOfColors
{
    _16,
    _256,
    TrueColor
};
enum class TDCTMethod
{
    Integ,
    FastInteg,
    FloatingPoint
};
enum class TDither
{
    None,
    FS,
    Ordered
};

// The settings of a picture view; the defaults are the ones the program uses.
struct TJPEGSettings
{
    TNumOfColors NumOfColors = TNumOfColors::_256;
    TDCTMethod DCTMethod = TDCTMethod::Integ;
    TDither Dither = TDither::FS;
    bool FastProcessing = false;
    bool GrayScale = false;
    bool NoSmooth = false;
    bool OnePass = false;
    int ProgressStep = 10;
    int Quality = 75;
    bool Progressive = false;

    bool operator==(const TJPEGSettings&) const = default;
};
