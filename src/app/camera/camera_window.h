#pragma once
// The camera window: a frameless, stay-on-top tool window that never takes
// the keyboard focus, showing the camera picture as a small circle, a small
// rounded oval or over the whole first screen. Small shapes can be dragged;
// hovering the picture shows the size buttons and the close button. Where a
// compositor runs (always on a Wayland session, whose compositor ignores an
// X window's outline) the shape is drawn with per-pixel alpha, its edge
// smooth; where none runs it is cut out with a window mask.
//
// Geometry is in Qt's top-left coordinates: a small camera's bottom-left
// corner is what stays put (it starts 55 points above the bottom of the first
// screen's available area, at its left edge, just above the desktop
// controller, and keeps its bottom-left corner when it changes size).
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QWidget>

class QPropertyAnimation;

#include <memory>
#include <optional>

#include "recording/camera/camera_view_model.h"
#include "uikit/windows.h"

namespace pm {

class CustomButton;
class WindowStack;
class WindowSystem;

// The height of the desktop controller a fresh small camera sits above.
inline constexpr int kCameraDesktopControllerHeight = 55;

// The side of a small camera for a frame size.
constexpr int cameraSide(CameraFrameSize size) { return size == CameraFrameSize::Large ? 240 : 120; }

// The window frame of a mode, for a frame size, within the first screen's
// available area.
QRect cameraWindowFrame(CameraMode mode, CameraFrameSize size, const QRect& visibleFrame);

// The outline a mode cuts out of a rectangle (none for the whole screen).
std::optional<QRegion> cameraShape(CameraMode mode, const QRect& bounds);
// The same outline as a path, for drawing it with smooth edges.
std::optional<QPainterPath> cameraOutline(CameraMode mode, const QRectF& bounds);

// The view under the picture: paints the picture over black (aspect fill,
// flipped left to right for the natural picture), follows the pointer to
// show the size panel, and lets presses through to the window for dragging.
class CameraBackground : public QWidget {
    Q_OBJECT
public:
    explicit CameraBackground(QWidget* parent = nullptr);

    void setPanel(QWidget* panel) { panel_ = panel; }
    // The outline of the shown shape in this view's coordinates; none in full screen.
    void setShape(CameraMode mode, std::optional<QRegion> shape);
    const std::optional<QRegion>& shape() const { return shape_; }
    void pointerMoved(const QPoint& position);
    // The panel fades in, and out in 0.3 s (at once when not animated).
    void showFrameSizePanel();
    void hideFrameSizePanel(bool animated);

    void setPicture(QImage picture);
    const QImage& picture() const { return picture_; }
    void setFlipped(bool flipped);
    bool flipped() const { return flipped_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void fadePanel(double to, int milliseconds);

    QPointer<QWidget> panel_;
    QPropertyAnimation* fade_ = nullptr;
    std::optional<QRegion> shape_;
    std::optional<CameraMode> cameraMode_;
    QImage picture_;
    bool flipped_ = true;
};

class CameraPreviewWindow : public MovableWindow {
    Q_OBJECT
public:
    explicit CameraPreviewWindow(WindowSystem& windows, QWidget* parent = nullptr);

    CameraMode mode = CameraMode::MiniCircular;
    CameraFrameSize frameSize = CameraFrameSize::Small;
    std::optional<QRect> previousCircularFrame;

    QRect defaultFrame() const override;
    // Moves and sizes the window for its mode and size.
    void updateFrame();

    // Whether the window has per-pixel alpha (what lies outside the shape
    // shows through where a compositor runs). A change makes a new native
    // window, shown again if it was shown.
    bool translucent() const { return testAttribute(Qt::WA_TranslucentBackground); }
    void setTranslucent(bool translucent);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

class CameraView final : public CameraViewModelToView {
public:
    // The window takes its level in `stack`, our windows' stack, and asks
    // `windows`, the window system, whether a compositing manager runs and
    // where it takes the pointer.
    CameraView(WindowStack& stack, WindowSystem& windows);
    ~CameraView() override;

    void setViewModel(CameraViewModel* viewModel) { viewModel_ = viewModel; }

    // CameraViewModelToView.
    void showCamera() override;
    void hideCamera() override;
    void setCaptureLayer(std::shared_ptr<CapturePreviewLayer> layer) override;
    void attachCaptureLayer() override;
    void applyMode(CameraMode mode, bool large) override;
    void setLevel(WindowLevel level) override;
    void updateFrameSizeButtons(CameraMode mode, bool large) override;
    void applyDisplayMode(long long displayMode) override;
    void refreshShape();

    // The window's controls and parts (tests and the settings window).
    CameraPreviewWindow* window() const { return window_; }
    CameraBackground* background() const { return background_; }
    CustomButton* frameSmall() const { return frameSmall_; }
    CustomButton* frameLarge() const { return frameLarge_; }
    CustomButton* closeButton() const { return close_; }
    QWidget* frameSizePanel() const { return panel_; }
    const std::shared_ptr<CapturePreviewLayer>& captureLayer() const { return captureLayer_; }

private:
    void changeToSmallFrame();
    void changeToLargeFrame();
    void close();

    WindowStack& stack_;
    WindowSystem& windows_;
    CameraViewModel* viewModel_ = nullptr;
    std::shared_ptr<CapturePreviewLayer> captureLayer_;
    QPointer<CameraPreviewWindow> window_;
    CameraBackground* background_ = nullptr;
    QWidget* panel_ = nullptr;
    CustomButton* frameSmall_ = nullptr;
    CustomButton* frameLarge_ = nullptr;
    CustomButton* close_ = nullptr;
};

}  // namespace pm
