#pragma once
// Names shared by every reader and writer of the settings: the settings keys,
// the change notifications the settings store posts, and the camera window's
// size. The settings store (app/user_preference.h) writes them; any layer
// may read them.
namespace pm {

namespace PreferenceKey {
inline constexpr const char* exportDefaultLocation = "exportDefaultLocation";
inline constexpr const char* exportDefaultLocationBookmark = "exportDefaultLocationBookmark";
inline constexpr const char* launchAtLogin = "launchAtLogin";
inline constexpr const char* camera = "camera";
inline constexpr const char* mic = "mic";
inline constexpr const char* micOn = "micOn";
inline constexpr const char* cameraOn = "cameraOn";
inline constexpr const char* sharePromptShown = "sharePromptShown";
inline constexpr const char* firstLaunch = "firstLaunch";
inline constexpr const char* cameraFrame = "cameraFrame";
inline constexpr const char* videoDisplayMode = "videoDisplayMode";
inline constexpr const char* attemptRetart = "attemptRetart";
inline constexpr const char* isRecording = "isRecording";
inline constexpr const char* tipsv1 = "tipsv1";
inline constexpr const char* tipsv1ActivePage = "tipsv1ActivePage";
inline constexpr const char* cameraFrameSize = "cameraFrameSize";
inline constexpr const char* screenRecordPromptShown = "screenRecordPromptShown";
// The user chose to record without sound where there was no microphone.
inline constexpr const char* withoutSoundChosen = "withoutSoundChosen";
inline constexpr const char* firstLogin = "firstLogin";
inline constexpr const char* displayMenuOnFirstLaunch = "displayMenuOnFirstLaunch";
inline constexpr const char* showntips = "showntips";
}  // namespace PreferenceKey

// The defaults every reader passes.
namespace PreferenceDefault {
inline constexpr bool micOn = true;
inline constexpr bool cameraOn = true;
inline constexpr bool sharePromptShown = false;
inline constexpr long long cameraFrame = 2;
inline constexpr long long videoDisplayMode = 0;
inline constexpr bool isRecording = false;
inline constexpr bool tipsv1 = true;
inline constexpr bool screenRecordPromptShown = false;
inline constexpr bool withoutSoundChosen = false;
inline constexpr bool firstLogin = true;
inline constexpr bool displayMenuOnFirstLaunch = false;
inline constexpr bool firstLaunch = true;
}  // namespace PreferenceDefault

// Change notifications, posted with no object on the default centre.
namespace PreferenceNotification {
inline constexpr const char* CameraStateChanged = "CameraStateChanged";
inline constexpr const char* MicStateChanged = "MicStateChanged";
inline constexpr const char* CameraChanged = "CameraChanged";
inline constexpr const char* MicChanged = "MicChanged";
inline constexpr const char* CameraSettingsChanged = "CameraSettingsChanged";
inline constexpr const char* DidUpdateRecordingState = "DidUpdateRecordingState";
inline constexpr const char* CameraFrameSizeChanged = "CameraFrameSizeChanged";
}  // namespace PreferenceNotification

// The camera window's size, stored under "cameraFrameSize".
enum class CameraFrameSize : long long { Small = 0, Large = 1 };

}  // namespace pm
