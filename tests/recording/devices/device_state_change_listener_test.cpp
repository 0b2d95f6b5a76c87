// When microphone changes restart a running recording.
#include <gtest/gtest.h>

#include <algorithm>

#include "recording/devices/device_state_change_listener.h"
#include "support/manual_timers.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"

namespace pm {
namespace {

// Records each restart's ignorePause flag and the stepped clock's time when the restart ran, or 0
// with no clock.
struct FakeInitiator : RecordInitiator {
    void restart(bool ignorePause) override {
        restarts.push_back(ignorePause);
        times.push_back(clock ? *clock : 0);
    }
    std::vector<bool> restarts;
    std::vector<double> times;
    double* clock = nullptr;
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        center = NotificationCenter::make();
        initiator = std::make_shared<FakeInitiator>();
        initiator->clock = &timers.now;
        DeviceStateChangeListenerEnvironment env;
        env.timers = &timers;
        env.center = center.get();
        // State and the microphone switch are read through lambdas over the fixture's fields, so a
        // case can change them between posts.
        env.managerState = [this] { return state; };
        env.micOn = [this] { return micOn; };
        listener = DeviceStateChangeListener::make(env);
        listener->setRecordInitiator(initiator);
    }
    void post(const char* name) { center->post(name); }

    test::SteppedTimers timers;
    std::shared_ptr<NotificationCenter> center;
    std::shared_ptr<FakeInitiator> initiator;
    std::shared_ptr<DeviceStateChangeListener> listener;
    RecordManager::State state = RecordManager::State::Recording;
    bool micOn = true;
};

using State = RecordManager::State;

// Restarts happen only while Recording. MicStateChanged restarts whatever micOn is, MicChanged
// only while micOn is true, and other notifications never do.
TEST_F(ListenerTest, RestartsByStateAndSetting) {
    struct Case {
        const char* name;
        State state;
        bool micOn;
        const char* notification;
        size_t restarts;
    } cases[] = {
        {"mic switched off while recording", State::Recording, false, "MicStateChanged", 1},
        {"mic switched on while recording", State::Recording, true, "MicStateChanged", 1},
        {"another mic picked while recording", State::Recording, true, "MicChanged", 1},
        {"mic picked while micOn is false", State::Recording, false, "MicChanged", 0},
        {"change while idle", State::Idle, true, "MicStateChanged", 0},
        {"change after an error", State::Error, true, "MicChanged", 0},
        {"another notification", State::Recording, true, "CameraChanged", 0},
    };
    for (const auto& c : cases) {
        initiator->restarts.clear();
        state = c.state;
        micOn = c.micOn;
        post(c.notification);
        // advance(0) runs the next turn, where a single change restarts. advance(10) then shows no
        // second restart, and pending() of 0 shows nothing left scheduled.
        timers.advance(0);  // the next turn of the loop
        EXPECT_EQ(initiator->restarts.size(), c.restarts) << c.name;
        timers.advance(10);
        EXPECT_EQ(initiator->restarts.size(), c.restarts) << c.name;
        EXPECT_EQ(timers.pending(), 0) << c.name;
    }
    // Every restart here passes ignorePause false.
    EXPECT_EQ(std::count(initiator->restarts.begin(), initiator->restarts.end(), true), 0);  // ignorePause false
}

// Two listeners handed two settings files each follow the microphone switch
// of their own: another microphone picked restarts only the recording whose
// settings have the microphone on.
TEST(ListenerSettingsTest, TwoListenersKeepToTheSettingsTheyAreHanded) {
    UserDefaults on(test::makeTempDir("settings") / "defaults.json");
    UserDefaults off(test::makeTempDir("settings") / "defaults.json");
    on.set(PreferenceKey::micOn, true);
    off.set(PreferenceKey::micOn, false);
    test::SteppedTimers timers;
    const auto center = NotificationCenter::make();
    // No micOn lambda is set, so each listener reads the microphone switch from the settings in
    // env.defaults.
    const auto listenerOver = [&](const UserDefaults& defaults, const std::shared_ptr<FakeInitiator>& initiator) {
        DeviceStateChangeListenerEnvironment env;
        env.timers = &timers;
        env.center = center.get();
        env.managerState = [] { return State::Recording; };
        env.defaults = &defaults;
        auto listener = DeviceStateChangeListener::make(env);
        listener->setRecordInitiator(initiator);
        return listener;
    };
    const auto micOnRecording = std::make_shared<FakeInitiator>();
    const auto micOffRecording = std::make_shared<FakeInitiator>();
    const auto first = listenerOver(on, micOnRecording);
    const auto second = listenerOver(off, micOffRecording);
    // One post reaches both listeners on the shared centre; only the one whose settings have micOn
    // true restarts its recording.
    center->post(PreferenceNotification::MicChanged);
    timers.advance(10);
    EXPECT_EQ(micOnRecording->restarts.size(), 1u);
    EXPECT_TRUE(micOffRecording->restarts.empty());
}

// Two changes posted in one turn give a single restart, and not at the next turn: none by 1.4 s,
// one at 1.5 s, none more by 6.5 s.
TEST_F(ListenerTest, TwoChangesInOneTurnGiveOneRestartAfterTheSecond) {
    post("MicStateChanged");
    post("MicChanged");
    timers.advance(1.4);
    EXPECT_TRUE(initiator->restarts.empty());
    timers.advance(0.1);
    ASSERT_EQ(initiator->restarts.size(), 1u);
    EXPECT_DOUBLE_EQ(initiator->times[0], 1.5);
    timers.advance(5);
    EXPECT_EQ(initiator->restarts.size(), 1u);
}

// The first change restarts at the next turn, and a change a second later restarts again at once,
// so the two are not merged.
TEST_F(ListenerTest, ChangesASecondApartGiveTwoRestarts) {
    post("MicStateChanged");
    timers.advance(1.0);
    post("MicStateChanged");
    timers.advance(0);
    EXPECT_EQ(initiator->restarts.size(), 2u);
}

// While Starting, the listener waits rather than restarting.
TEST_F(ListenerTest, ChangeWhileStartingWaitsForRecordingWithoutSpinning) {
    state = State::Starting;
    post("MicStateChanged");
    timers.advance(0);
    EXPECT_TRUE(listener->isWaitingForManager());
    // While the manager is starting only one look is ever pending, a few a
    // second rather than one per turn of the loop.
    for (int i = 0; i < 20; ++i) {
        timers.advance(0.05);
        EXPECT_LE(timers.pending(), 1);
    }
    EXPECT_TRUE(initiator->restarts.empty());
    state = State::Recording;
    // Once the state is Recording, the waiting change restarts within 0.2 s, exactly once, and
    // leaves no timer behind.
    timers.advance(0.2);
    EXPECT_EQ(initiator->restarts.size(), 1u);
    timers.advance(10);
    EXPECT_EQ(initiator->restarts.size(), 1u);
    EXPECT_EQ(timers.pending(), 0);
}

// A change seen while Stopping waits, and is dropped without a restart once the manager is Idle,
// leaving no timer pending.
TEST_F(ListenerTest, ChangeWhileStoppingIsDroppedWhenTheManagerGoesIdle) {
    state = State::Stopping;
    post("MicChanged");
    timers.advance(0.5);
    state = State::Idle;
    timers.advance(10);
    EXPECT_TRUE(initiator->restarts.empty());
    EXPECT_EQ(timers.pending(), 0);
}

TEST_F(ListenerTest, AssigningTheInitiatorAgainRegistersOnce) {
    // With the setting in SetUp this is the third assignment of the same initiator, yet one post
    // still gives one restart.
    listener->setRecordInitiator(initiator);
    listener->setRecordInitiator(initiator);
    post("MicStateChanged");
    timers.advance(0);
    EXPECT_EQ(initiator->restarts.size(), 1u);
}

// Resetting the test's handle before the turn must neither crash nor restart anything.
TEST_F(ListenerTest, GoneInitiatorOrListenerDoesNothing) {
    post("MicStateChanged");
    initiator.reset();
    timers.advance(0);  // no crash, nothing to restart
    auto other = std::make_shared<FakeInitiator>();
    listener->setRecordInitiator(other);
    post("MicStateChanged");
    // The listener is dropped while a change is pending, and the new initiator gets no restart in
    // the five seconds that follow.
    listener.reset();
    timers.advance(5);
    EXPECT_TRUE(other->restarts.empty());
}

}  // namespace
}  // namespace pm
