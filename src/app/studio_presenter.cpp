#include "app/studio_presenter.h"

#include "app/terminate.h"
#include "library/player/player_window.h"

namespace pm {

StudioWindowPresenter::StudioWindowPresenter() : controller_(VideoPlayer::makeStudioWindowController({})) {}

StudioWindowPresenter::~StudioWindowPresenter() = default;

void StudioWindowPresenter::loadVideos(const std::vector<VideoClipPtr>& clips, int mode) {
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
