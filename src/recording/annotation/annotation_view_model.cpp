/*
 * Implements the annotation view model. It owns the Canvas and is its delegate, and it answers
 * each canvas report by refreshing the toolbar, showing or hiding the canvas window and holding or
 * releasing a desktop-wide Escape grab. Recording-state notifications and Escape presses both end
 * in `canvas_->setAnnotation(std::nullopt)`. The canvas's tool report then returns through
 * `canvasDidChangeTool` and so reaches `updateCanvasWindow`. The toolbar and the view are held
 * weakly, and each use checks that they still exist; only `setZoom` demands a view. An instance
 * must come from `make`, because its callbacks capture `weak_from_this()`.
 */
#include "recording/annotation/annotation_view_model.h"

#include <QtCore/qnamespace.h>

#include <spdlog/spdlog.h>

#include "support/preference_keys.h"
#include "support/unwrap.h"
#include "support/util.h"

namespace pm {

// The constructor is private, so `std::make_shared` cannot reach it; the model is built with `new`
// and owned at once. Missing settings are fatal only when no `isRecording` function is given,
// since `isRecording()` reads them only then. The observer captures a weak pointer, so a
// notification arriving after the model is gone does nothing.
std::shared_ptr<AnnotationViewModel> AnnotationViewModel::make(Environment env) {
    if (!env.center) fatalError("The drawing view model was made without the notification centre");
    if (!env.isRecording && !env.defaults) fatalError("The annotation view model was made without the settings");
    std::shared_ptr<AnnotationViewModel> model(new AnnotationViewModel(std::move(env)));
    std::weak_ptr<AnnotationViewModel> weak = model;
    NotificationCenter& center = *model->env_.center;
    model->recordingObserver_ =
        center.addObserver(PreferenceNotification::DidUpdateRecordingState, [weak](const std::string&) {
            if (auto self = weak.lock()) self->didUpdateRecordState();
        });
    // This must run after the model is owned by a `shared_ptr`: `weak_from_this()` is empty before
    // that, so the constructor could not install it.
    model->installEscapeKeyMonitor();
    return model;
}

AnnotationViewModel::AnnotationViewModel(Environment env) : env_(std::move(env)), canvas_(std::make_unique<Canvas>()) {
    canvas_->setDelegate(this);
}

// Releases the observer, the Escape grab and the key monitor explicitly, then clears the canvas's
// delegate pointer, which would otherwise still point at this object while `canvas_` is destroyed.
AnnotationViewModel::~AnnotationViewModel() {
    recordingObserver_.reset();
    escapeKeyGrab_.reset();
    appEventListener_.reset();
    canvas_->setDelegate(nullptr);
}

// An empty string means drawing is offered. Only a window system that cannot place windows yields
// a problem; with no window system at all, there is none.
std::string AnnotationViewModel::drawingProblem() const {
    if (env_.windows && !env_.windows->placesWindows())
        return "Drawing is not offered on Qt's Wayland platform: the drawing would cover these tools. Pelmarot draws "
               "where it runs on XWayland.";
    return {};
}

// A refused tool still refreshes the toolbar, so it shows the unchanged selection and the reason.
// Deselecting (an empty `tool`) is never refused.
void AnnotationViewModel::setAnnotation(std::optional<AnnotationType> tool) {
    if (tool && !drawingProblem().empty()) {
        spdlog::info("[Annotation] No tool is chosen: drawing is not offered here");
        refreshToolbar();
        return;
    }
    canvas_->setAnnotation(tool);
}

// An injected function takes precedence; otherwise the stored setting is read, with its default
// when it is unset.
bool AnnotationViewModel::isRecording() const {
    if (env_.isRecording) return env_.isRecording();
    return Util::boolean(*env_.defaults, PreferenceKey::isRecording, PreferenceDefault::isRecording);
}

void AnnotationViewModel::installEscapeKeyMonitor() {
    std::weak_ptr<AnnotationViewModel> weak = weak_from_this();
    appEventListener_ = EventListener::withAppEventHandler(
        kEventMaskKeyDown, [weak](std::optional<Event> event) -> std::optional<Event> {
            auto self = weak.lock();
            // Every event other than an Escape key-down passes through unchanged. Returning
            // `std::nullopt` swallows the event.
            if (!self || !event || event->type != EventType::KeyDown || event->keyCode != Qt::Key_Escape) return event;
            return self->escapePressed() ? std::nullopt : event;
        });
    if (env_.startEscapeKeyMonitor) appEventListener_->startLocal();
}

bool AnnotationViewModel::escapePressed() {
    // With no tool chosen, Escape is not taken and reaches the other programs.
    if (!canvas_->annotation()) return false;
    spdlog::info("[Annotation] Escape: the drawings are erased and the tool deselected");
    // The tool report this triggers refreshes the toolbar, hides the canvas window (erasing the
    // drawings) and releases the desktop grab.
    canvas_->setAnnotation(std::nullopt);
    return true;
}

void AnnotationViewModel::updateEscapeKeyGrab() {
    if (!canvas_->annotation()) {
        escapeKeyGrab_.reset();
        return;
    }
    // A grab that is already held is kept. If a grab fails, `escapeKeyGrab_` stays null, so the
    // next tool change tries again.
    if (escapeKeyGrab_ || !env_.windows) return;
    std::weak_ptr<AnnotationViewModel> weak = weak_from_this();
    escapeKeyGrab_ = env_.windows->grabKey(kKeysymEscape, [weak] {
        if (auto self = weak.lock()) self->escapePressed();
    });
    if (!escapeKeyGrab_) spdlog::warn("[Annotation] Escape cannot be taken from the desktop");
}

// Deselecting already re-evaluates the window through the tool report. The explicit call covers a
// recording that starts while a tool is chosen, which must show the window.
void AnnotationViewModel::didUpdateRecordState() {
    if (!isRecording()) canvas_->setAnnotation(std::nullopt);
    updateCanvasWindow();
}

// `setAnnotationList` neither repaints nor reports, so this does both. The report re-enters
// `updateCanvasWindow` through `refreshToolbar`.
void AnnotationViewModel::emptyList() {
    canvas_->setAnnotationList({});
    canvas_->setNeedsDisplay();
    canvasDidChangeAnnotations();
}

void AnnotationViewModel::updateCanvasWindow() {
    auto view = view_.lock();
    // The window shows only while both conditions hold. A chosen tool without a running recording
    // still erases and hides.
    if (isRecording() && canvas_->annotation()) {
        if (view) view->showCanvas();
        return;
    }
    if (!canvas_->annotationList().empty()) {
        // Runs this again with the list empty, which ends the nesting.
        emptyList();
        // Deselecting makes one more pass through here; the list is now empty, so that pass only
        // hides.
        canvas_->setAnnotation(std::nullopt);
    }
    if (view) view->hideCanvas();
}

// Pushes the whole state to the toolbar if it still exists, then always re-evaluates the window,
// so every canvas report ends in `updateCanvasWindow`.
void AnnotationViewModel::refreshToolbar() {
    if (auto toolbar = toolbar_.lock()) {
        toolbar->showSelected(canvas_->color());
        toolbar->showSelected(canvas_->annotation());
        toolbar->setClearAllEnabled(!canvas_->annotationList().empty());
        toolbar->showDrawingProblem(drawingProblem());
    }
    updateCanvasWindow();
}

void AnnotationViewModel::canvasDidChangeTool() {
    refreshToolbar();
    updateEscapeKeyGrab();
}

void AnnotationViewModel::canvasDidChangeAnnotations() { refreshToolbar(); }

void AnnotationViewModel::canvasDidChangeColor() {
    if (auto toolbar = toolbar_.lock()) toolbar->showSelected(canvas_->color());
}

void AnnotationViewModel::canvasNeedsDisplay() {
    if (auto view = view_.lock()) view->setCanvasNeedsDisplay();
}

// With no drawings this does nothing and the tool stays chosen; otherwise it erases and deselects.
void AnnotationViewModel::clearAll() {
    if (canvas_->annotationList().empty()) return;
    emptyList();
    canvas_->setAnnotation(std::nullopt);
}

// Turning the lens off deselects whatever tool is chosen, not only the lens.
void AnnotationViewModel::setZoom(bool on, ScreenPoint at) {
    if (!on) {
        canvas_->setAnnotation(std::nullopt);
        return;
    }
    if (!drawingProblem().empty()) {
        setAnnotation(AnnotationType::zoom);  // refused, and said
        return;
    }
    canvas_->setAnnotation(AnnotationType::zoom);
    auto view = view_.lock();
    if (!view) fatalError("AnnotationViewModel: the lens was chosen without a canvas view");
    // The screen point is converted only after the tool change, and the canvas stores it without
    // using it.
    canvas_->setActiveMousePoint(view->canvasPoint(at));
}

}  // namespace pm
