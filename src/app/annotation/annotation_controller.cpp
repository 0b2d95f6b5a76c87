/*
 * Puts the drawing canvas on screen and routes its input and painting. Qt pointer events on
 * CanvasView, or PointerInput from the input-only window through handleInput, reach the
 * controller, which hands them to the view model. The view model calls back through showCanvas,
 * hideCanvas and setCanvasNeedsDisplay. These rebuild the window when compositing changes,
 * recompute its outline from the drawings, and throttle publishing into the recorded pictures.
 * Objects come only from make(), which wires every callback through weak pointers. Geometry is
 * kept in logical points and multiplied by the device pixel ratio wherever the window system is
 * addressed.
 */
#include "app/annotation/annotation_controller.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTransform>
#include <QWheelEvent>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "platform/window_system.h"
#include "support/unwrap.h"
#include "support/window_level.h"
#include "uikit/image_asset.h"
#include "uikit/window_stack.h"

namespace pm {

// ---- CanvasView ------------------------------------------------------------

CanvasView::CanvasView(QWidget* parent) : QWidget(parent) {
    // Moves arrive without a button held too, feeding canvasViewMouseMoved as well as drags.
    setMouseTracking(true);
    // The view does not promise to cover every pixel: in a translucent window the undrawn parts
    // must stay see-through.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void CanvasView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (antialiased_) painter.setRenderHint(QPainter::Antialiasing);
    // With no delegate yet the paint event ends with nothing drawn.
    if (!delegate_) return;
    delegate_->canvasViewDraw(painter, QRectF(event->rect()));
}

// Only the left button reaches the delegate; other buttons' presses and releases are dropped.
void CanvasView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && delegate_) delegate_->canvasViewMouseDown(event->position());
}

void CanvasView::mouseMoveEvent(QMouseEvent* event) {
    if (!delegate_) return;
    // A move with the left button held is a drag (drawing); any other move is a hover.
    if (event->buttons() & Qt::LeftButton) {
        delegate_->canvasViewMouseDragged(event->position());
    } else {
        delegate_->canvasViewMouseMoved(event->position());
    }
}

void CanvasView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && delegate_) delegate_->canvasViewMouseUp(event->position());
}

void CanvasView::wheelEvent(QWheelEvent* event) {
    if (delegate_) delegate_->canvasViewScrollWheel(event->position());
}

void CanvasView::enterEvent(QEnterEvent* event) {
    if (delegate_) delegate_->canvasViewMouseEntered(event->position());
}

void CanvasView::leaveEvent(QEvent*) {
    // A leave event carries no position, so the pointer's global position mapped into the view is
    // passed.
    if (delegate_) delegate_->canvasViewMouseExited(mapFromGlobal(QCursor::pos()));
}

// ---- CanvasWindow ----------------------------------------------------------

CanvasWindow::CanvasWindow(bool translucent, WindowStack& stack)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint),
      view_(new CanvasView(this)),
      translucent_(translucent) {
    setObjectName("CanvasWindow");
    setWindowTitle("Pelmarot drawing");
    // Shown without taking focus from the application the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    if (translucent) {
        setAttribute(Qt::WA_TranslucentBackground);
    } else {
        // Only the drawn outline shows; what is under the drawing is painted
        // over whole, so the background is never seen.
        setAttribute(Qt::WA_NoSystemBackground);
    }
    view_->setAntialiased(translucent);
    // The window covers the first screen and the view fills the window.
    setGeometry(constrainFrameRect());
    view_->setGeometry(rect());
    stack.setLevel(this, WindowLevel::annotationCanvas.rawValue);
}

QRect CanvasWindow::constrainFrameRect() {
    const auto screens = QGuiApplication::screens();
    // Screen geometry is in logical points; callers multiply by the device pixel ratio to address
    // the server.
    if (screens.isEmpty()) fatalError("CanvasWindow: there is no screen to cover");
    return screens.first()->geometry();
}

// ---- AnnotationController --------------------------------------------------

namespace {

// The canvas's pointer shapes, applied by the controller.
class ControllerCursor : public CanvasCursor {
public:
    // Weak, so the cursor the canvas keeps does not hold the controller alive; once the controller
    // is gone, shape changes are dropped.
    explicit ControllerCursor(std::weak_ptr<AnnotationController> controller) : controller_(std::move(controller)) {}
    void setPointerHidden(bool hidden) override {
        // Hiding does not forget the shape: after hide, crosshair, unhide, the crosshair comes
        // back.
        hidden_ = hidden;
        apply();
    }
    void setArrowCursor() override {
        shape_ = AnnotationController::Pointer::Arrow;
        apply();
    }
    void setCrosshairCursor() override {
        shape_ = AnnotationController::Pointer::Crosshair;
        apply();
    }
    void setImageCursor(const QImage& image, QPoint hotSpot) override {
        shape_ = AnnotationController::Pointer::Image;
        image_ = image;
        hotSpot_ = hotSpot;
        apply();
    }

private:
    void apply() {
        auto controller = controller_.lock();
        if (!controller) return;
        // The image and hot spot are passed for every shape, but the controller uses them only for
        // Pointer::Image.
        controller->setPointer(hidden_ ? AnnotationController::Pointer::Hidden : shape_, image_, hotSpot_);
    }
    std::weak_ptr<AnnotationController> controller_;
    bool hidden_ = false;
    AnnotationController::Pointer shape_ = AnnotationController::Pointer::Arrow;
    QImage image_;
    QPoint hotSpot_;
};

}  // namespace

std::shared_ptr<AnnotationController> AnnotationController::make(std::shared_ptr<AnnotationViewModel> viewModel,
                                                                 ScreenOverlay& overlay, WindowStack& stack,
                                                                 Environment env) {
    if (!env.windows) fatalError("The drawing canvas was made without the window system");
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<AnnotationController> controller(
        new AnnotationController(viewModel, overlay, stack, std::move(env)));
    // Every callback below holds only this weak pointer, so none of them keeps the controller
    // alive.
    std::weak_ptr<AnnotationController> weak = controller;
    viewModel->setDelegate(controller);
    Canvas& canvas = viewModel->canvas();
    canvas.setCursor(std::make_shared<ControllerCursor>(weak));
    canvas.setImageLoader([](const QString& name) {
        const auto asset = imageAssetFromRawValue(name);
        // An unknown asset name yields a null image.
        if (!asset) return QImage();
        const auto screens = QGuiApplication::screens();
        // The ratio is the first screen's, or 1.0 when there is no screen.
        qreal ratio = screens.isEmpty() ? 1.0 : screens.first()->devicePixelRatio();
        // The lens frame is drawn over 320 points: drawn that large it stays sharp.
        const QSize size = imageAssetSize(*asset);
        // For example, a lens asset 160 points wide on a ratio-2 screen loads at 2 × 320/160 = 4.
        // An asset wider than 320 keeps the screen's ratio, since the factor never drops below 1.
        if (*asset == ImageAsset::ZoomLens && size.width() > 0) ratio *= std::max(1.0, 320.0 / size.width());
        return loadAssetImage(*asset, ratio);
    });
    // The second argument, a window id, is not used here.
    canvas.setScreenBelowCanvasSource([weak](const QRect& rect, std::int64_t) {
        auto self = weak.lock();
        return self ? self->screenBelowCanvas(rect) : QImage();
    });
    // The watch handle is kept for the controller's lifetime.
    controller->desktopSwitch_ = controller->windows_.watchDesktopSwitches([weak] {
        if (auto self = weak.lock()) self->spaceChanged();
    });
    return controller;
}

AnnotationController::AnnotationController(std::shared_ptr<AnnotationViewModel> viewModel, ScreenOverlay& overlay,
                                           WindowStack& stack, Environment env)
    : viewModel_(std::move(viewModel)),
      env_(std::move(env)),
      windows_(*env_.windows),
      recorded_(overlay),
      stack_(stack) {
    // The drawings for the recorded pictures follow the canvas at most at
    // the capture's rate: a pen stroke repaints at every pointer move.
    recordedUpdate_.setSingleShot(true);
    // The first change starts the timer and later ones leave it running, so drawings are published
    // at most once per 30 ms.
    recordedUpdate_.setInterval(30);
    // Capturing this is sound because the timer is a member and dies with the controller.
    QObject::connect(&recordedUpdate_, &QTimer::timeout, [this] { publishRecordedDrawings(); });
    compositorCheck_.setInterval(env_.compositorCheckMilliseconds);
    // The compositor came or went while the canvas shows: shown again, in
    // the other way.
    QObject::connect(&compositorCheck_, &QTimer::timeout, [this] {
        // Only a shown canvas whose mode no longer matches the compositor is rebuilt; showCanvas
        // makes the new window.
        if (isShown() && compositing() != window_->translucent()) showCanvas();
    });
}

AnnotationController::~AnnotationController() {
    // The input-only window goes first, because it was shown against the canvas window's id.
    input_.reset();
    // The canvas window has no parent, so it is deleted here. If it is already gone the QPointer
    // yields null, and deleting null does nothing.
    delete window_.data();
}

bool AnnotationController::compositing() const { return windows_.compositing(); }

// Before the first window exists, the ratio is 1.0.
qreal AnnotationController::devicePixelRatio() const { return window_ ? window_->devicePixelRatioF() : 1.0; }

bool AnnotationController::isShown() const { return window_ && window_->isVisible(); }

bool AnnotationController::inputWindowShown() const { return input_ && input_->isShown(); }

void AnnotationController::makeWindow(bool translucent) {
    // Everything cached below describes the old window, so it is reset with it.
    input_.reset();
    delete window_.data();
    window_ = new CanvasWindow(translucent, stack_);
    window_->canvasView()->setDelegate(this);
    shape_ = QRegion();
    inputShape_.reset();
    finishedRegions_.clear();
    desktopSnapshot_ = QImage();
    if (!translucent) {
        // Created now, so that the outline exists before the first showing.
        window_->winId();
        // An empty outline: nothing of the window shows until something is drawn.
        windows_.setWindowShape(window_->winId(), QRegion());
        const QRect frame = CanvasWindow::constrainFrameRect();
        const qreal ratio = devicePixelRatio();
        std::weak_ptr<AnnotationController> weak = weak_from_this();
        // The pointer window is placed in device pixels: a 1920×1080 frame at ratio 2 gives
        // 3840×2160.
        input_ = windows_.makePointerWindow(QRect(frame.topLeft() * ratio, frame.size() * ratio),
                                            [weak](const PointerInput& in) {
                                                if (auto self = weak.lock()) self->handleInput(in);
                                            });
    }
    // The new window takes the pointer shape already asked for.
    applyPointer();
}

void AnnotationController::showCanvas() {
    const bool translucent = compositing();
    // The window is rebuilt only when it is missing or its mode differs from the compositor's
    // state, otherwise it is reused.
    if (!window_ || window_->translucent() != translucent) {
        spdlog::info("[Annotation] The canvas is {}", translucent ? "translucent" : "shaped to its drawings");
        makeWindow(translucent);
    }
    // The geometry is applied again on each show, so the window follows the first screen's current
    // frame.
    window_->setGeometry(CanvasWindow::constrainFrameRect());
    window_->canvasView()->setGeometry(window_->rect());
    // In shaped mode the outline is brought up to date before the window appears.
    if (!translucent) updateShape();
    if (!windows_.placesWindows()) {
        // A window cannot place itself over the screen (Qt's Wayland
        // platform): full screen is how it covers it.
        window_->showFullScreen();
    } else {
        window_->show();
    }
    // Raising alone is not enough; restacking puts the window back under the higher levels.
    window_->raise();
    // Raised to the front of its level only: the desktop controller (its
    // drawing toolbar) and the camera stay above it and take their clicks.
    stack_.restack();
    // The input-only window is shown against the canvas window's id.
    if (input_) input_->show(window_->winId());
    // The panels (with the tray, from which the recording is stopped) keep
    // the pointer, as the menu bar stays above the canvas elsewhere.
    const QRect frame = CanvasWindow::constrainFrameRect();
    const qreal ratio = devicePixelRatio();
    const QRect device(frame.topLeft() * ratio, frame.size() * ratio);
    // Window-local device pixels minus the dock windows. For example, a 1920×1080 frame at ratio 1
    // with a 48-pixel bottom panel takes the pointer only over rows 0 to 1031.
    const QRegion input =
        QRegion(QRect(QPoint(0, 0), device.size())) - windows_.dockWindowsRegion().translated(-device.topLeft());
    // Set again only when it changed: every setting makes the server report
    // the pointer leaving and entering again.
    if (!inputShape_ || *inputShape_ != input) {
        // The canvas window's id is narrowed to the 32-bit id the window system takes.
        windows_.setWindowInputShape(static_cast<std::uint32_t>(window_->winId()), input);
        if (input_) windows_.setWindowInputShape(input_->window(), input);
        inputShape_ = input;
    }
    // The compositor check runs only while the canvas may be shown; hideCanvas stops it.
    if (!compositorCheck_.isActive()) compositorCheck_.start();
}

void AnnotationController::hideCanvas() {
    // A pending publish is cancelled before the recorded drawings and the screen picture are
    // cleared, so nothing stale is laid in later. The window is only hidden and is reused by the
    // next show.
    recordedUpdate_.stop();
    recorded_.clear();
    recorded_.dropScreenPicture();
    compositorCheck_.stop();
    if (input_) input_->hide();
    if (window_) window_->hide();
}

void AnnotationController::setCanvasNeedsDisplay() {
    // While the capture wants drawings, publishing is throttled by the timer; otherwise nothing
    // recorded is kept.
    if (recorded_.wanted()) {
        if (!recordedUpdate_.isActive()) recordedUpdate_.start();
    } else {
        recorded_.clear();
    }
    // The lens put away: its picture of the screen is stale by the next one.
    if (viewModel_->canvas().annotation() != AnnotationType::zoom) recorded_.dropScreenPicture();
    // Before the first show, a change touches only the recorded drawings.
    if (!window_) return;
    // The outline is recomputed before the repaint, so the window shows exactly what is about to
    // be painted.
    if (!window_->translucent()) updateShape();
    window_->canvasView()->update();
}

void AnnotationController::publishRecordedDrawings() {
    // Without a window the drawings are published at ratio 1.0.
    recorded_.update(viewModel_->canvas(), QSizeF(CanvasWindow::constrainFrameRect().size()),
                     window_ ? devicePixelRatio() : 1.0);
}

QPointF AnnotationController::canvasPoint(ScreenPoint fromScreen) {
    const QRect frame = CanvasWindow::constrainFrameRect();
    // The canvas origin is the first screen's top-left: a screen point (2000,100) with the frame
    // at (1920,0) becomes (80,100).
    return QPointF(fromScreen.x, fromScreen.y) - QPointF(frame.topLeft());
}

QRegion AnnotationController::regionOf(const Annotation& annotation) const {
    const QRectF bounds = annotation.pathValue.boundingRect();
    if (annotation.type == AnnotationType::zoom) {
        // The lens's outline is the ellipse inscribed in its frame rectangle.
        return QRegion(zoom_lens::frameRect(bounds).toAlignedRect(), QRegion::Ellipse);
    }
    // The drawing rendered alone, and its painted pixels as the outline.
    const QRect box =
        bounds.adjusted(-kAnnotationLineWidth, -kAnnotationLineWidth, kAnnotationLineWidth, kAnnotationLineWidth)
            .toAlignedRect();
    // A drawing with no area has no outline.
    if (box.isEmpty()) return {};
    QImage image(box.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // The painter is shifted so the box's top-left lands at the image origin; the region is
        // shifted back afterwards.
        painter.translate(-box.topLeft());
        StrokeBasedDrawable(annotation, annotation.colorValue).draw(painter, 0, QRectF(box));
    }
    return QRegion(QBitmap::fromImage(image.createAlphaMask())).translated(box.topLeft());
}

void AnnotationController::updateShape() {
    if (!window_ || window_->translucent()) return;
    const Canvas& canvas = viewModel_->canvas();
    const auto& list = canvas.annotationList();
    // Cached outlines are reused by index, so they stay right only while entries already seen are
    // unchanged. A list shorter than the cache drops the whole cache.
    if (finishedRegions_.size() > list.size()) finishedRegions_.clear();
    while (finishedRegions_.size() < list.size()) finishedRegions_.push_back(regionOf(list[finishedRegions_.size()]));
    QRegion region;
    for (const QRegion& r : finishedRegions_) region += r;
    if (auto* creator = canvas.annotationCreator()) {
        // The drawing in progress is added each time and never cached, since it changes with every
        // move.
        if (auto current = creator->currentAnnotation()) region += regionOf(*current);
    }
    region &= window_->rect();
    // An unchanged outline makes no server call.
    if (region == shape_) return;
    // The desktop is grabbed once, when the first drawing appears with the lens chosen, before
    // anything of ours covers it.
    if (shape_.isEmpty() && !region.isEmpty() && canvas.annotation() == AnnotationType::zoom) {
        // Nothing of ours is on the screen yet: what it shows now is the
        // desktop the lens magnifies where the lens itself will cover it.
        const QRect frame = CanvasWindow::constrainFrameRect();
        const qreal ratio = devicePixelRatio();
        desktopSnapshot_ = windows_.grabScreen(QRect(frame.topLeft() * ratio, frame.size() * ratio));
    }
    shape_ = region;
    const qreal ratio = devicePixelRatio();
    // The outline is kept in logical pixels and scaled to device pixels for the server.
    windows_.setWindowShape(window_->winId(), ratio == 1.0 ? region : QTransform::fromScale(ratio, ratio).map(region));
}

QImage AnnotationController::screenBelowCanvas(const QRect& rect) {
    if (!window_) return {};
    // Where the screen comes through the desktop portal no X grab reads it
    // (XWayland's reads black): the capture's picture from when the lens was
    // chosen, taken before the lens was on the screen, is what it shows.
    if (recorded_.wanted()) return recorded_.screenPicture(rect, QSizeF(CanvasWindow::constrainFrameRect().size()));
    const qreal ratio = devicePixelRatio();
    const QRect frame = CanvasWindow::constrainFrameRect();
    // The canvas rect becomes screen device pixels: (10,20) 100×50 with the frame at (0,0) and
    // ratio 2 becomes (20,40) 200×100.
    const QRect device = QRect((rect.topLeft() + frame.topLeft()) * ratio, rect.size() * ratio);
    // With a compositor the server can read what lies below our window directly.
    if (window_->translucent()) return windows_.grabBelowWindow(window_->winId(), device);
    // Without a compositor the server keeps nothing of what our drawings
    // cover: those pixels come from the picture of the desktop taken before
    // anything of ours was on it, the rest is read live.
    QImage live = windows_.grabScreen(device);
    // A failed grab, or no snapshot yet, returns the live pixels as they are.
    if (live.isNull() || desktopSnapshot_.isNull()) return live;
    // Our outline is scaled to device pixels, moved to screen coordinates and cut to the requested
    // rect.
    const QRegion covered =
        (ratio == 1.0 ? shape_ : QTransform::fromScale(ratio, ratio).map(shape_)).translated(frame.topLeft() * ratio) &
        device;
    if (covered.isEmpty()) return live;
    QPainter painter(&live);
    // The clip is moved into the grabbed image's coordinates.
    painter.setClipRegion(covered.translated(-device.topLeft()));
    // The snapshot starts at the frame's device top-left, so the source rect is the request
    // shifted by that origin.
    painter.drawImage(QPoint(0, 0), desktopSnapshot_, device.translated(-frame.topLeft() * ratio));
    painter.end();
    return live;
}

void AnnotationController::handleInput(const PointerInput& in) {
    // Input positions come in device pixels and are divided by the ratio to give view points.
    const QPointF point = in.position / devicePixelRatio();
    using Kind = PointerInput::Kind;
    switch (in.kind) {
        case Kind::Press:
            // Button 1 is the left button; other buttons do not draw.
            if (in.button == 1) canvasViewMouseDown(point);
            break;
        case Kind::Release:
            if (in.button == 1) canvasViewMouseUp(point);
            break;
        case Kind::Motion:
            // As in the view, a move with the left button held is a drag.
            if (in.leftHeld) {
                canvasViewMouseDragged(point);
            } else {
                canvasViewMouseMoved(point);
            }
            break;
        case Kind::Scroll: canvasViewScrollWheel(point); break;
        case Kind::Enter: canvasViewMouseEntered(point); break;
        case Kind::Leave: canvasViewMouseExited(point); break;
    }
}

void AnnotationController::canvasViewMouseDown(QPointF point) { viewModel_->mouseDown(point); }
void AnnotationController::canvasViewMouseDragged(QPointF point) { viewModel_->mouseDragged(point); }
void AnnotationController::canvasViewMouseUp(QPointF point) { viewModel_->mouseUp(point); }
void AnnotationController::canvasViewScrollWheel(QPointF point) { viewModel_->scrollWheel(point); }
void AnnotationController::canvasViewMouseMoved(QPointF point) { viewModel_->mouseMoved(point); }
void AnnotationController::canvasViewMouseEntered(QPointF point) { viewModel_->mouseEntered(point); }
void AnnotationController::canvasViewMouseExited(QPointF point) { viewModel_->mouseExited(point); }

void AnnotationController::canvasViewDraw(QPainter& painter, const QRectF& dirtyRect) {
    // In shaped mode the dirty area is first painted opaque.
    if (window_ && !window_->translucent()) {
        // Only the drawn outline shows; under it the drawings cover all.
        painter.fillRect(dirtyRect, Qt::black);
    }
    // The canvas receives the window id, or 0 before a window exists.
    viewModel_->canvas().draw(painter, window_ ? static_cast<std::int64_t>(window_->winId()) : 0, dirtyRect);
}

void AnnotationController::spaceChanged() { viewModel_->clearAll(); }

void AnnotationController::setPointer(Pointer pointer, QImage image, QPoint hotSpot) {
    pointer_ = pointer;
    pointerImage_ = std::move(image);
    pointerHotSpot_ = hotSpot;
    applyPointer();
}

void AnnotationController::applyPointer() {
    // Before a window exists the shape is only stored; makeWindow applies it.
    if (!window_) return;
    CanvasView* view = window_->canvasView();
    switch (pointer_) {
        case Pointer::Arrow: view->setCursor(Qt::ArrowCursor); break;
        case Pointer::Crosshair: view->setCursor(Qt::CrossCursor); break;
        case Pointer::Hidden: view->setCursor(Qt::BlankCursor); break;
        case Pointer::Image:
            // An image shape without an image falls back to the crosshair on the view.
            view->setCursor(pointerImage_.isNull()
                                ? QCursor(Qt::CrossCursor)
                                : QCursor(QPixmap::fromImage(pointerImage_), pointerHotSpot_.x(), pointerHotSpot_.y()));
            break;
    }
    // The input-only window exists only in shaped mode, and it gets the same shape.
    if (!input_) return;
    switch (pointer_) {
        case Pointer::Arrow: input_->setPointerShape(PointerShape::Arrow); break;
        case Pointer::Crosshair: input_->setPointerShape(PointerShape::Crosshair); break;
        case Pointer::Hidden: input_->setPointerShape(PointerShape::Hidden); break;
        case Pointer::Image: input_->setPointerShape(PointerShape::Image, pointerImage_, pointerHotSpot_); break;
    }
}

}  // namespace pm
