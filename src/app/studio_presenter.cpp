#include "app/studio_presenter.h"

#include "app/action_executor.h"
#include "app/terminate.h"
#include "backend_client/authenticators.h"
#include "backend_client/export/export_queue.h"
#include "backend_client/licensing_manager.h"
#include "library/player/video_player.h"
#include "support/export_location.h"

namespace pm {

StudioServices applicationStudioServices(std::shared_ptr<ExportQueue> exportQueue,
                                         std::function<LicensingManager&()> account,
                                         std::shared_ptr<PelmarotActionExecutor> executor) {
    StudioServices s;
    s.exportBusy = [exportQueue] { return exportQueue->isBusy(); };
    s.enqueueExport = [exportQueue](std::vector<VideoClipPtr> clips, std::optional<ExportRange> range,
                                    std::filesystem::path file, std::string name) {
        exportQueue->enqueue(std::move(clips), std::move(range), std::move(file), ShareService::Pelmarot,
                             std::move(name), false);
    };
    s.exportFolder = [] { return ExportLocation::current(); };
    s.isSignedIn = [account] { return account().isSignedIn(); };
    // The listener of the sign-in is the application's, set at start-up.
    s.signIn = [account] { account().login(); };
    // Clips go to the backend: the studio's prompt to connect a sharing
    // account asks that destination's authenticator.
    s.shareAccountState = [] { return authenticator(AuthenticatorType::Pelmarot).state(); };
    s.showAccountIntegrationPreferences = [executor] {
        if (executor) executor->showAccountIntegrationPreferences();
    };
    return s;
}

StudioWindowPresenter::StudioWindowPresenter(StudioServices services)
    : controller_(VideoPlayer::makeStudioWindowController({}, std::move(services))) {}

StudioWindowPresenter::~StudioWindowPresenter() = default;

void StudioWindowPresenter::loadVideos(const std::vector<VideoClipPtr>& clips, StudioMode mode) {
    controller_->loadVideos(clips, mode);
}

void StudioWindowPresenter::present(std::function<void()> didInitiateExport) {
    controller_->present(std::move(didInitiateExport));
}

void StudioWindowPresenter::close() { controller_->close(); }

AppTerminateApprovalPtr StudioWindowPresenter::terminateApproval() {
    auto* c = controller_.get();
    return std::make_shared<ClosureTerminateApproval>([c] { return c->canTerminate(); },
                                                      [c] { return c->terminateMessage(); });
}

bool StudioWindowPresenter::hasVisibleWindow() const {
    return controller_->window() && controller_->window()->isVisible();
}

}  // namespace pm
