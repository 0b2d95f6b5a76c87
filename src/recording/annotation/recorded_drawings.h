#pragma once
// The user's drawings as the capture lays them into the recorded pictures
// (media/capture/screen_overlay.h): the canvas's finished drawings and
// the one in progress, painted as on screen at the size of the captured
// pictures. The lens is left out: it shows the screen itself, which the
// captured picture already is. Main thread, like the canvas.
#include <QImage>
#include <QRect>
#include <QSizeF>

#include <cstdint>

namespace pm {

class Canvas;
class ScreenOverlay;

class RecordedDrawings {
public:
    explicit RecordedDrawings(ScreenOverlay& overlay);

    // Paints the canvas's drawings for a canvas covering a screen of
    // `canvasSize` points (drawn at `devicePixelRatio` when the capture has
    // no picture yet) and hands them to the capture. Nothing while no
    // capture lays drawings in.
    void update(const Canvas& canvas, QSizeF canvasSize, double devicePixelRatio);
    // No drawings in the pictures from now on.
    void clear();
    // Whether a capture lays drawings in now.
    bool wanted() const;

    // The screen inside `rect` (canvas points) as the capture took it once
    // the lens was chosen, for the lens where only the capture can read the
    // screen (under Wayland). The first call asks the capture for a picture
    // and gives a null image until it came; the picture stays until
    // dropScreenPicture() (the lens was put away).
    QImage screenPicture(const QRect& rect, QSizeF canvasSize);
    void dropScreenPicture();

private:
    ScreenOverlay& overlay_;
    bool published_ = false;
};

}  // namespace pm
