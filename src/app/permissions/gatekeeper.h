#pragma once
// The permission gatekeeper: which permissions recording needs, whether they
// are granted, asking for them, and the texts the permission window shows.
//
// On X11 screen capture needs no grant. The camera and the microphone count
// as granted when they can be opened: a camera device node that the user may
// read, a source of the sound server that opens. A computer without any
// camera, or whose sound server lists no microphone, has nothing to refuse:
// that counts as granted (the microphone's row says there is none). Without
// a sound server there is no microphone to grant: the permission window says
// why, and asking for it is the user's answer to record without sound.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_tasks.h"  // GatekeeperStatus

namespace pm::devices {
class DeviceBackend;
}

namespace pm {

class UserDefaults;

enum class UserPrivacyType { screen, camera, mic };

// Why there is no microphone to ask for, if so.
enum class MicAbsence { none, noSoundServer, noMicrophone };

// Why a device's row has nothing to grant: no microphone (and why), or no
// camera connected.
enum class DeviceAbsence { none, noSoundServer, noMicrophone, noCamera };

// "screen", "camera", "mic".
const std::string& rawValue(UserPrivacyType type);
std::optional<UserPrivacyType> userPrivacyTypeFromRawValue(const std::string& raw);
// "ScreenPermission", "CameraPermission", "MicPermission".
const char* imageName(UserPrivacyType type);

struct UserPrivacyItem {
    std::string title;
    std::string description;
    UserPrivacyType type = UserPrivacyType::screen;
    std::string note;
};

class UserPrivacyItemsLoader {
public:
    std::vector<UserPrivacyItem> userPrivacyItems;
    // Reads the bundled "userprivacy.json"; a missing file leaves the items
    // as they were, a bad one logs
    // "[UserPrivacyItemsLoader] Search exception <reason>" and does the same.
    void load();
    // The same from given bytes (none: the file is missing).
    void load(const std::optional<std::string>& bytes);
};

class Gatekeeper {
public:
    struct Environment {
        // Whether the camera / microphone can be opened now.
        std::function<bool()> cameraAccessible;
        std::function<bool()> micAccessible;
        // Whether there is a microphone at all (none: there is one, or it
        // cannot be told).
        std::function<MicAbsence()> micAbsence;
        // Whether a camera is connected (none: taken as connected).
        std::function<bool()> cameraPresent;
        // Whether the screen can be captured (X11: always).
        std::function<bool()> screenCaptureAllowed;
        // Opens the desktop's privacy settings for a permission, where the
        // desktop has such a page; otherwise does nothing.
        std::function<void(UserPrivacyType)> openPrivacySettings;
        // Runs a closure on the main queue later.
        std::function<void(std::function<void()>)> dispatchMain;
        // The user's settings, which keep the answer to go on without sound
        // and whether the screen prompt was shown (required; it outlives the
        // gatekeeper).
        UserDefaults* defaults = nullptr;
    };

    // Stops the start when made without the settings.
    static std::shared_ptr<Gatekeeper> make(Environment env);
    // The real probes, asking the device layer `backend` for microphones and
    // cameras, with the settings `defaults` (both must outlive the gatekeeper).
    static Environment defaultEnvironment(devices::DeviceBackend& backend, UserDefaults& defaults);

    std::function<void()> didPermissionChange;
    std::optional<bool> screenRecordPermissionGiven;
    std::optional<bool> cameraPermissionGiven;
    std::optional<bool> micPermissionGiven;
    std::optional<GatekeeperStatus> status;

    // (allowRecording, numberofPermissionGiven, total): the count is over
    // the screen, the camera and the microphone; recording is allowed with
    // the screen and the microphone, whatever the camera. Once recording is
    // allowed the result is kept for the life of the process.
    virtual GatekeeperStatus currentStatus();
    virtual void requestCamera();
    // Grants the microphone when one opens now, and also where there is
    // none to open (no sound server, no microphone: the user goes on
    // without sound, an answer kept for later starts while there is still
    // none); a microphone that refuses opens the desktop's sound settings
    // instead.
    virtual void requestMic();
    virtual void notifyPermissionChange();
    virtual void requestScreen();
    bool isScreenRecordingAllowed();
    // Whether the camera / microphone counts as granted now: the answer to
    // this process's request when there is one, else whether it can be
    // opened (or, for the microphone, whether there is none and the user
    // chose before to go on without sound). The permission window's rows
    // show these.
    bool isCameraGranted();
    bool isMicGranted();
    // Why there is no microphone to grant, if so (asked anew each time).
    MicAbsence micAbsence();
    // Whether a camera is connected (asked anew each time).
    bool hasCamera();

    virtual ~Gatekeeper() = default;

protected:
    explicit Gatekeeper(Environment env);

private:
    Environment env_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The probes the real gatekeeper uses.
namespace permission_probe {
// True when no camera device node exists, or at least one can be opened.
bool cameraAccessible(const std::string& deviceFolder = "/dev");
// True when a microphone can be opened: one of the sound server's sources
// opens, or the server answers and lists none (nothing to refuse). False
// without a sound server, or when every source refuses.
bool micAccessible(devices::DeviceBackend& backend);
// No sound server answers, or it answers and lists no source.
MicAbsence micAbsence(devices::DeviceBackend& backend);
// The camera list has a camera (the same list the device menus show).
bool cameraPresent(devices::DeviceBackend& backend);
// Opens the desktop's sound settings (microphone) or privacy settings
// (camera, screen) when one of the known settings programs is installed;
// false (and a log line) when none is.
bool openSettingsPage(UserPrivacyType type);
}  // namespace permission_probe

}  // namespace pm
