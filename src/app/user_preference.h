#pragma once
// The settings store: the twenty settings keys, the change notifications its
// setters post, the export folder, launch at login, and the reset at
// sign-out. Static members only; main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/preference_keys.h"

namespace pm {

class NotificationCenter;

class UserPreference {
public:
    UserPreference() = delete;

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
    static std::optional<std::filesystem::path> exportDefaultLocation();
    // Stores the folder (none removes it). A folder that does not exist is
    // not stored and the previous one stays: false.
    static bool setExportDefaultLocation(const std::optional<std::filesystem::path>& folder);
    // <videos folder>/Pelmarot, made when missing.
    static std::optional<std::filesystem::path> defaultExportFolder();

    // Launch at login through an XDG autostart entry
    // ($XDG_CONFIG_HOME/autostart/pelmarot.desktop).
    // Registers it once: only while "launchAtLogin" holds no boolean.
    static void enableLaunchAtLoginIfUnset();
    // Whether the autostart entry exists and is not hidden.
    static bool isLaunchAtLoginHelperEnabled();
    // Writes the entry enabled, or hidden (the account pane's switch). False
    // when the entry could not be written.
    static bool setLaunchAtLoginHelperEnabled(bool enabled);
    static std::filesystem::path autostartEntryPath();
    // The program the entry starts (default: this executable).
    static void setLaunchAtLoginExecutable(std::optional<std::filesystem::path> executable);

    // Setters: store, then post in `center`, the program's notification
    // centre (every time, changed or not).
    static void setCameraFrame(NotificationCenter& center, long long frame);      // "CameraSettingsChanged"
    static void setVideoDisplayMode(NotificationCenter& center, long long mode);  // "CameraSettingsChanged"
    static void setRecording(NotificationCenter& center, bool recording);         // "DidUpdateRecordingState"
    static void setMicOn(NotificationCenter& center, bool on);                    // "MicStateChanged"
    // true also stores "micOn"; "CameraStateChanged"
    static void setCameraOn(NotificationCenter& center, bool on);

    // Removes the twelve per-user keys and the pause (sign-out).
    static void resetAll();
};

}  // namespace pm
