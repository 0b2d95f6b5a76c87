#pragma once
// The studio window as the application delegate drives it.
#include <functional>
#include <memory>

#include "app/presenters.h"
#include "app/status/status_view_model.h"
#include "editor/studio/studio_view_controller.h"

namespace pm {

class AccountSession;
class ExportQueue;
class NeededRecordings;
class PelmarotActionExecutor;
class ShareAccounts;
class StudioWindowController;
class WindowStack;

// The services of the running application: the media library's export queue
// (always for the backend), the export folder, the account, the executor
// that opens the preferences, the share destinations' accounts (which
// outlive the studio) the prompt to connect one asks, our windows' stack
// for the alerts, and the user's settings (where the export folder is
// stored and the prompt remembered).
StudioServices applicationStudioServices(std::shared_ptr<ExportQueue> exportQueue, AccountSession& account,
                                         std::shared_ptr<PelmarotActionExecutor> executor, ShareAccounts& shareAccounts,
                                         WindowStack& windows, UserDefaults& defaults);

class StudioWindowPresenter final : public StudioPresenter, public RecordedVideoState {
public:
    // The studio window with the services it uses: made when recordings are
    // loaded into it, and let go of once it is closed. The recordings it
    // shows stay in `needed` (the application's needed recordings) while it
    // shows them.
    StudioWindowPresenter(StudioServices services, NeededRecordings& needed);
    ~StudioWindowPresenter() override;

    // StudioPresenter.
    void loadVideos(const std::vector<VideoClipPtr>& clips, StudioMode mode) override;
    void present(std::function<void()> didInitiateExport) override;
    void close() override;
    AppTerminateApprovalPtr terminateApproval() override;
    void setDidClose(std::function<void()> didClose) override { didClose_ = std::move(didClose); }
    // RecordedVideoState: the popover refuses to record while the studio shows.
    bool hasVisibleWindow() const override;
    void closeWindow() override { close(); }

    // The studio while it exists (tests).
    StudioWindowController* currentController() const { return controller_.get(); }

private:
    StudioWindowController& controller();
    void releaseClosedStudio();

    StudioServices services_;
    NeededRecordings& needed_;
    std::unique_ptr<StudioWindowController> controller_;
    std::function<void()> didClose_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pm
