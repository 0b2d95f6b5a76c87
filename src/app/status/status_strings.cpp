/*
 * Registers the English texts that the tray popover, its alerts, the desktop controller and the
 * bar's recording mark look up by key. They go into the localisation table that localized() reads.
 * Callers reach a text by its exact key. Two texts hold a %1 that the caller fills with
 * QString::arg, as the status view model does with a clock time.
 */
#include "app/status/status_strings.h"

#include <mutex>

#include "uikit/localized.h"

namespace pm {

// pauseText calls this before every lookup, so each call after the first has to cost almost
// nothing: the once_flag turns those later calls into an immediate return.
void registerStatusStrings() {
    // There is one flag per process, shared by all callers and threads. std::call_once runs the
    // lambda on one thread while any other first callers wait, so the table is filled exactly
    // once. If the lambda throws, the flag stays unset and the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        // A lookup matches a key character for character, including "Sign in" with its space, so
        // renaming a key here breaks its localized() caller. "PausedUntil" and
        // "PausedUntilTomorrow" each expect one argument, the HH:MM end of a pause.
        addLocalizedStrings({
            {QStringLiteral("ScreenCannotBeRecorded"), QStringLiteral("The screen cannot be recorded")},
            {QStringLiteral("StartRecordError"), QStringLiteral("Close the editor before you start a new recording.")},
            {QStringLiteral("StatusLoggedInText"),
             QStringLiteral("While it records, Pelmarot keeps the last hour of your screen. Stop the recording to cut "
                            "a clip.")},
            {QStringLiteral("StatusLoggedOutText"),
             QStringLiteral("Signed out, Record takes the screen only: no sound, no camera, 10 pictures a second. "
                            "Sign in to record with sound and camera, and to save clips.")},
            {QStringLiteral("StatusPermissionsText"),
             QStringLiteral("Pelmarot needs access to your screen, camera and microphone.")},
            {QStringLiteral("EnablePermissions"), QStringLiteral("Enable permissions")},
            {QStringLiteral("NoMicrophoneAvailable"), QStringLiteral("No microphone")},
            {QStringLiteral("NoCameraAvailable"), QStringLiteral("No camera")},
            {QStringLiteral("EditTimeline"), QStringLiteral("Edit timeline")},
            {QStringLiteral("Sign in"), QStringLiteral("Sign in")},
            {QStringLiteral("OpenWebApp"), QStringLiteral("Open web app")},
            {QStringLiteral("Preferences"), QStringLiteral("Preferences...")},
            {QStringLiteral("PauseRecording"), QStringLiteral("Pause recording")},
            {QStringLiteral("Pause30Minutes"), QStringLiteral("For 30 minutes")},
            {QStringLiteral("PauseOneHour"), QStringLiteral("For 1 hour")},
            {QStringLiteral("Pause24Hours"), QStringLiteral("For 24 hours")},
            {QStringLiteral("PausedUntil"), QStringLiteral("Paused until %1")},
            {QStringLiteral("PausedUntilTomorrow"), QStringLiteral("Paused until tomorrow, %1")},
            {QStringLiteral("ResumeRecording"), QStringLiteral("Resume recording")},
            {QStringLiteral("ResumeClosesEditorTitle"), QStringLiteral("Close the editor and record again?")},
            {QStringLiteral("ResumeClosesEditorMessage"),
             QStringLiteral("Your recording is kept: choose \"Edit timeline\" within the hour to make a clip of it.")},
            {QStringLiteral("Help"), QStringLiteral("Help")},
            {QStringLiteral("QuitPelmarot"), QStringLiteral("Quit Pelmarot")},
            {QStringLiteral("VideoClipSaved"), QStringLiteral("Video clip saved to")},
            {QStringLiteral("ScreenshotSaved"), QStringLiteral("Screenshot saved to")},
            {QStringLiteral("Open"), QStringLiteral("Open")},
            {QStringLiteral("Next"), QStringLiteral("Next")},
            // The desktop controller's camera options and drawing toolbar.
            {QStringLiteral("Mirrored"), QStringLiteral("Mirror image")},
            {QStringLiteral("Natural"), QStringLiteral("Natural picture")},
            {QStringLiteral("Circular"), QStringLiteral("Circle")},
            {QStringLiteral("Fullscreen"), QStringLiteral("Full screen")},
            {QStringLiteral("Oval"), QStringLiteral("Oval")},
            {QStringLiteral("ClearAll"), QStringLiteral("Clear all drawings")},
            // Without a tray, the bar's recording mark.
            {QStringLiteral("RecordingStop"), QStringLiteral("Stop")},
            {QStringLiteral("RecordingStopTip"), QStringLiteral("Pelmarot is recording the screen. Click to stop.")},
        });
    });
}

}  // namespace pm
