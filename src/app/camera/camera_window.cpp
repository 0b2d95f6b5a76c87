/*
 * Draws the floating camera bubble. Free helpers map a CameraMode and frame size to a window
 * rectangle, an input region and a painted outline. CameraBackground paints the latest frame,
 * aspect-filled inside the outline, and fades a control panel in while the pointer is inside the
 * shape. CameraPreviewWindow is the frameless, always-on-top window, and it keeps a dragged corner
 * in place. CameraView owns all of these, feeds them frames from a capture layer and passes button
 * clicks to its view model. On a translucent window the outside of the shape is painted clear and
 * input is limited to the shape; on an opaque window a mask cuts the shape.
 */
#include "app/camera/camera_window.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTransform>

#include "platform/window_system.h"
#include "uikit/custom_button.h"
#include "uikit/window_level.h"

namespace pm {
namespace {

// Both mini modes count as small; only FullScreen does not.
bool isSmall(CameraMode mode) { return mode != CameraMode::FullScreen; }

constexpr int kPanelHeight = 28;

}  // namespace

// FullScreen fills the visible frame. For example, with a visible frame at y=0 of height 1040, a
// side of 200 and a controller height h, the square's top is at 1040 - h - 200, at the frame's
// left edge.
QRect cameraWindowFrame(CameraMode mode, CameraFrameSize size, const QRect& visibleFrame) {
    if (mode == CameraMode::FullScreen) return visibleFrame;
    const int side = cameraSide(size);
    // The bottom edge sits on top of the desktop controller.
    const int bottom = visibleFrame.y() + visibleFrame.height() - kCameraDesktopControllerHeight;
    return QRect(visibleFrame.x(), bottom - side, side, side);
}

// The circle is a true ellipse region. The oval's region comes from the fill polygon of its
// rounded-rectangle outline, so its edge is stepped. The final return covers values outside the
// enum.
std::optional<QRegion> cameraShape(CameraMode mode, const QRect& bounds) {
    switch (mode) {
        case CameraMode::FullScreen: return std::nullopt;
        case CameraMode::MiniCircular: return QRegion(bounds, QRegion::Ellipse);
        case CameraMode::MiniOval: return QRegion(cameraOutline(mode, QRectF(bounds))->toFillPolygon().toPolygon());
    }
    return std::nullopt;
}

std::optional<QPainterPath> cameraOutline(CameraMode mode, const QRectF& bounds) {
    QPainterPath path;
    switch (mode) {
        case CameraMode::FullScreen: return std::nullopt;
        case CameraMode::MiniCircular: path.addEllipse(bounds); return path;
        case CameraMode::MiniOval:
            // The corner radii are a third of each side: a 300x300 bounds gets 100-pixel radii.
            path.addRoundedRect(bounds, bounds.width() / 3.0, bounds.height() / 3.0);
            return path;
    }
    return std::nullopt;
}

// ---- CameraBackground ----

CameraBackground::CameraBackground(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CameraBackground::setShape(CameraMode mode, std::optional<QRegion> shape) {
    shape_ = std::move(shape);
    cameraMode_ = mode;
    // Re-checks the pointer's current position, so the panel shows or hides without waiting for a
    // move.
    pointerMoved(mapFromGlobal(QCursor::pos()));
}

// Without a shape (FullScreen), the panel always takes the hide branch, with no animation. Before
// the first setShape there is no mode, so nothing changes.
void CameraBackground::pointerMoved(const QPoint& position) {
    if (shape_ && shape_->contains(position)) {
        showFrameSizePanel();
    } else if (cameraMode_) {
        hideFrameSizePanel(*cameraMode_ != CameraMode::FullScreen);
    }
}

// The opacity effect is created lazily and starts at the panel's current visibility, so the first
// fade begins from what is on screen. A zero or negative duration applies at once. Otherwise one
// animation object is reused: it is stopped and restarted from the current opacity. When it
// finishes at zero, the panel is hidden, so an invisible panel takes no clicks.
void CameraBackground::fadePanel(double to, int milliseconds) {
    if (!panel_) return;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(panel_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(panel_);
        effect->setOpacity(panel_->isHidden() ? 0.0 : 1.0);
        panel_->setGraphicsEffect(effect);
    }
    if (fade_) fade_->stop();
    // The panel must be visible before a fade-in, or the fade would not be seen.
    if (to > 0) panel_->setVisible(true);
    if (milliseconds <= 0) {
        effect->setOpacity(to);
        panel_->setVisible(to > 0);
        return;
    }
    if (!fade_) {
        fade_ = new QPropertyAnimation(effect, "opacity", this);
        connect(fade_, &QPropertyAnimation::finished, this, [this] {
            if (panel_ && fade_->endValue().toDouble() <= 0) panel_->setVisible(false);
        });
    }
    fade_->setDuration(milliseconds);
    fade_->setStartValue(effect->opacity());
    fade_->setEndValue(to);
    fade_->start();
}

void CameraBackground::showFrameSizePanel() { fadePanel(1.0, 250); }

void CameraBackground::hideFrameSizePanel(bool animated) { fadePanel(0.0, animated ? 300 : 0); }

void CameraBackground::setPicture(QImage picture) {
    picture_ = std::move(picture);
    update();
}

void CameraBackground::setFlipped(bool flipped) {
    // Skips a repaint when nothing changes.
    if (flipped_ == flipped) return;
    flipped_ = flipped;
    update();
}

void CameraBackground::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const auto outline = cameraMode_ ? cameraOutline(*cameraMode_, QRectF(rect())) : std::nullopt;
    // The outline is used only on a translucent window. On an opaque window the mask already cuts
    // the shape.
    if (outline && window()->testAttribute(Qt::WA_TranslucentBackground)) {
        // Clear outside the shape; the shape's edge is smooth.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(event->rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(*outline);
    }
    // Black shows wherever no picture is drawn.
    painter.fillRect(event->rect(), Qt::black);
    if (picture_.isNull() || width() <= 0 || height() <= 0) return;
    // Aspect fill: the picture covers the view, centred, cut at two sides.
    const double scale = std::max(double(width()) / picture_.width(), double(height()) / picture_.height());
    const QSizeF drawn(picture_.width() * scale, picture_.height() * scale);
    const QRectF target((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(), drawn.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (flipped_) {
        // Translating by the width and then scaling x by -1 mirrors about the vertical centre. The
        // centred target stays in place.
        painter.translate(width(), 0);
        painter.scale(-1, 1);
    }
    painter.drawImage(target, picture_);
}

void CameraBackground::mouseMoveEvent(QMouseEvent* event) {
    pointerMoved(event->position().toPoint());
    event->ignore();  // the window drags
}

// Entering runs the same show-or-hide check as a move.
void CameraBackground::enterEvent(QEnterEvent* event) { pointerMoved(event->position().toPoint()); }

// (-1, -1) lies outside any shape, so leaving hides the panel.
void CameraBackground::leaveEvent(QEvent*) { pointerMoved(QPoint(-1, -1)); }

// Ignored so the press reaches the movable window, which starts the drag.
void CameraBackground::mousePressEvent(QMouseEvent* event) { event->ignore(); }

// ---- CameraPreviewWindow ----

CameraPreviewWindow::CameraPreviewWindow(WindowSystem& windows, QWidget* parent)
    : MovableWindow(windows, parent,
                    Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    // Appearing never takes the keyboard from the user's application.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Pelmarot Camera"));
    setGeometry(defaultFrame());
}

// Uses the visible frame that firstScreenVisibleFrame computes from the window's current geometry.
QRect CameraPreviewWindow::defaultFrame() const {
    return cameraWindowFrame(mode, frameSize, firstScreenVisibleFrame(geometry()));
}

// For example, a previous frame of (100, 500, 200, 200) has its bottom at 700; a new side of 300
// gives (100, 400, 300, 300). keepInsideBoundingFrame then adjusts the result. Full screen, or a
// window that was never dragged, takes the default frame.
void CameraPreviewWindow::updateFrame() {
    const QRect frame = defaultFrame();
    if (isSmall(mode) && previousCircularFrame) {
        // The dragged bottom-left corner stays; the window grows up and right.
        const int bottom = previousCircularFrame->y() + previousCircularFrame->height();
        setGeometry(QRect(previousCircularFrame->x(), bottom - frame.height(), frame.width(), frame.height()));
        keepInsideBoundingFrame();
    } else {
        setGeometry(frame);
    }
    update();
}

void CameraPreviewWindow::setTranslucent(bool translucent) {
    // Returns early when nothing changes. Otherwise the window is hidden, its native window
    // destroyed and the attribute set, so the next show creates a native window with the new
    // visual. The window is shown again only if it was visible before.
    if (translucent == this->translucent()) return;
    // The visual is chosen when the native window is made.
    const bool shown = isVisible();
    if (shown) hide();
    if (testAttribute(Qt::WA_WState_Created)) destroy();
    setAttribute(Qt::WA_TranslucentBackground, translucent);
    if (shown) show();
}

void CameraPreviewWindow::mouseMoveEvent(QMouseEvent* event) {
    MovableWindow::mouseMoveEvent(event);
    // Records the geometry only while a button is held in a small mode, after the base class has
    // moved the window.
    if (event->buttons() != Qt::NoButton && isSmall(mode)) previousCircularFrame = geometry();
}

void CameraPreviewWindow::resizeEvent(QResizeEvent* event) {
    MovableWindow::resizeEvent(event);
    // Keeps each background filling the whole window.
    for (auto* child : findChildren<CameraBackground*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
}

// ---- CameraView ----

CameraView::CameraView(WindowStack& stack, WindowSystem& windows) : stack_(stack), windows_(windows) {
    // The window has no parent, so this view deletes it in its destructor. window_ is a guarded
    // pointer, which is why the methods below check it before use.
    window_ = new CameraPreviewWindow(windows_);
    background_ = new CameraBackground(window_);
    background_->setGeometry(window_->rect());
    panel_ = new QWidget(background_);
    auto* row = new QHBoxLayout(panel_);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);
    frameSmall_ = new CustomButton(panel_);
    frameLarge_ = new CustomButton(panel_);
    close_ = new CustomButton(panel_);
    frameSmall_->setObjectName(QStringLiteral("frameSmall"));
    frameLarge_->setObjectName(QStringLiteral("frameLarge"));
    close_->setObjectName(QStringLiteral("close"));
    close_->setOn(QStringLiteral("Close"));
    close_->setOff(QStringLiteral("Close"));
    close_->setHover(QStringLiteral("CloseHover"));
    close_->setSupportsHover(true);
    close_->updateAppearance();
    row->addWidget(frameSmall_);
    row->addWidget(frameLarge_);
    row->addStretch(1);
    row->addWidget(close_);
    background_->setPanel(panel_);
    // The panel starts hidden, with no animation.
    background_->hideFrameSizePanel(false);
    // Connections use window_ as context, so they drop when the window is deleted.
    QObject::connect(frameSmall_, &QAbstractButton::clicked, window_, [this] { changeToSmallFrame(); });
    QObject::connect(frameLarge_, &QAbstractButton::clicked, window_, [this] { changeToLargeFrame(); });
    QObject::connect(close_, &QAbstractButton::clicked, window_, [this] { close(); });
    updateFrameSizeButtons(CameraMode::MiniCircular, false);
}

CameraView::~CameraView() {
    // Removes the frame handler so the layer stops delivering frames into this view. Deleting the
    // window also deletes its child background, panel and buttons.
    if (captureLayer_) captureLayer_->setFrameHandler({});
    delete window_.data();
}

void CameraView::showCamera() {
    if (!window_) return;
    // A compositor may have come or gone since the window was last shown.
    if (window_->translucent() != windows_.compositing()) {
        window_->setTranslucent(!window_->translucent());
        refreshShape();
    }
    window_->show();
    window_->raise();
}

void CameraView::hideCamera() {
    if (!window_) return;
    window_->hide();
    // Drops the layer and the picture, so the next show does not start on a stale frame.
    if (captureLayer_) captureLayer_->setFrameHandler({});
    captureLayer_.reset();
    background_->setPicture(QImage());
}

void CameraView::setCaptureLayer(std::shared_ptr<CapturePreviewLayer> layer) {
    // A different previous layer loses its handler; re-setting the same layer keeps it.
    if (captureLayer_ && captureLayer_ != layer) captureLayer_->setFrameHandler({});
    captureLayer_ = std::move(layer);
}

void CameraView::attachCaptureLayer() {
    if (!captureLayer_ || !window_) return;
    // Pictures arrive converted to RGB on the main thread; one copy into an
    // image the background paints.
    QPointer<CameraBackground> background = background_;
    // The guarded pointer covers a background that is deleted while frames still arrive, and empty
    // frames are skipped. The QImage only wraps the buffer (stride = width * 3 bytes, computed in
    // qsizetype), so copy() takes its own pixels before the buffer can change.
    captureLayer_->setFrameHandler([background](const devices::RgbImage& image) {
        if (!background || image.empty()) return;
        QImage picture(image.rgb.data(), image.width, image.height, qsizetype{image.width} * 3, QImage::Format_RGB888);
        background->setPicture(picture.copy());
    });
    // Shows the latest frame at once instead of waiting for the next one.
    if (!captureLayer_->latestFrame().empty()) {
        const auto& image = captureLayer_->latestFrame();
        background_->setPicture(
            QImage(image.rgb.data(), image.width, image.height, qsizetype{image.width} * 3, QImage::Format_RGB888)
                .copy());
    }
    refreshShape();
}

void CameraView::applyMode(CameraMode mode, bool large) {
    if (!window_) return;
    // Both fields are set before updateFrame and refreshShape, because both read them.
    window_->frameSize = large ? CameraFrameSize::Large : CameraFrameSize::Small;
    window_->mode = mode;
    window_->updateFrame();
    refreshShape();
}

void CameraView::refreshShape() {
    if (!window_) return;
    background_->setGeometry(window_->rect());
    const auto shape = cameraShape(window_->mode, window_->rect());
    // The mask cuts only an opaque window. A translucent one paints its shape itself.
    if (shape && !window_->translucent()) {
        window_->setMask(*shape);
    } else {
        window_->clearMask();
    }
    // A translucent window is drawn in its shape; the pointer reaches what
    // lies below outside it.
    if (window_->translucent()) {
        // The input region is scaled by the device pixel ratio before it goes to the window
        // system. A ratio of 1 passes it unchanged.
        const qreal ratio = window_->devicePixelRatioF();
        const QRegion input = shape ? *shape : QRegion(window_->rect());
        windows_.setWindowInputShape(static_cast<std::uint32_t>(window_->winId()),
                                     ratio == 1.0 ? input : QTransform::fromScale(ratio, ratio).map(input));
    }
    // The panel sits along the lower part of the shape, inside it.
    const int inset = window_->width() / 5;
    // For example, a width of 200 gives an inset of 40, so the panel is at x=40 with width 120,
    // and at y = 200 - 28 - 20 = 152 for a height of 200.
    panel_->setGeometry(inset, window_->height() - kPanelHeight - inset / 2, window_->width() - 2 * inset,
                        kPanelHeight);
    background_->setShape(window_->mode, shape);
}

void CameraView::setLevel(WindowLevel level) {
    if (window_) setWindowLevel(stack_, window_, level);
}

void CameraView::updateFrameSizeButtons(CameraMode mode, bool large) {
    if (mode == CameraMode::FullScreen) return;
    // Builds the names of the button images. For example, oval and large give
    // "CameraFrameOvalSmallInActive" and "CameraFrameOvalLargeActive". FullScreen leaves the
    // buttons unchanged.
    const QString shape = mode == CameraMode::MiniOval ? QStringLiteral("Oval") : QStringLiteral("Cicular");
    const QString small = QStringLiteral("CameraFrame%1Small%2").arg(shape, large ? "InActive" : "Active");
    const QString big = QStringLiteral("CameraFrame%1Large%2").arg(shape, large ? "Active" : "InActive");
    frameSmall_->setOn(small);
    frameSmall_->setOff(small);
    frameSmall_->updateAppearance();
    frameLarge_->setOn(big);
    frameLarge_->setOff(big);
    frameLarge_->updateAppearance();
}

void CameraView::applyDisplayMode(long long displayMode) {
    // Without a capture layer the flip is left unchanged.
    if (!captureLayer_) return;
    // The preview is a mirror image: display mode 0 flips it back.
    background_->setFlipped(displayMode == 0);
}

void CameraView::changeToSmallFrame() {
    // Each button only forwards to the view model, and does nothing when none is set. The model
    // decides what the size change or the close means.
    if (viewModel_) viewModel_->saveCameraFrameSize(CameraFrameSize::Small);
}

void CameraView::changeToLargeFrame() {
    if (viewModel_) viewModel_->saveCameraFrameSize(CameraFrameSize::Large);
}

void CameraView::close() {
    if (viewModel_) viewModel_->closeRequested();
}

}  // namespace pm
