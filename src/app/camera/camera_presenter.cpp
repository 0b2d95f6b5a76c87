/*
 * Owns the camera view model and its window, which are linked to each other in both directions at
 * construction. link later supplies the popover's visibility and the desktop controller's delegate
 * to the model.
 */
#include "app/camera/camera_presenter.h"

#include <QGuiApplication>
#include <QScreen>

namespace pm {

CameraWindowPresenter::CameraWindowPresenter(WindowStack& stack, WindowSystem& windows,
                                             CameraViewModel::Environment env)
    : viewModel_(std::make_unique<CameraViewModel>(std::move(env))),
      view_(std::make_shared<CameraView>(stack, windows)) {
    view_->setViewModel(viewModel_.get());
    viewModel_->setDelegate(view_);
}

// Detaches the view from the model before either is freed. The view is then freed before the
// model, so it never holds a dangling model pointer.
CameraWindowPresenter::~CameraWindowPresenter() {
    view_->setViewModel(nullptr);
    view_.reset();
    viewModel_.reset();
}

void CameraWindowPresenter::link(std::function<bool()> statusViewIsShown,
                                 std::weak_ptr<CameraViewModelDelegate> desktop) {
    viewModel_->setStatusViewState(std::move(statusViewIsShown));
    viewModel_->setCameraViewModelDelegate(std::move(desktop));
}

void CameraWindowPresenter::refreshPreview() { viewModel_->refreshPreview(false); }

// Returns none when Qt reports no screens. Otherwise it returns the width of the first screen's
// geometry in device-independent pixels.
std::optional<double> firstScreenWidth() {
    const auto screens = QGuiApplication::screens();
    if (screens.isEmpty()) return std::nullopt;
    return screens.first()->geometry().width();
}

}  // namespace pm
