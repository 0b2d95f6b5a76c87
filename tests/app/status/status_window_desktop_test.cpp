// The popover shown as a window (no tray) over a user's window: when the
// program closes it (a recording starts) it leaves the screen, whether or not
// the window manager minimises it (the X11 test desktop has no window
// manager; sway keeps an X window it was asked to minimise on screen, above
// the tiled ones), and starting the program again brings it back. On sway
// (WaylandDesktop.PopoverWindowOnSway) the user also closes it through sway.
// With sway's bar (WaylandDesktop.TrayOnSway) the icon sits in the bar's
// tray, a StatusNotifierItem, and the bar's click opens the popover.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/app_settings.h"
#include "app/status/status_fakes.h"
#include "app/status/status_popover.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "platform/x11/private_x_server.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/test_window_stack.h"

// After Qt: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <thread>

namespace pm {
namespace {

using namespace std::chrono_literals;

const QColor kUser(13, 200, 77);

bool onSway() {
    const char* xwayland = std::getenv("PM_WAYLAND_XWAYLAND");
    return std::getenv("SWAYSOCK") && xwayland && std::string(xwayland) == "enable";
}

// What the screen shows at a point (screen pixels).
QColor screenAt(const QPoint& p) {
    if (onSway()) {
        const QString file = QString::fromUtf8(std::getenv("WAYLAND_DIR")) + "/popover-screen.png";
        if (QProcess::execute("grim", {file}) != 0) return {};
        return QImage(file).pixelColor(p);
    }
    return QGuiApplication::primaryScreen()->grabWindow(0, p.x(), p.y(), 1, 1).toImage().pixelColor(0, 0);
}

void keepScreen(const char* name) {
    const char* dir = std::getenv("WAYLAND_DIR");
    if (!dir || !onSway()) return;
    const QString shot = QString::fromUtf8(dir) + "/" + name;
    if (QProcess::execute("grim", {shot}) == 0) std::printf("the screen: %s\n", qPrintable(shot));
}

// The popover with the test's status view model, which hears `center`;
// `trayAvailable` null: the desktop's own answer.
std::unique_ptr<StatusPopoverView> makePopover(const std::shared_ptr<NotificationCenter>& center,
                                               std::function<bool()> trayAvailable) {
    // Kept while the popovers are (each test's ends with it).
    static test::AppSettings settings;
    for (const char* key : {PreferenceKey::micOn, PreferenceKey::cameraOn, PreferenceKey::isRecording})
        settings.defaults.remove(key);
    StatusViewModel::Environment env;
    env.preferences = &settings.preferences;
    env.clock = &systemClock();  // the program's clock, as main hands it
    env.recording = &test::idleRecording();
    env.account = pm::test::accountStateOf([] { return true; });
    auto devices = std::make_shared<test::FakeStatusDevices>();
    devices->cameras = devices->mics = nlohmann::json::array();
    env.devices = devices;
    env.actionExecutor = std::make_shared<test::FakeExecutor>();
    env.micLevel = std::make_shared<test::FakeMicLevel>();
    env.setActivationPolicy = [](bool) {};
    env.center = center;
    return std::make_unique<StatusPopoverView>(StatusViewModel::make(env, nullptr), test::windowStack(),
                                               test::windowSystem(), StatusPopoverView::Scheduler{},
                                               std::move(trayAvailable));
}

// The user's window, over the whole screen (sway tiles it there).
class UserWindow : public QWidget {
public:
    UserWindow() {
        setWindowTitle("another program");
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, kUser);
        setPalette(p);
        setGeometry(QGuiApplication::primaryScreen()->geometry());
        show();
    }
};

void closedWindowLeavesTheScreen(const char* desktop) {
    UserWindow user;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&user));

    const auto center = NotificationCenter::make();

    const auto popoverOwner = makePopover(center, [] { return false; });
    StatusPopoverView& popover = *popoverOwner;
    ASSERT_TRUE(popover.isWindowMode());

    ASSERT_TRUE(popover.showWithoutTray());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
    QPoint centre;
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            centre = popover.frameGeometry().center();
            return screenAt(centre) != kUser;
        },
        10s))
        << desktop << ": the popover's window does not show";
    keepScreen("popover-shown.png");

    // The program closes it (a recording starts): the user's window shows
    // where it was, for as long as it stays closed.
    center->post("CloseStatusWindow");
    EXPECT_FALSE(popover.isShown());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return screenAt(centre) == kUser; }, 10s))
        << desktop << ": the closed popover stays on the screen";
    test::runMainLoopFor(1500ms);
    EXPECT_EQ(screenAt(centre), kUser) << desktop << ": the closed popover came back by itself";
    EXPECT_FALSE(popover.isShown());
    keepScreen("popover-closed.png");

    // Started again from the launcher: back on the screen.
    ASSERT_TRUE(popover.showWithoutTray());
    EXPECT_TRUE(popover.isShown());
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            centre = popover.frameGeometry().center();
            return screenAt(centre) != kUser;
        },
        10s))
        << desktop << ": the popover did not come back";

    if (onSway()) {
        // The user closes it the sway way (its kill binding asks the window
        // to close): it goes, and the program stays.
        const QString criteria = QStringLiteral("[id=%1] kill").arg(popover.winId());
        ASSERT_EQ(QProcess::execute("swaymsg", {criteria}), 0);
        EXPECT_TRUE(test::runMainLoopUntil([&] { return !popover.isShown() && screenAt(centre) == kUser; }, 10s))
            << "sway's close left the popover on the screen";
        ASSERT_TRUE(popover.showWithoutTray());
        EXPECT_TRUE(test::runMainLoopUntil([&] { return screenAt(popover.frameGeometry().center()) != kUser; }, 10s))
            << "the popover did not come back after sway closed it";
    }
}

TEST(StatusWindowDesktop, AClosedWindowLeavesTheScreen) {
    if (onSway()) GTEST_SKIP() << "the X11 test desktop's scenario";
    closedWindowLeavesTheScreen("x11");
}

// A window manager that minimises (openbox, as on a user's X11 desktop): the
// closed window stays minimised, in the task bar, and is not hidden.
TEST(StatusWindowDesktop, OnAWindowManagerTheClosedWindowIsMinimised) {
    if (onSway() || std::getenv("PM_STATUS_WM_CHILD")) GTEST_SKIP() << "the X11 test desktop's scenario";
    if (QStandardPaths::findExecutable("openbox").isEmpty()) GTEST_SKIP() << "needs openbox";
    EXPECT_EQ(test::runTestsOnPrivateServer("StatusWindowDesktop.WindowManagerChild", "PM_STATUS_WM_CHILD=1"), 0)
        << "the popover's window failed under openbox (its output is above)";
}

// Run by OnAWindowManagerTheClosedWindowIsMinimised on its private X server.
TEST(StatusWindowDesktop, WindowManagerChild) {
    if (!std::getenv("PM_STATUS_WM_CHILD")) GTEST_SKIP() << "only run as the child of the run under openbox";
    QProcess wm;
    wm.start(QStandardPaths::findExecutable("openbox"), QStringList{});
    ASSERT_TRUE(wm.waitForStarted(10000));
    UserWindow user;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&user));
    const auto center = NotificationCenter::make();
    const auto popover = makePopover(center, [] { return false; });
    ASSERT_TRUE(popover->showWithoutTray());
    // Framed by the window manager: it runs.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return popover->frameGeometry() != popover->geometry(); }, 20s))
        << "openbox gave the window no frame";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover.get()));
    const QPoint centre = popover->frameGeometry().center();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return screenAt(centre) != kUser; }, 10s));

    center->post("CloseStatusWindow");
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !popover->windowHandle()->isExposed(); }, 10s))
        << "openbox did not minimise the window";
    test::runMainLoopFor(std::chrono::milliseconds(int(StatusPopoverView::kMinimiseCheckSeconds * 1000) + 1000));
    EXPECT_TRUE(popover->isVisible() && popover->isMinimized()) << "minimised, still in the task bar";
    EXPECT_FALSE(popover->isShown());
    EXPECT_EQ(screenAt(centre), kUser);

    ASSERT_TRUE(popover->showWithoutTray());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return screenAt(popover->frameGeometry().center()) != kUser; }, 10s))
        << "the popover did not come back";
    wm.terminate();
    wm.waitForFinished(5000);
}

// A window manager that minimises a window and keeps it mapped, as GNOME's
// mutter does with an X window: asked to minimise (ICCCM's WM_CHANGE_STATE
// to the root), it sets WM_STATE Iconic and leaves the window as it is. A
// stand-in for it on the test's own X server.
class MappedMinimisingWindowManager {
public:
    MappedMinimisingWindowManager() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        // Qt sends the request to the root window for the structure's
        // watchers (and a window manager's redirect).
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask | StructureNotifyMask);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~MappedMinimisingWindowManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool running() const { return display_ != nullptr; }
    int minimised() const { return minimised_; }

private:
    void run() {
        const Atom changeState = XInternAtom(display_, "WM_CHANGE_STATE", False);
        const Atom wmState = XInternAtom(display_, "WM_STATE", False);
        while (!stop_) {
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type != ClientMessage || e.xclient.message_type != changeState ||
                    e.xclient.data.l[0] != IconicState)
                    continue;
                const long state[2] = {IconicState, 0};
                XChangeProperty(display_, e.xclient.window, wmState, wmState, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(state), 2);
                XFlush(display_);
                ++minimised_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Display* display_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> minimised_{0};
};

// A window manager that minimises the closed window but keeps it mapped (as
// GNOME does): it stays minimised, in the task bar and the overview, and is
// not taken off the desktop.
TEST(StatusWindowDesktop, AWindowManagerThatKeepsItMappedLeavesItMinimised) {
    if (onSway() || std::getenv("PM_STATUS_MAPPED_CHILD")) GTEST_SKIP() << "the X11 test desktop's scenario";
    EXPECT_EQ(test::runTestsOnPrivateServer("StatusWindowDesktop.MappedMinimisedChild", "PM_STATUS_MAPPED_CHILD=1"), 0)
        << "the popover's window failed beside a window manager that keeps it mapped (its output is above)";
}

// Run by AWindowManagerThatKeepsItMappedLeavesItMinimised on its private X server.
TEST(StatusWindowDesktop, MappedMinimisedChild) {
    if (!std::getenv("PM_STATUS_MAPPED_CHILD")) GTEST_SKIP() << "only run as the child of the run beside the stand-in";
    MappedMinimisingWindowManager wm;
    ASSERT_TRUE(wm.running());
    const auto center = NotificationCenter::make();
    const auto popover = makePopover(center, [] { return false; });
    ASSERT_TRUE(popover->showWithoutTray());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover.get()));

    center->post("CloseStatusWindow");
    ASSERT_TRUE(test::runMainLoopUntil([&] { return wm.minimised() > 0; }, 10s)) << "no request to minimise";
    test::runMainLoopFor(std::chrono::milliseconds(int(StatusPopoverView::kMinimiseCheckSeconds * 1000) + 1000));
    EXPECT_TRUE(popover->isVisible()) << "the minimised window was taken off the desktop";
    EXPECT_FALSE(popover->isShown());
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, static_cast<Window>(popover->winId()), &attributes);
    EXPECT_EQ(attributes.map_state, IsViewable) << "the window was unmapped (withdrawn)";
    XCloseDisplay(x);

    // Started again from the launcher: shown again.
    ASSERT_TRUE(popover->showWithoutTray());
    EXPECT_TRUE(popover->isShown());
}

TEST(StatusWindowOnSway, AClosedWindowLeavesTheScreen) {
    if (!onSway()) GTEST_SKIP() << "runs on the Wayland test desktop (WaylandDesktop.PopoverWindowOnSway)";
    closedWindowLeavesTheScreen("sway");
}

// The right end of sway's bar (the top 20 rows, where its tray sits): the
// number of pixels that are not the bar's black.
int trayPixels(const QImage& screen) {
    int lit = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = screen.width() - 60; x < screen.width(); ++x) lit += (screen.pixel(x, y) & 0xFFFFFF) != 0;
    return lit;
}

QImage swayScreen(const char* name) {
    const QString file = QString::fromUtf8(std::getenv("WAYLAND_DIR")) + "/" + name;
    if (QProcess::execute("grim", {file}) != 0) return {};
    std::printf("the screen: %s\n", qPrintable(file));
    return QImage(file);
}

TEST(StatusTrayOnSway, TheBarShowsTheIconAndItsClickOpensThePopover) {
    const char* bar = std::getenv("PM_WAYLAND_BAR");
    if (!onSway() || !bar || std::string(bar) != "tray")
        GTEST_SKIP() << "runs on the Wayland test desktop with sway's bar (WaylandDesktop.TrayOnSway)";
    ASSERT_TRUE(test::runMainLoopUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s))
        << "sway's bar offers no tray";
    const QImage before = swayScreen("tray-before.png");
    ASSERT_FALSE(before.isNull());
    EXPECT_EQ(trayPixels(before), 0) << "the bar's tray is not empty before the icon";

    const auto center = NotificationCenter::make();

    const auto popover = makePopover(center, {});
    EXPECT_FALSE(popover->isWindowMode()) << "the popover opens as a window beside a tray";
    EXPECT_TRUE(popover->statusItem()->isVisible());
    // The bar shows the icon at its right end.
    QImage withIcon;
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] {
            withIcon = swayScreen("tray-icon.png");
            return !withIcon.isNull() && trayPixels(withIcon) > 20;
        },
        10s))
        << "the icon does not show in the bar";

    // The bar's left click: the item's Activate, as swaybar sends it (from
    // another process, as the bar is).
    const QStringList items =
        QDBusInterface("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher")
            .property("RegisteredStatusNotifierItems")
            .toStringList();
    // The only program with an item on this desktop is this one.
    ASSERT_EQ(items.size(), 1) << "the bar's watcher lists " << items.join(", ").toStdString();
    const QString item = items.front();
    const int slash = item.indexOf('/');
    const QString service = slash < 0 ? item : item.left(slash),
                  path = slash < 0 ? "/StatusNotifierItem" : item.mid(slash);
    QProcess click;
    click.start("dbus-send", {"--session", "--type=method_call", "--dest=" + service, path,
                              "org.kde.StatusNotifierItem.Activate", "int32:1900", "int32:10"});
    EXPECT_TRUE(test::runMainLoopUntil([&] { return popover->isShown(); }, 10s)) << "the bar's click opens nothing";
    EXPECT_TRUE(test::runMainLoopUntil([&] { return click.state() == QProcess::NotRunning; }, 10s));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover.get()));
    test::runMainLoopFor(500ms);
    const QImage open = swayScreen("tray-popover.png");
    ASSERT_FALSE(open.isNull());
    const QRect frame = popover->frameGeometry();
    std::printf("the popover at %d,%d %dx%d\n", frame.x(), frame.y(), frame.width(), frame.height());
    EXPECT_TRUE(open.rect().contains(frame)) << "the popover is off the screen";
    // Its white content shows where it is.
    EXPECT_EQ(open.pixelColor(popover->mapToGlobal(popover->rect().center())), QColor(Qt::white));
}

}  // namespace
}  // namespace pm
