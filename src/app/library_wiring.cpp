/*
 * Builds two objects for main from the root and backend services: the clip save jobs and the "My
 * videos" window controller. Each function fills a plain services or environment struct with
 * pointers, references and lambdas into the given objects, then hands that struct to a factory.
 * The root, backend, account and local backend objects must therefore outlive what is returned.
 */
#include "app/library_wiring.h"

#include "app/local_backend_keeper.h"
#include "app/recording_wiring.h"
#include "app/status/web_app.h"
#include "library/media_library.h"
#include "support/export_location.h"

namespace pm {

std::shared_ptr<ClipSaveJobs> applicationSaveJobs(const RootServices& root, BackendServices& backend,
                                                  InterruptedUploads unfinished, ShareAccounts& shareAccounts,
                                                  std::shared_ptr<Pasteboard> pasteboard,
                                                  std::function<void(const std::string& clipName)> linkCopied) {
    ClipSaveServices saves;
    saves.account = &backend.accountSession;
    saves.eventLogger = &backend.eventLogger;
    saves.device = &backend.device;
    saves.interruptedUploads = std::move(unfinished);
    saves.shareAccounts = &shareAccounts;
    saves.defaults = &root.defaults;
    saves.workers = &root.workers;
    // The share services' callback gets two strings. Only the second, the clip name, reaches
    // linkCopied; the first is dropped.
    saves.share = libraryShareServices(
        std::move(pasteboard), root.workers,
        [linkCopied = std::move(linkCopied)](const std::string&, const std::string& name) { linkCopied(name); });
    return std::make_shared<ClipSaveJobs>(std::move(saves));
}

std::shared_ptr<MediaBrowserWindowController> makeMediaBrowser(const RootServices& root, PelmarotMediaLibrary& library,
                                                               BackendServices& backend,
                                                               const RecordingControl& recording,
                                                               std::shared_ptr<Pasteboard> pasteboard,
                                                               std::function<bool()> isTerminating) {
    auto& account = backend.accountSession;
    auto& defaults = root.defaults;
    auto& localBackend = root.localBackend;
    MediaBrowserWindowController::Environment env;
    env.alerts = root.alerts;
    env.library = &library;
    // Captures root.defaults by reference and reads the export location again on each call, so a
    // changed setting is seen by later calls rather than fixed here.
    env.exportFolder = [&defaults] { return ExportLocation::current(defaults); };
    env.windows = &root.windowStack;
    env.center = &root.center;
    env.shell = &root.shell;
    env.timers = &root.timers;
    env.workers = &root.workers;
    // The account is passed through heldAccountState, while the share sheet below gets the
    // session's address.
    env.account = heldAccountState(account);
    env.recording = &recording;
    env.networkReachable = [] { return networkReachable(); };
    env.openWebApplication = [&account] { openWebAppFromMenu(account); };
    env.shareSheet.account = &backend.accountSession;
    env.shareSheet.pasteboard = std::move(pasteboard);
    // Gives no email when the session has no user info; otherwise the signed-in user's email.
    env.shareSheet.ownEmail = [&account]() -> std::optional<std::string> {
        if (const auto& user = account.userInfo()) return user->email;
        return std::nullopt;
    };
    env.shareSheet.deviceName = backend.device.deviceName;
    // True only while the configured backend address is the local one at the configured port, as
    // localBackendPort decides.
    env.shareSheet.keptOnThisComputer = [&localBackend] { return localBackend.localBackendPort().has_value(); };
    env.localService = &localBackend;
    env.isTerminating = std::move(isTerminating);
    return MediaBrowserWindowController::make(std::move(env));
}

}  // namespace pm
