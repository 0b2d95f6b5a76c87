// Microphones are PulseAudio sources, found by name.
#include <pulse/pulseaudio.h>

#include <chrono>

#include "media/capture/capture_session.h"

namespace pm {

namespace {

// Shared between the polling loop and the callback through userdata; done tells the loop to stop.
struct Lookup {
    std::optional<CaptureDevice> device;
    bool done = false;
};

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* l = static_cast<Lookup*>(userdata);
    // PulseAudio calls back once per matching source and then with eol set, positive at the end
    // and negative on error; either ends the lookup.
    if (eol != 0 || !info) {
        l->done = true;
        return;
    }
    CaptureDevice d;
    d.uniqueID = info->name ? info->name : "";
    // A source without a description shows its name instead.
    d.localizedName = info->description ? info->description : d.uniqueID;
    l->device = d;
}

}  // namespace

// Blocks the caller for up to 3 seconds on a private mainloop; an empty ID, a failed connection,
// an unknown source or a timeout all give nullopt.
std::optional<CaptureDevice> audioDeviceWithUniqueID(const std::string& uniqueID) {
    if (uniqueID.empty()) return std::nullopt;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return std::nullopt;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Pelmarot");
    Lookup lookup;
    // With NOAUTOSPAWN, no sound server is started when none runs; the connection simply fails.
    if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        pa_operation* op = nullptr;
        while (std::chrono::steady_clock::now() < deadline) {
            pa_context_state_t st = pa_context_get_state(ctx);
            if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) break;
            // The query is sent once, only after the context is ready; op staying set keeps it
            // from being sent again.
            if (st == PA_CONTEXT_READY && !op) {
                op = pa_context_get_source_info_by_name(ctx, uniqueID.c_str(), onSourceInfo, &lookup);
                if (!op) break;
            }
            if (lookup.done) break;
            // A 100 ms poll timeout, given in microseconds, lets the deadline be checked even when
            // nothing arrives.
            if (pa_mainloop_prepare(loop, 100000) < 0) break;
            if (pa_mainloop_poll(loop) < 0) break;
            if (pa_mainloop_dispatch(loop) < 0) break;
        }
        if (op) pa_operation_unref(op);
        pa_context_disconnect(ctx);
    }
    if (ctx) pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return lookup.device;
}

}  // namespace pm
