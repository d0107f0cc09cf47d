#pragma once

#include <memory>

#include <QImage>
#include <QSize>

struct AVFrame;
struct SwsContext;
class TLiveFramePool;

// Makes a live session's decoded frames into the pictures its view draws at
// 1:1, on the session's thread. It is the one thing done per frame beyond
// decoding, so it takes libswscale's fast paths:
//  - a frame shown smaller than it came is scaled down in YCbCr first, then
//    converted at the view's size, where the SIMD converter does the colours
//    of a few pixels instead of the generic code doing those of many;
//  - the width is even: an odd one sends libswscale down its slow C path
//    (full chroma interpolation), three times the cost;
//  - the pictures' rows are padded to whole SIMD blocks, which the converter
//    writes whole (on a tight row it leaves the last pixels unwritten), and
//    their memory comes back to be used again once the view lets go of them.
class TLiveFrameMaker
{
public:
    TLiveFrameMaker();
    ~TLiveFrameMaker();
    TLiveFrameMaker(const TLiveFrameMaker&) = delete;
    TLiveFrameMaker& operator=(const TLiveFrameMaker&) = delete;

    // frame: decoded, in a software format. fitted: the size it is shown
    // at. The picture is Format_RGB32 at Drawn(fitted), full colour; null
    // when the frame cannot be converted.
    QImage Make(const AVFrame& frame, QSize fitted);
    // The size a frame fitted into fitted is made at: its width even.
    static QSize Drawn(QSize fitted);
    // Whether libswscale is to read the frame as full range.
    static bool FullRangeOf(const AVFrame& frame);

private:
    SwsContext* m_shrink = nullptr;
    SwsContext* m_convert = nullptr;
    // The frame scaled down, at the view's size, before its conversion.
    AVFrame* m_small = nullptr;
    // What m_convert's colour tables were made for (a context made anew
    // may come back at the old one's address).
    struct TColours
    {
        int Space = -1;
        bool Full = false;
        int Format = -1;
        QSize From;
        QSize To;
        bool operator==(const TColours&) const = default;
    };
    TColours m_colours;
    std::shared_ptr<TLiveFramePool> m_pool;
};
