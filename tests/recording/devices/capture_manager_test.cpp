// Opening and closing camera sessions: device choice, the largest format,
// the mirrored preview and the "ERROR: " lines.
#include <gtest/gtest.h>

#include <thread>

#include "fake_device_backend.h"
#include "platform/dispatch.h"
#include "recording/devices/av_capture_manager.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::FakeDeviceBackend;

devices::VideoFormat fmt(int w, int h, const char* tag,
                         std::vector<devices::FrameDurationRange> ranges = {{1.0 / 30, 1.0 / 30}}) {
    return devices::VideoFormat{w, h, tag, std::move(ranges)};
}

class CaptureManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error printer is set on the class, not on m, so it reaches every manager in the
        // case; TearDown clears it because this lambda captures the fixture, which is gone after
        // the case.
        AVCaptureManager::setErrorPrinter([this](const std::string& line) { lines.push_back(line); });
        // Both fake cameras get a single 10 by 10 format, so any case that does not replace them
        // opens with that format; cam-a is listed first.
        backend.video = {FakeDeviceBackend::device("cam-a", "bltn"), FakeDeviceBackend::device("cam-b", "usb ")};
        backend.formatsByID["cam-a"] = {fmt(10, 10, "a")};
        backend.formatsByID["cam-b"] = {fmt(10, 10, "b")};
    }
    void TearDown() override { AVCaptureManager::setErrorPrinter(nullptr); }

    FakeDeviceBackend backend;
    std::vector<std::string> lines;
};

// Areas are 10*10=100, 20*10=200, 10*20=200 and 15*10=150. f2 and f3 tie at 200 and f3 is
// expected, so on equal areas the later format in the list wins.
TEST_F(CaptureManagerTest, LargestFormatWinsAndTheLaterOfEqualAreas) {
    // Areas 100, 200, 200, 150.
    backend.formatsByID["cam-a"] = {fmt(10, 10, "f1"), fmt(20, 10, "f2"), fmt(10, 20, "f3"), fmt(15, 10, "f4")};
    AVCaptureManager m(backend);
    ASSERT_TRUE(m.openSession(std::nullopt, std::string("cam-a"), std::nullopt));
    ASSERT_TRUE(m.activeFormat().has_value());
    EXPECT_EQ(m.activeFormat()->pixelFormat, "f3");
    // The chosen format is both reported as active and the one handed to the backend when the
    // camera is opened.
    EXPECT_EQ(backend.lastOpenedFormat.pixelFormat, "f3");
    EXPECT_TRUE(lines.empty());
}

// With a sample duration of 1/30, small's range 1/30..1/15 contains it, big's 1/15..1/15 does not,
// and mid's 1/60..1/30 does. Of small (307200 pixels) and mid (921600), mid is the larger, so it
// wins even though big is larger still.
TEST_F(CaptureManagerTest, FrameDurationLimitsTheFormats) {
    backend.formatsByID["cam-a"] = {fmt(640, 480, "small", {{1.0 / 30, 1.0 / 15}}),
                                    fmt(1920, 1080, "big", {{1.0 / 15, 1.0 / 15}}),
                                    fmt(1280, 720, "mid", {{1.0 / 60, 1.0 / 30}})};
    AVCaptureManager m(backend);
    m.sampleDurationVideo = 1.0 / 30;
    ASSERT_TRUE(m.openSession(std::nullopt, std::string("cam-a"), std::nullopt));
    EXPECT_EQ(m.activeFormat()->pixelFormat, "mid");
    // Both active frame durations are pinned to the sample duration, not to the ends of mid's
    // range.
    EXPECT_EQ(m.activeVideoMinFrameDuration(), 1.0 / 30);
    EXPECT_EQ(m.activeVideoMaxFrameDuration(), 1.0 / 30);

    m.sampleDurationVideo = 1.0 / 120;  // nothing supports it
    // No range reaches down to 1/120, so no format qualifies. openSession still returns true and
    // prints exactly one error line.
    ASSERT_TRUE(m.openSession(std::nullopt, std::string("cam-a"), std::nullopt));
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR: No such video format is available."}));
}

TEST_F(CaptureManagerTest, NoIDOpensTheFirstCameraAndAnIDItsCamera) {
    AVCaptureManager m(backend);
    // With no ID given, the first listed camera is opened and the session is started.
    ASSERT_TRUE(m.openSession());
    EXPECT_EQ(m.currentVideoDeviceID(), "cam-a");
    EXPECT_TRUE(m.isRunning());
    ASSERT_TRUE(m.openSession(std::nullopt, std::string("cam-b"), std::nullopt));
    EXPECT_EQ(m.currentVideoDeviceID(), "cam-b");
    EXPECT_EQ(m.uniqueIDvideo, "cam-b");
    // Opening while running closed the first session's stream.
    auto streams = backend.cameraStreams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_FALSE(streams[0]->open);
    EXPECT_TRUE(streams[1]->open);
}

TEST_F(CaptureManagerTest, AnIDThatIsNotListedOpensNothing) {
    AVCaptureManager m(backend);
    // Also a device path from the settings that is no listed camera.
    for (const char* id : {"gone", "/dev/video0", "../../etc/passwd"}) {
        lines.clear();
        EXPECT_FALSE(m.openSession(std::nullopt, std::string(id), std::nullopt)) << id;
        // The three errors come in this order: adding the input fails, then preparing, then
        // starting.
        EXPECT_EQ(lines, (std::vector<std::string>{"ERROR: Failed to addCaptureDeviceInput().",
                                                   "ERROR: Failed to prepare Capture session.",
                                                   "ERROR: Failed to start session."}))
            << id;
        EXPECT_TRUE(m.hasSession());  // prepared, not running
        EXPECT_FALSE(m.isRunning());
    }
    // A refused ID never reaches the backend, so no camera stream is created for any of the three.
    EXPECT_TRUE(backend.cameraStreams().empty());
}

TEST_F(CaptureManagerTest, ClosingResetsAndClosingTwiceSaysNotReady) {
    AVCaptureManager m(backend);
    ASSERT_TRUE(m.openSession(std::nullopt, std::string("cam-a"), std::nullopt));
    ASSERT_TRUE(m.previewVideoLayer());
    // 3.0 reads back as 1.0, so the volume is capped at 1.
    m.setVolume(3.0f);
    EXPECT_EQ(m.volume(), 1.0f);
    m.setVolume(0.25f);
    m.closeSession();
    EXPECT_FALSE(m.hasSession());
    EXPECT_FALSE(m.previewVideoLayer());
    EXPECT_FALSE(m.uniqueIDvideo.has_value());
    // Closing resets the volume to 1.0 even though 0.25 was set just before, and clears the
    // preview layer and the stored video ID.
    EXPECT_EQ(m.volume(), 1.0f);
    EXPECT_TRUE(lines.empty());
    // A second close finds no session and prints one "not ready" line instead of failing silently.
    m.closeSession();
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR: Capture session is not ready."}));
}

TEST_F(CaptureManagerTest, PreviewIsMirroredAndDeliveredOnTheMainThread) {
    AVCaptureManager m(backend);
    ASSERT_TRUE(m.openSession(std::nullopt, std::string("cam-a"), std::nullopt));
    auto layer = m.previewVideoLayer();
    ASSERT_TRUE(layer);
    EXPECT_TRUE(layer->connection()->videoMirrored);
    // Mirroring is forced on, not left to automatic adjustment.
    EXPECT_FALSE(layer->connection()->automaticallyAdjustsVideoMirroring);
    bool onMain = false;
    layer->setFrameHandler([&](const devices::RgbImage&) { onMain = isMainThread(); });

    auto cam = backend.cameraStreams().back();
    // The frame is pushed from another thread to check that the layer's handler runs on the main
    // thread; join, then turn the main loop until the frame lands.
    std::thread reader([cam] {
        devices::RgbImage img;
        img.width = 2;
        img.height = 1;
        img.rgb = {1, 2, 3, 4, 5, 6};  // left pixel, right pixel
        cam->onFrame(std::move(img));
    });
    reader.join();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return layer->frameCount() == 1; }));
    EXPECT_TRUE(onMain);
    // The 2 by 1 frame {1,2,3 | 4,5,6} arrives mirrored as {4,5,6 | 1,2,3}.
    EXPECT_EQ(layer->latestFrame().rgb, (std::vector<std::uint8_t>{4, 5, 6, 1, 2, 3}));

    m.setPreviewEnabled(false);
    devices::RgbImage img;
    img.width = 1;
    img.height = 1;
    img.rgb = {9, 9, 9};
    cam->onFrame(std::move(img));
    // Turning the loop for 20 ms gives any queued delivery time to land; the count staying at 1
    // shows that a disabled preview drops frames.
    test::runMainLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(layer->frameCount(), 1);
}

// Each row is reversed pixel by pixel while the three bytes of each pixel keep their order and the
// rows keep their places: row 1,2,3 becomes 3,2,1 and row 4,5,6 becomes 6,5,4.
TEST(MirrorHorizontally, FlipsEveryRow) {
    devices::RgbImage img;
    img.width = 3;
    img.height = 2;
    img.rgb = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6};
    devices::mirrorHorizontally(img);
    EXPECT_EQ(img.rgb, (std::vector<std::uint8_t>{3, 3, 3, 2, 2, 2, 1, 1, 1, 6, 6, 6, 5, 5, 5, 4, 4, 4}));
}

}  // namespace
}  // namespace pm
