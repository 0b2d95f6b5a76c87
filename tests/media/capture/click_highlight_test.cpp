// The click ring drawn into grabbed pictures: where, in which colour, and for
// how long after the click.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "media/capture/click_highlight.h"

namespace pm::capture_detail {
namespace {

struct Picture {
    int width = 200, height = 120;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t(200 * 120 * 4), 255);  // white
    // (red, green, blue) at x, y.
    std::array<int, 3> at(int x, int y) const {
        const std::uint8_t* p = &pixels[std::size_t((y * width + x) * 4)];
        return {p[2], p[1], p[0]};
    }
};

TEST(ClickHighlight, TheRingSurroundsTheClickInItsColourAndFades) {
    ClickHighlights clicks;
    const auto& s = clicks.style();
    // A click at root (1060, 540) on a picture whose corner is root (1000, 500):
    // the picture's (60, 40).
    clicks.addClick(1060, 540, 1'000'000);
    struct Case {
        std::int64_t t;
        bool shown;
        const char* why;
    };
    for (const Case& c : {Case{1'000'000 - 100'000, false, "well before the click"},
                          Case{1'000'000 - 40'000, true, "a picture taken just before the click was read"},
                          Case{1'000'000 + 200'000, true, "while it holds"},
                          Case{1'000'000 + s.holdUs + s.fadeUs + 1, false, "after it faded"}}) {
        Picture pic;
        EXPECT_EQ(clicks.anyVisibleAt(c.t), c.shown) << c.why;
        clicks.drawInto(pic.pixels.data(), pic.width * 4, pic.width, pic.height, 1000, 500, c.t);
        const auto ring = pic.at(60 + s.outerRadius - 2, 40);
        if (c.shown) {
            EXPECT_EQ(ring, (std::array<int, 3>{s.red, s.green, s.blue})) << c.why;
            // Inside the ring a light tint, so what was clicked stays readable.
            const auto inside = pic.at(60, 40);
            EXPECT_EQ(inside[0], 255) << c.why;
            EXPECT_NEAR(inside[2], 255 - (255 - s.blue) * s.fillOpacity, 1.0) << c.why;
        } else {
            EXPECT_EQ(ring, (std::array<int, 3>{255, 255, 255})) << c.why;
        }
        // Outside the ring nothing changes.
        EXPECT_EQ(pic.at(60 + s.outerRadius + 2, 40), (std::array<int, 3>{255, 255, 255})) << c.why;
        EXPECT_EQ(pic.at(0, 0), (std::array<int, 3>{255, 255, 255})) << c.why;
    }

    // Half way through the fade, the ring is half drawn over white.
    Picture pic;
    clicks.drawInto(pic.pixels.data(), pic.width * 4, pic.width, pic.height, 1000, 500,
                    1'000'000 + s.holdUs + s.fadeUs / 2);
    EXPECT_NEAR(pic.at(60 + s.outerRadius - 2, 40)[2], (255 + s.blue) / 2.0, 2.0);
}

TEST(ClickHighlight, ClicksAtTheEdgeOrOffThePictureAreClipped) {
    ClickHighlights clicks;
    clicks.addClick(2, 3, 0);        // the ring runs over the corner
    clicks.addClick(-500, -500, 0);  // off the picture
    Picture pic;
    clicks.drawInto(pic.pixels.data(), pic.width * 4, pic.width, pic.height, 0, 0, 100'000);
    EXPECT_EQ(pic.at(2 + clicks.style().outerRadius - 2, 3)[2], clicks.style().blue);
    EXPECT_EQ(pic.at(150, 100), (std::array<int, 3>{255, 255, 255}));
    clicks.clear();
    EXPECT_FALSE(clicks.anyVisibleAt(100'000));
}

}  // namespace
}  // namespace pm::capture_detail
