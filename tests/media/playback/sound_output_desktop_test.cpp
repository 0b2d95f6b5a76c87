// The player's sound output on the test desktop's sound server.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <vector>

#include "media/playback/sound_output.h"
#include "support/test_util.h"

using namespace pm;
using namespace pm::test;

// The sound device takes the sound a period (20 ms) at a time. Whatever the
// fill hands out beyond what the device took sits in between: it is counted
// as heard before it is (the pictures run ahead of the sound), and after a
// pause or a seek it is played first, old sound from before. So the fill is
// asked only for what the device takes, piece by piece, before and after a
// stop and a new start.
TEST(SoundOutputDesktop, TheFillIsAskedOnlyForWhatTheDeviceTakes) {
    constexpr int kRate = 48000;
    std::vector<std::size_t> asks;
    SoundOutput out(kRate, 2, [&](std::int16_t* o, std::size_t frames) {
        asks.push_back(frames);
        std::fill_n(o, frames * 2, std::int16_t(0));
    });
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "after a stop");
        asks.clear();
        out.start();
        if (!out.usesDevice()) GTEST_SKIP() << "no sound device on this desktop";
        ASSERT_TRUE(runMainLoopUntil([&] { return !asks.empty(); }, std::chrono::seconds(10)));
        runMainLoopFor(std::chrono::milliseconds(300));
        // A period is 20 ms: 960 frames; 50 ms leaves room for a device that takes more at once.
        EXPECT_LE(*std::max_element(asks.begin(), asks.end()), std::size_t(kRate / 20))
            << "the fill was asked for more than the device takes in a period";
        EXPECT_LE(out.playedFrames(), out.fedFrames());
        out.stop();
    }
}
