#include "platform/x11/screen_changes.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

namespace pm::x11 {

namespace {

template <typename T>
struct Freed {
    T* p;
    explicit Freed(T* reply) : p(reply) {}
    ~Freed() { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'd
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

}  // namespace

struct ScreenChanges::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_damage_damage_t damage = 0;
    xcb_xfixes_region_t region = 0;
    bool failed = false;

    ~Impl() {
        if (conn) xcb_disconnect(conn);
    }

    // Throws away the events of the connection (the damage's own notices,
    // which say no more than the next take will); an error among them means
    // a request was refused.
    bool drainEvents() {
        bool ok = true;
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
            if (e->response_type == 0) ok = false;
            std::free(e);  // NOLINT(cppcoreguidelines-no-malloc): xcb's events are malloc'd
        }
        return ok && xcb_connection_has_error(conn) == 0;
    }
};

std::unique_ptr<ScreenChanges> ScreenChanges::start(const std::string& displayName) {
    auto impl = std::make_unique<Impl>();
    int screenNumber = 0;
    impl->conn = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!impl->conn || xcb_connection_has_error(impl->conn) != 0) return nullptr;
    xcb_connection_t* c = impl->conn;
    const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixesExt = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!damageExt || !damageExt->present || !fixesExt || !fixesExt->present) return nullptr;
    // Both extensions want their version asked before any other request.
    const auto fixesCookie = xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION);
    const auto damageCookie = xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION);
    Freed fixes(xcb_xfixes_query_version_reply(c, fixesCookie, nullptr));
    Freed damage(xcb_damage_query_version_reply(c, damageCookie, nullptr));
    if (!fixes || fixes->major_version < 2 || !damage || damage->major_version < 1) return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0) return nullptr;
    const xcb_window_t root = it.data->root;
    impl->region = xcb_generate_id(c);
    impl->damage = xcb_generate_id(c);
    const auto regionCookie = xcb_xfixes_create_region_checked(c, impl->region, 0, nullptr);
    // One notice when something is drawn on an area found clean: the notices
    // are not read for the areas (take asks for them), so the fewest.
    const auto damageCreated = xcb_damage_create_checked(c, impl->damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    Freed regionError(xcb_request_check(c, regionCookie));
    Freed damageError(xcb_request_check(c, damageCreated));
    if (regionError || damageError || !impl->drainEvents()) return nullptr;
    return std::unique_ptr<ScreenChanges>(new ScreenChanges(std::move(impl)));
}

ScreenChanges::ScreenChanges(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScreenChanges::~ScreenChanges() = default;

bool ScreenChanges::take(std::vector<ScreenArea>& areas, PointerPicture* pointer) {
    Impl& d = *impl_;
    if (d.failed) return false;
    xcb_connection_t* c = d.conn;
    // The damage so far moves into the region (and is cleared), the region
    // is read back; the pointer is read in the same round trip.
    const auto subtracted = xcb_damage_subtract_checked(c, d.damage, XCB_NONE, d.region);
    const auto fetched = xcb_xfixes_fetch_region(c, d.region);
    xcb_xfixes_get_cursor_image_cookie_t pointerCookie{};
    if (pointer) pointerCookie = xcb_xfixes_get_cursor_image(c);
    Freed region(xcb_xfixes_fetch_region_reply(c, fetched, nullptr));
    Freed image(pointer ? xcb_xfixes_get_cursor_image_reply(c, pointerCookie, nullptr) : nullptr);
    Freed subtractError(xcb_request_check(c, subtracted));
    if (!region || subtractError || (pointer && !image) || !d.drainEvents()) {
        d.failed = true;
        return false;
    }
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.p);
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.p);
    for (int i = 0; i < count; ++i) areas.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (pointer) {
        pointer->x = image->x - image->xhot;
        pointer->y = image->y - image->yhot;
        pointer->width = image->width;
        pointer->height = image->height;
        pointer->serial = image->cursor_serial;
        const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(image.p);
        const int n = xcb_xfixes_get_cursor_image_cursor_image_length(image.p);
        pointer->pixels.assign(px, px + std::max(0, n));
        if (pointer->pixels.size() < static_cast<std::size_t>(pointer->width) * pointer->height) {
            pointer->width = pointer->height = 0;
            pointer->pixels.clear();
        }
    }
    return true;
}

}  // namespace pm::x11
