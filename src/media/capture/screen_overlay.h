#pragma once
// What the program itself draws over the screen (the user's drawings while
// recording), laid into the recorded pictures by the capture. Where the
// screen comes through the desktop portal the compositor decides what it
// shows of our windows (a window may sit below others, or off its place);
// drawn into the pictures, the drawings are in the recording wherever the
// compositor put our canvas window. On X11 the grab takes the canvas window
// as it is on screen, and nothing is laid in.
//
// The drawing side publishes a picture of its drawings (any thread; the
// program's main thread); the capture's grab thread reads the newest one
// for every picture it takes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pm {

// The drawings as pixels of the screen picture: premultiplied ARGB32
// (Qt's Format_ARGB32_Premultiplied, one 32-bit word a pixel), `width` by
// `height`, whose top-left pixel is the screen picture's (x, y). Outside it
// nothing is drawn.
struct OverlayImage {
    int x = 0, y = 0;
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // width * height, row by row
    bool isEmpty() const { return width <= 0 || height <= 0; }
};

// One picture of the screen as the capture took it (before anything was laid
// in), 32-bit pixels in the byte order B, G, R, unused (`rgb0` false) or R, G,
// B, unused.
struct ScreenPicture {
    int width = 0, height = 0;
    bool rgb0 = false;
    std::vector<std::uint8_t> pixels;  // rows of width * 4 bytes
};

// The program makes one: the canvas draws into it, the capture lays it in.
class ScreenOverlay {
public:
    // The newest drawings (null or empty: none).
    void set(std::shared_ptr<const OverlayImage> image);
    void clear() { set(nullptr); }
    std::shared_ptr<const OverlayImage> current() const;

    // Whether a capture lays the drawings into its pictures now (the
    // drawing side need not draw them otherwise), and the size of its
    // pictures in pixels (0 before the first picture).
    void beginCapture();
    void endCapture();
    void setPictureSize(int width, int height);
    bool capturing() const;
    int pictureWidth() const;
    int pictureHeight() const;

    // A picture of the screen for the drawing side (the zoom lens where only
    // the capture can read the screen): asked for, taken by the capture at
    // its next picture, kept until dropped.
    void requestPicture();
    std::shared_ptr<const ScreenPicture> picture() const;
    void dropPicture();
    // The capture's side: whether a picture is asked for, and the answer.
    bool pictureWanted() const;
    void offerPicture(std::shared_ptr<const ScreenPicture> picture);

private:
    mutable std::mutex mutex_;
    bool pictureWanted_ = false;
    std::shared_ptr<const ScreenPicture> picture_;
    std::shared_ptr<const OverlayImage> image_;
    int capturers_ = 0;
    int pictureWidth_ = 0, pictureHeight_ = 0;
};

// Lays `overlay` over a picture of 32-bit pixels whose byte order is B, G,
// R, unused (`rgb0` false) or R, G, B, unused (`rgb0` true).
void layOverlay(const OverlayImage& overlay, std::uint8_t* picture, int stride, int width, int height, bool rgb0);

}  // namespace pm
