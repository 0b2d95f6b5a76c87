/*
 * Compares two grabs of 32-bit pixels, either whole or only over the columns `DrawnRows` holds for
 * each row of the grabbed area. `reset` sets the area and holds nothing, `add` widens each row's
 * single span to cover reported areas, `restartWith` empties every span and then adds the newest
 * areas, and `sameIn` compares only the spans.
 */
#include "media/capture/same_pixels.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace pm::capture_detail {

bool sameBgr0Pixels(const std::uint8_t* a, int aStride, const std::uint8_t* b, int bStride, int width, int height) {
    if (width <= 0 || height <= 0) return true;
    // Bytes of pixels in one row, 4 per pixel: 1920 pixels give 7680 bytes; any stride beyond this
    // is padding and is never compared.
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    if (aStride == bStride && static_cast<std::size_t>(aStride) == row) {
        // Rows without padding (the usual grab): one run over the whole picture.
        return std::memcmp(a, b, row * static_cast<std::size_t>(height)) == 0;
    }
    for (int y = 0; y < height; ++y) {
        if (std::memcmp(a + static_cast<std::ptrdiff_t>(y) * aStride, b + static_cast<std::ptrdiff_t>(y) * bStride,
                        row) != 0) {
            return false;
        }
    }
    return true;
}

void DrawnRows::reset(int left, int top, int width, int height) {
    left_ = left;
    top_ = top;
    width_ = std::max(0, width);
    // Each row starts as the empty span {width_, 0}: `first` above `second`, so min/max in `add`
    // shrink and grow it correctly and `sameIn` skips it.
    rows_.assign(static_cast<std::size_t>(std::max(0, height)), {width_, 0});
}

void DrawnRows::add(const std::vector<x11::ScreenArea>& areas) {
    const int height = this->height();
    for (const auto& a : areas) {
        // Clips the area to the held one in its own columns: left_ 100, area x 50 width 80 gives
        // x0 0, x1 30; an area wholly left or right gives x0 >= x1 and is skipped.
        const int x0 = std::max(0, a.x - left_), x1 = std::min(width_, a.x - left_ + a.width);
        const int y0 = std::max(0, a.y - top_), y1 = std::min(height, a.y - top_ + a.height);
        if (x0 >= x1) continue;
        for (int y = y0; y < y1; ++y) {
            auto& row = rows_[static_cast<std::size_t>(y)];
            row.first = std::min(row.first, x0);
            row.second = std::max(row.second, x1);
        }
    }
}

void DrawnRows::restartWith(const std::vector<x11::ScreenArea>& afterIt) {
    std::fill(rows_.begin(), rows_.end(), std::pair<int, int>{width_, 0});
    add(afterIt);
}

bool DrawnRows::sameIn(const std::uint8_t* last, const std::uint8_t* grab, int stride) const {
    for (std::size_t y = 0; y < rows_.size(); ++y) {
        const auto [from, to] = rows_[y];
        if (from >= to) continue;
        // Both pictures share `stride`, so one offset serves both; the span's columns are bytes at
        // 4 per pixel.
        const std::size_t at = y * static_cast<std::size_t>(stride) + static_cast<std::size_t>(from) * 4;
        if (std::memcmp(last + at, grab + at, static_cast<std::size_t>(to - from) * 4) != 0) return false;
    }
    return true;
}

}  // namespace pm::capture_detail
