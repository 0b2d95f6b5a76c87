// The camera window on the test desktop over the generated test camera: the
// picture arrives, the circle is cut out by the X server (the window below
// shows through the corners), and the user's window keeps the keyboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include <cstdlib>

#include "app/camera/camera_presenter.h"
#include "platform/defaults.h"
#include "recording/devices/device_picker.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/custom_button.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

// The test devices are on for this process before anything lists devices.
const bool kTestDevices = [] {
    setenv("PELMAROT_TEST_DEVICES", "1", 1);
    return true;
}();

const QColor kBelow(13, 200, 77);

TEST(CameraWindowDesktop, TestCameraShowsInACircleWithoutTakingTheKeyboard) {
    ASSERT_TRUE(kTestDevices);
    for (const char* key : {PreferenceKey::cameraOn, PreferenceKey::cameraFrame, PreferenceKey::cameraFrameSize,
                            PreferenceKey::videoDisplayMode, PreferenceKey::camera})
        Util::removeValue(key);
    Util::set(DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrame);
    Util::set(DefaultsValue(std::int64_t(1)), PreferenceKey::cameraFrameSize);

    // The user's application: a window over the whole screen with the
    // keyboard in its text field.
    QWidget user;
    user.setAutoFillBackground(true);
    QPalette palette = user.palette();
    palette.setColor(QPalette::Window, kBelow);
    user.setPalette(palette);
    auto* field = new QLineEdit(&user);
    field->setGeometry(10, 10, 200, 30);
    user.setGeometry(QGuiApplication::primaryScreen()->geometry());
    user.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&user));
    user.activateWindow();
    field->setFocus();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return user.isActiveWindow() && field->hasFocus(); }, 10s));

    DevicePicker picker(std::make_shared<AVCaptureManager>());
    auto center = NotificationCenter::make();
    CameraViewModel::Environment env;
    env.isSignedIn = [] { return true; };
    env.recordState = [] { return RecordManager::State::Recording; };
    env.allowRecording = [] { return true; };
    env.firstScreenWidth = [] { return firstScreenWidth(); };
    env.session = makeCaptureCameraSession(picker);
    env.center = center.get();
    CameraWindowPresenter camera(std::move(env));
    camera.link([] { return false; });
    camera.refreshPreview();

    auto& window = *camera.view().window();
    ASSERT_TRUE(window.isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !camera.view().background()->picture().isNull(); }, 20s));
    test::runMainLoopFor(300ms);

    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window.geometry(), QRect(visible.x(), visible.y() + visible.height() - 55 - 240, 240, 240));
    // The keyboard stayed where the user had it.
    EXPECT_TRUE(user.isActiveWindow());
    EXPECT_TRUE(field->hasFocus());
    EXPECT_FALSE(window.isActiveWindow());

    // What the X server shows: the user's window through the corners, the
    // camera inside the circle.
    QScreen* screen = window.screen();
    ASSERT_NE(screen, nullptr);
    const QImage shot = screen->grabWindow(0, window.x(), window.y(), window.width(), window.height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shot.isNull());
    const QString dir = QStringLiteral(PM_APP_ARTIFACT_DIR);
    QDir().mkpath(dir);
    const QString file = dir + QStringLiteral("/camera-window.png");
    EXPECT_TRUE(shot.save(file));
    std::printf("camera window screenshot: %s\n", file.toUtf8().constData());
    const qreal dpr = shot.width() / qreal(window.width());
    EXPECT_EQ(QColor(shot.pixel(int(4 * dpr), int(4 * dpr))), kBelow);
    EXPECT_EQ(QColor(shot.pixel(int(236 * dpr), int(236 * dpr))), kBelow);
    int cameraPixels = 0;
    for (int y = 100; y < 140; y += 4)
        for (int x = 100; x < 140; x += 4) cameraPixels += QColor(shot.pixel(int(x * dpr), int(y * dpr))) != kBelow;
    EXPECT_EQ(cameraPixels, 100);

    // Switched off: the session ends and the window goes.
    camera.view().closeButton()->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(Util::boolean(PreferenceKey::cameraOn, true));
    Util::removeValue(PreferenceKey::cameraOn);
}

}  // namespace
}  // namespace pm
