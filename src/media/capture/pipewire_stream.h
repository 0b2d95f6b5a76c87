#pragma once
// A PipeWire video stream read on PipeWire's own thread: it keeps the newest
// picture (packed 32-bit pixels, shared memory buffers) for the grab thread to
// take at each frame slot. A screen that does not change sends no new
// pictures; the newest one then stands for it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace pm::capture_detail {

struct LatestPicture {
    std::vector<std::uint8_t> pixels;  // rows of width * 4 bytes
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;  // BGR0 or RGB0
    std::int64_t sequence = 0;               // how many pictures came so far
};

class PipeWireStream {
public:
    PipeWireStream();
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects to the remote `fd` (taken over) and reads node `node`. False
    // with `error` set when it cannot.
    bool open(int fd, std::uint32_t node, std::string* error);
    void close();

    // Hands the newest picture to `out` when one came since `out` was filled
    // (by sequence); false when there is none newer.
    bool takeNewer(LatestPicture& out);
    // False once the stream failed or the other side ended it.
    bool isAlive() const { return alive_; }
    // Since when (steady clock, microseconds) the stream stands paused after
    // it streamed: the other side stopped sending (GNOME pauses the stream
    // when the user stops the share from its top bar). 0 while it streams,
    // and before it first did.
    std::int64_t pausedSinceUs() const { return pausedSinceUs_; }
    std::int64_t picturesReceived() const { return received_; }

    // PipeWire's callbacks (its thread).
    pw_stream* rawStream() const { return stream_; }
    void formatChanged(int width, int height, AVPixelFormat format);
    void picture(const std::uint8_t* data, int stride, std::size_t size);
    void ended(const std::string& why);
    void stateChanged(bool streaming, bool paused);

private:
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    struct Listeners;
    std::unique_ptr<Listeners> listeners_;

    std::mutex mutex_;
    LatestPicture latest_;
    int width_ = 0, height_ = 0;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    std::atomic<bool> alive_{false};
    std::atomic<bool> streamed_{false};
    std::atomic<std::int64_t> pausedSinceUs_{0};
    std::atomic<std::int64_t> received_{0};
};

}  // namespace pm::capture_detail
