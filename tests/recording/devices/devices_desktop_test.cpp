// The device layer against the test desktop's sound server: null-sink
// monitors as microphones, the level of a tone, the generated test camera,
// and a microphone plugged in during a recording.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "recording/devices/device_change_monitor.h"
#include "recording/devices/device_picker.h"
#include "recording/devices/device_state_change_listener.h"
#include "recording/devices/fake_chosen_devices.h"
#include "recording/devices/mic_strength_observer.h"
#include "recording/engine/desktop_engines.h"
#include "recording/engine/pelmarot_corvane.h"
#include "recording/record_manager.h"
#include "recording/recording_fakes.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"
#include "support/util.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test devices are on for this process before anything lists devices.
const bool kTestDevices = [] {
    // Set during static initialisation, with overwrite on, so the device layer sees the variable
    // before any test body builds a backend.
    setenv("PELMAROT_TEST_DEVICES", "1", 1);
    return true;
}();

// Runs cmd through the shell with stderr folded into stdout, so a failing pactl hands back its
// error text. Trailing newlines and spaces are trimmed, and a popen failure gives an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The process id plus a random suffix below 100000 keeps sink names apart between concurrent test
// processes and between tests of one run.
std::string uniqueName(const char* prefix) {
    std::random_device rd;
    return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(rd() % 100000);
}

// A null sink of our own, unloaded when done.
class NullSink {
public:
    explicit NullSink(std::string name) : name_(std::move(name)) {
        // On success pactl prints the new module's index, which unload() needs later; on failure
        // module_ holds the error text instead.
        module_ = run("pactl load-module module-null-sink sink_name=" + name_);
    }
    ~NullSink() { unload(); }
    // Clearing module_ turns a second call into a no-op, including the destructor's call after an
    // explicit unload.
    void unload() {
        if (!module_.empty()) run("pactl unload-module " + module_);
        module_.clear();
    }
    // Counts as loaded only when pactl's output is a non-empty run of digits, that is, a module
    // index rather than an error message.
    bool loaded() const { return !module_.empty() && module_.find_first_not_of("0123456789") == std::string::npos; }
    // The null sink's monitor source, which the device layer lists as a microphone.
    std::string monitor() const { return name_ + ".monitor"; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string module_;
};

// A 1 kHz tone played into a sink by an ffmpeg process.
class Tone {
public:
    explicit Tone(const std::string& sink) {
        // A failed fork leaves pid_ at -1, so stop() signals nothing.
        pid_ = fork();
        if (pid_ == 0) {
            // -re makes ffmpeg produce the generated sine at its real-time rate, so the tone keeps
            // playing into the named sink until stopped.
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                   "sine=f=1000:sample_rate=48000", "-f", "pulse", "-device", sink.c_str(), "pelmarot-test-tone",
                   static_cast<char*>(nullptr));
            // Reached only if exec fails; _exit keeps the child from running the exit handlers it
            // inherited from the test process.
            _exit(127);
        }
    }
    ~Tone() { stop(); }
    // SIGTERM followed by waitpid reaps the child, so the tone has ended when stop returns.
    // Resetting pid_ makes later calls, and the destructor, no-ops.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Matches on uniqueID. transport is written only on a match, so after a miss it keeps its old
// value.
bool listed(const DeviceList& list, const std::string& id, std::string* transport = nullptr) {
    for (const auto& r : list) {
        if (r.value("uniqueID", "") == id) {
            if (transport) *transport = r.value("transportType", "");
            return true;
        }
    }
    return false;
}

TEST(DevicesDesktop, TestMicrophonesAndTheTestCameraAreListed) {
    const auto deviceLayer = devices::makeSystemDeviceBackend(globalQueue());
    AVCaptureManager m(*deviceLayer);
    std::string transport;
    // ci_sink.monitor must already exist on the test desktop; it is also the microphone the plug
    // test falls back to.
    EXPECT_TRUE(listed(m.audioDeviceInfoList(), "ci_sink.monitor", &transport));
    EXPECT_EQ(transport, "bltn");
    EXPECT_TRUE(listed(m.videoDeviceInfoList(), "pelmarot-test-camera"));
}

TEST(DevicesDesktop, LevelRisesWithAToneAndFallsToZeroWhenItStops) {
    NullSink sink(uniqueName("pm_meter_"));
    ASSERT_TRUE(sink.loaded());
    const auto deviceLayer = devices::makeSystemDeviceBackend(globalQueue());
    const test::FakeChosenDevices chosen(sink.monitor());
    auto observer = MicStrengthObserver::make(chosen, *deviceLayer);
    std::vector<float> levels;
    // didChange is set before startObserving so that no report is missed.
    observer->didChange = [&](float l) { levels.push_back(l); };
    observer->startObserving();
    ASSERT_EQ(observer->runningSensorMicID(), sink.monitor());

    // Silence first.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return levels.size() >= 5; }, 10s));
    // After at least five reports from the silent sink, the current level must be exactly zero,
    // not merely small.
    EXPECT_EQ(observer->activeValue(), 0.0f);

    Tone tone(sink.name());
    // The lavfi sine has amplitude 1/8: about −21 dBFS, a level near 0.65.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return observer->activeValue() > 0.5f; }, 15s));
    // The tone must not read as near full scale; the expected level of about 0.65 lies inside the
    // 0.5 to 0.8 window.
    EXPECT_LT(observer->activeValue(), 0.8f);
    tone.stop();
    // Once ffmpeg is reaped the monitor carries silence again, and the level must return to
    // exactly zero.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return observer->activeValue() == 0.0f; }, 10s));

    // stopObserving drops the sensor, so runningSensorMicID becomes empty.
    observer->stopObserving();
    EXPECT_EQ(observer->runningSensorMicID(), std::nullopt);
    // The microphone is released: nothing records from the monitor any more.
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return run("pactl list sources short | grep " + sink.monitor()).find("RUNNING") == std::string::npos; },
        5s));
}

TEST(DevicesDesktop, TestCameraPreviewShowsTheLargestFormatOnTheMainThread) {
    const auto deviceLayer = devices::makeSystemDeviceBackend(globalQueue());
    AVCaptureManager m(*deviceLayer);
    std::vector<std::string> errors;
    // Error lines are collected so that a failed open shows up as a non-empty list.
    AVCaptureManager::setErrorPrinter([&](const std::string& l) { errors.push_back(l); });
    ASSERT_TRUE(m.openSession(std::nullopt, std::string("pelmarot-test-camera"), std::nullopt));
    // The printer is reset straight after the open so it cannot write into errors once this test's
    // locals are gone.
    AVCaptureManager::setErrorPrinter(nullptr);
    EXPECT_TRUE(errors.empty());
    auto layer = m.previewVideoLayer();
    ASSERT_TRUE(layer);
    // Starts true and is only ever ANDed, so a single frame handled off the main thread leaves it
    // false for good.
    std::atomic<bool> onMain{true};
    layer->setFrameHandler([&](const devices::RgbImage&) { onMain = onMain && isMainThread(); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return layer->frameCount() >= 3; }, 10s));
    EXPECT_TRUE(onMain);
    // 640×480 is the format the session is expected to pick for the test camera.
    EXPECT_EQ(layer->latestFrame().width, 640);
    EXPECT_EQ(layer->latestFrame().height, 480);
    m.closeSession();
    const auto count = layer->frameCount();
    test::runMainLoopFor(200ms);
    // After closeSession, one frame already on its way may still arrive; more than one would mean
    // the stream keeps running.
    EXPECT_LE(layer->frameCount(), count + 1);
}

class PlugDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
    }
    // Removes every engine the recorders made, so none outlives the test.
    void TearDown() override { engines.removeAll(); }

    PelmarotCorvanePool engines;
};

TEST_F(PlugDesktopTest, PluggingInTheSavedMicrophoneRestartsTheRecordingIntoANewFile) {
    const std::string name = uniqueName("pm_plug_");
    // The microphone saved from an earlier run, not plugged in yet.
    UserDefaults settings(test::makeTempDir("settings") / "picker-defaults.json");
    Util::setString(settings, name + ".monitor", "mic");
    const auto deviceLayer = devices::makeSystemDeviceBackend(globalQueue());
    DevicePicker picker(std::make_shared<AVCaptureManager>(*deviceLayer), settings);
    // The saved monitor is not listed yet, so the picker falls back to ci_sink.monitor.
    ASSERT_EQ(picker.micID(), "ci_sink.monitor");

    RecordManagerEnvironment env;
    env.makeRecorder = pm::test::desktopRecorders(engines);
    env.account = pm::test::accountStateOf([] { return true; });
    // A function rather than a value, so the manager gets the picker's current choice whenever it
    // asks.
    env.microphoneID = [&picker] { return picker.micID(); };
    env.clock = &systemClock();
    env.timers = &systemTimers();
    env.sleepMonitor = std::make_shared<test::FakeSleepMonitor>();
    UserDefaults defaults(test::makeTempDir("settings") / "defaults.json");
    env.defaults = &defaults;
    auto manager = RecordManager::make(env);

    // The program's notification centre, where the monitor posts and the
    // listener hears, as main hands it to both.
    const auto center = NotificationCenter::make();
    DeviceStateChangeListenerEnvironment lenv;
    lenv.center = center.get();
    lenv.timers = &systemTimers();
    lenv.defaults = &defaults;
    // A weak pointer, because the manager holds the listener and a strong one here would keep both
    // alive. Once the manager is gone, the state reads as Idle.
    lenv.managerState = [weak = std::weak_ptr<RecordManager>(manager)] {
        auto m = weak.lock();
        return m ? m->state() : RecordManager::State::Idle;
    };
    auto listener = DeviceStateChangeListener::make(lenv);
    // Wired both ways: the manager reports to the listener, and the listener can start recordings
    // through the manager.
    manager->setDeviceChangeListener(listener);
    listener->setRecordInitiator(manager);

    DeviceChangeMonitorEnvironment menv;
    menv.center = center.get();
    menv.backend = deviceLayer.get();
    menv.devices = &picker;
    // The monitor watches the backend for device changes, consults the picker, and posts on the
    // shared centre where the listener hears it.
    auto monitor = DeviceChangeMonitor::make(menv);
    monitor->start();

    manager->start(false, false);
    // Allows up to 20 s for the first recording to start on the fallback microphone.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return manager->state() == RecordManager::State::Recording; }, 20s));
    ASSERT_TRUE(manager->currentRecordVideo());
    const fs::path first = manager->currentRecordVideo()->localPath();
    ASSERT_TRUE(manager->recorder());
    EXPECT_EQ(manager->recorder()->micID(), "ci_sink.monitor");

    {
        // Loading the sink makes the saved microphone appear, which should set off a restart.
        NullSink plugged(name);
        ASSERT_TRUE(plugged.loaded());
        // Waits for both a clip path that differs from the first and the Recording state again, so
        // the restart has finished and not just begun.
        ASSERT_TRUE(test::runMainLoopUntil(
            [&] {
                auto clip = manager->currentRecordVideo();
                return clip && clip->localPath() != first && manager->state() == RecordManager::State::Recording;
            },
            20s));
        EXPECT_EQ(manager->recorder()->micID(), name + ".monitor");
        EXPECT_EQ(monitor->lastMicID(), name + ".monitor");

        // The recording and then the monitor are stopped before the sink is unloaded at the end of
        // this block, so the unplug cannot set off another restart.
        manager->stop();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return manager->state() == RecordManager::State::Idle; }, 20s));
        monitor->stop();
    }
    // Both clips remain: the restart moved to a new file without deleting the first.
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(manager->currentRecordVideo()->localPath()));
}

}  // namespace
}  // namespace pm
