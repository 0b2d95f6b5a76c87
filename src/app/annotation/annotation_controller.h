#pragma once
// The drawing canvas on screen: a frameless window over the whole first
// screen at the annotation level (24, below the desktop controller), its view
// that paints the canvas and takes the pointer, and the controller that
// forwards pointer events and painting between them and the annotation view
// model.
//
// Two ways to be on screen, chosen each time the window is shown:
// - with a compositing manager the window is translucent: the desktop shows
//   through wherever nothing is drawn, and the window takes the pointer over
//   the whole screen;
// - without one a translucent window would show black over the desktop, so
//   the window's outline is exactly what is drawn (recomputed after every
//   change) and an input-only window stacked just above it takes the pointer
//   over the whole screen, still below our toolbar.
// Hiding the window takes both off the screen; nothing holds the pointer
// while the window is hidden.
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/window_system.h"
#include "recording/annotation/annotation_view_model.h"
#include "recording/annotation/recorded_drawings.h"

class QPainter;

namespace pm {

class WindowStack;

// What the canvas view passes to its delegate (the controller). Points are
// the view's, top-left origin.
class CanvasViewDelegate {
public:
    virtual ~CanvasViewDelegate() = default;
    virtual void canvasViewMouseDown(QPointF point) = 0;
    virtual void canvasViewMouseDragged(QPointF point) = 0;
    virtual void canvasViewMouseUp(QPointF point) = 0;
    virtual void canvasViewScrollWheel(QPointF point) = 0;
    virtual void canvasViewMouseMoved(QPointF point) = 0;
    virtual void canvasViewMouseEntered(QPointF point) = 0;
    virtual void canvasViewMouseExited(QPointF point) = 0;
    virtual void canvasViewDraw(QPainter& painter, const QRectF& dirtyRect) = 0;
};

// Fills its window; paints through its delegate and hands it the pointer
// events (the left button draws).
class CanvasView : public QWidget {
public:
    explicit CanvasView(QWidget* parent = nullptr);
    void setDelegate(CanvasViewDelegate* delegate) { delegate_ = delegate; }
    CanvasViewDelegate* delegate() const { return delegate_; }
    // Whether the canvas is painted antialiased (with a compositor: the
    // edges blend into the desktop); without one every painted pixel is
    // opaque, so the window's outline is exactly the drawing.
    void setAntialiased(bool on) { antialiased_ = on; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    CanvasViewDelegate* delegate_ = nullptr;
    bool antialiased_ = true;
};

// The frameless top-level window holding the canvas view; it always covers
// the first screen exactly.
class CanvasWindow : public QWidget {
public:
    // `translucent`: an ARGB window (a compositor runs). It takes its level
    // in `stack`.
    CanvasWindow(bool translucent, WindowStack& stack);
    CanvasView* canvasView() const { return view_; }
    bool translucent() const { return translucent_; }
    // The frame the window takes, whatever is proposed: the first screen's.
    static QRect constrainFrameRect();

private:
    CanvasView* view_;
    bool translucent_;
};

class AnnotationController final : public AnnotationViewModelToAnnotationView,
                                   public CanvasViewDelegate,
                                   public std::enable_shared_from_this<AnnotationController> {
public:
    struct Environment {
        // The window system our windows are on (required: a controller made
        // without it stops the start). Whether a compositing manager runs is
        // asked of it each time the canvas is shown, and every second while
        // it shows.
        WindowSystem* windows = nullptr;
        // How often a shown canvas checks for the compositor coming or going
        // (a translucent window without one would black out the screen).
        int compositorCheckMilliseconds = 1000;
    };

    // Links itself as the view model's view, gives the canvas its pointer
    // shapes, images and the lens's picture of the desktop, and watches for
    // switches of the virtual desktop. The drawings go into the recorded
    // pictures through `overlay`, the one the capture lays in. The canvas
    // takes its level in `stack`, our windows' stack, below the desktop
    // controller and the camera.
    static std::shared_ptr<AnnotationController> make(std::shared_ptr<AnnotationViewModel> viewModel,
                                                      ScreenOverlay& overlay, WindowStack& stack, Environment env);
    ~AnnotationController() override;

    AnnotationViewModel* viewModel() const { return viewModel_.get(); }
    // The canvas window once made (the first show); null before.
    CanvasWindow* window() const { return window_; }
    bool isShown() const;
    // The drawn outline of the window without a compositor (window pixels).
    const QRegion& drawnRegion() const { return shape_; }
    // Whether the input-only window is on screen.
    bool inputWindowShown() const;

    // ---- AnnotationViewModelToAnnotationView ----
    void showCanvas() override;
    void hideCanvas() override;
    void setCanvasNeedsDisplay() override;
    QPointF canvasPoint(ScreenPoint fromScreen) override;

    // ---- CanvasViewDelegate ----
    void canvasViewMouseDown(QPointF point) override;
    void canvasViewMouseDragged(QPointF point) override;
    void canvasViewMouseUp(QPointF point) override;
    void canvasViewScrollWheel(QPointF point) override;
    void canvasViewMouseMoved(QPointF point) override;
    void canvasViewMouseEntered(QPointF point) override;
    void canvasViewMouseExited(QPointF point) override;
    void canvasViewDraw(QPainter& painter, const QRectF& dirtyRect) override;

    // The virtual desktop changed: the drawings are erased.
    void spaceChanged();

    // The pointer shape asked of the canvas, applied to the view and the
    // input-only window.
    void applyPointer();
    enum class Pointer { Arrow, Crosshair, Hidden, Image };
    void setPointer(Pointer pointer, QImage image = {}, QPoint hotSpot = {});

private:
    AnnotationController(std::shared_ptr<AnnotationViewModel> viewModel, ScreenOverlay& overlay, WindowStack& stack,
                         Environment env);
    bool compositing() const;
    void makeWindow(bool translucent);
    void updateShape();
    QRegion regionOf(const Annotation& annotation) const;
    QImage screenBelowCanvas(const QRect& rect);
    void handleInput(const PointerInput& input);
    void publishRecordedDrawings();
    qreal devicePixelRatio() const;

    std::shared_ptr<AnnotationViewModel> viewModel_;
    Environment env_;
    QPointer<CanvasWindow> window_;
    WindowSystem& windows_;
    std::unique_ptr<PointerWindow> input_;
    std::unique_ptr<WindowSystemWatch> desktopSwitch_;
    QTimer compositorCheck_;
    // Without a compositor: the outline applied, the finished drawings'
    // outlines (one per drawing, in list order), and the desktop as it was
    // when nothing of ours was on it (what the lens shows under itself).
    QRegion shape_;
    std::optional<QRegion> inputShape_;  // where the window takes the pointer (window pixels)
    std::vector<QRegion> finishedRegions_;
    QImage desktopSnapshot_;
    Pointer pointer_ = Pointer::Arrow;
    QImage pointerImage_;
    QPoint pointerHotSpot_;
    // The drawings laid into the recorded pictures where the screen comes
    // through the desktop portal.
    RecordedDrawings recorded_;
    WindowStack& stack_;
    QTimer recordedUpdate_;
};

}  // namespace pm
