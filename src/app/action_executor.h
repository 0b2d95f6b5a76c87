#pragma once
// The user's commands that reach beyond one screen: preferences, help, web
// sign-in, start/stop/pause recording, quit (after a running recording has
// stopped) and sign-out, which removes the user's data from the computer.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend_client/account_session.h"
#include "recording/recording_control.h"

namespace pm {

class DesktopShell;
class ShareAccounts;
class UserPreference;

// What the status view model reaches through the executor.
class PelmarotActionType {
public:
    virtual ~PelmarotActionType() = default;
    virtual void openFAQ() = 0;
    virtual void login() = 0;
    virtual void snooze30Minutes() = 0;
    virtual void snoozeNextHour() = 0;
    virtual void snoozeNext24Hours() = 0;
    virtual void startRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void showPreferences() = 0;
    virtual void quitIfPossible() = 0;
};

// The preference window (built elsewhere); none: the commands only log.
class PreferencesPresenter {
public:
    virtual ~PreferencesPresenter() = default;
    // Shows the window at the pane with that identifier (none: as last shown).
    virtual void show(const std::optional<std::string>& paneIdentifier) = 0;
};

class PelmarotActionExecutor : public PelmarotActionType, public std::enable_shared_from_this<PelmarotActionExecutor> {
public:
    struct Environment {
        // The recording it starts (clearing a pause first), stops and
        // pauses (none: nothing records).
        RecordingControl* recording = nullptr;
        std::function<void()> terminate;  // the application's quit path (with approval)
        std::function<void(const std::string&)> openURL;
        std::function<std::string()> webSiteURL;
        // The account session: its web sign-in, and the sign-out's steps
        // (the backend ends the device's session before it is forgotten
        // here, then its listener hears of it). None: no account.
        AccountSession* session = nullptr;
        // Sign-out stages.
        // Forgets the share destinations' accounts (their links).
        std::function<void(std::function<void()>)> unlinkShareAccounts;
        // The library clean-up; its completion says whether it worked. Unset:
        // there is no library to clean.
        std::function<void(std::function<void(bool ok)>)> cleanLibrary;
        std::function<void()> removeExportFolder;  // the saved clips the application wrote
        std::function<void()> removeImageCacheFolder;
        std::function<void()> resetSettings;
        // Deletes every recording file of the recordings folder, whatever its
        // dates and whether its sidecar reads (only the one being recorded
        // stays); `done` runs on the main queue once they are gone (the
        // listing reads every sidecar, so the work itself runs off the main
        // thread).
        std::function<void(std::function<void()> done)> deleteRecordings;
        std::function<void()> removeExportedCount;
        std::shared_ptr<PreferencesPresenter> preferences;
    };

    // Main makes the application's executor with the default environment
    // and hands it the recording manager and the account
    // (app/recording_wiring) before anything asks it to act.
    static std::shared_ptr<PelmarotActionExecutor> make(Environment env);
    // What needs no service but the share destinations' accounts (a
    // sign-out unlinks them), the user's settings (a sign-out resets them;
    // both outlive the executor) and the desktop's shell: the browser and
    // quit, the folders and settings a sign-out removes, and the clock.
    static Environment defaultEnvironment(ShareAccounts& shareAccounts, UserPreference& preferences,
                                          DesktopShell& shell);

    Environment& environment() { return env_; }

    bool quitting() const { return quitting_; }
    bool shouldCleanup() const { return shouldCleanup_; }
    bool shouldTerminateOnSignout() const { return shouldTerminateOnSignout_; }

    // PelmarotActionType.
    void openFAQ() override;
    void login() override;
    void snooze30Minutes() override;
    void snoozeNextHour() override;
    void snoozeNext24Hours() override;
    void startRecording() override;
    void stopRecording() override;
    void showPreferences() override;
    void quitIfPossible() override;

    // The clips the application saved into the export folder are removed
    // only with `removeSavedClips` (the user was asked); the rest of the
    // user's data on this computer always goes.
    void signOut(bool terminate, std::function<void()> completion, bool removeSavedClips = false);
    void showAccountIntegrationPreferences();
    void showContactPreferences();
    void recordingDidStop();

private:
    explicit PelmarotActionExecutor(Environment env) : env_(std::move(env)) {}
    void cleanUp(bool terminate, std::function<void()> completion, bool removeSavedClips);

    Environment env_;
    bool quitting_ = false;
    bool shouldCleanup_ = false;
    bool shouldTerminateOnSignout_ = true;
};

}  // namespace pm
