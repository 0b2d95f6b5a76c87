// Loaded into xdg-desktop-portal-wlr 0.7 (LD_PRELOAD) on the Wayland test
// desktop only. That version refuses to start a screen cast unless the
// compositor offers the output in a DMA-BUF format too, which wlroots does
// only with a GPU renderer; a headless desktop with no GPU (pixman) offers
// shared memory alone. Here each screencopy frame's shared memory format is
// also announced as a DMA-BUF one, so the portal goes on; with no GPU device
// it offers PipeWire shared memory buffers only, and the pictures are copied
// through wl_shm as on any desktop.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);
typedef void (*any_event)(void);

// zwlr_screencopy_frame_v1's events, in the protocol's order (version 3).
struct frame_listener {
    void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                   uint32_t stride);
    void (*flags)(void);
    void (*ready)(void);
    void (*failed)(void);
    void (*damage)(void);
    void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height);
    void (*buffer_done)(void);
};

// The portal gives every frame the same listener.
static const struct frame_listener* portal_listener;
static struct frame_listener wrapped;

// wl_shm's two formats of its own number; the others are DRM fourccs already.
static uint32_t drm_format_of(uint32_t shm_format) {
    if (shm_format == 0) return 0x34325241u;  // ARGB8888
    if (shm_format == 1) return 0x34325258u;  // XRGB8888
    return shm_format;
}

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                      uint32_t stride) {
    portal_listener->buffer(data, frame, format, width, height, stride);
    if (portal_listener->linux_dmabuf) portal_listener->linux_dmabuf(data, frame, drm_format_of(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, any_event* implementation, void* data) {
    static int (*next)(struct wl_proxy*, any_event*, void*);
    if (!next) next = (int (*)(struct wl_proxy*, any_event*, void*))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        portal_listener = (const struct frame_listener*)implementation;
        wrapped = *portal_listener;
        wrapped.buffer = on_buffer;
        return next(proxy, (any_event*)&wrapped, data);
    }
    return next(proxy, implementation, data);
}
