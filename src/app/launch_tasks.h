#pragma once
// Work done once at launch: small task objects run in a fixed order by one
// delegator when the application has finished launching.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/account_state.h"

namespace pm {

class NotificationCenter;
class RecordingControl;
class UserDefaults;
class UserPreference;

class AppLaunchTask {
public:
    virtual ~AppLaunchTask() = default;
    virtual void execute() = 0;
};
using AppLaunchTaskPtr = std::shared_ptr<AppLaunchTask>;

// A task made of a closure (for tasks whose work lives in another module).
class ClosureLaunchTask final : public AppLaunchTask {
public:
    ClosureLaunchTask(std::string name, std::function<void()> work) : name_(std::move(name)), work_(std::move(work)) {}
    void execute() override {
        if (work_) work_();
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::function<void()> work_;
};

class ApplaunchTaskDelegator {
public:
    explicit ApplaunchTaskDelegator(std::vector<AppLaunchTaskPtr> tasks) : tasks(std::move(tasks)) {}

    std::vector<AppLaunchTaskPtr> tasks;
    std::function<void()> completion;  // never set by the application
    // Once it answers true (the application is terminating), no further task
    // starts: a task that ended the application ends the list with it.
    std::function<bool()> halted;

    // Runs each task to its end, in list order, on the calling thread.
    void execute();
};

// The version number of a build text: the text as a decimal integer, 0 when
// it is not one ("1.2" -> 0).
long long bundleVersionNumber(const std::string& text);

// Logs "[Core] Application <id> Version: <short> (<build>) Launched".
class LogAppInfo final : public AppLaunchTask {
public:
    void execute() override;
    static std::string line(const std::optional<std::string>& bundleIdentifier,
                            const std::optional<std::string>& shortVersion, const std::string& bundleVersion);
};

// Linux has no login-helper process to tell to quit: the task only logs so.
class KillLauncher final : public AppLaunchTask {
public:
    void execute() override;
};

// Export-folder access needs no grant on Linux: start and stop only log.
class SecurityScopedSaveLocationStart final : public AppLaunchTask {
public:
    explicit SecurityScopedSaveLocationStart(const UserPreference& preferences) : preferences_(preferences) {}
    void execute() override;

private:
    const UserPreference& preferences_;
};

// Stores false under "firstLaunch" at every launch (after the diagnostics
// task has read it).
class FirstLaunchState final : public AppLaunchTask {
public:
    explicit FirstLaunchState(UserDefaults& defaults) : defaults_(defaults) {}
    void execute() override;

private:
    UserDefaults& defaults_;
};

// Opens the status popover at launch for a signed-in user who may record and
// is not recording: sends the one-time "DisplayMenuOnFirstLaunch" and posts
// "OpenStatusWindow", which the status view model answers by showing it.
class OpenMenuTask final : public AppLaunchTask {
public:
    struct Environment {
        std::function<bool()> allowRecording;  // the gatekeeper's current status
        std::shared_ptr<const AccountState> account;
        UserDefaults* defaults = nullptr;      // the recording flag and the first-launch event (required)
        NotificationCenter* center = nullptr;  // required: where the popover is asked to open
    };
    // Stops the start when made without the settings or the centre.
    explicit OpenMenuTask(Environment env);
    void execute() override;

private:
    Environment env_;
};

// Registers the autostart entry once (UserPreference::enableLaunchAtLoginIfUnset).
class LaunchAtLogin final : public AppLaunchTask {
public:
    explicit LaunchAtLogin(UserPreference& preferences) : preferences_(preferences) {}
    void execute() override;

private:
    UserPreference& preferences_;
};

// The permission status as the recorder start sees it.
struct GatekeeperStatus {
    bool allowRecording = true;
    int numberofPermissionGiven = 0;
    int total = 0;
};

// Wires the recorder (delegate, device change listener) once, whatever was
// granted, and, when recording is allowed, resumes a recording that was
// running when the application last ended.
class RecorderStart final : public AppLaunchTask {
public:
    struct Environment {
        std::function<GatekeeperStatus()> currentStatus;  // required
        std::function<void()> wireRecorder;               // delegate, then device listener
        // The user's settings: "isRecording", the recording that was running
        // when the last run ended (none: no such recording; they outlive the
        // task).
        UserPreference* preferences = nullptr;
        // The recording: whether the last start became one ("isRecording"
        // without one is cleared, never resumed), the pause the last run kept
        // and the start that resumes (none: nothing is resumed; it outlives
        // the task).
        RecordingControl* recording = nullptr;
        std::function<void()> becomeAccessory;  // activation policy + activation
        // Tells the user that recording started again without a click (after
        // the end of a pause: `afterPause`); default: nobody is told.
        std::function<void(bool afterPause)> announceResumed;
    };
    explicit RecorderStart(Environment env) : env_(std::move(env)) {}
    void execute() override;

private:
    Environment env_;
    bool wired_ = false;
};

// The slots of the launch list, in their fixed order. A null slot is left
// out (a part of the application that is not there).
struct LaunchTaskList {
    AppLaunchTaskPtr diagnostics;       // 1 Diagonstics
    AppLaunchTaskPtr logAppInfo;        // 2 LogAppInfo
    AppLaunchTaskPtr tipLoad;           // 3 TipLoadTask
    AppLaunchTaskPtr singleInstance;    // 4 SinglePelmarotTask
    AppLaunchTaskPtr onboard;           // 5 OnboardTask
    AppLaunchTaskPtr killLauncher;      // 6 KillLauncher
    AppLaunchTaskPtr recorderStart;     // 7 RecorderStart
    AppLaunchTaskPtr saveLocation;      // 8 SecurityScopedSaveLocationStart
    AppLaunchTaskPtr appPulse;          // 9 AppPulseTask
    AppLaunchTaskPtr openMenu;          // 10 OpenMenuTask
    AppLaunchTaskPtr firstLaunchState;  // 11 FirstLaunchState
    AppLaunchTaskPtr update;            // 12 UpdateTask (signed in when the list is built)
    AppLaunchTaskPtr launchAtLogin;     // 13 LaunchAtLogin
};

// The delegator over the slots; `signedIn` is the test made now, while the
// list is built, that decides whether the update task joins it.
std::unique_ptr<ApplaunchTaskDelegator> makeLaunchTaskDelegator(const LaunchTaskList& list, bool signedIn);

}  // namespace pm
