// The camera window over the generated test camera: the picture arrives, the
// window below shows through the corners, and the user's window keeps the
// keyboard. With a compositor (the test desktop's) the circle is drawn with
// per-pixel alpha; without one (a private X server) the X server cuts it out;
// on sway (the Wayland test desktop, the window on XWayland), which ignores
// an X window's outline, alpha is what leaves the corners clear.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/camera/camera_presenter.h"
#include "platform/defaults.h"
#include "platform/window_system.h"
#include "platform/x11/private_x_server.h"
#include "recording/devices/device_picker.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/custom_button.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

// The test devices are on for this process before anything lists devices.
const bool kTestDevices = [] {
    setenv("PELMAROT_TEST_DEVICES", "1", 1);
    return true;
}();

const QColor kBelow(13, 200, 77);

// What the screen shows inside a rectangle (screen pixels).
using Screenshot = std::function<QImage(const QRect&)>;

QImage grabX11(const QRect& r) {
    return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
}

// Shows the large circular camera over a user's window that holds the
// keyboard and checks what the screen shows: the user's window through the
// corners, the camera inside the circle. `translucent`: the window is
// expected drawn with per-pixel alpha. After each of `compositorChanges`
// (a compositor starts or ends) the camera, switched off before it, is shown
// again and expected drawn the other way.
void showTheCircle(const char* desktop, bool translucent, const Screenshot& screenshot,
                   const std::vector<std::function<void()>>& compositorChanges = {}) {
    ASSERT_TRUE(kTestDevices);
    UserDefaults defaults(test::makeTempDir("settings") / "defaults.json");
    Util::set(defaults, DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrame);
    Util::set(defaults, DefaultsValue(std::int64_t(1)), PreferenceKey::cameraFrameSize);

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

    const auto deviceLayer = devices::makeSystemDeviceBackend(globalQueue());
    DevicePicker picker(std::make_shared<AVCaptureManager>(*deviceLayer), defaults);
    auto center = NotificationCenter::make();
    test::FakeRecordingControl recording;
    recording.recordState = RecordState::Recording;
    CameraViewModel::Environment env;
    env.account = pm::test::accountStateOf([] { return true; });
    env.recording = &recording;
    env.allowRecording = [] { return true; };
    env.firstScreenWidth = [] { return firstScreenWidth(); };
    env.session = makeCaptureCameraSession(picker, defaults);
    env.center = center.get();
    env.defaults = &defaults;
    CameraWindowPresenter camera(test::windowStack(), test::windowSystem(), std::move(env));
    camera.link([] { return false; });
    camera.refreshPreview();
    auto& window = *camera.view().window();
    const auto check = [&](const QString& shown, bool translucent) {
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
        EXPECT_EQ(window.translucent(), translucent);

        // What the screen shows: the user's window through the corners, the
        // camera inside the circle.
        const QImage shot = screenshot(window.geometry()).convertToFormat(QImage::Format_RGB32);
        ASSERT_FALSE(shot.isNull());
        const char* wayland = std::getenv("WAYLAND_DIR");
        const QString dir = wayland ? QString::fromUtf8(wayland) : QStringLiteral(PM_APP_ARTIFACT_DIR);
        QDir().mkpath(dir);
        const QString file = dir + QStringLiteral("/camera-window-%1.png").arg(shown);
        EXPECT_TRUE(shot.save(file));
        std::printf("camera window screenshot: %s\n", file.toUtf8().constData());
        const qreal dpr = shot.width() / qreal(window.width());
        // The four corners, a few pixels in.
        for (const QPoint corner : {QPoint(4, 4), QPoint(236, 4), QPoint(4, 236), QPoint(236, 236)}) {
            EXPECT_EQ(QColor(shot.pixel(int(corner.x() * dpr), int(corner.y() * dpr))), kBelow)
                << shown.toStdString() << ": the corner at " << corner.x() << "," << corner.y()
                << " hides the window below";
        }
        int cameraPixels = 0;
        for (int y = 100; y < 140; y += 4)
            for (int x = 100; x < 140; x += 4) cameraPixels += QColor(shot.pixel(int(x * dpr), int(y * dpr))) != kBelow;
        EXPECT_EQ(cameraPixels, 100) << shown.toStdString();

        // Switched off: the session ends and the window goes.
        camera.view().closeButton()->click();
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(Util::boolean(defaults, PreferenceKey::cameraOn, true));
        defaults.remove(PreferenceKey::cameraOn);
    };
    check(QString::fromUtf8(desktop), translucent);
    for (std::size_t i = 0; i < compositorChanges.size(); ++i) {
        compositorChanges[i]();
        camera.refreshPreview();
        translucent = !translucent;
        check(QStringLiteral("%1-then-%2").arg(desktop, translucent ? "composited" : "shaped"), translucent);
    }
}

TEST(CameraWindowDesktop, TestCameraShowsInACircleWithoutTakingTheKeyboard) {
    if (std::getenv("PM_CAMERA_CHILD")) GTEST_SKIP() << "the parent's scenario";
    if (std::getenv("SWAYSOCK")) GTEST_SKIP() << "the X11 test desktop's scenario";
    showTheCircle("x11", test::windowSystem().compositing(), grabX11);
}

// Without a compositor, then with one, then without again.
TEST(CameraWindowDesktop, WithoutACompositorTheCircleIsCutOut) {
    if (std::getenv("PM_CAMERA_CHILD") || std::getenv("SWAYSOCK")) GTEST_SKIP() << "the X11 test desktop's scenario";
    EXPECT_EQ(test::runTestsOnPrivateServer("CameraWindowDesktop.PrivateServerChild", "PM_CAMERA_CHILD=1"), 0)
        << "the circle failed on a display without a compositor, or when one came or went (its output is above)";
}

// Run by WithoutACompositorTheCircleIsCutOut on its private X server.
TEST(CameraWindowDesktop, PrivateServerChild) {
    if (!std::getenv("PM_CAMERA_CHILD")) GTEST_SKIP() << "only run as the child of the run without a compositor";
    ASSERT_FALSE(test::windowSystem().compositing());
    // A compositor starts, then ends: the window shown again follows, and
    // above all is not left translucent without a compositor (its corners
    // would show black).
    pid_t compositor = -1;
    const auto start = [&] {
        const char* argv[] = {"xcompmgr", nullptr};
        ASSERT_EQ(posix_spawnp(&compositor, "xcompmgr", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        ASSERT_TRUE(test::runMainLoopUntil([] { return test::windowSystem().compositing(); }, 10s));
    };
    const auto end = [&] {
        ::kill(compositor, SIGTERM);
        ::waitpid(compositor, nullptr, 0);
        compositor = -1;
        ASSERT_TRUE(test::runMainLoopUntil([] { return !test::windowSystem().compositing(); }, 10s));
    };
    showTheCircle("x11-no-compositor", false, grabX11, {start, end});
    if (compositor > 0) end();
}

// On sway (WaylandDesktop.CameraOnSway): XWayland's window, and sway's own
// picture of its output.
TEST(CameraWindowOnSway, TheCornersShowTheWindowBelow) {
    const char* xwayland = std::getenv("PM_WAYLAND_XWAYLAND");
    if (!std::getenv("SWAYSOCK") || !xwayland || std::string(xwayland) != "enable")
        GTEST_SKIP() << "runs on the Wayland test desktop (WaylandDesktop.CameraOnSway)";
    EXPECT_TRUE(test::windowSystem().compositing()) << "sway's XWayland names no compositing manager";
    showTheCircle("sway", true, [](const QRect& r) {
        const QString file = QString::fromUtf8(std::getenv("WAYLAND_DIR")) + "/camera-screen.png";
        if (QProcess::execute("grim", {file}) != 0) return QImage();
        return QImage(file).copy(r);
    });
}

}  // namespace
}  // namespace pm
