/*
 * Decides and carries out the studio's Save and its account prompts through one StudioServices
 * value, checked once when the session is made. saveStep picks the path before anything is
 * written; savePicture and queueClip then do the writing or queueing. message and askToConnect use
 * the given functions when present, otherwise modal alerts on the windows' stack, which is why
 * that stack is required only when one of them is missing. The share prompt reads the sharing
 * account state and a remembered preference, and sets that preference before asking.
 */
#include "editor/studio/studio_session.h"

#include <spdlog/spdlog.h>

#include "editor/studio/studio_model.h"
#include "model/clip_name.h"
#include "support/analytics.h"
#include "support/preference_keys.h"
#include "support/unwrap.h"
#include "support/util.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"

namespace pm {

// Each missing required piece stops the program with a message that names it, so a bad setup fails
// when the studio is made rather than at the first Save.
void requireStudioServices(const StudioServices& services) {
    if (!services.exports)
        fatalError("The studio was made without an export queue: StudioServices::exports is required");
    if ((!services.showMessage || !services.ask) && !services.windows)
        fatalError(
            "The studio was made without the windows' stack for its alerts: StudioServices::windows is "
            "required unless showMessage and ask are given");
    if (!services.defaults)
        fatalError("The studio was made without the settings: StudioServices::defaults is required");
}

StudioSession::StudioSession(StudioServices services) : services_(std::move(services)) {
    // The check runs on the moved member, because the `services` parameter is empty after the
    // move.
    requireStudioServices(services_);
}

StudioSaveStep StudioSession::saveStep(EditMode mode) const {
    // Busy wins over every mode, including none, so a click during an export only shows the busy
    // message.
    if (services_.exports->isBusy()) return StudioSaveStep::busy;
    switch (mode) {
        case EditMode::image: return StudioSaveStep::savePicture;
        case EditMode::video:
            // A null account counts as signed in, so without account services a clip always goes
            // straight to saving.
            if (services_.account && !services_.account->isSignedIn()) return StudioSaveStep::signInFirst;
            return StudioSaveStep::saveClip;
        case EditMode::none: break;
    }
    return StudioSaveStep::nothing;
}

void StudioSession::message(const QString& title, const QString& text) const {
    if (services_.showMessage) {
        services_.showMessage(title, text);
        return;
    }
    runModalAlert(*services_.windows, AlertStyle::informational, title, text, std::nullopt, std::nullopt, std::nullopt);
}

StudioSession::PictureSave StudioSession::savePicture(
    const std::string& typedName, double playHead,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& write) const {
    PictureSave saved;
    // A missing folder function is treated like a folder function that returns none.
    const auto folder = services_.exportFolder ? services_.exportFolder() : std::nullopt;
    if (!folder) {
        saved.noFolder = true;
        return saved;
    }
    const std::string name = screenshotFileName(typedName, playHead, localized("Pelmarot-screenshot-").toStdString());
    // uniqueFileIn picks a free name in the folder, so an existing file with the same name is not
    // overwritten.
    const auto file = uniqueFileIn(*folder, name);
    // `write` returns an error text on failure; the user is told, and the result has neither a
    // file nor noFolder, which the caller uses to tell the two failures apart.
    if (const auto error = write(file)) {
        spdlog::error("[Studio] Could not write the screenshot {}: {}", file.string(), *error);
        message(localized("ScreenshotFailed"), QString::fromStdString(*error));
        return saved;
    }
    spdlog::info("[Studio] Screenshot saved {}", file.string());
    saved.file = file;
    return saved;
}

bool StudioSession::queueClip(const StudioViewModel& viewModel, const std::string& typedName,
                              const std::optional<CropRect>& crop) const {
    if (!viewModel.canTrimClip()) {
        spdlog::warn("[Studio] it is not possible to trim this video ");
        return false;
    }
    const auto folder = services_.exportFolder ? services_.exportFolder() : std::nullopt;
    // No message is shown here for a missing folder; the caller gets false just as it does for an
    // uncuttable selection.
    if (!folder) return false;
    spdlog::debug("[Studio] Video did trim {}", viewModel.needsExport());
    // The view model builds the file path and export range from the typed name, the folder and the
    // crop; the queue gets the clip list, that range, the path and the bare file name.
    const auto clip = viewModel.clipExport(typedName, *folder, crop);
    services_.exports->enqueueClip(viewModel.videoClips(), clip.range, clip.file, clip.file.filename().string());
    return true;
}

bool StudioSession::askToConnect() const {
    const QString title = localized("ShareConfigureTitle");
    const QString text = localized("ShareConfigureMessage");
    // The alert looks its button titles up itself.
    const int answer =
        services_.ask
            ? services_.ask(title, text, localized("ShareConfigureAction"), localized("CloseAction"))
            : runModalAlert(*services_.windows, AlertStyle::informational, title, text, QStringLiteral("CloseAction"),
                            QStringLiteral("ShareConfigureAction"), std::nullopt);
    // Any answer other than the first button, including a closed alert, counts as declining.
    return answer == kAlertFirstButtonReturn;
}

void StudioSession::promptSignInToSave() const {
    spdlog::info("[Studio] Save needs a signed-in user; asking to sign in");
    // Declining ends here: no analytics event and no sign-in.
    if (!askToConnect()) return;
    spdlog::info("[Studio] Sign-in started from the studio");
    UsageAnalytics::track(AnalyticsEvent::DidInitiateSignin,
                          {{rawValue(AnalyticsPropertyKey::location), std::string("Studio")}});
    // Without a sign-in function, accepting only records the analytics event.
    if (services_.signIn) services_.signIn();
}

bool StudioSession::sharePromptDue() const {
    // The backend's own destination always counts as connected, so as things
    // stand the prompt does not appear.
    const int state = services_.shareAccountState ? services_.shareAccountState() : 2;
    if (state == 2) return false;
    return !Util::boolean(*services_.defaults, PreferenceKey::sharePromptShown, PreferenceDefault::sharePromptShown);
}

void StudioSession::showSharePrompt() const {
    // The preference is set before asking, so declining or closing the alert also keeps the prompt
    // from showing again.
    Util::set(*services_.defaults, DefaultsValue(true), PreferenceKey::sharePromptShown);
    if (!askToConnect()) return;
    if (services_.showAccountIntegrationPreferences) services_.showAccountIntegrationPreferences();
}

}  // namespace pm
