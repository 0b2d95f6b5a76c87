// The grab thread's test of an unchanged screen: any one changed pixel of a
// grab counts as a change, whatever its place and channel.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media/capture/same_pixels.h"

namespace pm::test {
namespace {

using capture_detail::sameBgr0Pixels;

// A grab of random pixels, each row `pad` bytes longer than its pixels.
std::vector<std::uint8_t> grab(int w, int h, int pad, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * 4 + pad) * h);
    for (auto& b : px) b = static_cast<std::uint8_t>(gen());
    return px;
}

TEST(SamePixels, OnePixelChangedAnywhereIsAChange) {
    struct Case {
        std::string where;
        int x, y, channel;
    };
    // 1920 wide (the usual screen), 66 (a row that is not a whole number of
    // vector steps), 2 (the smallest picture).
    for (int w : {1920, 66, 2}) {
        const int h = 9;
        const std::vector<Case> cases = {
            {"first pixel", 0, 0, 0},
            {"first row, last column", w - 1, 0, 2},
            {"middle", w / 2, h / 2, 1},
            {"last row, first column", 0, h - 1, 0},
            {"last row, last column", w - 1, h - 1, 2},
            {"last column, second row", w - 1, 1, 1},
        };
        for (int pad : {0, 64}) {
            const int stride = w * 4 + pad;
            const auto before = grab(w, h, pad, static_cast<unsigned>(w + pad));
            ASSERT_TRUE(sameBgr0Pixels(before.data(), stride, before.data(), stride, w, h));
            auto copy = before;
            EXPECT_TRUE(sameBgr0Pixels(before.data(), stride, copy.data(), stride, w, h)) << w << " pad " << pad;
            for (const auto& c : cases) {
                auto after = before;
                after[static_cast<std::size_t>(c.y) * stride + static_cast<std::size_t>(c.x) * 4 + c.channel] ^= 1;
                EXPECT_FALSE(sameBgr0Pixels(before.data(), stride, after.data(), stride, w, h))
                    << c.where << ", width " << w << ", pad " << pad;
                EXPECT_FALSE(sameBgr0Pixels(after.data(), stride, before.data(), stride, w, h))
                    << c.where << ", width " << w << ", pad " << pad;
            }
        }
    }
}

TEST(SamePixels, BytesPastTheRowsPixelsDoNotCount) {
    const int w = 34, h = 5, pad = 24, stride = w * 4 + pad;
    const auto before = grab(w, h, pad, 7);
    auto after = before;
    for (int y = 0; y < h; ++y) after[static_cast<std::size_t>(y) * stride + w * 4 + 3] ^= 0xFF;
    EXPECT_TRUE(sameBgr0Pixels(before.data(), stride, after.data(), stride, w, h));
    // The same pixels at another stride.
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(w) * 4 * h);
    for (int y = 0; y < h; ++y)
        std::copy_n(before.begin() + static_cast<std::ptrdiff_t>(y) * stride, w * 4,
                    packed.begin() + static_cast<std::ptrdiff_t>(y) * w * 4);
    EXPECT_TRUE(sameBgr0Pixels(before.data(), stride, packed.data(), w * 4, w, h));
    packed.back() ^= 1;
    EXPECT_FALSE(sameBgr0Pixels(before.data(), stride, packed.data(), w * 4, w, h));
}

}  // namespace
}  // namespace pm::test
