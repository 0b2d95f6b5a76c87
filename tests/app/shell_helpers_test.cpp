#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/app_fakes.h"
#include "app/app_settings.h"
#include "app/os_release.h"
#include "app/recording_wiring.h"
#include "app/studio_clips.h"
#include "backend_client/fake_account_session.h"
#include "backend_client/fake_keystore.h"
#include "backend_client/shared_account.h"
#include "library/network_reachability.h"
#include "platform/notifications.h"
#include "recording/devices/device_picker.h"
#include "recording/devices/fake_device_backend.h"
#include "recording/engine/pelmarot_corvane.h"
#include "recording/record_manager.h"
#include "recording/recording_fakes.h"
#include "recording/screen_watch_dog.h"
#include "share/share_accounts.h"
#include "support/fake_account_state.h"
#include "support/scratch_settings.h"
#include "support/support_fakes.h"
#include "support/test_util.h"

namespace pm {
namespace {

VideoClipPtr clip(int id, double start, double length) {
    auto c = VideoClip::make(id, "/tmp/x/Pelmarot/data/clip" + std::to_string(id) + ".mp4", ScreenRecordingType::screen,
                             start);
    c->setLength(length);
    c->setCompleted(true);
    return c;
}

std::vector<std::int64_t> ids(const std::vector<VideoClipPtr>& clips) {
    std::vector<std::int64_t> out;
    for (const auto& c : clips) out.push_back(c->id());
    return out;
}

TEST(StudioClipsTest, AfterRecordingKeepsClipsStartedAfterTheRecordStart) {
    const double now = 100000;
    // Sorted by start, stable for ties; strictly after the start date.
    auto picked = selectStudioClips(
        {clip(3, now - 100, 50), clip(1, now - 600, 60), clip(2, now - 100, 10), clip(4, now - 601, 600)},
        StudioMode::afterRecording, now, now - 600);
    EXPECT_EQ(ids(picked), (std::vector<std::int64_t>{3, 2}));
}

TEST(StudioClipsTest, AnOldRecordStartFallsBackToTheLastHourByEndTime) {
    const double now = 100000;
    auto picked = selectStudioClips({clip(1, now - 4000, 401), clip(2, now - 4000, 400), clip(3, now - 10, 5)},
                                    StudioMode::afterRecording, now, now - 7200);
    EXPECT_EQ(ids(picked), (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(selectStudioClips({}, StudioMode::lastHour, now, std::nullopt).empty());
}

// Quitting during a recording asks with the manager's message: in the running
// application it is the user's text, not its key.
TEST(RecordingWiringTest, TheRecordingManagerShowsTextsNotKeys) {
    test::FakeDeviceBackend devices;
    DevicePicker picker(std::make_shared<AVCaptureManager>(devices), test::scratchSettings());
    test::TestAccountSession account;
    // Engines without capture sessions: the recorder is made over them.
    CorvaneEnvironment engines;
    test::FixedClock clock(1000);
    test::ManualTimers timers;
    const auto env = applicationRecordingEnvironment(account.session(), picker, engines, clock, timers);
    // The manager keeps time with the clock and timers main hands in.
    EXPECT_EQ(env.clock, &clock);
    EXPECT_EQ(env.timers, &timers);
    ASSERT_TRUE(env.sleepMonitor);
    ASSERT_TRUE(env.localizedString);
    ASSERT_TRUE(env.account);
    ASSERT_TRUE(env.microphoneID);
    ASSERT_TRUE(env.makeRecorder);
    EXPECT_DEATH(env.makeRecorder(), "recording engine was made without its capture sessions");
    const std::string text = env.localizedString("RecordInProgressMessageOnQuit");
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "RecordInProgressMessageOnQuit");
}

class NoSleep final : public SleepMonitor {
public:
    void setHoldsSleepDelay(bool) override {}
    bool holdsSleepDelay() const override { return false; }
};

// The application delegate's recording hooks act on the manager main hands
// them, never on another one: at launch it becomes that manager's delegate
// and the manager gets its device listener.
TEST(RecordingWiringTest, TheDelegatesRecordingHooksReachTheManagerTheyAreHanded) {
    RecordManagerEnvironment managerEnv;
    managerEnv.clock = &systemClock();
    managerEnv.timers = &systemTimers();
    managerEnv.sleepMonitor = std::make_shared<NoSleep>();
    managerEnv.makeRecorder = [] { return std::make_shared<test::FakeRecorder>(); };
    UserDefaults defaults(test::makeTempDir("settings") / "defaults.json");
    managerEnv.defaults = &defaults;
    auto manager = RecordManager::make(managerEnv);
    auto center = NotificationCenter::make();
    test::InMemoryKeyStore keys;
    ShareAccounts destinations(keys, defaults);
    test::AppSettings settings;
    AppDelegate::Environment env;
    useRecordManager(env, *manager, *center, defaults, systemTimers());
    EXPECT_EQ(env.recording, manager.get());

    env.preferences = &settings.preferences;
    env.workers = &globalQueue();
    env.alerts = std::make_shared<test::FakeAlertPresenter>();
    env.center = center.get();
    env.session = &pm::test::unusedAccountSession();
    env.shareAccounts = &destinations;
    auto delegate = AppDelegate::make(env);
    env.wireRecorder(delegate);
    EXPECT_EQ(manager->delegate(), std::static_pointer_cast<RecorderDelegate>(delegate));
    EXPECT_TRUE(manager->deviceChangeListener());
}

// The player of a cloud video and the update checks ask the network's
// reachability once; the library's listener, which syncs and deletions wait
// for, is told. Both follow one rule, or a machine without a network
// information backend syncs everything and plays nothing.
TEST(RecordingWiringTest, TheNetworksReachabilityIsOneAnswerForThePlayerAndTheLibrary) {
    NetworkReachability listener;
    std::optional<bool> reported;
    listener.start([&](bool reachable) { reported = reachable; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return reported.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(networkReachable(), *reported);
    if (!listener.observesChanges()) {
        EXPECT_TRUE(networkReachable()) << "without a backend the network counts as reachable";
    }
}

TEST(OsReleaseTest, MacNamesAndLinuxOsRelease) {
    EXPECT_EQ(macReleaseNameForMinorVersion(15), "Catalina");
    EXPECT_EQ(macReleaseNameForMinorVersion(13), "High Sierra");
    EXPECT_EQ(macReleaseNameForMinorVersion(0), "Kodiak");
    EXPECT_FALSE(macReleaseNameForMinorVersion(16));
    EXPECT_FALSE(macReleaseNameForMinorVersion(-1));
    EXPECT_EQ(releaseNameFromOsRelease("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(releaseNameFromOsRelease("NAME=Fedora\n"), "Fedora");
    EXPECT_FALSE(releaseNameFromOsRelease("ID=x\n"));
}

}  // namespace
}  // namespace pm
