/*
 * Carries out commands by calling the function objects and pointers of the Environment, each
 * checked first so that an unset one makes its command do nothing. Sign-out is a chain of
 * asynchronous steps: unlink the share accounts, clean the library, remove folders and settings,
 * stop the recording, delete recordings, end the session. Each continuation holds only a weak
 * pointer, so if the executor is gone mid-chain, only the caller's completion runs. Quit waits for
 * a running recording: quitIfPossible stops it and sets quitting_, and recordingDidStop finishes
 * the quit, deleting recordings first once a sign-out has set shouldCleanup_.
 */
#include "app/action_executor.h"

#include "app/preferences/preference_window.h"
#include "app/user_preference.h"
#include "backend_client/backend_config.h"
#include "platform/desktop_shell.h"
#include "platform/system.h"
#include "share/share_accounts.h"
#include "support/formats.h"
#include "support/log.h"
#include "support/util.h"

namespace pm {

// The lambdas hold shareAccounts, preferences and shell by reference, so those must outlive the
// environment. The recording, session, cleanLibrary, deleteRecordings and removeExportedCount are
// left unset here.
PelmarotActionExecutor::Environment PelmarotActionExecutor::defaultEnvironment(ShareAccounts& shareAccounts,
                                                                               UserPreference& preferences,
                                                                               DesktopShell& shell) {
    Environment env;
    env.terminate = [] { desktop::requestTerminate(); };
    env.openURL = [&shell](const std::string& url) { (void)shell.openURL(url); };
    env.webSiteURL = [&preferences] { return webApplicationURL(preferences.defaults()); };
    env.unlinkShareAccounts = [&shareAccounts](std::function<void()> done) {
        shareAccounts.unlinkAll(std::move(done));
    };
    env.removeExportFolder = [&preferences] { Util::removeExportFolder(preferences.defaults()); };
    env.removeImageCacheFolder = [] { removeImageCacheFolder(); };
    env.resetSettings = [&preferences] { preferences.resetAll(); };
    // The preference window, made when first shown (its panes' services come
    // with the graph: wireExecutor).
    env.preferences = std::make_shared<PreferenceWindowPresenter>();
    return env;
}

// The constructor is private, so every executor is owned by a shared_ptr made here. The
// weak_from_this calls below rely on that.
std::shared_ptr<PelmarotActionExecutor> PelmarotActionExecutor::make(Environment env) {
    return std::shared_ptr<PelmarotActionExecutor>(new PelmarotActionExecutor(std::move(env)));
}

void PelmarotActionExecutor::openFAQ() {
    // Appends "/faqs" to whatever webSiteURL returns; both functions must be set.
    if (env_.openURL && env_.webSiteURL) env_.openURL(env_.webSiteURL() + "/faqs");
}

void PelmarotActionExecutor::login() {
    if (env_.session) env_.session->login();
}

void PelmarotActionExecutor::snooze30Minutes() {
    // The pause length is given in hours: 0.5, 1 and 24 for the three snoozes.
    if (env_.recording) env_.recording->pause(0.5);
}
void PelmarotActionExecutor::snoozeNextHour() {
    if (env_.recording) env_.recording->pause(1);
}
void PelmarotActionExecutor::snoozeNext24Hours() {
    if (env_.recording) env_.recording->pause(24);
}
void PelmarotActionExecutor::startRecording() {
    if (auto* recording = env_.recording) {
        // Any scheduled start time is cleared before the recording is started by hand.
        recording->setScheduledStartRecordingTime(std::nullopt);
        recording->start(false, false);
    }
}
void PelmarotActionExecutor::stopRecording() {
    if (env_.recording) env_.recording->stop();
}

void PelmarotActionExecutor::showPreferences() {
    spdlog::info("[PelmarotActionExecutor] Preferences Launched");
    if (env_.preferences) env_.preferences->show(std::nullopt);
}

void PelmarotActionExecutor::showAccountIntegrationPreferences() {
    spdlog::info("[PelmarotActionExecutor] Account integration Launched");
    if (env_.preferences) env_.preferences->show(std::string("Integration"));
}

void PelmarotActionExecutor::showContactPreferences() {
    spdlog::info("[PelmarotActionExecutor] Contact us Launched");
    if (env_.preferences) env_.preferences->show(std::string("Contact Us"));
}

void PelmarotActionExecutor::quitIfPossible() {
    spdlog::info("[PelmarotActionExecutor] Quit Pelmarot");
    // With no recording the state counts as Idle.
    const auto state = env_.recording ? env_.recording->state() : RecordState::Idle;
    // A stop already under way also defers the quit. recordingDidStop completes it once quitting_
    // is set.
    if (state == RecordState::Recording || state == RecordState::Stopping) {
        env_.recording->stop();
        quitting_ = true;
        return;
    }
    // The flag starts true, so a plain quit terminates. cleanUp sets it to the sign-out's
    // `terminate` before calling here, so a sign-out with `terminate` false does not quit.
    if (shouldTerminateOnSignout_ && env_.terminate) env_.terminate();
}

void PelmarotActionExecutor::recordingDidStop() {
    // Acts only after quitIfPossible has deferred a quit.
    if (!quitting_) return;
    std::weak_ptr<PelmarotActionExecutor> weak = weak_from_this();
    auto then = [weak] {
        auto self = weak.lock();
        if (self && self->shouldTerminateOnSignout_ && self->env_.terminate) self->env_.terminate();
    };
    // shouldCleanup_ is set by a finished sign-out, and in that case the recordings are deleted
    // once more before terminating.
    if (shouldCleanup_ && env_.deleteRecordings) {
        env_.deleteRecordings(then);
    } else {
        then();
    }
}

void PelmarotActionExecutor::signOut(bool terminate, std::function<void()> completion, bool removeSavedClips) {
    spdlog::info("[Auth] Signing out");
    std::weak_ptr<PelmarotActionExecutor> weak = weak_from_this();
    auto afterLibrary = [weak, terminate, completion, removeSavedClips](bool ok) {
        // A failed library clean-up is only logged; cleanUp runs either way.
        if (!ok) {
            // The records stay behind, but the sign-out goes on: the session
            // and the rest of the user's data are removed all the same.
            spdlog::error("[Auth] The media library could not be cleaned; signing out anyway");
        }
        if (auto self = weak.lock()) {
            self->cleanUp(terminate, completion, removeSavedClips);
        } else if (completion) {
            completion();
        }
    };
    auto afterShareAccounts = [weak, afterLibrary] {
        auto self = weak.lock();
        if (self && self->env_.cleanLibrary) {
            self->env_.cleanLibrary(afterLibrary);
        } else {
            if (self) spdlog::info("[Auth] No media library to clean");
            afterLibrary(true);
        }
    };
    // The order is: share accounts unlinked, then the library cleaned, then cleanUp.
    if (env_.unlinkShareAccounts) {
        env_.unlinkShareAccounts(afterShareAccounts);
    } else {
        afterShareAccounts();
    }
}

void PelmarotActionExecutor::cleanUp(bool terminate, std::function<void()> completion, bool removeSavedClips) {
    if (!removeSavedClips) {
        spdlog::info("[Auth] The saved clips stay in the export folder");
    } else if (env_.removeExportFolder) {
        env_.removeExportFolder();
    }
    if (env_.removeImageCacheFolder) env_.removeImageCacheFolder();
    if (env_.resetSettings) env_.resetSettings();
    // The recording is stopped before the recordings are deleted and the session is ended.
    if (env_.recording) env_.recording->stop();
    std::weak_ptr<PelmarotActionExecutor> weak = weak_from_this();
    auto afterSession = [weak, terminate, completion] {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion();
            return;
        }
        if (auto* session = self->env_.session) {
            session->clearSession();
            if (auto listener = session->listener()) listener->didLogout();
        }
        if (self->env_.removeExportedCount) self->env_.removeExportedCount();
        // The flag is stored before quitIfPossible so that it decides whether this sign-out
        // terminates. A recording still running makes quitIfPossible defer to recordingDidStop.
        self->shouldTerminateOnSignout_ = terminate;
        self->quitIfPossible();
        // This is set after quitIfPossible, so only a deferred quit reaches recordingDidStop with
        // cleanup pending.
        self->shouldCleanup_ = true;
        if (completion) completion();
    };
    auto rest = [weak, afterSession] {
        auto self = weak.lock();
        if (self && self->env_.session) {
            self->env_.session->endSession(afterSession);
        } else {
            afterSession();
        }
    };
    // The recordings are deleted before the backend ends the session.
    if (env_.deleteRecordings) {
        env_.deleteRecordings(rest);
    } else {
        rest();
    }
}

}  // namespace pm
