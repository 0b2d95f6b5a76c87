// The tray on the test desktop: the icon sits in the tray host, a click on it
// opens the popover, the record button starts a real recording of the screen
// and the test tone and the stop button ends it, and the microphone menu
// lists the test microphone. Leaves a screenshot of the open popover beside
// the test program ("status_popover.png").
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <filesystem>

#include "app/action_executor.h"
#include "app/app_settings.h"
#include "app/permissions/gatekeeper.h"
#include "app/status/status_window.h"
#include "model/video_clip.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "recording/devices/device_picker.h"
#include "recording/engine/desktop_engines.h"
#include "recording/engine/pelmarot_corvane.h"
#include "recording/record_manager.h"
#include "recording/screen_watch_dog.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/support_fakes.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/menu.h"
#include "uikit/test_window_stack.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using State = RecordManager::State;

// The Pulse null-sink monitor joins the microphones.
const bool kTrayTestDevices = [] {
    ::setenv("PELMAROT_TEST_DEVICES", "1", 1);
    return true;
}();

class NoSleep : public SleepMonitor {
public:
    void setHoldsSleepDelay(bool hold) override { holds_ = hold; }
    bool holdsSleepDelay() const override { return holds_; }

private:
    bool holds_ = false;
};

// Starts and stops the real manager as the application's executor would.
class ManagerExecutor : public PelmarotActionType {
public:
    explicit ManagerExecutor(std::shared_ptr<RecordManager> m) : manager(std::move(m)) {}
    std::shared_ptr<RecordManager> manager;
    void openFAQ() override {}
    void login() override {}
    void snooze30Minutes() override {}
    void snoozeNextHour() override {}
    void snoozeNext24Hours() override {}
    void startRecording() override { manager->start(false, false); }
    void stopRecording() override { manager->stop(); }
    void showPreferences() override {}
    void quitIfPossible() override {}
};

// Passes the manager's reports to the tray as the application delegate does.
class TrayRefresher : public RecorderDelegate {
public:
    StatusWindow* window = nullptr;
    std::vector<std::filesystem::path> finished;
    void recordDidStartWithVideo(const std::filesystem::path&) override { window->updateRecordingViews(); }
    void recordDidFinishWithVideo(const std::filesystem::path& url) override {
        finished.push_back(url);
        window->updateRecordingViews();
    }
    // The manager is idle only once it reports the stop.
    void recordDidStopWithVideo(const std::filesystem::path&, std::int64_t) override {
        ++stops;
        window->updateRecordingViews();
    }
    int stops = 0;
    void recordDidErrorWithVideo(const std::filesystem::path&, const RecorderError& e) override {
        ADD_FAILURE() << e.description;
        window->updateRecordingViews();
    }
};

bool clickAt(const QPoint& p) {
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

QPoint centerOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

// The desktop's gatekeeper and devices; no camera is picked and the user's
// choices are not kept.
class DesktopDevices : public StatusDevices {
public:
    DesktopDevices(Gatekeeper& gatekeeper, AVCaptureManager& captureManager, const DevicePicker& picker)
        : gatekeeper_(gatekeeper), captureManager_(captureManager), picker_(picker) {}
    GatekeeperStatus permissionStatus() const override { return gatekeeper_.currentStatus(); }
    std::optional<nlohmann::json> videoDeviceInfoList() const override { return captureManager_.videoDeviceInfoList(); }
    std::optional<nlohmann::json> audioDeviceInfoList() const override { return captureManager_.audioDeviceInfoList(); }
    std::optional<std::string> pickedCamera() const override { return std::nullopt; }
    std::string micID() const override { return picker_.micID(); }
    void setUserChosenCamera(const std::string& /*identifier*/) override {}
    void setUserChosenMic(const std::string& /*identifier*/) override {}

private:
    Gatekeeper& gatekeeper_;
    AVCaptureManager& captureManager_;
    const DevicePicker& picker_;
};

TEST(StatusTrayDesktop, TrayPopoverRecordStopAndDevices) {
    ASSERT_TRUE(test::runMainLoopUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s))
        << "no tray host on the test desktop";
    const auto deviceLayer = devices::makeSystemDeviceBackend(globalQueue());
    test::AppSettings settings;
    const auto gatekeeper = Gatekeeper::make(Gatekeeper::defaultEnvironment(*deviceLayer, settings.defaults));
    EXPECT_TRUE(gatekeeper->currentStatus().allowRecording);

    PelmarotCorvanePool engines;
    RecordManagerEnvironment menv;
    menv.makeRecorder = pm::test::desktopRecorders(engines);
    menv.account = pm::test::accountStateOf([] { return true; });
    menv.microphoneID = [] { return std::string("ci_sink.monitor"); };
    menv.clock = &systemClock();
    menv.timers = &systemTimers();
    menv.sleepMonitor = std::make_shared<NoSleep>();
    UserDefaults defaults(test::makeTempDir("settings") / "defaults.json");
    menv.defaults = &defaults;
    auto manager = RecordManager::make(menv);
    auto refresher = std::make_shared<TrayRefresher>();
    manager->setDelegate(refresher);

    StatusViewModel::Environment env;
    env.recording = manager.get();
    env.account = pm::test::accountStateOf([] { return true; });
    env.actionExecutor = std::make_shared<ManagerExecutor>(manager);
    auto captureManager = std::make_shared<AVCaptureManager>(*deviceLayer);
    DevicePicker picker(captureManager, defaults);
    env.devices = std::make_shared<DesktopDevices>(*gatekeeper, *captureManager, picker);
    env.setActivationPolicy = [](bool) {};
    env.center = settings.center;  // the program's, as main hands it
    env.preferences = &settings.preferences;
    env.clock = &systemClock();  // the program's clock, as main hands it
    CachedTips tipsStore(settings.defaults);
    TipsViewModel::Environment tips;
    tips.store = &tipsStore;
    tips.allowRecording = [] { return true; };
    tips.account = pm::test::accountStateOf([] { return false; });  // no tips area: the popover keeps its height
    tips.dispatchMain = [](std::function<void()> f) { mainQueue().async(std::move(f)); };
    tips.closeStatusWindow = [] {};
    tips.openLink = [](const std::string&) {};
    test::FakeShell shell;
    StatusWindow window(nullptr, test::windowStack(), test::windowSystem(), shell, env, tips);
    refresher->window = &window;
    auto& popover = window.popover();
    auto* content = popover.contentViewController();
    // A notification goes to the desktop's shell the window was handed.
    window.showNotification(QStringLiteral("Saved"), QStringLiteral("clip.mp4"));
    EXPECT_EQ(shell.posted, (std::vector<std::string>{"Saved: clip.mp4"}));

    // The icon is embedded in the tray host.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] {
            return popover.statusItem()->geometry().isValid() &&
                   popover.statusItem()->geometry().topLeft() != QPoint(0, 0);
        },
        10s))
        << "the icon is not embedded";
    const QRect icon = popover.statusItem()->geometry();
    ASSERT_TRUE(clickAt(icon.center()));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return popover.isShown(); }, 5s)) << "a click on the icon opens it";
    test::runMainLoopFor(300ms);
    EXPECT_EQ(content->currentContent(), content->loggedIn());

    // Pictures of the open popover, without and with the microphone menu.
    auto grab = [&](const QString& name) {
        QRect area = popover.frameGeometry().united(icon).adjusted(-10, -10, 10, 0);
        area = area.intersected(QGuiApplication::primaryScreen()->geometry());
        QPixmap picture =
            QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        return picture.save(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name);
    };
    EXPECT_TRUE(grab(QStringLiteral("status_popover.png")));

    // The microphone menu lists the test microphone.
    content->micDropdown()->showMenu();
    ASSERT_TRUE(content->micDropdown()->menuItems);
    QStringList ids;
    for (const auto& item : *content->micDropdown()->menuItems) ids << item->identifier();
    EXPECT_TRUE(ids.contains(QStringLiteral("ci_sink.monitor"))) << ids.join(',').toStdString();
    test::runMainLoopFor(300ms);

    EXPECT_TRUE(grab(QStringLiteral("status_popover_menu.png")));
    // Choosing it stores it and closes the menu.
    ASSERT_TRUE(content->micDropdown()->dropdownMenu());
    auto choose = content->micDropdown()->dropdownMenu()->selected;  // the menu goes away while it runs
    choose(QStringLiteral("ci_sink.monitor"));
    EXPECT_FALSE(content->micDropdown()->dropdownMenu());
    EXPECT_EQ(Util::string(settings.defaults, PreferenceKey::mic), std::optional<std::string>("ci_sink.monitor"));
    test::runMainLoopFor(200ms);

    // Record: the button starts a real recording and the popover closes.
    ASSERT_FALSE(content->record()->toggleState());
    if (!popover.isShown()) {
        ASSERT_TRUE(clickAt(icon.center()));
        ASSERT_TRUE(test::runMainLoopUntil([&] { return popover.isShown(); }, 5s));
    }
    ASSERT_TRUE(clickAt(centerOf(content->record())));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return manager->state() == State::Recording; }, 20s))
        << RecordManager::stateName(manager->state());
    EXPECT_FALSE(popover.isShown());
    EXPECT_TRUE(test::runMainLoopUntil([&] { return content->record()->toggleState(); }, 5s));
    EXPECT_TRUE(content->showsRecordingImage());
    test::runMainLoopFor(2s);

    // Stop: from the reopened popover.
    ASSERT_TRUE(clickAt(icon.center()));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return popover.isShown(); }, 5s));
    test::runMainLoopFor(300ms);
    ASSERT_TRUE(clickAt(centerOf(content->record())));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return refresher->stops == 1 && !refresher->finished.empty(); }, 20s))
        << RecordManager::stateName(manager->state());
    EXPECT_TRUE(std::filesystem::exists(refresher->finished.front()));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !content->record()->toggleState(); }, 5s));
    EXPECT_FALSE(content->showsRecordingImage());
    auto clips = RecordManager::allRecordedVideos(false);
    EXPECT_EQ(clips.size(), 1u);

    // Switching to another virtual desktop closes the popover.
    ASSERT_TRUE(clickAt(icon.center()));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return popover.isShown(); }, 5s));
    QProcess::execute(
        QStringLiteral("xprop"),
        {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("_NET_CURRENT_DESKTOP"), QStringLiteral("32c"),
         QStringLiteral("-set"), QStringLiteral("_NET_CURRENT_DESKTOP"), QStringLiteral("1")});
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !popover.isShown(); }, 5s));
}

}  // namespace
}  // namespace pm
