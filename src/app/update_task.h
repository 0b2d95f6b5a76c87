#pragma once
// Update checks: the feed on the backend is asked every twelve hours while the
// user is signed in, and when the user asks. Installing is the
// distribution's job: an available update is offered with its release notes
// and "UpdateInstall" opens its download page.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/launch_tasks.h"
#include "backend_client/requests.h"
#include "platform/clock.h"
#include "recording/recording_control.h"
#include "support/account_state.h"

namespace pm::http {
class Session;
}

namespace pm {

class AlertPresenter;
class DesktopShell;

struct UpdateInfo {
    std::optional<std::string> releaseName;
    std::optional<std::string> releaseNotes;
    std::optional<std::string> downloadURL;
};

// What the update task drives: the feed check. States: 0 idle, 1 checking,
// 2 downloading, 3 awaiting relaunch (the last two never occur here).
class Updater {
public:
    virtual ~Updater() = default;
    virtual int state() const = 0;
    // (new state, old state), on the main queue.
    virtual void setStateObserver(std::function<void(int, int)> observer) = 0;
    virtual void setUpdateHandler(std::function<void(const UpdateInfo&)> handler) = 0;
    virtual void startAutomaticChecks(double intervalSeconds) = 0;
    virtual void checkForUpdates() = 0;
    virtual bool isReadOnlyVolume() const = 0;
    // Whether the last check got an answer from the feed.
    virtual bool lastCheckAnswered() const { return false; }
    virtual void installAndRelaunch(const UpdateInfo& update) = 0;
};

// The feed request: GET <backend>/v1/clients/mac/latest?version=<v> with the
// device token, 60 s.
struct FeedRequest {
    std::string url;
    std::string authorization;
    double timeoutSeconds = 60;
};
FeedRequest makeFeedRequest(const std::string& backendBaseURL, const std::string& version,
                            const std::string& deviceToken);
// The release notes as shown: every "\n" (backslash, n) becomes a line break.
std::string displayedReleaseNotes(const std::string& notes);
// The feed's answer: {"version": ..., "releaseName": ..., "releaseNotes": ...,
// "downloadURL": ...}; an update only when its version differs from ours.
std::optional<UpdateInfo> parseFeedReply(const std::string& body, const std::string& currentVersion);

// The backend feed over HTTP, asked through `session`.
// Its timers are `timers`; an update's download page opens in `shell`.
std::shared_ptr<Updater> makeFeedUpdater(FeedRequest request, std::string currentVersion, http::Session& session,
                                         TimerFactory& timers, DesktopShell& shell);

class UpdateTask final : public AppLaunchTask, public std::enable_shared_from_this<UpdateTask> {
public:
    static constexpr double kCheckInterval = 43200;

    struct Environment {
        // The account: the checks run while it is signed in, and its device
        // token goes with them (none: signed out; it outlives the task).
        const RequestAccount* account = nullptr;
        // No update is offered while it is Recording (none: nothing records;
        // it outlives the task).
        const RecordingControl* recording = nullptr;
        std::function<bool()> networkReachable;
        std::function<std::string()> bundleVersion;
        std::function<std::string()> backendBaseURL;
        std::function<void()> activate;
        std::shared_ptr<AlertPresenter> alerts;
        // Makes the updater on first use (default: the backend feed, asked
        // through `session`).
        std::function<std::shared_ptr<Updater>(const FeedRequest&)> makeUpdater;
        // The application's HTTP session, timers and desktop shell (where the
        // download page opens); required unless `makeUpdater` is set.
        http::Session* session = nullptr;
        TimerFactory* timers = nullptr;
        DesktopShell* shell = nullptr;
    };

    // Stops the start when the environment lacks the session its feed needs.
    static std::shared_ptr<UpdateTask> make(Environment env);
    Environment& environment() { return env_; }

    std::string menuTitle();
    bool isMenuEnabled();
    void checkForUpdates();
    void startUpdateChecks();
    void showInstallAlertIfNeeded(const UpdateInfo& info);
    void installAndRelauch();
    void execute() override { startUpdateChecks(); }

    bool shouldShowUptoDate() const { return shouldShowUptoDate_; }
    bool hasUpdater() const { return updater_ != nullptr; }
    // Handles a state change (new, old); public for the updater's observer.
    void updaterStateChanged(int newState, int oldState);

private:
    explicit UpdateTask(Environment env) : env_(std::move(env)) {}
    Updater& updater();

    Environment env_;
    std::shared_ptr<Updater> updater_;
    bool shouldShowUptoDate_ = false;
    bool checksStarted_ = false;
    bool updateOffered_ = false;  // an install alert is coming for the current check
    std::optional<UpdateInfo> pendingUpdate_;
};

}  // namespace pm
