/*
 * Registers the English texts of the preference window, its account and contact panes and the
 * permission window under the keys that localized() looks up. The whole table goes in through a
 * single addLocalizedStrings call, which is guarded so that it runs once per process however many
 * windows ask for it.
 */
#include "app/preferences/preference_strings.h"

#include <mutex>

#include "uikit/localized.h"

namespace pm {

// Has to run before any of these keys is looked up, as PreferenceWindowController's constructor
// does before it reads its window title; a repeated call adds nothing.
void registerPreferenceStrings() {
    // The flag is static, so it lives for the whole process and is shared by every caller, which
    // keeps the table from being added twice.
    static std::once_flag once;
    // std::call_once also makes concurrent first callers wait until the table is added, so no
    // caller returns before the texts exist. If the lambda threw, the flag would stay unset and
    // the next call would run it again.
    std::call_once(once, [] {
        // Some keys are the English text itself ("Account", "Send") and others are identifiers.
        // Entries with %1 and %2 are templates whose placeholders callers fill:
        // SignOutSavedClipsMessage with 3 and a folder name reads "The 3 clips you saved in ...".
        // Several keys come in pairs for one situation, such as ContactUsIntro and
        // ContactUsIntroLocal for the two kinds of backend, and ContactSent and ContactKeptLocal
        // for the outcome. The screen note is split into parts; the trailing space of a Part1 text
        // and the leading period of Part2Normal show that they join around ScreenNoteBold.
        addLocalizedStrings({
            // The preference window and the account pane.
            {QStringLiteral("Preferences Window Title"), QStringLiteral("Pelmarot Preferences")},
            {QStringLiteral("Account"), QStringLiteral("Account")},
            {QStringLiteral("Contact Us"), QStringLiteral("Contact Us")},
            {QStringLiteral("AccountSignedInAs"), QStringLiteral("Signed in as")},
            {QStringLiteral("AccountComputer"), QStringLiteral("Computer")},
            {QStringLiteral("AccountVersion"), QStringLiteral("Version")},
            {QStringLiteral("AccountExportFolder"), QStringLiteral("Save clips to")},
            {QStringLiteral("AccountStartAtLogin"), QStringLiteral("Start Pelmarot when you log in")},
            {QStringLiteral("SignOut"), QStringLiteral("Sign Out")},
            {QStringLiteral("SignOutSavedClipsTitle"), QStringLiteral("Keep your saved clips?")},
            {QStringLiteral("SignOutSavedClipMessage"),
             QStringLiteral("Signing out removes your recordings and settings from this computer. The clip you saved "
                            "in \"%1\" stays unless you remove it.")},
            {QStringLiteral("SignOutSavedClipsMessage"),
             QStringLiteral("Signing out removes your recordings and settings from this computer. The %1 clips you "
                            "saved in \"%2\" stay unless you remove them.")},
            {QStringLiteral("SignOutKeepClips"), QStringLiteral("Keep Clips")},
            {QStringLiteral("SignOutRemoveClips"), QStringLiteral("Remove Clips")},
            {QStringLiteral("Other..."), QStringLiteral("Other...")},
            {QStringLiteral("Select"), QStringLiteral("Select")},
            {QStringLiteral("ExportFolderRefusedTitle"), QStringLiteral("This folder cannot be used")},
            {QStringLiteral("ExportFolderNotWritable"),
             QStringLiteral("Pelmarot cannot save clips in \"%1\": %2. Clips are still saved to \"%3\".")},
            {QStringLiteral("ExportFolderNotWritableNoFolder"),
             QStringLiteral("Pelmarot cannot save clips in \"%1\": %2. Choose another folder.")},
            {QStringLiteral("StartAtLoginFailed"),
             QStringLiteral("The autostart entry could not be changed. See the log for the reason.")},
            // The contact pane.
            {QStringLiteral("ContactUsIntro"),
             QStringLiteral("Ask us anything, or tell us what went wrong. We answer by e-mail.")},
            {QStringLiteral("AttachLogs"),
             QStringLiteral("Attach the log of today (addresses, e-mail and tokens are removed)")},
            {QStringLiteral("Send"), QStringLiteral("Send")},
            {QStringLiteral("ContactSent"), QStringLiteral("Thank you. Your message was sent.")},
            // With the local backend nobody receives the message.
            {QStringLiteral("ContactUsIntroLocal"),
             QStringLiteral("Pelmarot uses the local backend on this computer: your message is kept here, in its "
                            "database, and is not sent to anyone. No answer will come.")},
            {QStringLiteral("ContactKeptLocal"),
             QStringLiteral("Your message is kept on this computer by the local backend. It was not sent to anyone.")},
            {QStringLiteral("ContactNotSent"),
             QStringLiteral("Your message was not sent; it is kept here to try again.")},
            {QStringLiteral("ContactNoAttachment"),
             QStringLiteral("Your message was not sent: the log could not be prepared (%1).")},
            // The permission window.
            {QStringLiteral("PermissionWindowTitle"), QStringLiteral("Pelmarot needs your permission")},
            {QStringLiteral("PermissionCount"), QStringLiteral("%1 of %2 enabled")},
            {QStringLiteral("PermissionEnable"), QStringLiteral("Enable")},
            {QStringLiteral("PermissionEnabled"), QStringLiteral("Enabled")},
            {QStringLiteral("PermissionWithoutSound"), QStringLiteral("Continue without sound")},
            {QStringLiteral("PermissionNoCamera"), QStringLiteral("No camera")},
            {QStringLiteral("PermissionCameraNone"),
             QStringLiteral("No camera is connected: Pelmarot records without one. Connect a camera to show yourself "
                            "while you record.")},
            {QStringLiteral("PermissionEnabledWithoutSound"), QStringLiteral("No sound")},
            {QStringLiteral("PermissionMicNoSoundServer"),
             QStringLiteral("No sound server answers (PulseAudio, or PipeWire's pulse service): Pelmarot can record "
                            "the screen, without sound.")},
            {QStringLiteral("PermissionMicNone"),
             QStringLiteral("The sound server lists no microphone: Pelmarot can record the screen, without sound.")},
            {QStringLiteral("Done"), QStringLiteral("Done")},
            {QStringLiteral("ScreenNotePart1Normal"),
             QStringLiteral("On an X11 desktop Pelmarot may record the screen ")},
            {QStringLiteral("ScreenNoteWaylandPart1Normal"),
             QStringLiteral(
                 "On a Wayland desktop the desktop asks once which screen Pelmarot may record; after that it "
                 "records ")},
            {QStringLiteral("ScreenNoteBold"), QStringLiteral("without a further grant")},
            {QStringLiteral("ScreenNotePart2Normal"),
             QStringLiteral(". The microphone must be reachable through the sound server (PulseAudio or PipeWire).")},
        });
    });
}

}  // namespace pm
