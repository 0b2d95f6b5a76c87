// The screen grabber's pixel conversion against the plain loop and against
// libswscale.
#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "media/capture/rgb_to_yuv.h"
#include "platform/x11/x11_displays.h"

namespace pm::test {
namespace {

using capture_detail::bgr0HalfToI420;
using capture_detail::bgr0ToI420;
using capture_detail::bgr0ToI420Reference;
using capture_detail::halveBgr0;
using capture_detail::halveBgr0Reference;

struct Planes {
    std::vector<std::uint8_t> y, u, v;
    Planes(int w, int h) : y(w * h), u(w * h / 4), v(w * h / 4) {}
};

std::vector<std::uint8_t> randomPicture(int w, int h, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (auto& b : px) b = static_cast<std::uint8_t>(gen());
    return px;
}

TEST(RgbToYuv, FastPathEqualsThePlainLoopForAnyWidth) {
    // Steps of 32 and of 16 pixels, with and without a tail of fewer than 16.
    for (int w : {1920, 50, 34, 18, 2}) {
        const int h = 6;
        auto px = randomPicture(w, h, static_cast<unsigned>(w));
        Planes fast(w, h), plain(w, h);
        bgr0ToI420(px.data(), w * 4, w, h, fast.y.data(), w, fast.u.data(), w / 2, fast.v.data(), w / 2);
        bgr0ToI420Reference(px.data(), w * 4, w, h, plain.y.data(), w, plain.u.data(), w / 2, plain.v.data(), w / 2);
        EXPECT_EQ(fast.y, plain.y) << w;
        EXPECT_EQ(fast.u, plain.u) << w;
        EXPECT_EQ(fast.v, plain.v) << w;
    }
}

TEST(RgbToYuv, KnownColoursAndLibswscaleAgree) {
    // Flat colours: black, white, the primaries, a grey.
    struct Case {
        std::uint8_t b, g, r;
        int y, u, v;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
        {0, 255, 0, 145, 54, 34}, {255, 0, 0, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
    };
    for (const auto& c : cases) {
        const int w = 32, h = 4;
        std::vector<std::uint8_t> px(w * h * 4);
        for (int i = 0; i < w * h; ++i) {
            px[i * 4] = c.b;
            px[i * 4 + 1] = c.g;
            px[i * 4 + 2] = c.r;
        }
        Planes out(w, h);
        bgr0ToI420(px.data(), w * 4, w, h, out.y.data(), w, out.u.data(), w / 2, out.v.data(), w / 2);
        EXPECT_NEAR(out.y[5], c.y, 1);
        EXPECT_NEAR(out.u[3], c.u, 2);
        EXPECT_NEAR(out.v[3], c.v, 2);
    }

    // A random picture: close to libswscale's own conversion.
    const int w = 64, h = 16;
    auto px = randomPicture(w, h, 7);
    Planes ours(w, h), theirs(w, h);
    bgr0ToI420(px.data(), w * 4, w, h, ours.y.data(), w, ours.u.data(), w / 2, ours.v.data(), w / 2);
    SwsContext* sws =
        sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const std::uint8_t* src[4] = {px.data(), nullptr, nullptr, nullptr};
    int srcStride[4] = {w * 4, 0, 0, 0};
    std::uint8_t* dst[4] = {theirs.y.data(), theirs.u.data(), theirs.v.data(), nullptr};
    int dstStride[4] = {w, w / 2, w / 2, 0};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    for (std::size_t i = 0; i < ours.y.size(); ++i) ASSERT_NEAR(ours.y[i], theirs.y[i], 2) << i;
}

// A screen twice the recording's size (4K recorded at 1080p) is halved on
// the way: each pixel the average of a 2x2 block, the fast paths equal to the
// plain loop for any width, and halving then converting in one pass equal to
// the two passes.
TEST(RgbToYuv, HalvingAveragesEach2x2BlockAndTheOnePassEqualsTheTwo) {
    // Steps of 16 and of 4 pixels out, with and without a tail.
    for (int w : {3840, 100, 72, 36, 8, 4}) {
        const int h = 8;
        auto px = randomPicture(w, h, static_cast<unsigned>(w) + 1);
        std::vector<std::uint8_t> fast(static_cast<std::size_t>(w / 2) * (h / 2) * 4), plain(fast.size(), 0xEE);
        halveBgr0(px.data(), w * 4, w, h, fast.data(), w / 2 * 4);
        halveBgr0Reference(px.data(), w * 4, w, h, plain.data(), w / 2 * 4);
        EXPECT_EQ(fast, plain) << w;
        // Each byte: the rounded average of the rows' rounded averages.
        for (int y = 0; y < h / 2; ++y) {
            for (int x = 0; x < w / 2 * 4; ++x) {
                const auto at = [&](int row, int col) { return px[static_cast<std::size_t>(row) * w * 4 + col]; };
                const int left = (at(2 * y, 2 * x - x % 4) + at(2 * y + 1, 2 * x - x % 4) + 1) / 2;
                const int right = (at(2 * y, 2 * x - x % 4 + 4) + at(2 * y + 1, 2 * x - x % 4 + 4) + 1) / 2;
                ASSERT_EQ(plain[static_cast<std::size_t>(y) * w / 2 * 4 + x], (left + right + 1) / 2)
                    << w << ": byte " << x << " of row " << y;
            }
        }
        Planes onePass(w / 2, h / 2), twoPasses(w / 2, h / 2);
        bgr0HalfToI420(px.data(), w * 4, w, h, onePass.y.data(), w / 2, onePass.u.data(), w / 4, onePass.v.data(),
                       w / 4);
        bgr0ToI420Reference(plain.data(), w / 2 * 4, w / 2, h / 2, twoPasses.y.data(), w / 2, twoPasses.u.data(), w / 4,
                            twoPasses.v.data(), w / 4);
        EXPECT_EQ(onePass.y, twoPasses.y) << w;
        EXPECT_EQ(onePass.u, twoPasses.u) << w;
        EXPECT_EQ(onePass.v, twoPasses.v) << w;
    }
}

TEST(EdidName, ProductNameDescriptor) {
    std::vector<std::uint8_t> edid(128, 0);
    EXPECT_FALSE(x11displays::edidProductName(edid).has_value());       // no descriptor names the product
    EXPECT_FALSE(x11displays::edidProductName({1, 2, 3}).has_value());  // too short
    // Second descriptor (offset 72) names the monitor.
    const std::string name = "DELL U2720Q\n ";
    edid[72 + 3] = 0xFC;
    for (std::size_t i = 0; i < name.size(); ++i) edid[72 + 5 + i] = static_cast<std::uint8_t>(name[i]);
    EXPECT_EQ(x11displays::edidProductName(edid), std::optional<std::string>("DELL U2720Q"));
    edid[72] = 1;  // a timing descriptor, not a display descriptor
    EXPECT_FALSE(x11displays::edidProductName(edid).has_value());
}

}  // namespace
}  // namespace pm::test
