#include "app/launch_tasks.h"
#include "platform/display_session.h"
#include "platform/notifications.h"
#include "support/analytics.h"
#include "support/preference_keys.h"
#include "support/util.h"

#include <charconv>

#include "app/user_preference.h"
#include "platform/defaults.h"
#include "recording/recording_control.h"
#include "support/formats.h"
#include "support/log.h"
#include "support/unwrap.h"

namespace pm {

void ApplaunchTaskDelegator::execute() {
    for (auto& task : tasks) {
        if (halted && halted()) {
            spdlog::info("[Core] Launch tasks stopped: the application is terminating");
            return;
        }
        if (task) task->execute();
    }
    if (completion) completion();
}

long long bundleVersionNumber(const std::string& text) {
    long long value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return 0;
    return value;
}

std::string LogAppInfo::line(const std::optional<std::string>& bundleIdentifier,
                             const std::optional<std::string>& shortVersion, const std::string& bundleVersion) {
    return "[Core] Application " + bundleIdentifier.value_or("?") + " Version: " + shortVersion.value_or("?") + " (" +
           std::to_string(bundleVersionNumber(bundleVersion)) + ") Launched";
}

void LogAppInfo::execute() {
    const auto& info = appInfo();
    spdlog::info("{}", line(info.bundleIdentifier, info.shortVersion, info.version));
    // Decided at start, before this log had its file.
    spdlog::info("[Session] {}", currentDisplaySession().describe());
}

void KillLauncher::execute() {
    spdlog::info("[Core] {}: no login helper runs on this system, nothing to notify ({})", killLauncher,
                 appInfo().bundleIdentifier);
}

void SecurityScopedSaveLocationStart::execute() {
    if (auto folder = preferences_.exportDefaultLocation()) {
        spdlog::debug("[Core] Export folder {}: plain file access, nothing to start", folder->string());
    }
}

void FirstLaunchState::execute() { defaults_.set(PreferenceKey::firstLaunch, false); }

void LaunchAtLogin::execute() { preferences_.enableLaunchAtLoginIfUnset(); }

OpenMenuTask::OpenMenuTask(Environment env) : env_(std::move(env)) {
    if (!env_.defaults) fatalError("The open-menu task was made without the user's settings: OpenMenuTask's defaults");
    if (!env_.center) fatalError("The launch's popover opening was made without the notification centre");
}

void OpenMenuTask::execute() {
    if (!env_.allowRecording || !env_.allowRecording()) return;
    if (Util::boolean(*env_.defaults, PreferenceKey::isRecording, PreferenceDefault::isRecording)) return;
    if (!env_.account || !env_.account->isSignedIn()) return;
    UsageAnalytics::trackDisplayMenuOnFirstLaunch(*env_.defaults);
    env_.center->post("OpenStatusWindow");
}

void RecorderStart::execute() {
    // The recorder's reports reach the application whatever was granted:
    // signed out the screen is recorded without asking, and a recording
    // nobody hears of would never open the studio. Wired once, also when
    // the permission window runs this step again.
    if (!wired_) {
        wired_ = true;
        if (env_.wireRecorder) env_.wireRecorder();
    }
    // "isRecording" is set at Record, before the desktop has shared the
    // screen: a start the last run never saw become a recording (it quit,
    // was killed or crashed while starting) is not resumed, and the setting
    // does not outlive it.
    UserPreference* preferences = env_.preferences;
    RecordingControl* recording = env_.recording;
    const auto recordingSetting = [preferences] { return preferences && preferences->isRecording(); };
    if (recordingSetting() && recording && !recording->lastStartRecorded()) {
        spdlog::info("[Recorder] The last run ended while a recording was starting: nothing is resumed");
        preferences->setRecording(false);
    }
    // Only starting on its own needs the permissions.
    if (!env_.currentStatus || !env_.currentStatus().allowRecording || !recording) return;
    // A pause outlives the program: it goes on until its end, and one that
    // ended meanwhile starts recording now, as it would have at its end.
    const bool pauseEnded = recording->restoreKeptPause();
    if (recordingSetting()) {
        // A resumed recording goes on from the one that was running: the
        // studio after it reaches back to that one (at most an hour), which
        // the recovery at launch has completed if the program was killed.
        spdlog::info("[Recorder] Resuming the recording that was running when Pelmarot ended");
        if (env_.becomeAccessory) env_.becomeAccessory();
        recording->start(false, true);
        if (env_.announceResumed) env_.announceResumed(false);
    } else if (pauseEnded) {
        spdlog::info("[Recorder] The pause is over: recording starts");
        if (env_.becomeAccessory) env_.becomeAccessory();
        recording->start(false, false);
        if (env_.announceResumed) env_.announceResumed(true);
    }
}

std::unique_ptr<ApplaunchTaskDelegator> makeLaunchTaskDelegator(const LaunchTaskList& l, bool signedIn) {
    std::vector<AppLaunchTaskPtr> tasks;
    for (const auto& t : {l.diagnostics, l.logAppInfo, l.tipLoad, l.singleInstance, l.onboard, l.killLauncher,
                          l.recorderStart, l.saveLocation, l.appPulse, l.openMenu, l.firstLaunchState}) {
        if (t) tasks.push_back(t);
    }
    if (signedIn && l.update) tasks.push_back(l.update);
    if (l.launchAtLogin) tasks.push_back(l.launchAtLogin);
    return std::make_unique<ApplaunchTaskDelegator>(std::move(tasks));
}

}  // namespace pm
