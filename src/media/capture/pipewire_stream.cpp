/*
 * Reads a screen through PipeWire on a thread loop of its own. open connects to the given remote,
 * offers packed 32-bit raw video in any size and rate, and installs callbacks that run on the
 * loop's thread. The format callback records the agreed size and format and asks for buffers in
 * shared memory. The process callback copies each buffer into the newest picture under the mutex,
 * and the reader thread takes that picture with takeNewer. State and core events update the alive
 * and paused flags the grab thread polls. close tears everything down in an order that keeps the
 * loop's thread away from freed objects.
 */
#include "media/capture/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace pm::capture_detail {

namespace {

// pw_init may run only once per process even when several streams are opened, so call_once guards
// it.
void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Alpha is ignored, so x and A variants map to the same FFmpeg format. Any other format gives
// AV_PIX_FMT_NONE, and picture then drops every buffer.
AVPixelFormat avFormatOf(uint32_t spaFormat) {
    switch (spaFormat) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA: return AV_PIX_FMT_BGR0;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA: return AV_PIX_FMT_RGB0;
        default: return AV_PIX_FMT_NONE;
    }
}

// Declared ahead so open can install them before their definitions further down.
void onParamChanged(void* data, uint32_t id, const struct spa_pod* param);
void onProcess(void* data);
void onStateChanged(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error);
void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);

}  // namespace

// The event tables and hooks must stay at fixed addresses while registered. Heap storage gives
// them that, and close frees them only after the stream and core are gone.
struct PipeWireStream::Listeners {
    PipeWireStream* owner = nullptr;
    pw_stream_events streamEvents{};
    pw_core_events coreEvents{};
    spa_hook streamHook{};
    spa_hook coreHook{};
};

namespace {

PipeWireStream* ownerOf(void* data) { return static_cast<PipeWireStream*>(data); }

// Only a negotiated Format of raw video is acted on; other params and media types are ignored.
void onParamChanged(void* data, uint32_t id, const struct spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    ownerOf(data)->formatChanged(static_cast<int>(info.size.width), static_cast<int>(info.size.height),
                                 avFormatOf(info.format));
}

void onStateChanged(void* data, enum pw_stream_state, enum pw_stream_state state, const char* error) {
    spdlog::info("[Recorder] Screen stream {}", pw_stream_state_as_string(state));
    // Streaming clears any pause, and a pause counts only after the stream has streamed.
    ownerOf(data)->stateChanged(state == PW_STREAM_STATE_STREAMING, state == PW_STREAM_STATE_PAUSED);
    // Both an error and a disconnect end the stream. ended logs only the first of these.
    if (state == PW_STREAM_STATE_ERROR)
        ownerOf(data)->ended(error ? error : "the stream failed");
    else if (state == PW_STREAM_STATE_UNCONNECTED)
        ownerOf(data)->ended("the stream was disconnected");
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    if (id == PW_ID_CORE) {
        spdlog::warn("[Recorder] PipeWire: {} ({})", message ? message : "", spa_strerror(res));
        // -EPIPE on the core object means the connection to the remote was lost.
        if (res == -EPIPE) ownerOf(data)->ended("the PipeWire remote closed");
    }
}

}  // namespace

PipeWireStream::PipeWireStream() = default;
PipeWireStream::~PipeWireStream() { close(); }

// close first, so a second open starts from nothing. On the first two failures nothing has taken
// fd yet, so it is closed here.
bool PipeWireStream::open(int fd, std::uint32_t node, std::string* error) {
    close();
    initPipeWire();
    listeners_ = std::make_unique<Listeners>();
    listeners_->owner = this;
    loop_ = pw_thread_loop_new("pm-screencast", nullptr);
    if (!loop_) {
        ::close(fd);
        *error = "cannot make PipeWire's thread";
        return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
        ::close(fd);
        *error = "cannot start PipeWire's thread";
        close();
        return false;
    }
    // Once the loop's thread runs, core and stream calls are made under its lock. Each failure
    // path unlocks before close, which takes the lock itself.
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (!core_) {
        pw_thread_loop_unlock(loop_);
        *error = "cannot connect to PipeWire through the portal's remote";
        close();
        return false;
    }
    listeners_->coreEvents.version = PW_VERSION_CORE_EVENTS;
    listeners_->coreEvents.error = &onCoreError;
    pw_core_add_listener(core_, &listeners_->coreHook, &listeners_->coreEvents, this);

    stream_ = pw_stream_new(core_, "Pelmarot screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) {
        pw_thread_loop_unlock(loop_);
        *error = "cannot make a PipeWire stream";
        close();
        return false;
    }
    listeners_->streamEvents.version = PW_VERSION_STREAM_EVENTS;
    listeners_->streamEvents.param_changed = &onParamChanged;
    listeners_->streamEvents.state_changed = &onStateChanged;
    listeners_->streamEvents.process = &onProcess;
    pw_stream_add_listener(stream_, &listeners_->streamHook, &listeners_->streamEvents, this);

    // Packed 32-bit pixels in shared memory, any size and rate.
    uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    // Default 1920x1080 from 1x1 up to 16384x16384. Rates run from 0/1 to 1000/1 with 30/1
    // preferred.
    spa_rectangle defSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction defRate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
    spa_pod_frame frame{};
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    {
        spa_pod_frame choice{};
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
        // In an SPA Enum choice the first value is the preferred one and the rest are the
        // alternatives.
        for (uint32_t f : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                           SPA_VIDEO_FORMAT_RGBA})
            spa_pod_builder_id(&b, f);
        spa_pod_builder_pop(&b, &choice);
    }
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    {
        spa_pod_frame choice{};
        // A Range choice lists its default, then its minimum, then its maximum.
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
        spa_pod_builder_rectangle(&b, defSize.width, defSize.height);
        spa_pod_builder_rectangle(&b, minSize.width, minSize.height);
        spa_pod_builder_rectangle(&b, maxSize.width, maxSize.height);
        spa_pod_builder_pop(&b, &choice);
    }
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    {
        spa_pod_frame choice{};
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
        spa_pod_builder_fraction(&b, defRate.num, defRate.denom);
        spa_pod_builder_fraction(&b, minRate.num, minRate.denom);
        spa_pod_builder_fraction(&b, maxRate.num, maxRate.denom);
        spa_pod_builder_pop(&b, &choice);
    }
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame))};
    // Set while the lock is still held, so an ended() that runs after the unlock clears it rather
    // than being overwritten.
    alive_ = true;
    // MAP_BUFFERS makes datas[0].data a mapped pointer even for memfd buffers, which is what
    // onProcess reads.
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(loop_);
    if (rc < 0) {
        alive_ = false;
        *error = std::string("cannot connect to the screen's PipeWire stream: ") + spa_strerror(rc);
        close();
        return false;
    }
    return true;
}

// Works on a partly opened stream and when called twice, since each pointer is checked and nulled.
// The stream and core go under the loop lock. The loop is stopped after unlocking, the context
// only once its thread is gone, and the listeners last, when no callback can reach them.
void PipeWireStream::close() {
    alive_ = false;
    streamed_ = false;
    pausedSinceUs_ = 0;
    if (loop_) pw_thread_loop_lock(loop_);
    if (stream_) {
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    if (core_) {
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    if (loop_) {
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
    }
    if (context_) {
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    if (loop_) {
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }
    listeners_.reset();
}

// picture reads these under the same mutex.
void PipeWireStream::formatChanged(int width, int height, AVPixelFormat format) {
    {
        std::lock_guard lock(mutex_);
        width_ = width;
        height_ = height;
        format_ = format;
    }
    spdlog::info("[Recorder] Screen stream: {}x{} {}", width, height,
                 format == AV_PIX_FMT_BGR0   ? "BGRx"
                 : format == AV_PIX_FMT_RGB0 ? "RGBx"
                                             : "unusable");
    // Shared memory (mapped by the stream), never DMA-BUF.
    uint8_t buffer[256];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    spa_pod_frame frame{};
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    {
        spa_pod_frame choice{};
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
        // A flags bitmask of the accepted buffer types, which leaves DMA-BUF out.
        spa_pod_builder_int(&b, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
        spa_pod_builder_pop(&b, &choice);
    }
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame))};
    // Called from param_changed, so it runs on the loop's thread, which already holds the loop.
    pw_stream_update_params(stream_, params, 1);
}

void PipeWireStream::picture(const std::uint8_t* data, int stride, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (format_ == AV_PIX_FMT_NONE || width_ <= 0 || height_ <= 0) return;
    const std::size_t row = static_cast<std::size_t>(width_) * 4;
    // A stride of 0 or less is taken to mean tightly packed rows.
    if (stride <= 0) stride = static_cast<int>(row);
    // The last row needs only row bytes, not a whole stride. For example, width 1920 gives row
    // 7680; with stride 7680 and height 1080 the buffer needs 7680*1079+7680 = 8294400 bytes, and
    // a smaller one is dropped.
    if (static_cast<std::size_t>(stride) < row ||
        size < static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_ - 1) + row)
        return;
    // Copying row by row drops the stride padding. resize reuses the storage that takeNewer
    // swapped in.
    latest_.pixels.resize(row * static_cast<std::size_t>(height_));
    for (int y = 0; y < height_; ++y)
        std::memcpy(latest_.pixels.data() + row * y, data + static_cast<std::size_t>(stride) * y, row);
    latest_.width = width_;
    latest_.height = height_;
    latest_.format = format_;
    // The reader compares this count with its own to see whether a picture is new.
    ++latest_.sequence;
    ++received_;
}

void PipeWireStream::ended(const std::string& why) {
    // exchange makes only the first end log a warning.
    if (alive_.exchange(false)) spdlog::warn("[Recorder] The screen stream ended: {}", why);
}

void PipeWireStream::stateChanged(bool streaming, bool paused) {
    if (streaming) {
        streamed_ = true;
        pausedSinceUs_ = 0;
    } else if (paused && streamed_ && pausedSinceUs_ == 0) {
        pausedSinceUs_ =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
    }
}

bool PipeWireStream::takeNewer(LatestPicture& out) {
    std::lock_guard lock(mutex_);
    // After a swap latest_ keeps its sequence, so a second call without a new picture returns
    // false.
    if (latest_.sequence == out.sequence || latest_.pixels.empty()) return false;
    // The newest picture goes to the reader; its old pixels are the next
    // picture's room.
    std::swap(out.pixels, latest_.pixels);
    out.width = latest_.width;
    out.height = latest_.height;
    out.format = latest_.format;
    out.sequence = latest_.sequence;
    return true;
}

namespace {

// The process callback: dequeue one buffer, copy it if usable, and hand it back.
void onProcess(void* data) {
    auto* self = ownerOf(data);
    pw_stream* stream = self->rawStream();
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer) return;
    spa_buffer* buf = buffer->buffer;
    if (buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
        const spa_data& d = buf->datas[0];
        // Offset and size are clamped to maxsize so the read stays inside the mapped memory. With
        // maxsize 100 and offset 120, offset becomes 100 and size 0, so the buffer is skipped.
        const auto offset = std::min<std::size_t>(d.chunk->offset, d.maxsize);
        const std::size_t size = std::min<std::size_t>(d.chunk->size, d.maxsize - offset);
        if (size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
            self->picture(static_cast<const std::uint8_t*>(d.data) + offset, d.chunk->stride, size);
    }
    // The buffer is queued back in every case, or the producer would run out of buffers.
    pw_stream_queue_buffer(stream, buffer);
}

}  // namespace

}  // namespace pm::capture_detail
