#pragma once
// The crop rectangle over the player's picture: hit testing of its handles,
// moving and resizing inside the view's bounds, and scaling with the view.
// Coordinates are y-up (origin at the bottom-left), like the drawing model;
// the widget flips at its edge.
#include <array>
#include <memory>
#include <optional>

namespace pm {

struct CropPoint {
    double x = 0;
    double y = 0;
    bool operator==(const CropPoint&) const = default;
};

struct CropRectF {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    // Left and bottom edges inside, right and top edges outside.
    bool contains(CropPoint p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
    bool operator==(const CropRectF&) const = default;
};

enum class Handle { leftTop, rightTop, leftBottom, rightBottom, left, right, top, bottom, drag };
inline constexpr std::array<Handle, 9> kAllHandles = {Handle::leftTop,     Handle::rightTop, Handle::leftBottom,
                                                      Handle::rightBottom, Handle::left,     Handle::right,
                                                      Handle::top,         Handle::bottom,   Handle::drag};
// Drawing order of the visible handles.
inline constexpr std::array<Handle, 8> kDrawnHandles = {Handle::leftBottom, Handle::leftTop, Handle::rightBottom,
                                                        Handle::rightTop,   Handle::left,    Handle::right,
                                                        Handle::top,        Handle::bottom};
inline constexpr double kCropCornerSize = 30;
inline constexpr double kCropMinimumSize = 60;
inline constexpr double kCropInset = 30;

// The image name of a handle ("" for drag) and its shadow offset (y-up).
const char* handleImageName(Handle h);
CropPoint handleShadowOffset(Handle h);

struct CropCanvasItem {
    CropPoint topLeft;
    CropPoint topRight;
    CropPoint bottomRight;
    CropPoint bottomLeft;

    static CropCanvasItem fromRect(const CropRectF& r);
    CropRectF rect() const;  // origin bottomLeft, size topRight - bottomLeft
    double left() const { return bottomLeft.x; }
    double right() const { return topRight.x; }
    double bottom() const { return bottomLeft.y; }
    double top() const { return topRight.y; }
    void setLeft(double v) { topLeft.x = bottomLeft.x = v; }
    void setRight(double v) { topRight.x = bottomRight.x = v; }
    void setTop(double v) { topLeft.y = topRight.y = v; }
    void setBottom(double v) { bottomLeft.y = bottomRight.y = v; }

    CropRectF frame(Handle h) const;
    std::optional<Handle> handle(CropPoint p) const;
    bool operator==(const CropCanvasItem&) const = default;
};

enum class CropCursor {
    arrow,
    openHand,
    closedHand,
    resizeLeftRight,
    resizeUpDown,
    leftTop,
    rightTop,
    leftBottom,
    rightBottom
};
CropCursor cursorForHandle(Handle h);

class DragEventHandler {
public:
    virtual ~DragEventHandler() = default;
    virtual CropCursor cursor() const = 0;
    CropRectF bounds;
    Handle handle = Handle::drag;
    virtual CropCanvasItem drag(const CropCanvasItem& item, double dx, double dy) const = 0;
};

class Move final : public DragEventHandler {
public:
    CropCursor cursor() const override { return CropCursor::closedHand; }
    CropCanvasItem drag(const CropCanvasItem& item, double dx, double dy) const override;
};

class Resize final : public DragEventHandler {
public:
    CropCursor cursor() const override { return cursorForHandle(handle); }
    CropCanvasItem drag(const CropCanvasItem& item, double dx, double dy) const override;
};

class CropCanvas {
public:
    explicit CropCanvas(const CropRectF& bounds);
    virtual ~CropCanvas() = default;

    CropCanvasItem cropRect;
    CropRectF bounds;
    std::optional<CropPoint> tapDownPoint;
    std::optional<CropPoint> dragPoint;
    std::unique_ptr<DragEventHandler> eventHandler;

    // The cursor for the pointer at `p`.
    CropCursor cursorAt(CropPoint p) const;
    void press(CropPoint p);  // tapDownPoint, dragPoint, beginDrag
    void beginDrag(CropPoint p);
    void drag(CropPoint p);
    void release();
    void resize(const CropRectF& newBounds);
    bool dragging() const { return eventHandler != nullptr; }

    // The rectangle measured from the top-left corner of the view (y down).
    CropRectF selectedRect() const;
};

}  // namespace pm
