/*
 * Implements the crop rectangle's geometry in y-up coordinates: handle hit testing, the Move and
 * Resize drag rules, and the canvas's press, drag and release cycle. press records the point and
 * picks a handler from the handle under it; each drag passes the movement since the previous point
 * through that handler, which keeps the rectangle within bounds; release drops the handler. resize
 * scales the rectangle with the view, and selectedRect flips it to y-down.
 */
#include "editor/studio/crop_canvas.h"

#include <algorithm>

namespace pm {

// drag has no image; the view draws only kDrawnHandles, which leave drag out.
const char* handleImageName(Handle h) {
    switch (h) {
        case Handle::leftTop: return "leftTop";
        case Handle::rightTop: return "rightTop";
        case Handle::leftBottom: return "leftBottom";
        case Handle::rightBottom: return "rightBottom";
        case Handle::left:
        case Handle::right: return "verticalHandle";
        case Handle::top:
        case Handle::bottom: return "horizontalResizer";
        case Handle::drag: return "";
    }
    return "";
}

// Offsets are y-up; the view negates y when drawing, so leftTop {2, -2} puts the shadow 2 right
// and 2 down on screen.
CropPoint handleShadowOffset(Handle h) {
    switch (h) {
        case Handle::leftTop: return {2, -2};
        case Handle::rightTop: return {-2, -2};
        case Handle::leftBottom: return {2, 2};
        case Handle::rightBottom: return {-2, 2};
        case Handle::left: return {2, 0};
        case Handle::right: return {-2, 0};
        case Handle::top: return {0, -2};
        case Handle::bottom: return {0, 2};
        case Handle::drag: return {0, 0};
    }
    return {};
}

CropCursor cursorForHandle(Handle h) {
    switch (h) {
        case Handle::leftTop: return CropCursor::leftTop;
        case Handle::rightTop: return CropCursor::rightTop;
        case Handle::leftBottom: return CropCursor::leftBottom;
        case Handle::rightBottom: return CropCursor::rightBottom;
        case Handle::left:
        case Handle::right: return CropCursor::resizeLeftRight;
        case Handle::top:
        case Handle::bottom: return CropCursor::resizeUpDown;
        case Handle::drag: return CropCursor::openHand;
    }
    return CropCursor::arrow;
}

CropCanvasItem CropCanvasItem::fromRect(const CropRectF& r) {
    // minY goes to the bottom corners and maxY to the top ones, matching the y-up model.
    return {{r.minX(), r.maxY()}, {r.maxX(), r.maxY()}, {r.maxX(), r.minY()}, {r.minX(), r.minY()}};
}

CropRectF CropCanvasItem::rect() const {
    // Width and height are topRight minus bottomLeft, so they turn negative if the corners ever
    // cross.
    return {bottomLeft.x, bottomLeft.y, topRight.x - bottomLeft.x, topRight.y - bottomLeft.y};
}

CropRectF CropCanvasItem::frame(Handle h) const {
    // Corners are kCropCornerSize squares inside the rectangle, edge handles are 49 by 6 bars
    // centred on their edge, and drag is the whole rectangle; with left 0, right 200, bottom 0,
    // top 100 the left bar is {0, 25.5, 6, 49}.
    const double l = left(), r = right(), b = bottom(), t = top();
    const double midX = (l + r) / 2, midY = (b + t) / 2;
    const double c = kCropCornerSize;
    switch (h) {
        case Handle::leftTop: return {l, t - c, c, c};
        case Handle::rightTop: return {r - c, t - c, c, c};
        case Handle::leftBottom: return {l, b, c, c};
        case Handle::rightBottom: return {r - c, b, c, c};
        case Handle::left: return {l, midY - 24.5, 6, 49};
        case Handle::right: return {r - 6, midY - 24.5, 6, 49};
        case Handle::top: return {midX - 24.5, t - 6, 49, 6};
        case Handle::bottom: return {midX - 24.5, b, 49, 6};
        case Handle::drag: return {l, b, r - l, t - b};
    }
    return {};
}

std::optional<Handle> CropCanvasItem::handle(CropPoint p) const {
    // Corners come first, then edges, then drag, so a point in a corner frame picks the corner
    // even though the drag frame also holds it; drag wins only where no handle frame lies.
    for (Handle h : kAllHandles)
        if (frame(h).contains(p)) return h;
    return std::nullopt;
}

// Moves all four corners by the pointer delta, then shifts the whole rectangle back by any
// overshoot of bounds, keeping its size. Example: bounds from 0, left 10, dx -25 gives left -15,
// cx 15, so left ends at 0. If the rectangle is wider than bounds both corrections apply and sum.
CropCanvasItem Move::drag(const CropCanvasItem& item, double dx, double dy) const {
    CropCanvasItem r = item;
    for (CropPoint* p : {&r.topLeft, &r.topRight, &r.bottomRight, &r.bottomLeft}) {
        p->x += dx;
        p->y += dy;
    }
    double cx = 0, cy = 0;
    if (bounds.minX() > r.left()) cx += bounds.minX() - r.left();
    if (bounds.maxX() < r.right()) cx += bounds.maxX() - r.right();
    if (bounds.minY() > r.bottom()) cy += bounds.minY() - r.bottom();
    if (bounds.maxY() < r.top()) cy += bounds.maxY() - r.top();
    for (CropPoint* p : {&r.topLeft, &r.topRight, &r.bottomRight, &r.bottomLeft}) {
        p->x += cx;
        p->y += cy;
    }
    return r;
}

// Moves only the edges the handle owns, then clamps them; the untouched edges never move.
CropCanvasItem Resize::drag(const CropCanvasItem& item, double dx, double dy) const {
    CropCanvasItem r = item;
    const double m = kCropMinimumSize;
    // 1. The edges that belong to the handle follow the pointer.
    switch (handle) {
        case Handle::leftTop:
            r.setLeft(r.left() + dx);
            r.setTop(r.top() + dy);
            break;
        case Handle::rightTop:
            r.setRight(r.right() + dx);
            r.setTop(r.top() + dy);
            break;
        case Handle::leftBottom:
            r.setLeft(r.left() + dx);
            r.setBottom(r.bottom() + dy);
            break;
        case Handle::rightBottom:
            r.setRight(r.right() + dx);
            r.setBottom(r.bottom() + dy);
            break;
        case Handle::left: r.setLeft(r.left() + dx); break;
        case Handle::right: r.setRight(r.right() + dx); break;
        case Handle::top: r.setTop(r.top() + dy); break;
        case Handle::bottom: r.setBottom(r.bottom() + dy); break;
        // A Resize on the drag handle changes nothing.
        case Handle::drag: return r;
    }
    // 2. Minimum size, by corner group; 3. inside the bounds, by the same groups.
    switch (handle) {
        // Edge handles share a corner's group, so dragging top also re-checks left, which only
        // changes if it was already out of range. Minimum size is set first, then the bounds
        // clamp, so bounds win and the rectangle can end smaller than kCropMinimumSize.
        case Handle::leftTop:
        case Handle::left:
        case Handle::top:
            // Example: right 200, left dragged to 180, m 60: left becomes min(180, 140) = 140.
            r.setLeft(std::min(r.left(), r.right() - m));
            r.setTop(std::max(r.top(), r.bottom() + m));
            r.setLeft(std::max(r.left(), bounds.minX()));
            r.setTop(std::min(r.top(), bounds.maxY()));
            break;
        case Handle::rightTop:
            r.setRight(std::max(r.right(), r.left() + m));
            r.setTop(std::max(r.top(), r.bottom() + m));
            r.setRight(std::min(r.right(), bounds.maxX()));
            r.setTop(std::min(r.top(), bounds.maxY()));
            break;
        case Handle::leftBottom:
            r.setLeft(std::min(r.left(), r.right() - m));
            r.setBottom(std::min(r.bottom(), r.top() - m));
            r.setLeft(std::max(r.left(), bounds.minX()));
            r.setBottom(std::max(r.bottom(), bounds.minY()));
            break;
        case Handle::rightBottom:
        case Handle::right:
        case Handle::bottom:
            r.setRight(std::max(r.right(), r.left() + m));
            r.setBottom(std::min(r.bottom(), r.top() - m));
            r.setRight(std::min(r.right(), bounds.maxX()));
            r.setBottom(std::max(r.bottom(), bounds.minY()));
            break;
        case Handle::drag: break;
    }
    return r;
}

CropCanvas::CropCanvas(const CropRectF& b) : bounds(b) {
    // Starts kCropInset in from each side of the view.
    CropRectF inset{b.x + kCropInset, b.y + kCropInset, b.width - 2 * kCropInset, b.height - 2 * kCropInset};
    if (inset.width < 0 || inset.height < 0) inset = b;  // too small for the inset: the whole view
    cropRect = CropCanvasItem::fromRect(inset);
}

CropCursor CropCanvas::cursorAt(CropPoint p) const {
    // During a drag the handler's cursor wins over hit testing, so it holds even when the pointer
    // leaves the handle.
    if (eventHandler) return eventHandler->cursor();
    const auto h = cropRect.handle(p);
    return h ? cursorForHandle(*h) : CropCursor::arrow;
}

void CropCanvas::press(CropPoint p) {
    tapDownPoint = p;
    dragPoint = p;
    beginDrag(p);
}

void CropCanvas::beginDrag(CropPoint p) {
    const auto h = cropRect.handle(p);
    // A press outside every handle frame leaves no handler, so drags do nothing until the next
    // press.
    if (!h) return;
    std::unique_ptr<DragEventHandler> handler;
    if (*h == Handle::drag)
        handler = std::make_unique<Move>();
    else
        handler = std::make_unique<Resize>();
    handler->bounds = bounds;
    handler->handle = *h;
    eventHandler = std::move(handler);
}

void CropCanvas::drag(CropPoint p) {
    if (!dragPoint || !eventHandler) return;
    // The delta is taken from the previous drag point, not the tap-down point, so each call
    // applies only the latest movement.
    cropRect = eventHandler->drag(cropRect, p.x - dragPoint->x, p.y - dragPoint->y);
    dragPoint = p;
}

void CropCanvas::release() {
    tapDownPoint.reset();
    dragPoint.reset();
    eventHandler.reset();
}

void CropCanvas::resize(const CropRectF& nb) {
    const CropRectF r = cropRect.rect();
    // Each axis scales by the new to old bounds ratio, or by 1 when the old size is zero. Example:
    // 400 wide to 800 turns x 50, width 100 into x 100, width 200. The result is not checked
    // against the minimum size.
    const double sx = bounds.width > 0 ? nb.width / bounds.width : 1;
    const double sy = bounds.height > 0 ? nb.height / bounds.height : 1;
    cropRect = CropCanvasItem::fromRect({r.x * sx, r.y * sy, r.width * sx, r.height * sy});
    bounds = nb;
    // A running drag keeps clamping against the new bounds.
    if (eventHandler) eventHandler->bounds = nb;
}

CropRectF CropCanvas::selectedRect() const {
    // Flips y: with a view 500 high and top 400, the rectangle starts 100 below the view's top.
    return {cropRect.left(), bounds.height - cropRect.top(), cropRect.right() - cropRect.left(),
            cropRect.top() - cropRect.bottom()};
}

}  // namespace pm
