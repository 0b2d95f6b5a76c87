/*
 * Sets the recorder's quality and microphone and the manager's recording types from the camera and
 * microphone preferences, each counted only while the manager reports a signed-in user, then sends
 * the start to analytics from the main queue.
 */
#include "recording/recorder_settings.h"

#include <spdlog/spdlog.h>

#include "recording/record_manager.h"
#include "support/analytics.h"
#include "support/preference_keys.h"
#include "support/util.h"

namespace pm {

std::int64_t framesPerSecond(RecordQuality quality) { return quality == RecordQuality::high ? 30 : 10; }

void RecorderSettings::Setup(const UserDefaults& defaults, RecorderProtocol& recorder, RecordManager& manager) {
    const bool signedIn = manager.isSignedIn();
    // The camera counts only when signed in. It picks the quality and the new recording type, and
    // the current active type is passed along with it.
    const bool camera = Util::boolean(defaults, PreferenceKey::cameraOn, PreferenceDefault::cameraOn) && signedIn;
    const auto active = manager.activeRecordingType();
    if (camera) {
        recorder.setQuality(RecordQuality::high);
        manager.setRecordingTypes(active, ScreenRecordingType::screenAndCamera);
        spdlog::info("[RecorderSettings] Screen + Cam Recording");
    } else {
        recorder.setQuality(RecordQuality::low);
        manager.setRecordingTypes(active, ScreenRecordingType::screen);
        spdlog::info("[RecorderSettings] Screen Recording");
    }

    const bool mic = Util::boolean(defaults, PreferenceKey::micOn, PreferenceDefault::micOn) && manager.isSignedIn();
    if (mic) {
        // The microphone raises the quality to high even with the camera off, so the quality is
        // low only when both are off. For example, camera off and mic on gives 30 frames per
        // second.
        recorder.setQuality(RecordQuality::high);
        recorder.setMicID(manager.microphoneID());
        spdlog::info("[RecorderSettings] Mic Recording");
    } else {
        recorder.setMicID(std::nullopt);
        spdlog::info("[RecorderSettings] Without mic Recording");
    }

    // The event reads the raw preferences again, without the sign-in check, so it reports what the
    // user chose rather than what is recorded.
    mainQueue().async([&defaults] {
        const bool micOn = Util::boolean(defaults, PreferenceKey::micOn, PreferenceDefault::micOn);
        const bool cameraOn = Util::boolean(defaults, PreferenceKey::cameraOn, PreferenceDefault::cameraOn);
        UsageAnalytics::track(AnalyticsEvent::StartRecord, UsageAnalytics::deviceProperties(micOn, cameraOn));
    });
}

}  // namespace pm
