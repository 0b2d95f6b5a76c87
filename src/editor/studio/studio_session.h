#pragma once
// The studio's session without widgets: what a click on Save leads to (the
// busy message, the sign-in prompt, the picture written, the clip queued),
// the one prompt that asks to connect the account (before a signed-out save
// and once when the studio first appears), the file names of what is saved
// and the preference that remembers the prompt. StudioViewController keeps
// the widgets and asks the session; the session asks the user and the rest
// of the application through StudioServices. Main thread only.
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/studio/studio_view_model.h"
#include "model/clip_exports.h"
#include "model/export_range.h"
#include "model/video_clip.h"
#include "platform/defaults.h"
#include "support/account_state.h"

namespace pm {

class WindowStack;

// What the studio uses of the rest of the application.
struct StudioServices {
    // The export queue the clips go to (for the backend). Required: a studio
    // made without it stops where it is made (requireStudioServices), not at
    // its first Save.
    std::shared_ptr<ClipExports> exports;
    // The export folder, or none.
    std::function<std::optional<std::filesystem::path>()> exportFolder;
    // Shows a message to the user (default: the modal alert).
    std::function<void(const QString& title, const QString& message)> showMessage;
    // Clips go to the user's account: whether someone is signed in (none:
    // signed in), and the web sign-in a signed-out Save leads to.
    std::shared_ptr<const AccountState> account;
    std::function<void()> signIn;
    // Asks with two buttons; answers kAlertFirstButtonReturn for the first
    // (default: the modal alert, Return presses the first).
    std::function<int(const QString& title, const QString& message, const QString& first, const QString& second)> ask;
    // The connection state of the sharing destination's account (0 signed
    // out, 1 sign-in under way, 2 signed in; none: signed in), and the
    // preferences pane where that account is connected.
    std::function<int()> shareAccountState;
    std::function<void()> showAccountIntegrationPreferences;
    // Our windows' stack, where the default alerts (those of showMessage
    // and ask when they are not given) take their level. Required unless
    // both are given.
    WindowStack* windows = nullptr;
    // The user's settings, where the share prompt is remembered as shown.
    // Required.
    UserDefaults* defaults = nullptr;
};

// Stops the program, naming what is missing, when the services lack what a
// studio cannot work without (the export queue; the windows'
// stack for the default alerts; the settings).
void requireStudioServices(const StudioServices& services);

// What a click on Save does, decided before anything is written or asked.
enum class StudioSaveStep {
    busy,         // another save is under way: says so, keeps the edit
    signInFirst,  // a clip while nobody is signed in: asks to sign in, keeps the edit
    savePicture,  // writes the frame under the play head
    saveClip,     // hands the clip to the export queue
    nothing,      // no edit under way: ends it
};

class StudioSession {
public:
    // Stops where it is made without the export queue.
    explicit StudioSession(StudioServices services);

    const StudioServices& services() const { return services_; }

    // ---- Save ----
    StudioSaveStep saveStep(EditMode mode) const;
    // Tells the user (the services' message, when one is given).
    void message(const QString& title, const QString& text) const;

    // The picture's file in the export folder for the typed name and the
    // play head (never a file that exists), written by `write`, which
    // returns the reason it could not write. The file written, or none: no
    // export folder (`noFolder`), or the write failed (the user is told).
    struct PictureSave {
        std::optional<std::filesystem::path> file;
        bool noFolder = false;
    };
    PictureSave savePicture(const std::string& typedName, double playHead,
                            const std::function<std::optional<std::string>(const std::filesystem::path&)>& write) const;
    // Hands the view model's clip (the typed name, the crop as fractions of
    // the picture) to the export queue. False, nothing queued, when the
    // selection cannot be cut or there is no export folder.
    bool queueClip(const StudioViewModel& viewModel, const std::string& typedName,
                   const std::optional<CropRect>& crop) const;

    // ---- the prompt to connect the account ----
    // Asks; on "Connect" starts the web sign-in.
    void promptSignInToSave() const;
    // The sharing account is not connected and the prompt was never shown.
    bool sharePromptDue() const;
    // Notes the prompt as shown, asks; on "Connect" opens the preferences.
    void showSharePrompt() const;

private:
    // The one prompt: true when the user chose to connect.
    bool askToConnect() const;

    StudioServices services_;
};

}  // namespace pm
