/*
 * Holds, under one mutex, an image to lay over captured pictures, a count of active capturers, the
 * picture size, and a one-shot request for a screen picture. `requestPicture` arms the request,
 * `offerPicture` stores a picture only while it is armed and disarms it, and `dropPicture` clears
 * both. `layOverlay` blends an image of premultiplied ARGB pixels into a picture of 32-bit pixels.
 */
#include "media/capture/screen_overlay.h"

#include <algorithm>

namespace pm {

void ScreenOverlay::set(std::shared_ptr<const OverlayImage> image) {
    // An empty image is stored as null, so `current` returns null rather than an image with
    // nothing to draw.
    if (image && image->isEmpty()) image.reset();
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
}

std::shared_ptr<const OverlayImage> ScreenOverlay::current() const {
    std::lock_guard lock(mutex_);
    return image_;
}

void ScreenOverlay::beginCapture() {
    std::lock_guard lock(mutex_);
    ++capturers_;
}

void ScreenOverlay::endCapture() {
    std::lock_guard lock(mutex_);
    // Clamped at zero, so an extra `endCapture` cannot leave the count negative and hide a later
    // `beginCapture` from `capturing`.
    capturers_ = std::max(0, capturers_ - 1);
}

void ScreenOverlay::setPictureSize(int width, int height) {
    std::lock_guard lock(mutex_);
    pictureWidth_ = width;
    pictureHeight_ = height;
}

bool ScreenOverlay::capturing() const {
    std::lock_guard lock(mutex_);
    return capturers_ > 0;
}

int ScreenOverlay::pictureWidth() const {
    std::lock_guard lock(mutex_);
    return pictureWidth_;
}

int ScreenOverlay::pictureHeight() const {
    std::lock_guard lock(mutex_);
    return pictureHeight_;
}

void ScreenOverlay::requestPicture() {
    std::lock_guard lock(mutex_);
    // While a picture is held a request does nothing; `dropPicture` must come first to ask for a
    // new one.
    if (!picture_) pictureWanted_ = true;
}

std::shared_ptr<const ScreenPicture> ScreenOverlay::picture() const {
    std::lock_guard lock(mutex_);
    return picture_;
}

void ScreenOverlay::dropPicture() {
    std::lock_guard lock(mutex_);
    picture_.reset();
    pictureWanted_ = false;
}

bool ScreenOverlay::pictureWanted() const {
    std::lock_guard lock(mutex_);
    return pictureWanted_;
}

void ScreenOverlay::offerPicture(std::shared_ptr<const ScreenPicture> picture) {
    std::lock_guard lock(mutex_);
    // Unrequested offers are discarded, so at most one picture is taken per request.
    if (!pictureWanted_) return;
    picture_ = std::move(picture);
    pictureWanted_ = false;
}

void layOverlay(const OverlayImage& o, std::uint8_t* picture, int stride, int width, int height, bool rgb0) {
    // Too few pixels for width times height means nothing is drawn rather than reading past the
    // vector.
    if (o.isEmpty() || o.pixels.size() < static_cast<std::size_t>(o.width) * o.height) return;
    const int x0 = std::max(0, o.x), y0 = std::max(0, o.y);
    // Clips to the picture: o.x -5, width 20, picture width 100 gives columns 0 to 15, read from
    // the image's column 5 on.
    const int x1 = std::min(width, o.x + o.width), y1 = std::min(height, o.y + o.height);
    // `rgb0` selects the byte order: red at byte 0 for RGB0, byte 2 for BGR0; green stays at byte
    // 1 and byte 3 is never written.
    const int red = rgb0 ? 0 : 2, blue = rgb0 ? 2 : 0;
    for (int y = y0; y < y1; ++y) {
        const std::uint32_t* src = o.pixels.data() + static_cast<std::size_t>(y - o.y) * o.width + (x0 - o.x);
        std::uint8_t* dst = picture + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4;
        for (int x = x0; x < x1; ++x, ++src, dst += 4) {
            const std::uint32_t p = *src;
            const unsigned a = p >> 24;
            if (a == 0) continue;
            const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (a == 255) {
                dst[red] = static_cast<std::uint8_t>(r);
                dst[1] = static_cast<std::uint8_t>(g);
                dst[blue] = static_cast<std::uint8_t>(b);
                continue;
            }
            // Premultiplied: the drawing's colour plus what shows through.
            const unsigned keep = 255 - a;
            // The +127 rounds to the nearest value: alpha 128 (keep 127), red 100 over 200 gives
            // 100 + (25400 + 127) / 255 = 100 + 100 = 200.
            dst[red] = static_cast<std::uint8_t>(r + (dst[red] * keep + 127) / 255);
            dst[1] = static_cast<std::uint8_t>(g + (dst[1] * keep + 127) / 255);
            dst[blue] = static_cast<std::uint8_t>(b + (dst[blue] * keep + 127) / 255);
        }
    }
}

}  // namespace pm
