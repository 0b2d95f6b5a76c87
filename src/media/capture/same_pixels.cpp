#include "media/capture/same_pixels.h"

#include <cstddef>
#include <cstring>

namespace pm::capture_detail {

bool sameBgr0Pixels(const std::uint8_t* a, int aStride, const std::uint8_t* b, int bStride, int width, int height) {
    if (width <= 0 || height <= 0) return true;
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

}  // namespace pm::capture_detail
