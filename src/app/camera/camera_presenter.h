#pragma once
// The camera window and its view model, made once and linked both ways; the
// application delegate refreshes them when the recording or the account
// changes.
#include <functional>
#include <memory>

#include "app/camera/camera_window.h"
#include "app/presenters.h"
#include "recording/camera/camera_view_model.h"

namespace pm {

class CameraWindowPresenter final : public CameraPresenter {
public:
    // The window takes its level in `stack` and is drawn as `windows`, the
    // window system, allows.
    CameraWindowPresenter(WindowStack& stack, WindowSystem& windows, CameraViewModel::Environment env);
    ~CameraWindowPresenter() override;

    // The popover's visibility and the desktop controller's view model (none:
    // the close button switches the camera off itself).
    void link(std::function<bool()> statusViewIsShown, std::weak_ptr<CameraViewModelDelegate> desktop = {});

    void refreshPreview() override;

    CameraViewModel& viewModel() { return *viewModel_; }
    CameraView& view() { return *view_; }

private:
    std::unique_ptr<CameraViewModel> viewModel_;
    std::shared_ptr<CameraView> view_;
};

// The first screen's whole width in points; none without a screen.
std::optional<double> firstScreenWidth();

}  // namespace pm
