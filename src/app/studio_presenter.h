#pragma once
// The studio window as the application delegate drives it.
#include <memory>

#include "app/presenters.h"
#include "app/status/status_view_model.h"

namespace pm {

class StudioWindowController;

class StudioWindowPresenter final : public StudioPresenter, public RecordedVideoState {
public:
    StudioWindowPresenter();
    ~StudioWindowPresenter() override;

    // StudioPresenter.
    void loadVideos(const std::vector<VideoClipPtr>& clips, int mode) override;
    void present(std::function<void()> didInitiateExport) override;
    void close() override;
    AppTerminateApprovalPtr terminateApproval() override;
    // RecordedVideoState: the popover refuses to record while the studio shows.
    bool hasVisibleWindow() const override;

private:
    std::unique_ptr<StudioWindowController> controller_;
};

}  // namespace pm
