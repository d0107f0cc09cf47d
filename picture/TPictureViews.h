#pragma once

class QWidget;
class TJPEGImage;
struct TDecodedPicture;

// The main window's two views of one picture: Shown draws it in the picture
// area; Probe is never shown, and its size is the natural size of the last
// picture (401 x 264 before the first). One decode fills both.
struct TPictureViews
{
    TJPEGImage* Shown = nullptr;
    TJPEGImage* Probe = nullptr;

    // Both views inside parent, set up as the window has them: the picture
    // centred and not stretched.
    static TPictureViews Make(QWidget* parent);

    // A null picture empties both.
    void ShowDecoded(const TDecodedPicture& decoded) const;
};
