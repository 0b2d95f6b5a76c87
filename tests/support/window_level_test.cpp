/*
 * Pins the raw value of each window level and the order among them: two levels computed from the
 * camera mode are checked over a table of modes, six are fixed constants, and the last test
 * compares levels directly with < to hold their stacking for the full-screen and a small camera
 * mode.
 */
#include <gtest/gtest.h>

#include "support/window_level.h"

namespace pm {
namespace {

TEST(WindowLevelTest, LevelsThatDependOnTheCameraMode) {
    struct Case {
        CameraMode mode;
        int desktopController;
        int cameraPreview;
    };
    const Case cases[] = {
        {CameraMode::FullScreen, 28, 23},
        {CameraMode::MiniCircular, 29, 30},
        {CameraMode::MiniOval, 29, 30},
    };
    for (const auto& c : cases) {
        // Streaming int(c.mode) names the failing row, since the loop's expectations otherwise
        // look alike.
        EXPECT_EQ(WindowLevel::desktopController(c.mode).rawValue, c.desktopController) << int(c.mode);
        EXPECT_EQ(WindowLevel::cameraPreview(c.mode).rawValue, c.cameraPreview) << int(c.mode);
    }
}

TEST(WindowLevelTest, FixedLevels) {
    EXPECT_EQ(WindowLevel::statusBar.rawValue, 25);
    EXPECT_EQ(WindowLevel::notification.rawValue, 31);
    EXPECT_EQ(WindowLevel::dropdownMenu.rawValue, 30);
    EXPECT_EQ(WindowLevel::annotationCanvas.rawValue, 24);
    EXPECT_EQ(WindowLevel::modalPanel.rawValue, 8);
    EXPECT_EQ(WindowLevel::normal.rawValue, 0);
}

// With the full-screen camera the picture lies under the canvas and the
// controller above both; a small camera floats above controller and canvas.
TEST(WindowLevelTest, StackingOfTheFloatingWindows) {
    const auto full = CameraMode::FullScreen;
    const auto small = CameraMode::MiniCircular;
    EXPECT_LT(WindowLevel::cameraPreview(full), WindowLevel::annotationCanvas);
    EXPECT_LT(WindowLevel::annotationCanvas, WindowLevel::desktopController(full));
    EXPECT_LT(WindowLevel::desktopController(small), WindowLevel::cameraPreview(small));
    EXPECT_LT(WindowLevel::annotationCanvas, WindowLevel::desktopController(small));
    EXPECT_LT(WindowLevel::cameraPreview(small), WindowLevel::notification);
    EXPECT_LT(WindowLevel::modalPanel, WindowLevel::cameraPreview(full));
    // Compiles only while desktopController stays usable in a constant expression, so making it
    // run-time-only breaks the build, not just this test.
    static_assert(WindowLevel::desktopController(CameraMode::MiniOval).rawValue == 29);
}

}  // namespace
}  // namespace pm
