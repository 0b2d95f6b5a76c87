#pragma once
// The settings store: the twenty settings keys, the change notifications its
// setters post, the export folder, launch at login, and the reset at
// sign-out. One is made by main over the user's settings and the notification
// centre, and handed to what keeps or reads a setting; the key list and the
// autostart entry's helpers are static. Main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/preference_keys.h"

namespace pm {

class NotificationCenter;
class UserDefaults;

class UserPreference {
public:
    // Reads and writes `defaults` and posts its setters' notifications in
    // `center`, the program's notification centre; both must outlive it.
    UserPreference(UserDefaults& defaults, NotificationCenter& center) : defaults_(defaults), center_(center) {}
    UserPreference(const UserPreference&) = delete;
    UserPreference& operator=(const UserPreference&) = delete;

    // The settings it reads and writes.
    UserDefaults& defaults() const { return defaults_; }
    // The centre its setters post in.
    NotificationCenter& center() const { return center_; }

    // The keys, in their fixed order; a key's raw value is its name.
    enum class Keys {
        exportDefaultLocation,
        exportDefaultLocationBookmark,
        launchAtLogin,
        camera,
        mic,
        micOn,
        cameraOn,
        sharePromptShown,
        firstLaunch,
        cameraFrame,
        videoDisplayMode,
        attemptRetart,
        isRecording,
        tipsv1,
        tipsv1ActivePage,
        cameraFrameSize,
        screenRecordPromptShown,
        firstLogin,
        displayMenuOnFirstLaunch,
        showntips,
    };
    static const std::vector<Keys>& allKeys();
    static const std::string& rawValue(Keys key);
    static std::optional<Keys> keyFromRawValue(const std::string& name);

    // Notification names (see support/preference_keys.h).
    static constexpr const char* CameraStateChanged = PreferenceNotification::CameraStateChanged;
    static constexpr const char* MicStateChanged = PreferenceNotification::MicStateChanged;
    static constexpr const char* CameraChanged = PreferenceNotification::CameraChanged;
    static constexpr const char* MicChanged = PreferenceNotification::MicChanged;
    static constexpr const char* CameraSettingsChanged = PreferenceNotification::CameraSettingsChanged;
    static constexpr const char* DidUpdateRecordingState = PreferenceNotification::DidUpdateRecordingState;
    static constexpr const char* CameraFrameSizeChanged = PreferenceNotification::CameraFrameSizeChanged;

    // The export folder: the stored folder (none when it no longer exists),
    // else the default folder.
    std::optional<std::filesystem::path> exportDefaultLocation() const;
    // Stores the folder (none removes it). A folder that does not exist is
    // not stored and the previous one stays: false.
    bool setExportDefaultLocation(const std::optional<std::filesystem::path>& folder);
    // <videos folder>/Pelmarot, made when missing.
    static std::optional<std::filesystem::path> defaultExportFolder();

    // Launch at login through an XDG autostart entry
    // ($XDG_CONFIG_HOME/autostart/pelmarot.desktop).
    // Registers it once: only while "launchAtLogin" holds no boolean.
    void enableLaunchAtLoginIfUnset();
    // Whether the autostart entry exists and is not hidden.
    static bool isLaunchAtLoginHelperEnabled();
    // Writes the entry enabled, or hidden (the account pane's switch). False
    // when the entry could not be written.
    static bool setLaunchAtLoginHelperEnabled(bool enabled);
    static std::filesystem::path autostartEntryPath();
    // The program the entry starts (default: this executable).
    static void setLaunchAtLoginExecutable(std::optional<std::filesystem::path> executable);

    // Readers, with the settings' defaults.
    bool micOn() const;
    bool cameraOn() const;
    bool isRecording() const;
    // How the camera window reads the stored camera settings: "cameraFrame"
    // outside 0...2 counts as the default oval (2); "videoDisplayMode" other
    // than 1 as the natural picture (0).
    long long cameraFrame() const;
    long long videoDisplayMode() const;

    // Setters: store, then post in the centre (every time, changed or not).
    void setCameraFrame(long long frame);      // "CameraSettingsChanged"
    void setVideoDisplayMode(long long mode);  // "CameraSettingsChanged"
    void setRecording(bool recording);         // "DidUpdateRecordingState"
    void setMicOn(bool on);                    // "MicStateChanged"
    void setCameraOn(bool on);                 // true also stores "micOn"; "CameraStateChanged"

    // Removes the twelve per-user keys and the pause (sign-out).
    void resetAll();

private:
    UserDefaults& defaults_;
    NotificationCenter& center_;
};

}  // namespace pm
