#include "platform/x11/key_grab.h"

#include <QSocketNotifier>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include <spdlog/spdlog.h>

#include <xcb/xcb.h>

#include "platform/dispatch.h"
#include "platform/x11/global_input_monitor.h"

namespace pm::x11 {
namespace {

constexpr std::uint32_t kKeysymNumLock = 0xff7f;

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The key codes whose plain press types `keysym`.
std::vector<xcb_keycode_t> keycodesFor(xcb_connection_t* c, std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    std::vector<xcb_keycode_t> codes;
    if (!map || map->keysyms_per_keycode == 0) return codes;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    const int available = xcb_get_keyboard_mapping_keysyms_length(map.get()) / per;
    for (int i = 0; i < count && i < available; ++i)
        if (syms[static_cast<std::ptrdiff_t>(i) * per] == keysym)
            codes.push_back(static_cast<xcb_keycode_t>(first + i));
    return codes;
}

// The modifier bit that Num Lock sets (Mod2 on nearly every keyboard map).
std::uint16_t numLockMask(xcb_connection_t* c) {
    const std::vector<xcb_keycode_t> numLock = keycodesFor(c, kKeysymNumLock);
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!mods || numLock.empty()) return XCB_MOD_MASK_2;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
    const int per = mods->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < per; ++k)
            for (xcb_keycode_t code : numLock)
                if (codes[mod * per + k] == code) return static_cast<std::uint16_t>(1u << mod);
    return XCB_MOD_MASK_2;
}

}  // namespace

struct KeyGrab::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    struct Grab {
        xcb_keycode_t key;
        std::uint16_t modifiers;
    };
    std::vector<Grab> grabs;
    std::unique_ptr<QSocketNotifier> notifier;
    // False once the grab has ended: presses already posted are dropped.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    Callback onPress;

    ~Impl() {
        *alive = false;
        notifier.reset();
        if (!connection) return;
        for (const Grab& g : grabs) xcb_ungrab_key(connection, g.key, root, g.modifiers);
        // A round trip: the key is the focused window's again when this returns.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        xcb_disconnect(connection);
    }

    // Reads what the server sent; each press is handed to the main queue, so
    // that the callback may end the grab.
    void drain() {
        int presses = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++presses;
            std::free(event);
        }
        if (xcb_connection_has_error(connection)) {
            spdlog::warn("[KeyGrab] the display connection broke");
            notifier->setEnabled(false);
        }
        for (int i = 0; i < presses; ++i) {
            mainQueue().async([alive = alive, onPress = onPress] {
                if (*alive) onPress();
            });
        }
    }
};

KeyGrab::KeyGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyGrab::~KeyGrab() = default;

std::unique_ptr<KeyGrab> KeyGrab::start(std::uint32_t keysym, Callback onPress, const std::string& displayName) {
    const std::string& name = displayName.empty() ? monitoredDisplayName() : displayName;
    int screenNumber = 0;
    auto impl = std::make_unique<Impl>();
    impl->onPress = std::move(onPress);
    impl->connection = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
    if (xcb_connection_has_error(impl->connection)) {
        xcb_disconnect(impl->connection);
        impl->connection = nullptr;
        spdlog::info("[KeyGrab] no X display to take a key from");
        return nullptr;
    }
    xcb_connection_t* c = impl->connection;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return nullptr;
    impl->root = screens.data->root;

    const std::vector<xcb_keycode_t> keys = keycodesFor(c, keysym);
    if (keys.empty()) {
        spdlog::warn("[KeyGrab] no key types keysym {:#x}", keysym);
        return nullptr;
    }
    const std::uint16_t numLock = numLockMask(c);
    const std::uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, numLock,
                                      static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLock)};
    bool plainTaken = false;
    for (xcb_keycode_t key : keys) {
        for (std::uint16_t modifiers : variants) {
            const xcb_void_cookie_t cookie =
                xcb_grab_key_checked(c, 0, impl->root, modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                // BadAccess: another client holds this combination.
                spdlog::warn("[KeyGrab] key {} with modifiers {:#x} is held by another client (error {})", key,
                             modifiers, error->error_code);
                std::free(error);
                continue;
            }
            impl->grabs.push_back({key, modifiers});
            plainTaken = plainTaken || modifiers == 0;
        }
    }
    if (!plainTaken) return nullptr;

    impl->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    Impl* raw = impl.get();
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated, [raw] { raw->drain(); });
    // Events read while the requests above waited for their answers.
    raw->drain();
    return std::unique_ptr<KeyGrab>(new KeyGrab(std::move(impl)));
}

}  // namespace pm::x11
