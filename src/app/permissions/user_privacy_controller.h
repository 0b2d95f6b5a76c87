#pragma once
// The permission window's rules: one row per permission with its granted
// state, the count of granted permissions, the Done button, the requests,
// the wait for the screen permission, and what happens once everything is
// granted (the window goes and the launch steps skipped for lack of
// permissions run). The window (permission_window.h) shows them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/permissions/gatekeeper.h"
#include "platform/clock.h"
#include "platform/notifications.h"

namespace pm {

// The window's side.
class UserPrivacyControllerToView {
public:
    virtual ~UserPrivacyControllerToView() = default;
    // The rows are to be read again (items and granted states).
    virtual void reloadRows() = 0;
    // The count line ("PermissionCount" with the two numbers) and Done.
    virtual void showStatus(int given, int total, bool doneEnabled) = 0;
    virtual void orderOut() = 0;
    // Centred when not visible; then key and in front.
    virtual void bringToFront() = 0;
    // The rows stop their movies.
    virtual void stopPlayback() = 0;
};

class UserPrivacyController : public std::enable_shared_from_this<UserPrivacyController> {
public:
    static constexpr double kScreenPermissionPollInterval = 0.5;
    static constexpr int kScreenRowHeight = 421;
    static constexpr int kDeviceRowHeight = 93;
    static constexpr const char* kBringFrontUserPrivacy = "BringFrontUserPrivacy";

    struct Environment {
        Gatekeeper* gateKeeper = nullptr;                         // required: its rows' answers
        // Required: the program's notification centre, where the popover
        // asks for the window ("BringFrontUserPrivacy").
        NotificationCenter* center = nullptr;
        std::function<std::vector<UserPrivacyItem>()> loadItems;  // default: the bundled texts
        TimerFactory* timers = nullptr;                           // required
        std::function<bool()> isApplicationActive;
        std::function<void()> relaunch;  // Util::relaunchApp
        // The bodies of the launch steps skipped for lack of permissions:
        // the popover's opening, then the recorder's start.
        std::function<void()> runLaunchSteps;
        std::function<void(UserPrivacyType)> trackEnable;  // "PermissionEnable" with "device"
        std::function<void()> trackAllGiven;               // "GiveAllPermissions"
    };
    // Everything but the gatekeeper and the centre, which the caller hands in.
    static Environment defaultEnvironment();
    // Stops the program where it is made without its gatekeeper or centre.
    static std::shared_ptr<UserPrivacyController> make(Environment env);
    ~UserPrivacyController();

    // Connects the window, shows the status and starts listening for
    // "BringFrontUserPrivacy".
    void attach(UserPrivacyControllerToView* view);

    const std::vector<UserPrivacyItem>& privacyItems() const { return privacyItems_; }
    bool isGranted(UserPrivacyType type);
    // Why a permission has nothing to grant (no microphone, no camera); the
    // row says so.
    DeviceAbsence absence(UserPrivacyType type);
    int rowHeight(UserPrivacyType type) const;
    int permissionListTotalHeight() const;

    void finish();
    void enable(UserPrivacyType type);
    void startScreenPermissionPoll();
    void updateStatus();
    // The gatekeeper's answer to a camera or microphone request arrived.
    void permissionsChanged();
    void showUserPrivacy();

    // The running poll, if any (at most one).
    const Timer* screenPermissionPoll() const { return screenPermissionPoll_.get(); }
    bool launchStepsRun() const { return launchStepsRun_; }

private:
    explicit UserPrivacyController(Environment env);
    Gatekeeper& gateKeeper();
    void pollTick();

    Environment env_;
    UserPrivacyControllerToView* view_ = nullptr;
    std::vector<UserPrivacyItem> privacyItems_;
    std::unique_ptr<Timer> screenPermissionPoll_;
    bool launchStepsRun_ = false;
    bool gateKeeperWired_ = false;
    ObserverToken bringFrontObserver_;
};

}  // namespace pm

namespace pm {
// The launch steps the permission window runs once everything is granted;
// the application delegate sets them when it builds its launch list.
void setPermissionLaunchSteps(std::function<void()> steps);
void runPermissionLaunchSteps();
}  // namespace pm
