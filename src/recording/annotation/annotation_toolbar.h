#pragma once
// The drawing tools and colours, and the two sides of the link between the
// annotation view model and its toolbar (the desktop controller's drawing
// panel). The toolbar holds the view model as `AnnotationViewModelType`; the
// view model holds the toolbar weakly as
// `AnnotationViewModelToAnnotationToolbar`. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "support/event_listener.h"  // ScreenPoint

namespace pm {

// The tools, in this order; no value means no tool is chosen.
enum class AnnotationType { Pen, Rectangle, Ellipse, line, zoom };

// The colours, in this order; blue at start.
enum class AnnotationColor { red, green, blue };

// What the view model asks of its toolbar after every change of tool, colour
// or drawings.
class AnnotationViewModelToAnnotationToolbar {
public:
    virtual ~AnnotationViewModelToAnnotationToolbar() = default;
    // Turns the three colour buttons off, then the button of `color` on.
    virtual void showSelected(AnnotationColor color) = 0;
    // Turns the five tool buttons off, then the button of `tool` on (none:
    // all stay off).
    virtual void showSelected(std::optional<AnnotationType> tool) = 0;
    // The clear-all button is enabled exactly while drawings exist.
    virtual void setClearAllEnabled(bool enabled) = 0;
    // Why drawing is not offered on this desktop, said where the tools
    // would be (empty: it is, and the tools show).
    virtual void showDrawingProblem(const std::string& why) { (void)why; }
};

// The annotation view model as the toolbar holds it.
class AnnotationViewModelType {
public:
    virtual ~AnnotationViewModelType() = default;

    virtual void setToolbarDelegate(std::weak_ptr<AnnotationViewModelToAnnotationToolbar> toolbar) = 0;

    // The canvas's current tool (none: no tool).
    virtual std::optional<AnnotationType> annotation() const = 0;
    // Chooses a tool, or none. Every call runs the canvas's tool change, also
    // with the tool already chosen: entering or leaving the lens erases the
    // drawings, the toolbar is refreshed and the canvas window is shown or
    // hidden.
    virtual void setAnnotation(std::optional<AnnotationType> tool) = 0;
    virtual AnnotationColor color() const = 0;
    // A drawing in progress is dropped; finished ones stay.
    virtual void setColor(AnnotationColor color) = 0;
    // Whether the canvas holds at least one finished drawing.
    virtual bool hasAnnotations() const = 0;

    // Erases the drawings and deselects the tool; nothing without drawings.
    virtual void clearAll() = 0;
    // On: chooses the lens, placed at `at` (screen coordinates, top-left
    // origin, Qt's logical pixels). Off: deselects the tool.
    virtual void setZoom(bool on, ScreenPoint at) = 0;
    // Brings the toolbar up to date with the canvas (the desktop controller
    // calls it once when its window has loaded) and shows or hides the
    // canvas window.
    virtual void canvasDidChangeAnnotations() = 0;
};

}  // namespace pm
