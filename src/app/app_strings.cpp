/*
 * Registers the application shell's user-visible texts in the shared localized-strings table and
 * reads them back by key. Registration runs under a std::call_once flag, so the entries go into
 * the table once, however many callers or threads reach it. shellLocalized registers first, so a
 * lookup does not depend on anyone having registered the texts earlier. Several texts hold %1 and
 * %2 placeholders, which are left for the caller to fill in before showing the text.
 */
#include "app/app_strings.h"

#include <mutex>

#include "uikit/localized.h"

namespace pm {

void addApplicationShellStrings() {
    // A function-local static flag, shared by every call. After the first call completes, later
    // calls return without touching the table. If the lambda throws, std::call_once leaves the
    // flag unset, so a later call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        // Lookups match keys exactly. A key must stay spelled the way its callers spell it, even
        // where it differs from the wording of its text.
        addLocalizedStrings({
            {"MultipleInstanceMessage", "Pelmarot is already running."},
            {"MultipleInstanceHint", "Click its icon in the tray to record or to open its menu."},
            {"CheckForUpdates", "Check for Updates..."},
            {"Checking for Update", "Checking for Update..."},
            {"Downoading Update", "Downloading Update..."},
            {"Awaiting Application Relaunch", "Awaiting Application Relaunch"},
            {"Uptodate", "You're up to date!"},
            {"RecordingResumedTitle", "Pelmarot is recording"},
            {"RecordingResumedMessage",
             "The recording that was running when Pelmarot last ended goes on. Click the tray icon to stop it."},
            {"RecordingsFolderProblemTitle", "Pelmarot cannot start"},
            {"RecordingsFolderProblemMessage",
             "Pelmarot keeps its recordings in the folder %1, which cannot be made: %2.\n\nMake sure that the "
             "folders on that path are yours and can be written to, that no file stands in their place, and that "
             "the disk has room. Then start Pelmarot again."},
            {"UnansweringCopyTitle", "Pelmarot is already running but does not answer"},
            {"UnansweringCopyProcessMessage",
             "Another Pelmarot (process %1) holds your profile but does not answer, so this one ends without "
             "starting.\n\nIf its tray icon is missing or does not respond, end that process (for example with "
             "\"kill %1\" in a terminal), then start Pelmarot again."},
            {"UnansweringCopyMessage",
             "Another Pelmarot holds your profile but does not answer, so this one ends without starting.\n\nIf "
             "its tray icon is missing or does not respond, end the other Pelmarot (or log out and in again), then "
             "start Pelmarot again."},
            {"NoLogFileTitle", "Pelmarot keeps no log file"},
            {"NoLogFileMessage",
             "%1. Pelmarot works as usual, but its log goes to standard error only. Make sure the log folder is "
             "yours and the disk has room, then start Pelmarot again."},
            {"SettingsResetTitle", "Pelmarot uses its default settings"},
            {"SettingsResetMessage", "%1. Choose your camera, microphone and other settings again in the preferences."},
            {"SignInLostTitle", "You are signed out"},
            {"SignInDamagedMessage",
             "Your saved sign-in could not be read: Pelmarot's secure store is damaged. Sign in again from the "
             "tray menu."},
            {"SignInKeyringLockedMessage",
             "Your saved sign-in could not be read because the keyring is locked or not running. Unlock it, then "
             "start Pelmarot again."},
            {"NoRecordingToEditHint", "Press the record button in the tray icon's menu to start one."},
            {"LinkCopiedTitle", "Share link copied"},
            {"LinkCopiedMessage", "The link to \"%1\" is on the clipboard: paste it to share the clip."},
            {"RecordingAfterPauseMessage",
             "Your pause ended while Pelmarot was not running, so it records again. Click the tray icon to stop it."},
            {"LatestVersionAvailable", "Pelmarot %1 is the latest version."},
            {"Updateavailable", "Pelmarot %1 is available"},
            {"UpdateInstall", "Download"},
        });
    });
}

// Registering here lets callers look up shell texts at any point in start-up. After the first
// call, the registration costs only the once-flag check. The result is whatever localized returns
// for the key.
QString shellLocalized(const char* key) {
    addApplicationShellStrings();
    return localized(key);
}

}  // namespace pm
