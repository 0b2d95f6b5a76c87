#include "app/recording_wiring.h"

#include <QNetworkInformation>

#include "app/action_executor.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/secure_preferences.h"
#include "recording/devices/device_picker.h"
#include "recording/devices/device_state_change_listener.h"
#include "recording/record_manager.h"
#include "support/file_sweeper.h"
#include "support/log.h"
#include "uikit/localized.h"

namespace pm {

// Declared in editor/playlist/studio_mode.h, which cannot share a unit with
// the recording manager's header.
using RecordStartDateSource = std::function<std::optional<double>()>;
void setRecordStartDateSource(RecordStartDateSource source);

RecordManagerEnvironment applicationRecordingEnvironment(std::function<LicensingManager&()> account,
                                                          DevicePicker& picker) {
    RecordManagerEnvironment env;
    // The account and the microphone are read on the manager's queue, which
    // both allow; the texts are asked for on the main thread (quit approval).
    env.isSignedIn = [account] { return account().isSignedIn(); };
    env.microphoneID = [&picker] { return picker.micID(); };
    env.localizedString = [](const std::string& key) {
        return localized(QString::fromStdString(key)).toStdString();
    };
    return env;
}

void wireRecordingServices(RecordManager& manager, FileSweeper& sweeper) {
    sweeper.setClipLister<VideoClipPtr>(
        [](bool includeIncomplete) { return RecordManager::allRecordedVideos(includeIncomplete); });
    setRecordStartDateSource([&manager] { return manager.recordStartDate(); });
}

void useRecordManager(AppDelegate::Environment& env, std::shared_ptr<RecordManager> manager,
                      NotificationCenter& center) {
    RecordManager& m = *manager;
    env.recordingActive = [&m] {
        const auto state = m.state();
        return state == RecordManager::State::Recording || state == RecordManager::State::Stopping;
    };
    env.stopRecording = [&m] { m.stop(); };
    env.recordingApproval = [&m]() -> AppTerminateApprovalPtr {
        return std::make_shared<ClosureTerminateApproval>([&m] { return m.canTerminate(); },
                                                          [&m] { return m.terminateMessage(); });
    };
    env.recordStartDate = [&m] { return m.recordStartDate(); };
    env.resumeRecording = [&m] { m.start(false, true); };
    env.wireRecorder = [manager, &center](std::weak_ptr<AppDelegate> delegate) {
        // Recordings an earlier run left unfinished are offered again.
        manager->recoverInterruptedRecordings();
        manager->setDelegate(std::weak_ptr<RecorderDelegate>(delegate.lock()));
        DeviceStateChangeListenerEnvironment listenerEnv;
        listenerEnv.center = &center;
        RecordManager& m = *manager;
        listenerEnv.managerState = [&m] { return m.state(); };
        auto listener = DeviceStateChangeListener::make(std::move(listenerEnv));
        manager->setDeviceChangeListener(listener);
        listener->setRecordInitiator(manager);
    };
}

void wireExecutor(PelmarotActionExecutor& executor, RecordManager& manager,
                  std::function<LicensingManager&()> account, FileSweeper& sweeper, SecurePreferences& store) {
    auto& env = executor.environment();
    env.recordState = [&manager] { return manager.state(); };
    env.startRecording = [&manager] {
        manager.setScheduledStartRecordingTime(std::nullopt);
        manager.start(false, false);
    };
    env.stopRecording = [&manager] { manager.stop(); };
    env.pause = [&manager](double hours) { manager.pause(hours); };
    env.beginSignIn = [account] { account().login(); };
    env.deleteVideos = [&sweeper](double olderThan, std::function<void()> done) {
        sweeper.deleteVideosInBackground(olderThan, std::move(done));
    };
    env.clearSession = [account] { account().clearSession(); };
    env.notifyLogout = [account] {
        if (auto listener = account().listener()) listener->didLogout();
    };
    env.removeExportedCount = [&store] {
        store.set(std::optional<std::string>(), SecurePreferences::keyName(SecurePreferences::Keys::numberOfVideosExported));
    };
}

void installExecutorHooks(PelmarotActionExecutor& executor, std::function<LicensingManager&()> account,
                          std::weak_ptr<AppDelegate> delegate) {
    auto& env = executor.environment();
    env.terminate = [delegate] {
        if (auto d = delegate.lock()) d->terminate();
    };
    env.beginSignIn = [account, delegate] {
        auto& current = account();
        current.login();
        current.setListener(std::weak_ptr<LicensingManagerListener>(delegate.lock()));
    };
    // Every sign-in reaches the delegate, also one already signed in at launch.
    account().setListener(std::weak_ptr<LicensingManagerListener>(delegate.lock()));
}

bool networkReachable() {
    if (!QNetworkInformation::instance()) QNetworkInformation::loadDefaultBackend();
    auto* info = QNetworkInformation::instance();
    if (!info) return false;
    const auto r = info->reachability();
    return r == QNetworkInformation::Reachability::Online || r == QNetworkInformation::Reachability::Site ||
           r == QNetworkInformation::Reachability::Local;
}

}  // namespace pm
