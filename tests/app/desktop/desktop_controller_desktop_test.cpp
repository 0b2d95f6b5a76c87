// The desktop controller on the test desktop: it appears at the lower-left
// corner of the available area and answers a real click (sent through the X
// server) while the user's window keeps the keyboard.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include "app/app_settings.h"
#include "app/desktop/desktop_controller.h"
#include "app/status/status_fakes.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/scratch_settings.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/small_controls.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

TEST(DesktopControllerDesktop, AppearsAndTakesClicksWithoutTakingTheKeyboard) {
    test::sharedSettings().remove(PreferenceKey::cameraOn);
    test::sharedSettings().remove(PreferenceKey::cameraFrame);

    // The user's application, with the keyboard in its text field.
    QWidget user;
    auto* field = new QLineEdit(&user);
    field->setGeometry(10, 10, 200, 30);
    user.setGeometry(QGuiApplication::primaryScreen()->availableGeometry().adjusted(100, 100, -100, -300));
    user.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&user));
    user.activateWindow();
    field->setFocus();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return user.isActiveWindow() && field->hasFocus(); }, 10s));

    // Signed in, idle, the popover open with the camera on.
    test::AppSettings settings;
    StatusViewModel::Environment env;
    env.recording = &test::idleRecording();
    env.account = pm::test::accountStateOf([] { return true; });
    env.devices = std::make_shared<test::FakeStatusDevices>();  // granted; no device list to read
    env.center = NotificationCenter::make();
    env.preferences = &settings.preferences;
    env.clock = &systemClock();  // the program's clock, as main hands it
    auto vm = DesktopViewModel::make(std::move(env), nullptr);
    vm->setStatusViewState([] { return true; });
    DesktopController controller(test::windowStack());
    controller.setViewModel(vm);
    vm->updateControllerWindow();

    auto* bar = controller.window();
    ASSERT_TRUE(bar->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar));
    test::runMainLoopFor(300ms);
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(bar->geometry(), QRect(visible.x(), visible.y() + visible.height() - 55, 84, 55));
    EXPECT_TRUE(user.isActiveWindow());
    EXPECT_TRUE(field->hasFocus());

    // A click on the logo (through the X server) opens the record panel; the
    // keyboard stays with the user.
    auto* logo = controller.tappablePelmarotView();
    const QPoint at = logo->mapToGlobal(logo->rect().center());
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"),
                                {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                 QStringLiteral("click"), QStringLiteral("1")}),
              0);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return vm->mode().name() == "OnlyRecord"; }, 10s));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !bar->isAnimating(); }, 10s));
    // The X server confirms the last of the slide's resizes a moment later
    // on a busy machine (a late answer to an earlier step shows one step
    // short until then).
    const QRect expanded(visible.x(), visible.y() + visible.height() - 55, 327, 55);
    test::runMainLoopUntil([&] { return bar->geometry() == expanded; }, 5s);
    EXPECT_EQ(bar->geometry(), expanded);
    EXPECT_FALSE(bar->isActiveWindow());
    EXPECT_TRUE(user.isActiveWindow());
    EXPECT_TRUE(field->hasFocus());

    const QImage shot = bar->screen()->grabWindow(0, bar->x(), bar->y(), bar->width(), bar->height()).toImage();
    const QString dir = QStringLiteral(PM_APP_ARTIFACT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(dir + QStringLiteral("/desktop-controller.png")));
}

}  // namespace
}  // namespace pm
