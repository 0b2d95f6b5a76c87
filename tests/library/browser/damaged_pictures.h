#pragma once
// Small pictures whose sides are far from a cell's shape or size.
#include <algorithm>
#include <cstdint>
#include <string>

namespace pm::test {

// A 613-byte grey PGM one pixel wide and 600 high.
inline std::string tallGreyPgm() { return "P5\n1 600\n255\n" + std::string(600, '\x80'); }

// A run-length-coded BMP of 8 bits a pixel that claims `width` x `height`.
// Filled, every row is runs of grey (98 bytes for 4000 x 1); otherwise its
// pixels end at once (64 bytes) and the reader leaves them undefined.
inline std::string runLengthBmp(std::uint32_t width, std::uint32_t height, bool filled = false) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return out;
    };
    const std::string palette = le(0x808080, 4) + le(0xffffff, 4);
    std::string pixels;
    for (std::uint32_t row = 0; filled && row < height; ++row) {
        for (std::uint32_t left = width; left > 0; left -= std::min<std::uint32_t>(left, 255))
            pixels += std::string(1, static_cast<char>(std::min<std::uint32_t>(left, 255))) + '\0';  // a run of grey
        pixels += std::string("\0\0", 2);                                                            // end of the row
    }
    pixels += std::string("\0\1", 2);  // end of the picture
    const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size());
    const std::string info = le(40, 4) + le(width, 4) + le(height, 4) + le(1, 2) + le(8, 2) + le(1, 4) +
                             le(static_cast<std::uint32_t>(pixels.size()), 4) + le(2835, 4) + le(2835, 4) + le(2, 4) +
                             le(0, 4);
    return "BM" + le(offset + static_cast<std::uint32_t>(pixels.size()), 4) + le(0, 4) + le(offset, 4) + info +
           palette + pixels;
}

}  // namespace pm::test
