#pragma once
// Small stand-ins for the canvas's delegate, cursor and clock.
#include <QImage>
#include <QPoint>

#include <memory>
#include <string>
#include <vector>

#include "recording/annotation/canvas.h"

namespace pm::test {

// Writes every report down, in order.
class RecordingCanvasDelegate : public CanvasDelegate {
public:
    std::vector<std::string> calls;
    void canvasDidChangeTool() override { calls.push_back("tool"); }
    void canvasDidChangeAnnotations() override { calls.push_back("annotations"); }
    void canvasDidChangeColor() override { calls.push_back("color"); }
    void canvasNeedsDisplay() override { calls.push_back("display"); }
};

// Writes down what the canvas asks of the pointer.
class RecordingCursor : public CanvasCursor {
public:
    std::vector<std::string> calls;
    QImage lastImage;
    QPoint lastHotSpot{-1, -1};
    void setPointerHidden(bool hidden) override { calls.push_back(hidden ? "hide" : "show"); }
    void setArrowCursor() override { calls.push_back("arrow"); }
    void setCrosshairCursor() override { calls.push_back("crosshair"); }
    void setImageCursor(const QImage& image, QPoint hotSpot) override {
        calls.push_back("image");
        lastImage = image;
        lastHotSpot = hotSpot;
    }
};

// A clock the test sets by hand (seconds).
struct ManualSeconds {
    std::shared_ptr<double> now = std::make_shared<double>(1000.0);
    std::function<double()> function() const {
        auto n = now;
        return [n] { return *n; };
    }
    void advance(double seconds) const { *now += seconds; }
};

}  // namespace pm::test
