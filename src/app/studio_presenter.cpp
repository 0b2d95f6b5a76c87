#include "app/studio_presenter.h"

#include <spdlog/spdlog.h>
#include <QTimer>

#include "app/action_executor.h"
#include "app/terminate.h"
#include "app/video_player.h"
#include "backend_client/account_session.h"
#include "platform/allocator.h"
#include "share/export_queue.h"
#include "share/share_accounts.h"
#include "support/export_location.h"
#include "support/file_sweeper.h"

namespace pm {

namespace {
constexpr const char* kStudioHolder = "studio";
}  // namespace

StudioServices applicationStudioServices(std::shared_ptr<ExportQueue> exportQueue, AccountSession& account,
                                         std::shared_ptr<PelmarotActionExecutor> executor, ShareAccounts& shareAccounts,
                                         WindowStack& windows, UserDefaults& defaults) {
    StudioServices s;
    s.windows = &windows;
    s.defaults = &defaults;
    s.exports = std::move(exportQueue);
    s.exportFolder = [&defaults] { return ExportLocation::current(defaults); };
    s.account = heldAccountState(account);
    // The listener of the sign-in is the application's, set at start-up.
    s.signIn = [&account] { account.login(); };
    // Clips go to the backend: the studio's prompt to connect a sharing
    // account asks that destination's authenticator.
    s.shareAccountState = [studioAccount = shareAccounts.account(kBackendDestination)] {
        return studioAccount->state();
    };
    s.showAccountIntegrationPreferences = [executor] {
        if (executor) executor->showAccountIntegrationPreferences();
    };
    return s;
}

StudioWindowPresenter::StudioWindowPresenter(StudioServices services, NeededRecordings& needed)
    : services_(std::move(services)), needed_(needed) {
    // Checked now, at the start, rather than when the first studio opens.
    requireStudioServices(services_);
}

StudioWindowPresenter::~StudioWindowPresenter() { *alive_ = false; }

StudioWindowController& StudioWindowPresenter::controller() {
    if (!controller_) {
        controller_ = VideoPlayer::makeStudioWindowController({}, services_);
        // Closed, the studio lets go of its players, decoders and pictures;
        // the next opening makes it anew. Not from inside the close itself.
        std::weak_ptr<bool> alive = alive_;
        controller_->window()->windowDidClose = [this, alive] {
            if (didClose_) didClose_();
            QTimer::singleShot(0, [this, alive] {
                if (alive.lock()) releaseClosedStudio();
            });
        };
    }
    return *controller_;
}

void StudioWindowPresenter::releaseClosedStudio() {
    if (!controller_ || controller_->window()->isVisible()) return;
    controller_.reset();
    needed_.set(kStudioHolder, {});
    releaseFreeMemory();
    spdlog::info("[AppDelegate] The closed studio released its players and pictures");
}

void StudioWindowPresenter::loadVideos(const std::vector<VideoClipPtr>& clips, StudioMode mode) {
    // Kept from the periodic sweep while the studio shows them: a studio
    // left open for hours still has every recording it shows.
    std::vector<std::filesystem::path> movies;
    for (const auto& c : clips)
        if (c) movies.push_back(c->localPath());
    needed_.set(kStudioHolder, movies);
    controller().loadVideos(clips, mode);
}

void StudioWindowPresenter::present(std::function<void()> didInitiateExport) {
    controller().present(std::move(didInitiateExport));
}

void StudioWindowPresenter::close() {
    if (controller_) controller_->close();
}

AppTerminateApprovalPtr StudioWindowPresenter::terminateApproval() {
    // No studio (never opened, or closed and released): nothing to lose.
    std::weak_ptr<bool> alive = alive_;
    return std::make_shared<ClosureTerminateApproval>(
        [this, alive] { return !alive.lock() || !controller_ || controller_->canTerminate(); },
        [this, alive] { return alive.lock() && controller_ ? controller_->terminateMessage() : std::string(); });
}

bool StudioWindowPresenter::hasVisibleWindow() const {
    return controller_ && controller_->window() && controller_->window()->isVisible();
}

}  // namespace pm
