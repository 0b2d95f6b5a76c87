/*
 * Talks to a PulseAudio server through one threaded main loop owned by Connection::Loop. Each
 * public call takes the loop lock, makes sure the context is READY (reconnecting when it dropped),
 * starts an operation and waits on the loop until a callback signals. listSources gathers modules,
 * then sinks, then sources, so that a monitor source can be traced to its sink and that sink's
 * module. Subscriptions register listeners that the subscribe callback runs on source events.
 * Level streams record from a source and hand the RMS power of each fragment to a handler on the
 * loop thread.
 */
#include "platform/devices/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

namespace pm::devices::pulse {
namespace {

// A null list and a missing key both give an empty string, so callers cannot tell them apart.
std::string prop(pa_proplist* list, const char* key) {
    if (!list) return {};
    const char* v = pa_proplist_gets(list, key);
    return v ? std::string(v) : std::string();
}

}  // namespace

// The main loop and the context. Every call takes the main loop's lock;
// callbacks run on the loop's thread with the lock held.
class Connection::Loop {
public:
    // If the loop thread cannot start, loop_ stays null. Every public entry point checks loop()
    // and then gives up with false, empty or null without touching PulseAudio.
    Loop() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }
    // The context is torn down under the lock so that no callback runs against it. The lock is
    // released before stop, because stop ends the loop thread.
    ~Loop() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Locked access; returns false when no server answers.
    bool ensureConnected() {
        if (!loop_) return false;
        // Waiting releases the lock: another caller may be connecting.
        while (connecting_) pa_threaded_mainloop_wait(loop_);
        // A READY context is reused; any other state (failed, terminated or never made) falls
        // through to a fresh connect.
        if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
        // connecting_ stays set while connect() waits, so a second caller parks in the loop above
        // instead of replacing the context mid-handshake. The signal afterwards wakes those
        // waiters to re-check the state.
        connecting_ = true;
        bool ok = connect();
        connecting_ = false;
        pa_threaded_mainloop_signal(loop_, 0);
        return ok;
    }

    // The caller must hold the loop lock. Any old context is dropped, then a new one waits, with
    // the lock released while sleeping, until the state callback reports READY or a bad state.
    // NOAUTOSPAWN starts no server when none runs, so this returns false instead.
    bool connect() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Pelmarot");
        if (!context_) return false;
        pa_context_set_state_callback(context_, &Loop::onContextState, this);
        pa_context_set_subscribe_callback(context_, &Loop::onSubscribeEvent, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        for (;;) {
            pa_context_state_t st = pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) return false;
            pa_threaded_mainloop_wait(loop_);
        }
        // Only source events are subscribed, so listeners fire only for sources. The operation is
        // released without waiting for its reply.
        pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        return true;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Sleeps, with the lock released during each wait, until the operation leaves RUNNING. It
    // depends on the operation's callback signalling the loop at the end of its list. A null op,
    // where the request could not be sent, returns at once.
    void waitFor(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }

    // Ids start at 1 and only grow, so a removed id is never handed out again. This uses its own
    // mutex because subscribeSources calls it without the loop lock.
    unsigned long addListener(std::function<void()> f) {
        std::lock_guard<std::mutex> g(listenersMutex_);
        listeners_[++nextListener_] = std::make_shared<std::function<void()>>(std::move(f));
        return nextListener_;
    }
    void removeListener(unsigned long id) {
        std::lock_guard<std::mutex> g(listenersMutex_);
        listeners_.erase(id);
    }

private:
    // Wakes whichever thread is waiting in connect for a state change.
    static void onContextState(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Loop*>(self)->loop_, 0);
    }
    // Runs on the loop thread. The listeners are copied as shared pointers under the mutex and
    // called after it is released. A listener may therefore add or remove listeners, itself
    // included, and a removed one stays alive until its call returns.
    static void onSubscribeEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
        auto* c = static_cast<Loop*>(self);
        std::vector<std::shared_ptr<std::function<void()>>> copy;
        {
            std::lock_guard<std::mutex> g(c->listenersMutex_);
            for (auto& [id, f] : c->listeners_) copy.push_back(f);
        }
        for (auto& f : copy) (*f)();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool connecting_ = false;
    std::mutex listenersMutex_;
    std::map<unsigned long, std::shared_ptr<std::function<void()>>> listeners_;
    unsigned long nextListener_ = 0;
};

// Making a Connection starts the loop thread at once; the server is first contacted by the first
// call that needs it.
Connection::Connection() : loop_(std::make_unique<Loop>()) {}
Connection::~Connection() = default;

namespace {

// Holds the loop lock for a scope; the waits inside ensureConnected and waitFor release it only
// while sleeping.
struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
};

// Shared by the three list callbacks through their userdata. It lives on listSources' stack and is
// used only while waitFor blocks.
struct ListState {
    Connection::Loop* conn;
    std::vector<SourceRecord> sources;
    std::map<uint32_t, std::pair<std::string, uint32_t>> sinks;  // index -> name, owner module
    std::map<uint32_t, std::string> modules;                     // index -> name
};

// Owns one listener id; destroying it unregisters the callback.
class PulseSubscription : public Subscription {
public:
    PulseSubscription(Connection::Loop& connection, unsigned long id) : connection_(connection), id_(id) {}
    ~PulseSubscription() override { connection_.removeListener(id_); }

private:
    Connection::Loop& connection_;
    unsigned long id_;
};

class PulseLevelStream : public LevelStream {
public:
    PulseLevelStream(Connection::Loop& connection, PowerHandler onPower)
        : connection_(connection), onPower_(std::move(onPower)) {}
    ~PulseLevelStream() override { stop(); }

    bool open(const std::string& source) {
        Connection::Loop& c = connection_;
        if (!c.loop()) return false;
        Lock lock(c.loop());
        if (!c.ensureConnected()) return false;
        pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, 48000, 1};
        stream_ = pa_stream_new(c.context(), "Pelmarot microphone level", &ss, nullptr);
        if (!stream_) return false;
        pa_stream_set_read_callback(stream_, &PulseLevelStream::onRead, this);
        pa_stream_set_state_callback(stream_, &PulseLevelStream::onState, this);
        // maxlength of -1 leaves the server's default. fragsize asks for 960 float samples per
        // fragment, and 960 / 48000 Hz = 0.02 s. ADJUST_LATENCY lets the server size its buffering
        // to that fragment.
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = uint32_t(sizeof(float) * 960);  // 20 ms
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
            pa_stream_unref(stream_);
            stream_ = nullptr;
            return false;
        }
        // Blocks until the stream is READY. On failure both callbacks are cleared before the
        // unref, so none can reach this object afterwards.
        for (;;) {
            pa_stream_state_t st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(st)) {
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_unref(stream_);
                stream_ = nullptr;
                return false;
            }
            pa_threaded_mainloop_wait(c.loop());
        }
    }

    // Both callbacks are cleared under the lock before disconnecting, so once stop returns onRead
    // can no longer call onPower_. The destructor relies on this.
    void stop() override {
        Connection::Loop& c = connection_;
        if (!c.loop()) return;
        Lock lock(c.loop());
        if (!stream_) return;
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

private:
    static void onState(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseLevelStream*>(self)->connection_.loop(), 0);
    }
    // Drains every readable chunk: peek exposes the next one, rmsPowerDbfs measures it as bytes /
    // sizeof(float) samples (3840 bytes gives 960), and drop releases it. A null data pointer with
    // nonzero size is a gap and is reported as minus infinity dB.
    static void onRead(pa_stream* s, size_t, void* self) {
        auto* me = static_cast<PulseLevelStream*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            // On a peek error the callback ends and the remaining data stays buffered for the next
            // read callback.
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            if (bytes == 0) break;
            if (data) {
                float p = rmsPowerDbfs(static_cast<const float*>(data), bytes / sizeof(float), 1);
                me->onPower_(p);
            } else {
                me->onPower_(-INFINITY);  // a hole: silence
            }
            pa_stream_drop(s);
        }
    }

    Connection::Loop& connection_;
    PowerHandler onPower_;
    pa_stream* stream_ = nullptr;
};

}  // namespace

// Connects when needed, so a first call may block until the handshake ends.
bool serverAnswers(Connection& connection) {
    Connection::Loop& c = connection.loop();
    if (!c.loop()) return false;
    Lock lock(c.loop());
    return c.ensureConnected();
}

// Three list requests run one after another under the lock. Modules and sinks go first, because
// each monitor source looks up its sink and that sink's owner module in the maps they fill.
std::vector<SourceRecord> listSources(Connection& connection) {
    Connection::Loop& c = connection.loop();
    if (!c.loop()) return {};
    Lock lock(c.loop());
    if (!c.ensureConnected()) return {};
    ListState state{&c, {}, {}, {}};
    c.waitFor(pa_context_get_module_info_list(
        c.context(),
        [](pa_context*, const pa_module_info* i, int eol, void* ud) {
            auto* st = static_cast<ListState*>(ud);
            // Each list callback is called once more with eol set (or without info) at the end.
            // Only then does it signal, which lets waitFor see that the operation has finished.
            if (eol || !i) {
                pa_threaded_mainloop_signal(st->conn->loop(), 0);
                return;
            }
            st->modules[i->index] = i->name ? i->name : "";
        },
        &state));
    c.waitFor(pa_context_get_sink_info_list(
        c.context(),
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            auto* st = static_cast<ListState*>(ud);
            if (eol || !i) {
                pa_threaded_mainloop_signal(st->conn->loop(), 0);
                return;
            }
            st->sinks[i->index] = {i->name ? i->name : "", i->owner_module};
        },
        &state));
    c.waitFor(pa_context_get_source_info_list(
        c.context(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* st = static_cast<ListState*>(ud);
            if (eol || !i) {
                pa_threaded_mainloop_signal(st->conn->loop(), 0);
                return;
            }
            SourceRecord r;
            r.name = i->name ? i->name : "";
            // A source without a description shows its name instead.
            r.description = i->description ? i->description : r.name;
            r.driver = i->driver ? i->driver : "";
            r.vendor = prop(i->proplist, "device.vendor.name");
            r.product = prop(i->proplist, "device.product.name");
            if (r.product.empty()) r.product = prop(i->proplist, "device.product.id");
            r.traits.bus = prop(i->proplist, "device.bus");
            r.traits.deviceClass = prop(i->proplist, "device.class");
            r.traits.formFactor = prop(i->proplist, "device.form_factor");
            // Ordinary inputs have monitor_of_sink equal to PA_INVALID_INDEX. Any other value is a
            // sink index: for sink 3 owned by module 12, the source gets sink 3's name and the
            // name stored for module 12.
            r.traits.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
            if (r.traits.isMonitor) {
                auto it = st->sinks.find(i->monitor_of_sink);
                if (it != st->sinks.end()) {
                    r.monitorOfSinkName = it->second.first;
                    auto m = st->modules.find(it->second.second);
                    if (m != st->modules.end()) r.sinkModule = m->second;
                }
            }
            r.suspended = i->state == PA_SOURCE_SUSPENDED;
            r.running = i->state == PA_SOURCE_RUNNING;
            st->sources.push_back(std::move(r));
        },
        &state));
    return std::move(state.sources);
}

// The lock is released before addListener, which takes its own mutex. The returned subscription
// removes the listener when it is destroyed.
std::unique_ptr<Subscription> subscribeSources(Connection& connection, std::function<void()> onChange) {
    Connection::Loop& c = connection.loop();
    if (!c.loop()) return nullptr;
    {
        Lock lock(c.loop());
        if (!c.ensureConnected()) return nullptr;
    }
    return std::make_unique<PulseSubscription>(c, c.addListener(std::move(onChange)));
}

// open blocks until the stream is READY. When it fails, the half-made stream is destroyed here and
// null is returned.
std::unique_ptr<LevelStream> openLevelStream(Connection& connection, const std::string& sourceName,
                                             PowerHandler onPower) {
    auto s = std::make_unique<PulseLevelStream>(connection.loop(), std::move(onPower));
    if (!s->open(sourceName)) return nullptr;
    return s;
}

}  // namespace pm::devices::pulse
