#pragma once
// The annotation view model: joins the drawing canvas to its window, to the
// recording state and to the toolbar (the desktop controller's drawing
// panel). The canvas window shows exactly while a recording runs
// ("isRecording") and a tool is chosen; whenever it hides, the drawings are
// erased and the tool deselected. Escape erases and deselects while a tool
// is chosen, and is then kept from every application: while a tool is
// chosen the view model takes Escape from the whole desktop (the canvas
// never has the keyboard, and the user's other program usually does).
// Where our windows cannot be stacked as asked (Qt's Wayland platform: the
// full-screen canvas would cover the toolbar, and the user could neither
// pick another tool nor reach Stop) drawing is not offered: no tool can be
// chosen, and the toolbar says why.
// Main thread only.
#include <QPointF>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults.h"
#include "platform/notifications.h"
#include "platform/window_system.h"
#include "recording/annotation/annotation_toolbar.h"
#include "recording/annotation/canvas.h"
#include "support/event_listener.h"

namespace pm {

// The canvas window as the view model drives it (the annotation controller).
class AnnotationViewModelToAnnotationView {
public:
    virtual ~AnnotationViewModelToAnnotationView() = default;
    // Shows the canvas window over the first screen, at the front of its level.
    virtual void showCanvas() = 0;
    // Takes the canvas window off the screen, and the pointer with it.
    virtual void hideCanvas() = 0;
    // The canvas view is repainted whole.
    virtual void setCanvasNeedsDisplay() = 0;
    // A point of the screen (top-left origin, Qt's logical pixels) in the
    // canvas view's points.
    virtual QPointF canvasPoint(ScreenPoint fromScreen) = 0;
};

class AnnotationViewModel final : public AnnotationViewModelType,
                                  public MouseEvents,
                                  public CanvasDelegate,
                                  public std::enable_shared_from_this<AnnotationViewModel> {
public:
    struct Environment {
        // Whether a recording runs; default: the setting "isRecording" in
        // `defaults`.
        std::function<bool()> isRecording;
        // The user's settings; required unless `isRecording` is given.
        const UserDefaults* defaults = nullptr;
        NotificationCenter* center = nullptr;  // the program's (required)
        // The Escape monitor (a local key-down monitor); off for tests that
        // drive the handler themselves.
        bool startEscapeKeyMonitor = true;
        // The window system that takes Escape from the whole desktop while a
        // tool is chosen (the application's: the one chosen at start-up).
        // None: Escape is not taken.
        WindowSystem* windows = nullptr;
    };

    // Makes the canvas, observes "DidUpdateRecordingState" (in `center`, the
    // program's notification centre) and installs the Escape monitor; Escape
    // is taken from the desktop while a tool is chosen.
    static std::shared_ptr<AnnotationViewModel> make(Environment env);
    ~AnnotationViewModel() override;
    AnnotationViewModel(const AnnotationViewModel&) = delete;
    AnnotationViewModel& operator=(const AnnotationViewModel&) = delete;

    // ---- links ----
    std::shared_ptr<AnnotationViewModelToAnnotationToolbar> toolbarDelegate() const { return toolbar_.lock(); }
    void setToolbarDelegate(std::weak_ptr<AnnotationViewModelToAnnotationToolbar> toolbar) override {
        toolbar_ = std::move(toolbar);
    }
    std::shared_ptr<AnnotationViewModelToAnnotationView> delegate() const { return view_.lock(); }
    void setDelegate(std::weak_ptr<AnnotationViewModelToAnnotationView> view) { view_ = std::move(view); }
    Canvas& canvas() { return *canvas_; }
    const Canvas& canvas() const { return *canvas_; }
    EventListener* appEventListener() const { return appEventListener_.get(); }
    // The desktop-wide hold on Escape; none while no tool is chosen.
    const WindowSystemWatch* escapeKeyGrab() const { return escapeKeyGrab_.get(); }

    // ---- AnnotationViewModelType ----
    std::optional<AnnotationType> annotation() const override { return canvas_->annotation(); }
    void setAnnotation(std::optional<AnnotationType> tool) override;
    AnnotationColor color() const override { return canvas_->color(); }
    void setColor(AnnotationColor color) override { canvas_->setColor(color); }
    bool hasAnnotations() const override { return !canvas_->annotationList().empty(); }
    void clearAll() override;
    void setZoom(bool on, ScreenPoint at) override;
    void canvasDidChangeAnnotations() override;

    // Why drawing is not offered on this desktop (empty: it is).
    std::string drawingProblem() const;

    // The Escape monitor: a local key-down monitor, started at once.
    void installEscapeKeyMonitor();
    // The handler of "DidUpdateRecordingState"; the application delegate
    // also calls it after every recording-state report of the recorder.
    void didUpdateRecordState();
    // Shows the canvas window while a recording runs and a tool is chosen;
    // otherwise erases the drawings, deselects the tool and hides it.
    void updateCanvasWindow();

    // ---- CanvasDelegate ----
    void canvasDidChangeTool() override;
    void canvasDidChangeColor() override;
    void canvasNeedsDisplay() override;

    // ---- MouseEvents: points of the canvas view, passed to the canvas ----
    void mouseDown(QPointF point) override { canvas_->mouseDown(point); }
    void mouseDragged(QPointF point) override { canvas_->mouseDragged(point); }
    void mouseUp(QPointF point) override { canvas_->mouseUp(point); }
    void scrollWheel(QPointF point) override { canvas_->scrollWheel(point); }
    void mouseMoved(QPointF point) override { canvas_->mouseMoved(point); }
    void mouseEntered(QPointF point) override { canvas_->mouseEntered(point); }
    void mouseExited(QPointF point) override { canvas_->mouseExited(point); }

private:
    explicit AnnotationViewModel(Environment env);
    bool isRecording() const;
    // Escape while a tool is chosen: erases, deselects; true when taken.
    bool escapePressed();
    // Holds Escape exactly while a tool is chosen.
    void updateEscapeKeyGrab();
    void refreshToolbar();
    void emptyList();

    Environment env_;
    std::weak_ptr<AnnotationViewModelToAnnotationToolbar> toolbar_;
    std::weak_ptr<AnnotationViewModelToAnnotationView> view_;
    std::unique_ptr<Canvas> canvas_;
    std::unique_ptr<EventListener> appEventListener_;
    std::unique_ptr<WindowSystemWatch> escapeKeyGrab_;
    ObserverToken recordingObserver_;
};

}  // namespace pm
