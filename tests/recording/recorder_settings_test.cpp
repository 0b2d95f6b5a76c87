/*
 * Runs a table of cases through RecorderSettings::Setup. For each case it writes or removes the
 * camera and microphone preferences in its own defaults file, builds a RecordManager over fakes
 * with that case's sign-in state and microphone, and runs Setup on a fake recorder. It then drains
 * the Qt event queue and checks the recorder's quality and microphone, the manager's recording
 * types, and the single StartRecord analytics event.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/defaults.h"
#include "recording/record_manager.h"
#include "recording/recorder_settings.h"
#include "recording_fakes.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"

using namespace pm;

TEST(RecorderSettings, QualityMicrophoneTypeAndEventTable) {
    struct Case {
        const char* name;
        std::optional<bool> cameraOn, micOn;  // none = absent
        bool signedIn;
        std::string mic;
        RecordQuality quality;
        // Expecting nullopt proves Setup cleared the recorder's "stale" ID. The empty-string row
        // expects a present but empty ID instead.
        std::optional<std::string> micID;
        ScreenRecordingType type;
        bool eventCamera, eventMic;
    };
    // Absent preferences behave like both on, giving screenAndCamera and true event flags. Camera
    // on with the microphone off gives screenAndCamera with no microphone ID.
    const Case cases[] = {
        {"absent settings, signed in",
         {},
         {},
         true,
         "mic-1",
         RecordQuality::high,
         "mic-1",
         ScreenRecordingType::screenAndCamera,
         true,
         true},
        {"both on, signed out", true, true, false, "mic-1", RecordQuality::low, std::nullopt,
         ScreenRecordingType::screen, true, true},
        {"camera off, mic on", false, true, true, "mic-1", RecordQuality::high, "mic-1", ScreenRecordingType::screen,
         false, true},
        {"camera on, mic off", true, false, true, "mic-1", RecordQuality::high, std::nullopt,
         ScreenRecordingType::screenAndCamera, true, false},
        {"both off", false, false, true, "mic-1", RecordQuality::low, std::nullopt, ScreenRecordingType::screen, false,
         false},
        {"no microphone found", false, true, true, "", RecordQuality::high, std::string(), ScreenRecordingType::screen,
         false, true},
    };
    test::FakeClock clock;
    test::FakeTimers timers{clock};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto analytics = std::make_shared<test::FakeAnalytics>();
        // A new fake analytics client for every case, so the one-event check counts only this
        // case's events.
        setAnalyticsClient(analytics);
        UserDefaults defaults(test::makeTempDir("settings") / "defaults.json");
        // Removing the key, rather than writing false, is what makes the absent row test the
        // fallback.
        auto set = [&defaults](const char* key, std::optional<bool> v) {
            if (v)
                defaults.set(key, *v);
            else
                defaults.remove(key);
        };
        set(PreferenceKey::cameraOn, c.cameraOn);
        set(PreferenceKey::micOn, c.micOn);

        RecordManagerEnvironment env;
        env.clock = &clock;
        env.timers = &timers;
        // These lambdas capture the case by reference, which stays valid because the manager dies
        // within the same iteration.
        env.account = pm::test::accountStateOf([&] { return c.signedIn; });
        env.microphoneID = [&] { return c.mic; };
        env.sleepMonitor = std::make_shared<test::FakeSleepMonitor>();
        env.makeRecorder = [] { return std::make_shared<test::FakeRecorder>(); };
        env.defaults = &defaults;
        auto manager = RecordManager::make(env);
        // The previous type always takes the type set before.
        manager->setRecordingTypes(ScreenRecordingType::screen, ScreenRecordingType::reserved);
        test::FakeRecorder recorder;
        recorder.setMicID("stale");
        RecorderSettings::Setup(defaults, recorder, *manager);
        // Lets any work Setup posted to the main queue run before the checks.
        QCoreApplication::processEvents();

        EXPECT_EQ(recorder.quality(), c.quality);
        EXPECT_EQ(recorder.micID(), c.micID);
        EXPECT_EQ(manager->activeRecordingType(), c.type);
        // Setup leaves the previous type alone; only the active type follows the case.
        EXPECT_EQ(manager->previousRecordingType(), ScreenRecordingType::reserved);
        auto events = analytics->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "StartRecord");
        EXPECT_EQ(std::get<bool>(events[0].second.at("CameraOn")), c.eventCamera);
        EXPECT_EQ(std::get<bool>(events[0].second.at("MicOn")), c.eventMic);
    }
    // Clears the global client so later tests do not record into this case's fake.
    setAnalyticsClient(nullptr);
}
