// The program's drawings laid over a captured picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/capture/screen_overlay.h"

namespace pm {
namespace {

// Laid over a picture: opaque pixels replace it, transparent ones leave it,
// half-covering ones mix (premultiplied), in the picture's byte order;
// what reaches past the picture's edge is cut off.
TEST(ScreenOverlay, LaysItsPixelsOverThePicture) {
    OverlayImage o;
    o.x = -1;
    o.y = 0;
    o.width = 4;
    o.height = 1;
    o.pixels = {0xffffffffu, 0xffff0000u, 0x00000000u, 0x80800000u};  // off the edge, red, clear, half red
    struct Case {
        bool rgb0;
        std::vector<std::uint8_t> expected;  // the picture's three pixels after
    };
    const Case cases[] = {
        {false, {0, 0, 255, 0, 10, 20, 30, 0, 5, 10, 143, 0}},
        {true, {255, 0, 0, 0, 10, 20, 30, 0, 133, 10, 15, 0}},
    };
    for (const auto& c : cases) {
        // B,G,R,0 (or R,G,B,0) of three pixels: grey-blue, grey-blue, grey-blue.
        std::vector<std::uint8_t> picture = {10, 20, 30, 0, 10, 20, 30, 0, 10, 20, 30, 0};
        layOverlay(o, picture.data(), 12, 3, 1, c.rgb0);
        EXPECT_EQ(picture, c.expected) << (c.rgb0 ? "RGB0" : "BGR0");
    }
}

}  // namespace
}  // namespace pm
