// The capture to file with the test desktop's generated camera.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/dispatch.h"
#include "recording/devices/unused/capture_to_file.h"
#include "support/test_util.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test devices are on for this process before anything lists devices.
const bool kTestDevices = [] {
    setenv("PELMAROT_TEST_DEVICES", "1", 1);
    return true;
}();

TEST(CaptureToFileDesktop, CameraFramesAreWrittenIntoAMovie) {
    const auto deviceLayer = devices::makeSystemDeviceBackend(globalQueue());
    AVCaptureManager manager(*deviceLayer);
    CaptureToFile m(manager);
    m.encodeProRes422 = false;
    m.encodeAudio = false;
    m.videoStyle = VideoStyle::SD_640_480_Full;
    ASSERT_TRUE(manager.openSession(std::nullopt, std::string("pelmarot-test-camera"), std::nullopt));
    m.addVideoDataOutput();
    const fs::path file = test::makeTempDir("cam") / "camera.mov";
    m.startRecording(file);
    ASSERT_TRUE(m.isRecording());
    // The camera's pictures come in their own time (the test camera runs in
    // real time, and a busy machine starts it late): half a second of them
    // is recorded, however long that takes.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return m.duration() > 0.5; }, 30s));
    m.stopRecording();
    EXPECT_GT(m.duration(), 0.5);
    manager.closeSession();
    EXPECT_EQ(m.duration(), 0.0);
    EXPECT_GT(fs::file_size(file), 1000u);
}

}  // namespace
}  // namespace pm
