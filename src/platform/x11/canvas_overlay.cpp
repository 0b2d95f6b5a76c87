/*
 * Wraps the X calls the drawing canvas needs beyond Qt, on the Xlib display and xcb connection
 * handed in as QtConnection. The free functions query the server synchronously: each sends a
 * request and waits for the reply, which Reply frees. grabBelowWindow lays the root background and
 * the mapped top-level windows below the canvas into one image, while dockWindowsRegion and
 * topLevelOf walk the window tree. InputOnlyWindow owns an override-redirect input-only window.
 * show records the top-level to sit above and restack keeps it there. nativeEventFilter turns the
 * window's pointer events into PointerInput values for the handler, using inside_ to pair enters
 * with leaves.
 */
#include "platform/x11/canvas_overlay.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

// After Qt: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

namespace pm::x11 {
namespace {

template <class T>
struct FreeDeleter {
    // xcb allocates each reply with malloc and leaves freeing to the caller, so Reply releases it
    // with std::free when it goes out of scope.
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Steps through the setup's screens, counting the Xlib default screen number down to zero, so
// screen number 1 returns the second screen. Null when the setup lists fewer screens.
xcb_screen_t* defaultScreen(const QtConnection& x) {
    xcb_connection_t* c = x.connection;
    int number = DefaultScreen(x.display);
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; --number, xcb_screen_next(&it)) {
        if (number == 0) return it.data;
    }
    return nullptr;
}

// With onlyIfExists the server creates no atom and answers XCB_ATOM_NONE for an unknown name. A
// failed request also yields XCB_ATOM_NONE, so callers test for it.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name, bool onlyIfExists = false) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, name.size(), name.c_str()), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The pixels of a ZPixmap image of depth 24 or 32 as a QImage (a copy).
QImage imageFromReply(xcb_get_image_reply_t* reply, int width, int height, bool withAlpha) {
    // Only depth 24 and 32 pixels take four bytes each, which the 32-bit QImage formats below
    // assume.
    if (!reply || (reply->depth != 24 && reply->depth != 32)) return {};
    const int bytes = xcb_get_image_data_length(reply);
    if (width <= 0 || height <= 0 || bytes < width * height * 4) return {};
    const auto* data = xcb_get_image_data(reply);
    // The row length comes from the reply, which may pad rows: 4000 bytes for 10 rows of 100
    // pixels gives a stride of 400.
    const int stride = bytes / height;
    QImage view(data, width, height, stride,
                withAlpha && reply->depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    // The view points into the reply, which the caller frees, so only the copy outlives it.
    return view.copy();
}

QImage getImage(xcb_connection_t* c, xcb_drawable_t drawable, const QRect& r, bool withAlpha) {
    // The plane mask ~0u asks for every bit plane. This blocks until the server answers, and a
    // failed request gives a null reply and so a null image.
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                      static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height()), ~0u),
        nullptr));
    return imageFromReply(reply.get(), r.width(), r.height(), withAlpha);
}

// The root window's background picture, as desktop programs publish it.
xcb_pixmap_t rootBackground(xcb_connection_t* c, xcb_window_t root) {
    // The names are tried in order, and the first property holding one 32-bit pixmap ID wins.
    // onlyIfExists skips names that no client ever set.
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID", "_XSETROOT_ID"}) {
        const xcb_atom_t a = atom(c, name, true);
        if (a == XCB_ATOM_NONE) continue;
        Reply<xcb_get_property_reply_t> p(
            xcb_get_property_reply(c, xcb_get_property(c, 0, root, a, XCB_ATOM_PIXMAP, 0, 1), nullptr));
        // The value length counts bytes, so 4 means exactly one pixmap ID.
        if (p && p->format == 32 && xcb_get_property_value_length(p.get()) == 4) {
            return *static_cast<xcb_pixmap_t*>(xcb_get_property_value(p.get()));
        }
    }
    return XCB_NONE;
}

}  // namespace

bool compositingManagerRunning(const QtConnection& x) {
    xcb_connection_t* c = x.connection;
    Display* d = x.display;
    // The selection name carries the screen number, e.g. _NET_WM_CM_S0 for screen 0. This atom is
    // created if it is missing.
    const xcb_atom_t selection = atom(c, "_NET_WM_CM_S" + std::to_string(DefaultScreen(d)));
    if (selection == XCB_ATOM_NONE) return false;
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return owner && owner->owner != XCB_NONE;
}

void setWindowShape(const QtConnection& x, WId window, const QRegion& region) {
    Display* d = x.display;
    if (!window) return;
    std::vector<XRectangle> rects;
    rects.reserve(static_cast<std::size_t>(region.rectCount()));
    for (const QRect& r : region) {
        // The rectangles are in window coordinates, and X takes 16-bit values, hence the narrowing
        // casts.
        rects.push_back({static_cast<short>(r.x()), static_cast<short>(r.y()), static_cast<unsigned short>(r.width()),
                         static_cast<unsigned short>(r.height())});
    }
    // The input outline follows the bounding one.
    XShapeCombineRectangles(d, static_cast<Window>(window), ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, Unsorted);
    // The request is only queued until the flush.
    XFlush(d);
}

void clearWindowShape(const QtConnection& x, WId window) {
    Display* d = x.display;
    if (!window) return;
    // A None mask with ShapeSet removes the bounding shape, so the window is its plain rectangle
    // again.
    XShapeCombineMask(d, static_cast<Window>(window), ShapeBounding, 0, 0, 0 /* None */, ShapeSet);
    XFlush(d);
}

void setWindowInputShape(const QtConnection& x, std::uint32_t window, const QRegion& region) {
    Display* d = x.display;
    if (!window) return;
    std::vector<XRectangle> rects;
    for (const QRect& r : region) {
        rects.push_back({static_cast<short>(r.x()), static_cast<short>(r.y()), static_cast<unsigned short>(r.width()),
                         static_cast<unsigned short>(r.height())});
    }
    // Uses the same rectangle conversion as setWindowShape but changes only the input shape, so
    // what is drawn stays visible.
    XShapeCombineRectangles(d, static_cast<Window>(window), ShapeInput, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, Unsorted);
    XFlush(d);
}

QRegion dockWindowsRegion(const QtConnection& x) {
    xcb_connection_t* c = x.connection;
    xcb_screen_t* screen = defaultScreen(x);
    if (!screen) return {};
    const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE", true);
    const xcb_atom_t dock = atom(c, "_NET_WM_WINDOW_TYPE_DOCK", true);
    if (type == XCB_ATOM_NONE || dock == XCB_ATOM_NONE) return {};
    // Reads up to 32 atoms of _NET_WM_WINDOW_TYPE. The value length is in bytes, so n is length /
    // 4, and the window counts as a panel if any entry is the dock type.
    auto isDock = [&](xcb_window_t w) {
        Reply<xcb_get_property_reply_t> p(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, type, XCB_ATOM_ATOM, 0, 32), nullptr));
        if (!p || p->format != 32) return false;
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(p.get()));
        const int n = xcb_get_property_value_length(p.get()) / 4;
        for (int i = 0; i < n; ++i)
            if (atoms[i] == dock) return true;
        return false;
    };
    QRegion region;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0, n = xcb_query_tree_children_length(tree.get()); i < n; ++i) {
        const xcb_window_t top = children[i];
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top), nullptr));
        // Unviewable windows cover nothing on screen, so they are skipped before any property is
        // read.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        // A window manager may have framed the panel: look one level down too.
        bool found = isDock(top);
        if (!found) {
            Reply<xcb_query_tree_reply_t> inner(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
            if (inner) {
                const xcb_window_t* kids = xcb_query_tree_children(inner.get());
                for (int k = 0, m = xcb_query_tree_children_length(inner.get()); k < m && !found; ++k)
                    found = isDock(kids[k]);
            }
        }
        if (!found) continue;
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
        // Uses the top-level's geometry (the frame, when there is one) in root coordinates,
        // widened by its border on both sides: width 100 with border 1 gives 102.
        if (g) region += QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
    }
    return region;
}

QImage grabScreen(const QtConnection& x, const QRect& rect) {
    xcb_connection_t* c = x.connection;
    xcb_screen_t* screen = defaultScreen(x);
    if (!screen || rect.isEmpty()) return {};
    // Only the on-screen part is requested, because the server rejects a GetImage that reaches
    // outside the root.
    const QRect bounds = rect.intersected(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
    if (bounds.isEmpty()) return {};
    QImage part = getImage(c, screen->root, bounds, false);
    if (part.isNull() || bounds == rect) return part;
    QImage whole(rect.size(), QImage::Format_RGB32);
    whole.fill(Qt::black);
    QPainter p(&whole);
    // Off-screen parts stay black. For rect (-10, 0, 100, 50), the read part (0, 0, 90, 50) is
    // drawn at (10, 0).
    p.drawImage(bounds.topLeft() - rect.topLeft(), part);
    return whole;
}

std::uint32_t topLevelOf(const QtConnection& x, WId window) {
    xcb_connection_t* c = x.connection;
    if (!window) return 0;
    xcb_window_t w = static_cast<xcb_window_t>(window);
    // Walks up the parent links until the parent is the root, for at most 16 levels. Returns 0 if
    // no top-level is reached or a query fails.
    for (int depth = 0; depth < 16; ++depth) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!tree) return 0;
        // A window whose parent is None is the root itself, which is returned as it is.
        if (tree->parent == tree->root || tree->parent == XCB_NONE) return w;
        w = tree->parent;
    }
    return 0;
}

QImage grabBelowWindow(const QtConnection& x, WId window, const QRect& rect) {
    xcb_connection_t* c = x.connection;
    xcb_screen_t* screen = defaultScreen(x);
    const xcb_window_t top = topLevelOf(x, window);
    if (!screen || !top || rect.isEmpty()) return {};
    // QueryTree lists the root's children in stacking order, bottom first, and the loop below
    // relies on that order.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());

    // Where nothing lies below (no background picture, no window) the
    // picture stays transparent: the compositor's own backdrop shows through
    // there, one plain colour, which looks the same magnified or not.
    QImage out(rect.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    // The background is painted first so the windows below the canvas cover it. It may be smaller
    // than the screen, hence the clip to its size.
    if (const xcb_pixmap_t background = rootBackground(c, screen->root)) {
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, background), nullptr));
        if (g) {
            const QRect part = rect.intersected(QRect(0, 0, g->width, g->height));
            QImage img = part.isEmpty() ? QImage() : getImage(c, background, part, false);
            if (!img.isNull()) {
                painter.drawImage(part.topLeft() - rect.topLeft(), img);
            }
        }
    }
    // Children come bottom first; everything from our window up is left out.
    for (int i = 0; i < count && children[i] != top; ++i) {
        const xcb_window_t child = children[i];
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr));
        // Input-only windows have no pixels to read, so they are skipped along with unmapped ones.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
            attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            continue;
        }
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, child), nullptr));
        if (!g) continue;
        // The contents start inside the border: for x 100 and border 2, the frame starts at 102.
        const QRect frame(g->x + g->border_width, g->y + g->border_width, g->width, g->height);
        const QRect part = frame.intersected(rect);
        if (part.isEmpty()) continue;
        // GetImage takes window coordinates, so the clipped part is shifted by the frame's origin.
        // Alpha is kept only for depth 32 windows, whose pixels carry it.
        QImage img = getImage(c, child, part.translated(-frame.topLeft()), g->depth == 32);
        if (img.isNull()) continue;
        painter.drawImage(part.topLeft() - rect.topLeft(), img);
    }
    // Ends painting before the image leaves the function.
    painter.end();
    return out;
}

// ---- the input-only window -------------------------------------------------

InputOnlyWindow::InputOnlyWindow(const QtConnection& x, const QRect& geometry, Handler onInput)
    : x_(x), onInput_(std::move(onInput)) {
    // With no screen, window_ stays 0, every method returns early and the event filter is never
    // installed.
    xcb_connection_t* c = x_.connection;
    xcb_screen_t* screen = defaultScreen(x_);
    if (!screen) return;
    window_ = xcb_generate_id(c);
    // The values follow the order of the mask bits: override-redirect (1, so no window manager
    // frames or moves the window) comes before the event mask.
    const uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                      XCB_EVENT_MASK_LEAVE_WINDOW};
    // X does not allow a zero width or height, so both are at least 1. An input-only window must
    // have border width 0.
    xcb_create_window(c, 0 /* copy from parent */, window_, screen->root, static_cast<int16_t>(geometry.x()),
                      static_cast<int16_t>(geometry.y()), static_cast<uint16_t>(std::max(1, geometry.width())),
                      static_cast<uint16_t>(std::max(1, geometry.height())), 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, mask, values);
    xcb_flush(c);
    // Events reach nativeEventFilter only once the filter is installed here.
    if (auto* app = QCoreApplication::instance()) app->installNativeEventFilter(this);
}

InputOnlyWindow::~InputOnlyWindow() {
    // The filter is removed first, so no event reaches a half-destroyed object.
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    xcb_connection_t* c = x_.connection;
    if (window_) {
        xcb_destroy_window(c, window_);
        xcb_flush(c);
    }
    freeCursor();
}

void InputOnlyWindow::show(WId above) {
    xcb_connection_t* c = x_.connection;
    if (!window_) return;
    // Stacking siblings must share a parent, so the canvas's top-level (a child of the root) is
    // kept rather than the canvas window itself.
    above_ = topLevelOf(x_, above);
    xcb_map_window(c, window_);
    shown_ = true;
    restack();
}

void InputOnlyWindow::hide() {
    xcb_connection_t* c = x_.connection;
    shown_ = false;
    // Cleared so that the first event after the next show reports an Enter.
    inside_ = false;
    if (!window_) return;
    xcb_unmap_window(c, window_);
    xcb_flush(c);
}

void InputOnlyWindow::setGeometry(const QRect& geometry) {
    xcb_connection_t* c = x_.connection;
    if (!window_) return;
    // The values follow the order of the mask bits: x, y, width, height. The sizes stay at least
    // 1.
    const uint32_t values[] = {static_cast<uint32_t>(geometry.x()), static_cast<uint32_t>(geometry.y()),
                               static_cast<uint32_t>(std::max(1, geometry.width())),
                               static_cast<uint32_t>(std::max(1, geometry.height()))};
    xcb_configure_window(c, window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(c);
}

void InputOnlyWindow::restack() {
    xcb_connection_t* c = x_.connection;
    if (!window_ || !shown_) return;
    // With a sibling the window goes directly above above_; without one it goes to the top of all
    // the root's children.
    if (above_) {
        const uint32_t values[] = {above_, XCB_STACK_MODE_ABOVE};
        xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    } else {
        const uint32_t values[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_STACK_MODE, values);
    }
    xcb_flush(c);
}

// Also safe to call with no cursor; cursor_ ends at 0 either way.
void InputOnlyWindow::freeCursor() {
    Display* d = x_.display;
    if (cursor_) {
        XFreeCursor(d, cursor_);
        XFlush(d);
    }
    cursor_ = 0;
}

void InputOnlyWindow::setPointerShape(PointerShape shape, const QImage& image, QPoint hotSpot) {
    Display* d = x_.display;
    if (!window_) return;
    Cursor cursor = 0;
    const Window root = DefaultRootWindow(d);
    // Builds a two-colour cursor. Each row takes (w + 7) / 8 bytes, and pixel x sits at bit x % 8
    // of its byte, least significant first, as XCreateBitmapFromData reads it. A width of 20 gives
    // 3 bytes a row.
    auto bitmapCursor = [&](const QImage& source, QPoint hot) -> Cursor {
        const QImage img = source.convertToFormat(QImage::Format_ARGB32);
        const int w = img.width(), h = img.height();
        const int stride = (w + 7) / 8;
        std::vector<char> shapeBits(static_cast<std::size_t>(stride * h), 0);
        std::vector<char> maskBits(static_cast<std::size_t>(stride * h), 0);
        for (int y = 0; y < h; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < w; ++x) {
                const QRgb px = line[x];
                // Pixels under half opacity leave their mask bit clear and show nothing.
                if (qAlpha(px) < 128) continue;
                const std::size_t byte = static_cast<std::size_t>(y * stride + x / 8);
                maskBits[byte] = static_cast<char>(maskBits[byte] | (1 << (x % 8)));
                // Set bits take the foreground (black): the dark pixels.
                if (qGray(px) < 128) shapeBits[byte] = static_cast<char>(shapeBits[byte] | (1 << (x % 8)));
            }
        }
        Pixmap shapeMap =
            XCreateBitmapFromData(d, root, shapeBits.data(), static_cast<unsigned>(w), static_cast<unsigned>(h));
        Pixmap maskMap =
            XCreateBitmapFromData(d, root, maskBits.data(), static_cast<unsigned>(w), static_cast<unsigned>(h));
        XColor black{}, white{};
        white.red = white.green = white.blue = 0xffff;
        // The hot spot is clamped into the image: (40, -3) on a 32 by 32 image becomes (31, 0).
        const Cursor made = XCreatePixmapCursor(d, shapeMap, maskMap, &black, &white,
                                                static_cast<unsigned>(std::clamp(hot.x(), 0, w - 1)),
                                                static_cast<unsigned>(std::clamp(hot.y(), 0, h - 1)));
        // The cursor keeps its own copy of the shape, so the pixmaps can be freed at once.
        XFreePixmap(d, shapeMap);
        XFreePixmap(d, maskMap);
        return made;
    };
    switch (shape) {
        case PointerShape::Arrow: cursor = XCreateFontCursor(d, 68 /* XC_left_ptr */); break;
        case PointerShape::Crosshair: cursor = XCreateFontCursor(d, 34 /* XC_crosshair */); break;
        case PointerShape::Hidden: {
            // A single transparent pixel gives an empty mask and so an invisible cursor.
            QImage blank(1, 1, QImage::Format_ARGB32);
            blank.fill(Qt::transparent);
            cursor = bitmapCursor(blank, {});
            break;
        }
        case PointerShape::Image:
            // Without an image, it falls back to the crosshair.
            cursor = image.isNull() ? XCreateFontCursor(d, 34) : bitmapCursor(image, hotSpot);
            break;
    }
    XDefineCursor(d, window_, cursor);
    XFlush(d);
    // The new cursor is set before the old one is freed, so the window never refers to a freed
    // cursor.
    freeCursor();
    cursor_ = static_cast<std::uint32_t>(cursor);
}

bool InputOnlyWindow::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!window_ || eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // Masking with 0x7f drops the bit that marks events sent by another client, so those are
    // handled the same way.
    const uint8_t type = event->response_type & 0x7f;
    PointerInput in;
    switch (type) {
        case XCB_CONFIGURE_NOTIFY: {
            // Our canvas was restacked (raised among our windows): stay just above it.
            auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            // Only the notify about above_ that is delivered to above_ itself counts, not the
            // copies sent to its parent. Returning false lets Qt handle it too.
            if (above_ && e->window == above_ && e->event == above_) restack();
            return false;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
            // Events for other windows pass on to Qt untouched.
            if (e->event != window_) return false;
            in.position = QPointF(e->event_x, e->event_y);
            if (e->detail >= 4 && e->detail <= 7) {
                // Wheel steps come as presses of buttons 4 (up) to 7; their
                // releases carry nothing more.
                if (type == XCB_BUTTON_RELEASE) return true;
                in.kind = PointerInput::Kind::Scroll;
                // Button 4 gives +1 and button 5 gives -1. Buttons 6 and 7 (horizontal) become a
                // scroll with scrollY 0.
                in.scrollY = e->detail == 4 ? 1 : e->detail == 5 ? -1 : 0;
            } else {
                in.kind = type == XCB_BUTTON_PRESS ? PointerInput::Kind::Press : PointerInput::Kind::Release;
                in.button = e->detail;
            }
            // The state is the button state just before the event, so a press of button 1 reports
            // leftHeld false and its release reports true.
            in.leftHeld = (e->state & XCB_BUTTON_MASK_1) != 0;
            break;
        }
        case XCB_MOTION_NOTIFY: {
            auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
            if (e->event != window_) return false;
            in.kind = PointerInput::Kind::Motion;
            in.position = QPointF(e->event_x, e->event_y);
            in.leftHeld = (e->state & XCB_BUTTON_MASK_1) != 0;
            break;
        }
        case XCB_ENTER_NOTIFY:
        case XCB_LEAVE_NOTIFY: {
            auto* e = reinterpret_cast<xcb_enter_notify_event_t*>(event);
            if (e->event != window_) return false;
            // Crossings made by grabs (a press's own) are not the pointer moving.
            if (e->mode != XCB_NOTIFY_MODE_NORMAL) return true;
            in.kind = type == XCB_ENTER_NOTIFY ? PointerInput::Kind::Enter : PointerInput::Kind::Leave;
            in.position = QPointF(e->event_x, e->event_y);
            in.leftHeld = (e->state & XCB_BUTTON_MASK_1) != 0;
            break;
        }
        default: return false;
    }
    // The toolkit may take an enter event off the queue before it reaches
    // this filter (it looks ahead from its own window's leave event), so the
    // first event from inside counts as the pointer entering.
    std::vector<PointerInput> out;
    // Duplicate enters and leaves are swallowed. Any other event while not inside first reports an
    // Enter at the same position: a first motion at (5, 5) yields Enter (5, 5), then Motion (5,
    // 5).
    if (in.kind == PointerInput::Kind::Enter) {
        if (inside_) return true;
        inside_ = true;
    } else if (in.kind == PointerInput::Kind::Leave) {
        if (!inside_) return true;
        inside_ = false;
    } else if (!inside_) {
        inside_ = true;
        PointerInput enter = in;
        enter.kind = PointerInput::Kind::Enter;
        out.push_back(enter);
    }
    out.push_back(in);
    if (onInput_) {
        // The handler may destroy this window; keep what it needs.
        Handler handler = onInput_;
        for (const PointerInput& each : out) handler(each);
    }
    // Handled and swallowed events are not passed on to Qt.
    return true;
}

}  // namespace pm::x11
