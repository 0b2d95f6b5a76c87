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

using capture_detail::DrawnRows;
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

// The rows a grab is compared over, with the X server's answers after each
// grab. A grabbed area of 8x6 pixels at (100, 50) on the root window; the
// last converted grab all black; a change is one pixel at (1, 2) of the area,
// at (101, 52) on the root window.
TEST(DrawnRows, AGrabIsComparedWhereDrawingWasReportedFromTheAnswerAfterTheGrabBeforeItOn) {
    const int w = 8, h = 6, stride = w * 4;
    const std::vector<std::uint8_t> last(static_cast<std::size_t>(stride) * h, 0);
    auto changed = last;
    changed[static_cast<std::size_t>(2) * stride + 1 * 4] = 0xFF;
    const std::vector<x11::ScreenArea> atTheChange = {{101, 52, 2, 1}};
    const std::vector<x11::ScreenArea> none;

    DrawnRows rows;
    rows.reset(100, 50, w, h);
    rows.restartWith(none);  // the black grab converted, nothing reported after it
    // Drawn after the answer to one grab and before the next: in the answer
    // after that next grab.
    rows.add(atTheChange);
    EXPECT_FALSE(rows.sameIn(last.data(), changed.data(), stride));

    // A grab that showed the converted pixels where the change was reported
    // before it; then the next grab, which shows the change, with nothing
    // more reported. Drawn right after that grab, before the server was
    // asked, the change was reported after it: compared. Reported before it
    // (so drawn before it, and a difference there is not the screen's): no
    // longer compared.
    for (const bool reportedAfterIt : {true, false}) {
        rows.restartWith(none);
        rows.add(atTheChange);
        ASSERT_TRUE(rows.sameIn(last.data(), last.data(), stride));
        rows.restartWith(reportedAfterIt ? atTheChange : none);
        rows.add(none);
        EXPECT_EQ(rows.sameIn(last.data(), changed.data(), stride), !reportedAfterIt)
            << (reportedAfterIt ? "reported after the grab before" : "reported before it");
    }

    // Areas partly outside the grabbed area count for their part inside it;
    // areas wholly outside for nothing.
    for (const auto& [area, compared] : std::vector<std::pair<x11::ScreenArea, bool>>{
             {{90, 40, 12, 13}, true},   // from above and left of the area to the change
             {{101, 52, 500, 1}, true},  // past the area's right edge
             {{90, 52, 10, 1}, false},   // left of the area, on the change's row
             {{101, 56, 1, 9}, false},   // below the area
         }) {
        rows.reset(100, 50, w, h);
        rows.add({area});
        EXPECT_EQ(rows.sameIn(last.data(), changed.data(), stride), !compared)
            << area.x << "," << area.y << " " << area.width << "x" << area.height;
    }
}

}  // namespace
}  // namespace pm::test
