#include "app/recording_wiring.h"

#include <QNetworkInformation>

#include "app/action_executor.h"
#include "app/app_delegate.h"
#include "backend_client/licensing_manager.h"
#include "recording/devices/device_picker.h"
#include "recording/record_manager.h"
#include "support/file_sweeper.h"
#include "support/log.h"
#include "uikit/localized.h"

namespace pm {

// Declared in editor/playlist/studio_mode.h, which cannot share a unit with
// the recording manager's header.
using RecordStartDateSource = std::function<std::optional<double>()>;
void setRecordStartDateSource(RecordStartDateSource source);

RecordManagerEnvironment applicationRecordingEnvironment() {
    RecordManagerEnvironment env;
    // The account and the microphone are read on the manager's queue, which
    // both allow; the texts are asked for on the main thread (quit approval).
    env.isSignedIn = [] { return LicensingManager::shared().isSignedIn(); };
    env.microphoneID = [] { return DevicePicker::shared().micID(); };
    env.localizedString = [](const std::string& key) {
        return localized(QString::fromStdString(key)).toStdString();
    };
    return env;
}

void wireRecordingServices() {
    FileSweeper::shared().setClipLister<VideoClipPtr>(
        [](bool includeIncomplete) { return RecordManager::allRecordedVideos(includeIncomplete); });
    setRecordStartDateSource([] { return RecordManager::shared().recordStartDate(); });
}

void installExecutorHooks(std::weak_ptr<AppDelegate> delegate) {
    auto& env = PelmarotActionExecutor::shared().environment();
    env.terminate = [delegate] {
        if (auto d = delegate.lock()) d->terminate();
    };
    env.beginSignIn = [delegate] {
        auto& account = LicensingManager::shared();
        account.login();
        account.setListener(std::weak_ptr<LicensingManagerListener>(delegate.lock()));
    };
    // Every sign-in reaches the delegate, also one already signed in at launch.
    LicensingManager::shared().setListener(std::weak_ptr<LicensingManagerListener>(delegate.lock()));
}

bool recordManagerIsRecording() { return RecordManager::shared().state() == RecordManager::State::Recording; }

bool networkReachable() {
    if (!QNetworkInformation::instance()) QNetworkInformation::loadDefaultBackend();
    auto* info = QNetworkInformation::instance();
    if (!info) return false;
    const auto r = info->reachability();
    return r == QNetworkInformation::Reachability::Online || r == QNetworkInformation::Reachability::Site ||
           r == QNetworkInformation::Reachability::Local;
}

}  // namespace pm
