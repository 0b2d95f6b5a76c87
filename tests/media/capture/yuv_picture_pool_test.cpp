// The grabber's pool of converted pictures: planes that fit their buffer,
// memory handed out again once let go, and pictures that outlive the pool.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "media/capture/yuv_picture_pool.h"

namespace pm::test {
namespace {

using capture_detail::FramePtr;
using capture_detail::YuvPicturePool;

// Fills every row of every plane (what the converter writes) with its own
// value and reads them back: overlapping planes or a short buffer show here.
void fillAndCheck(const AVFrame& f, std::uint8_t seed) {
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? f.width : f.width / 2, h = p == 0 ? f.height : f.height / 2;
        for (int y = 0; y < h; ++y)
            std::memset(f.data[p] + static_cast<std::ptrdiff_t>(y) * f.linesize[p], seed + p, w);
    }
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? f.width : f.width / 2, h = p == 0 ? f.height : f.height / 2;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = f.data[p] + static_cast<std::ptrdiff_t>(y) * f.linesize[p];
            ASSERT_EQ(row[0], static_cast<std::uint8_t>(seed + p)) << "plane " << p << " row " << y;
            ASSERT_EQ(row[w - 1], static_cast<std::uint8_t>(seed + p)) << "plane " << p << " row " << y;
        }
    }
}

TEST(YuvPicturePool, PicturesOfEachSizeHoldTheirThreePlanes) {
    YuvPicturePool pool;
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{1920, 1080}, Case{2, 2}, Case{1366, 768}, Case{1920, 1080}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        FramePtr f = pool.get(c.width, c.height);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(f->width, c.width);
        EXPECT_EQ(f->height, c.height);
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(f->linesize[p] % 64, 0);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f->data[p]) % 64, 0u);
        }
        EXPECT_GE(f->linesize[0], c.width);
        EXPECT_GE(f->linesize[1], c.width / 2);
        const std::uint8_t* end = f->buf[0]->data + f->buf[0]->size;
        EXPECT_LE(f->data[2] + static_cast<std::ptrdiff_t>(f->linesize[2]) * (c.height / 2), end);
        fillAndCheck(*f, 7);
    }
}

TEST(YuvPicturePool, OddOrEmptySizesAreRefused) {
    YuvPicturePool pool;
    EXPECT_FALSE(pool.get(1921, 1080));
    EXPECT_FALSE(pool.get(1920, 1081));
    EXPECT_FALSE(pool.get(0, 1080));
}

TEST(YuvPicturePool, LetGoPicturesAreHandedOutAgainAndHeldOnesNot) {
    YuvPicturePool pool;
    std::set<const std::uint8_t*> seen;
    std::vector<FramePtr> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(pool.get(640, 360));
        ASSERT_TRUE(held.back());
        seen.insert(held.back()->data[0]);
    }
    EXPECT_EQ(seen.size(), 3u) << "a held picture was handed out twice";
    held.clear();
    // A steady stream of pictures, each let go before the next: no new memory.
    for (int i = 0; i < 20; ++i) {
        FramePtr f = pool.get(640, 360);
        ASSERT_TRUE(f);
        EXPECT_TRUE(seen.count(f->data[0])) << "picture " << i << " took fresh memory";
    }
}

TEST(YuvPicturePool, APictureOutlivesItsPool) {
    FramePtr kept;
    {
        YuvPicturePool pool;
        kept = pool.get(320, 240);
        ASSERT_TRUE(kept);
        fillAndCheck(*kept, 40);
        FramePtr other = pool.get(320, 240);
        ASSERT_TRUE(other);
    }
    fillAndCheck(*kept, 90);
    kept.reset();
}

}  // namespace
}  // namespace pm::test
