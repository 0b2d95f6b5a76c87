// The Linux capture session: the X11 screen through libavdevice's x11grab, a
// PulseAudio source through its pulse input, H.264 (libx264) and AAC into
// fragmented MP4 files.
//
// Threads, joined by bounded queues:
//   video grab  -> raw frames (bounded; a full queue drops the frame, counted)
//   audio grab  -> sample chunks on one sample timeline (silence without a mic)
//   video encode, audio encode -> packets tagged with their file (segment)
//   muxer       -> writes the files, reports start and finish of each file
//
// Time: every timestamp is the wall clock in microseconds (x11grab stamps its
// frames with it). Each file (segment) covers [startUs, endUs); a file switch
// ends the old segment and begins the new one at the same instant, the new one
// on a fresh keyframe. Audio is placed by sample count from an anchor taken at
// the first packet of each microphone (arrival minus packet duration), so the
// late and mis-stamped first packets of PulseAudio do not move it; missing
// sound is written as silence.
// GCC 12 warns falsely about std::variant holding a unique_ptr member.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "platform/capture/bounded_queue.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/click_highlight.h"
#include "platform/capture/rgb_to_yuv.h"
#include "platform/capture/x11_displays.h"
#include "platform/files.h"
#include "platform/x11/global_input_monitor.h"

namespace pm {

namespace {

using capture_detail::BoundedQueue;
namespace fs = std::filesystem;

// Ticks per second of every video timestamp. A frame lasts 600/fps ticks by integer division: 20
// ticks at 30 fps, 60 at 10 fps, 25 at 24 fps.
constexpr int kTimescale = 600;  // video time base 1/600
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
// Samples per channel in each frame handed to the AAC encoder; encodeAudioFrames cuts the FIFO
// into pieces of this size.
constexpr int kAacFrame = 1024;
// The end of a segment that is still open. openSegmentLocked and the switch in startRecording look
// for this value, so it must not be used for a real end time.
constexpr std::int64_t kForever = INT64_MAX;
// Only this many grabbed pictures wait for the encoder. The grab thread uses tryPush, so a ninth
// picture is dropped and counted rather than stalling the grab.
constexpr std::size_t kRawVideoCapacity = 8;
// Audio chunks of about 20 ms each. The audio grab uses the waiting push, so a slow encoder holds
// back reading from the microphone instead of losing sound.
constexpr std::size_t kRawAudioCapacity = 256;
// Packets and done markers for the muxer. Both encoders use the waiting push, so a slow disk makes
// them wait.
constexpr std::size_t kMuxCapacity = 512;
// At 600 ticks a second this means a forced keyframe every 1200 ticks of file time (see
// videoEncodeLoop).
constexpr double kKeyframeIntervalSeconds = 2.0;

// Turns an FFmpeg error code into its message in a fixed buffer and returns it as a std::string.
std::string avErr(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, e);
    return buf;
}

// The one clock of the session: microseconds of wall-clock time. Segment bounds, frame stamps,
// click times and the audio epoch are all read from it, so they can be compared directly.
std::int64_t nowUs() { return av_gettime(); }

// call_once makes sure devices are registered and the allocator is tuned only the first time a
// session is constructed, however many sessions are made.
void registerDevices() {
    static std::once_flag once;
    std::call_once(once, [] {
        avdevice_register_all();
        // Encoded pictures and movie fragments are large blocks allocated and
        // freed many times a second; keep them on the heap instead of mapping
        // and zeroing fresh pages from the system each time.
        mallopt(M_MMAP_THRESHOLD, 16 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
}

// Builds a capture error from an errno value. Only the three "file cannot grow" errors get
// kDiskFull; every other value becomes kFileWriteFailed with the errno text.
CaptureError errorFromErrno(int err, const std::string& what) {
    CaptureError e;
    e.domain = "com.pelmarot.capture";
    // A file that cannot grow (no room, a quota, the file system's or the
    // process's size limit) is the disk-full case for the user.
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
        e.code = capture_codes::kDiskFull;
        e.description = "The disk is full: " + what;
    } else {
        e.code = capture_codes::kFileWriteFailed;
        e.description = what + ": " + errnoText(err);  // strerror is not safe off the main thread
    }
    return e;
}

// FFmpeg error codes that wrap ENOSPC, EDQUOT or EFBIG are unwrapped with AVUNERROR so they reach
// the disk-full case. Any other code becomes kUnknown with FFmpeg's own message.
CaptureError errorFromAv(int ret, const std::string& what) {
    if (ret == AVERROR(ENOSPC) || ret == AVERROR(EDQUOT) || ret == AVERROR(EFBIG)) {
        return errorFromErrno(AVUNERROR(ret), what);
    }
    CaptureError e;
    e.code = capture_codes::kUnknown;
    e.description = what + ": " + avErr(ret);
    return e;
}

// unique_ptr deleters for the FFmpeg objects. The FFmpeg free functions take a pointer to the
// pointer, so each deleter passes the address of its copy.
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
// An empty packet owned by a PacketPtr; each stage allocates its own, and the packet moves through
// the queues together with its data.
PacketPtr makePacket() { return PacketPtr(av_packet_alloc()); }

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct InputDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;

struct ParamsDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using ParamsPtr = std::unique_ptr<AVCodecParameters, ParamsDeleter>;

// --- Encoders ----------------------------------------------------------------

CodecPtr openVideoEncoder(const MovieOutputSettings& out, int fps, std::string* error) {
    // Prefers libx264 by name, because the preset, crf and x264-params options below are x264
    // options. Otherwise any registered H.264 encoder is taken.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
        *error = "no H.264 encoder";
        return nullptr;
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    // The encoder's size is the output size. videoEncodeLoop scales and letterboxes any grabbed
    // picture into it.
    ctx->width = out.width;
    ctx->height = out.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Frame pts are given in 1/600 ticks (see videoEncodeLoop), so the encoder's time base must
    // match.
    ctx->time_base = AVRational{1, kTimescale};
    ctx->framerate = AVRational{std::max(fps, 1), 1};
    ctx->max_b_frames = 0;  // decode order = display order: files split cleanly at a keyframe
    // Keyframes are forced every few seconds of each file and at each file start.
    ctx->gop_size = 600;
    // A few frame threads keep up at 1080p30; more only cost memory.
    ctx->thread_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
    // The parameter sets go into the context's extradata rather than into the stream. startRunning
    // copies them into videoParams_, and every file's header then carries them.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Limited range, the same range the black borders in videoEncodeLoop use (luma 16, chroma
    // 128).
    ctx->color_range = AVCOL_RANGE_MPEG;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", out.x264Preset.c_str(), 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    // Constant quality: the bit rate follows what changes on screen, so an unchanged screen costs
    // little.
    av_dict_set(&opts, "crf", "23", 0);
    // Each picture comes out as soon as it is encoded (slice threads, no
    // lookahead): an unchanged screen sends a picture a second, and frame
    // threads would hold several of them back for seconds.
    av_dict_set(&opts, "x264-params", "sliced-threads=1:sync-lookahead=0:rc-lookahead=0", 0);
    // avcodec_open2 takes the options it recognises out of the dictionary; whatever is left is
    // freed right after.
    int ret = avcodec_open2(ctx.get(), codec, &opts);
    av_dict_free(&opts);
    // On failure the reason goes into *error and the caller reports it. startRunning then does not
    // start, and flush leaves videoEncoder_ empty, so later frames are skipped.
    if (ret < 0) {
        *error = "cannot open the H.264 encoder: " + avErr(ret);
        return nullptr;
    }
    return ctx;
}

CodecPtr openAudioEncoder(std::string* error) {
    // FFmpeg's native AAC encoder, looked up by codec id. Each segment opens its own instance
    // (audioEncodeLoop), and startRunning opens one only to copy its parameters.
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        *error = "no AAC encoder";
        return nullptr;
    }
    CodecPtr ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = kSampleRate;
    // Planar float samples. audioEncodeLoop converts the interleaved 16-bit samples of the
    // microphone into planes of this format before they reach the FIFO.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, kChannels);
    ctx->bit_rate = 128000;
    // Audio pts count samples, and OutputFile::write rescales them from 1/48000.
    ctx->time_base = AVRational{1, kSampleRate};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    // The fast coder costs a fraction of the default two-loop search, which
    // matters beside a screen recorded at 10 frames a second.
    av_dict_set(&opts, "aac_coder", "fast", 0);
    int ret = avcodec_open2(ctx.get(), codec, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        *error = "cannot open the AAC encoder: " + avErr(ret);
        return nullptr;
    }
    return ctx;
}

// --- One output file -----------------------------------------------------------

class OutputFile {
public:
    // The destructor only releases resources; only finish writes a trailer and syncs.
    ~OutputFile() { close(); }

    // Creates the file with mode 0600 only if it does not exist yet. An existing file is opened
    // again and truncated, keeping its mode. created_ records which case happened, so a failed
    // start unlinks only a file this call made.
    std::optional<CaptureError> open(const fs::path& path, const AVCodecParameters* video,
                                     const AVCodecParameters* audio, double fragmentInterval) {
        path_ = path;
        // Screen recordings are private: the user's alone.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created_ = fd_ >= 0;
        if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) return errorFromErrno(errno, "cannot create " + path.string());
        auto err = begin(path, video, audio, fragmentInterval);
        if (err) {
            // Nothing of the movie is on disk: leave no empty file behind.
            close();
            if (created_) ::unlink(path.c_str());
        }
        return err;
    }

    std::optional<CaptureError> begin(const fs::path& path, const AVCodecParameters* video,
                                      const AVCodecParameters* audio, double fragmentInterval) {
        // Any failure after this point leaves fmt_ or pb_ set; open's close() releases them.
        if (avformat_alloc_output_context2(&fmt_, nullptr, "mp4", nullptr) < 0 || !fmt_) {
            return CaptureError{"com.pelmarot.capture", capture_codes::kUnknown, "no MP4 muxer"};
        }
        // A 64 KiB buffer for avio. With `this` as opaque, writeCb and seekCb write through fd_,
        // so errno values can be caught directly.
        constexpr int kBuf = 1 << 16;
        auto* buf = static_cast<unsigned char*>(av_malloc(kBuf));
        pb_ = avio_alloc_context(buf, kBuf, 1, this, nullptr, &OutputFile::writeCb, &OutputFile::seekCb);
        fmt_->pb = pb_;
        // With CUSTOM_IO, freeing the format context leaves pb_ to close(). With FLUSH_PACKETS,
        // every packet reaches writeCb as it is muxed rather than when the buffer fills.
        fmt_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
        // The video stream always comes first. The audio stream exists only when the segment has
        // sound, and write ignores audio packets otherwise.
        vst_ = avformat_new_stream(fmt_, nullptr);
        avcodec_parameters_copy(vst_->codecpar, video);
        vst_->time_base = AVRational{1, kTimescale};
        if (audio) {
            ast_ = avformat_new_stream(fmt_, nullptr);
            avcodec_parameters_copy(ast_->codecpar, audio);
            ast_->time_base = AVRational{1, kSampleRate};
            // The AAC encoder's priming in samples, which write adds to every audio timestamp.
            audioDelay_ = audio->initial_padding;
        }
        AVDictionary* opts = nullptr;
        // Fragmented output: an empty moov up front, then a fragment at each keyframe or after
        // frag_duration microseconds (1.0 s gives 1000000), so the file stays readable while it
        // grows. At 0 or less, the moov is written by the trailer instead.
        if (fragmentInterval > 0) {
            av_dict_set(&opts, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
            av_dict_set_int(&opts, "frag_duration", static_cast<std::int64_t>(fragmentInterval * 1e6), 0);
        }
        av_dict_set(&opts, "flush_packets", "1", 0);
        // The muxer may choose its own stream time bases here, which is why write rescales into
        // st->time_base rather than assuming 1/600 or 1/48000.
        int ret = avformat_write_header(fmt_, &opts);
        av_dict_free(&opts);
        if (ret < 0) return writeError(ret, "cannot write the header of " + path.string());
        // finish writes a trailer only when a header was written.
        headerWritten_ = true;
        // Pushing the header out at once means a full disk or other write failure is reported by
        // open itself, not at the first packet.
        avio_flush(pb_);
        if (writeErrno_) return errorFromErrno(writeErrno_, "cannot write " + path.string());
        return std::nullopt;
    }

    // pts/dts/duration in the stream's encoder time base (1/600 or 1/48000).
    std::optional<CaptureError> write(AVPacket* pkt, bool video) {
        // A file without an audio stream swallows audio packets without error.
        AVStream* st = video ? vst_ : ast_;
        if (!st) return std::nullopt;
        pkt->stream_index = st->index;
        // The AAC encoder's priming (its first packet starts before zero):
        // the sound moves later by it, so that both tracks begin at zero.
        // A fragmented MP4 muxer without edit lists moves whichever packet
        // reaches the file first to zero; were the pictures to begin later,
        // a picture written first would push every sound packet before zero
        // (mangled timestamps, sound out of place).
        if (!video) {
            pkt->pts += audioDelay_;
            pkt->dts += audioDelay_;
        }
        // From the encoder's time base to the stream's, which the header may have changed.
        av_packet_rescale_ts(pkt, video ? AVRational{1, kTimescale} : AVRational{1, kSampleRate}, st->time_base);
        // Written as it comes: each fragment holds each track's run, so no
        // interleaving buffer needs to hold sound back until a picture comes.
        int ret = av_write_frame(fmt_, pkt);
        // writeCb records its failure in writeErrno_. Checking it as well catches a failed write
        // that av_write_frame itself returned as success.
        if (ret < 0 || writeErrno_) return writeError(ret, "cannot write " + path_.string());
        return std::nullopt;
    }

    // Writes the trailer and closes the file. Errors of a file that already
    // failed are not reported again.
    std::optional<CaptureError> finish(bool alreadyFailed) {
        std::optional<CaptureError> err;
        if (fmt_ && headerWritten_) {
            int ret = av_write_trailer(fmt_);
            if (!alreadyFailed && (ret < 0 || writeErrno_)) err = writeError(ret, "cannot finish " + path_.string());
        }
        if (pb_) avio_flush(pb_);
        if (fd_ >= 0 && ::fdatasync(fd_) != 0 && !alreadyFailed && !err && errno != EINVAL) {
            err = errorFromErrno(errno, "cannot sync " + path_.string());
        }
        close();
        return err;
    }

private:
    // A recorded errno from writeCb comes first, so a full disk maps to kDiskFull even when FFmpeg
    // reports a generic error.
    std::optional<CaptureError> writeError(int ret, const std::string& what) {
        if (writeErrno_) return errorFromErrno(writeErrno_, what);
        return errorFromAv(ret, what);
    }

    // Each pointer is reset after release, so close can run again (finish, then the destructor)
    // without effect. pb is detached before the context is freed, because the context does not own
    // custom I/O.
    void close() {
        if (fmt_) {
            fmt_->pb = nullptr;
            avformat_free_context(fmt_);
            fmt_ = nullptr;
        }
        if (pb_) {
            // The buffer is freed through pb_->buffer because avio may have replaced the one
            // allocated in begin.
            av_freep(&pb_->buffer);
            avio_context_free(&pb_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Loops until the whole block is written, retrying after EINTR and after short writes. Once an
    // error is recorded, every later call fails at once with the same error, so the muxer cannot
    // write past a hole.
    static int writeCb(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<OutputFile*>(opaque);
        if (self->writeErrno_) return AVERROR(self->writeErrno_);
        int done = 0;
        while (done < size) {
            ssize_t n = ::write(self->fd_, buf + done, static_cast<size_t>(size - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                self->writeErrno_ = errno;
                return AVERROR(errno);
            }
            done += static_cast<int>(n);
        }
        // Fragments reach the disk at least every second, so a power cut
        // loses at most the last ones.
        const std::int64_t now = nowUs();
        // lastSyncUs_ starts at 0, so the first write syncs; after that, at most one sync per
        // second of writing.
        if (now - self->lastSyncUs_ >= 1000000) {
            ::fdatasync(self->fd_);
            self->lastSyncUs_ = now;
        }
        return size;
    }

    // AVSEEK_SIZE asks for the file size, answered by fstat. Other seeks go to lseek without the
    // AVSEEK_FORCE bit, which lseek would not understand.
    static int64_t seekCb(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<OutputFile*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            if (::fstat(self->fd_, &st) != 0) return AVERROR(errno);
            return st.st_size;
        }
        off_t r = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
        return r < 0 ? AVERROR(errno) : r;
    }

    fs::path path_;
    int fd_ = -1;
    AVFormatContext* fmt_ = nullptr;
    AVIOContext* pb_ = nullptr;
    AVStream* vst_ = nullptr;
    AVStream* ast_ = nullptr;
    bool headerWritten_ = false;
    // Priming samples of the AAC encoder (initial_padding), added to audio pts and dts.
    int audioDelay_ = 0;  // samples
    int writeErrno_ = 0;
    std::int64_t lastSyncUs_ = 0;
    bool created_ = false;
};

// --- Segments: one per file ------------------------------------------------------

struct Segment {
    // Set by startRecording from ++lastSegmentId_, so ids rise from 1 in order of start. The
    // VideoDone markers rely on that order.
    int id = 0;
    fs::path path;
    std::int64_t startUs = 0;
    // Stays kForever until stopRecording, a switch to a new file, or a write failure ends the
    // segment.
    std::int64_t endUs = kForever;
    bool hasAudio = false;
    // Wall-clock intervals in order. The last one ends at kForever while the pause lasts;
    // resumeRecording sets its end.
    std::vector<std::pair<std::int64_t, std::int64_t>> pauses;  // [from, to)
    std::unique_ptr<OutputFile> file;
    // Muxer side.
    bool startReported = false;
    bool wroteSomething = false;
    bool failed = false;
    std::optional<CaptureError> error;
    PacketPtr pendingVideo;  // held until the next frame gives its duration
    // Counted by the grab thread (drops) and the encode thread (frames), and read by the muxer
    // when the file is finished.
    std::atomic<std::int64_t> framesDropped{0};
    std::atomic<std::int64_t> framesEncoded{0};

    // Time inside the file for a wall-clock time, none inside a pause.
    std::optional<std::int64_t> fileTimeUs(std::int64_t t) const {
        std::int64_t d = t - startUs;
        for (auto& [a, b] : pauses) {
            if (t >= b) {
                d -= (b - a);
            } else if (t >= a) {
                return std::nullopt;
            }
        }
        return d;
    }
    // Sums only the pauses that ended by t, so a pause still open (ending at kForever) is never
    // counted.
    std::int64_t pausedUsBefore(std::int64_t t) const {
        std::int64_t sum = 0;
        for (auto& [a, b] : pauses) {
            if (t >= b) sum += b - a;
        }
        return sum;
    }
};
using SegmentPtr = std::shared_ptr<Segment>;

// One raw picture from x11grab inside a packet. t is its wall-clock stamp in microseconds, and fps
// is the rate the grabber was opened at; that rate sets the frame slot in the encoder.
struct RawFrame {
    PacketPtr pkt;
    std::int64_t t = 0;
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int fps = 30;
};

struct AudioChunk {
    // A sample index counted from epochUs_ at 48000 per second (see sampleAt), shared by every
    // segment.
    std::int64_t firstSample = 0;  // on the session's sample timeline
    std::vector<std::int16_t> samples;  // interleaved, kChannels
};

// Items for the muxer. Packets carry their segment id and which track they belong to; the two
// markers say a segment's video or audio is complete.
struct MuxPacket {
    int segment = 0;
    bool video = true;
    PacketPtr pkt;
};
struct VideoDone {
    // Sent by the video encoder. Ids only grow, and INT_MAX at the end covers every segment.
    int upTo = 0;  // every segment up to this id has all its video
};
struct AudioDone {
    int segment = 0;
};
using MuxItem = std::variant<MuxPacket, VideoDone, AudioDone>;

// --- The session --------------------------------------------------------------------

class FfmpegCaptureSession final : public CaptureSession {
public:
    // Registering devices here makes x11grab and pulse available before any input is opened. The
    // destructor stops and joins all threads.
    FfmpegCaptureSession() { registerDevices(); }
    ~FfmpegCaptureSession() override { stopRunning(); }

    bool canCaptureDisplay(std::uint32_t displayId) const override {
        return x11displays::outputGeometry(displayId).has_value();
    }

    // The crop is given in the output's own coordinates. It is clamped inside the output and made
    // absolute by adding the output's origin; under 16 pixels either way is refused.
    bool addScreenInput(const ScreenInputSettings& s) override {
        auto g = x11displays::outputGeometry(s.displayId);
        if (!g) return false;
        x11displays::Geometry r = *g;
        if (!s.cropRect.isZero()) {
            int x = std::clamp(static_cast<int>(s.cropRect.x), 0, g->width);
            int y = std::clamp(static_cast<int>(s.cropRect.y), 0, g->height);
            int w = std::clamp(static_cast<int>(s.cropRect.width), 0, g->width - x);
            int h = std::clamp(static_cast<int>(s.cropRect.height), 0, g->height - y);
            if (w < 16 || h < 16) return false;
            r = {g->x + x, g->y + y, w, h};
        }
        // Even width and height for 4:2:0 chroma, so a 1001x601 region grabs 1000x600.
        r.width &= ~1;
        r.height &= ~1;
        std::lock_guard lock(configMutex_);
        screen_ = s;
        grabRect_ = r;
        hasScreen_ = true;
        fps_ = std::max(1, s.framesPerSecond);
        return true;
    }
    bool hasScreenInput() const override {
        std::lock_guard lock(configMutex_);
        return hasScreen_;
    }
    // The grab loop compares fps_ with the rate its grabber was opened at and reopens the grabber
    // when they differ.
    void setFramesPerSecond(int fps) override { fps_ = std::max(1, fps); }
    int framesPerSecond() const override { return fps_; }

    // Raising the generation makes the audio grab thread close its microphone, open the new one
    // and anchor again; removeMicInput works the same way, leaving silence.
    bool addMicInput(const CaptureDevice& device) override {
        if (device.uniqueID.empty() || !audioDeviceWithUniqueID(device.uniqueID)) return false;
        std::lock_guard lock(micMutex_);
        mic_ = device;
        ++micGeneration_;
        return true;
    }
    void removeMicInput() override {
        std::lock_guard lock(micMutex_);
        mic_.reset();
        ++micGeneration_;
    }
    std::optional<CaptureDevice> micDevice() const override {
        std::lock_guard lock(micMutex_);
        return mic_;
    }

    bool addMovieFileOutput(const MovieOutputSettings& settings) override {
        std::lock_guard lock(configMutex_);
        output_ = settings;
        hasOutput_ = true;
        return true;
    }
    void setOutputCallbacks(CaptureOutputCallbacks callbacks) override {
        std::lock_guard lock(callbackMutex_);
        callbacks_ = std::move(callbacks);
    }

    // Before running, only the configuration counts. While running, a working grabber and the
    // encoder's parameters are needed too.
    bool hasVideoConnection() const override {
        std::lock_guard lock(configMutex_);
        return hasScreen_ && hasOutput_ && (!running_ || (grabberOk_ && videoParams_));
    }
    bool isVideoConnectionActive() const override {
        // Active when a frame was read in the last 2 seconds. startRunning sets the time, so a new
        // session counts as active for its first 2 seconds.
        return running_ && grabberOk_ && nowUs() - lastFrameUs_.load() < 2000000;
    }
    std::string videoConnectionDescription() const override {
        std::lock_guard lock(configMutex_);
        return fmt::format("<CaptureConnection: x11grab {}x{}+{},{} @{} fps -> H.264 {}x{}, {}>", grabRect_.width,
                           grabRect_.height, grabRect_.x, grabRect_.y, fps_.load(), output_.width, output_.height,
                           running_ ? "running" : "stopped");
    }
    // Only a flag; the grab thread reopens the screen grab the next time round its loop.
    void resetVideoConnection() override { reopenGrabber_ = true; }

    // The order matters. epochUs_ comes first, because it is the zero of the sample timeline. The
    // encoder's parameters are kept so every file can copy them, and a missing AAC encoder only
    // means files without sound. The queues exist, and running_ is set, before any thread reads
    // them.
    void startRunning() override {
        std::lock_guard lock(runMutex_);
        if (running_) return;
        {
            std::lock_guard c(configMutex_);
            if (!hasScreen_ || !hasOutput_) return;
        }
        epochUs_ = nowUs();
        std::string err;
        videoEncoder_ = openVideoEncoder(output_, fps_, &err);
        if (!videoEncoder_) {
            reportRuntime(CaptureError{"com.pelmarot.capture", capture_codes::kUnknown, err});
            return;
        }
        auto audioTemplate = openAudioEncoder(&err);
        {
            std::lock_guard c(configMutex_);
            videoParams_.reset(avcodec_parameters_alloc());
            avcodec_parameters_from_context(videoParams_.get(), videoEncoder_.get());
            if (audioTemplate) {
                audioParams_.reset(avcodec_parameters_alloc());
                avcodec_parameters_from_context(audioParams_.get(), audioTemplate.get());
            } else {
                spdlog::warn("[Recorder] {}", err);
            }
        }
        // A failed open here is not fatal: grabberOk_ stays false and the grab thread keeps
        // retrying every 200 ms.
        grabber_ = openGrabber(fps_);
        grabberOk_ = grabber_ != nullptr;
        lastFrameUs_ = nowUs();
        rawVideo_ = std::make_unique<BoundedQueue<RawFrame>>(kRawVideoCapacity);
        rawAudio_ = std::make_unique<BoundedQueue<AudioChunk>>(kRawAudioCapacity);
        mux_ = std::make_unique<BoundedQueue<MuxItem>>(kMuxCapacity);
        startClickHighlights();
        running_ = true;
        videoGrab_ = std::thread([this] { videoGrabLoop(); });
        audioGrab_ = std::thread([this] { audioGrabLoop(); });
        videoEnc_ = std::thread([this] { videoEncodeLoop(); });
        audioEnc_ = std::thread([this] { audioEncodeLoop(); });
        muxer_ = std::thread([this] { muxLoop(); });
    }

    // Ends the open segment first and tells the audio grab how far sound must reach. Threads are
    // then joined upstream first: each grab closes its raw queue, each encoder drains, and only
    // then is the mux queue closed. That way every packet is written before the muxer finishes the
    // files.
    void stopRunning() override {
        std::lock_guard lock(runMutex_);
        // A session that stopped running but whose threads were not joined yet still goes through
        // the joins.
        if (!running_ && !videoGrab_.joinable()) return;
        stopRecording();
        {
            std::lock_guard s(segMutex_);
            // Sound is read until the latest segment end, or now for a segment still open; 0 when
            // there are no segments.
            stopAudioAtUs_ = lastSegmentEndLocked();
        }
        running_ = false;
        if (videoGrab_.joinable()) videoGrab_.join();
        stopClickHighlights();
        if (audioGrab_.joinable()) audioGrab_.join();
        if (videoEnc_.joinable()) videoEnc_.join();
        if (audioEnc_.joinable()) audioEnc_.join();
        if (mux_) mux_->close();
        if (muxer_.joinable()) muxer_.join();
        grabber_.reset();
        videoEncoder_.reset();
        grabberOk_ = false;
        recording_ = false;
    }
    bool isRunning() const override { return running_; }

    // The file is opened before a segment exists, so a failed open leaves the session as it was.
    // The id and start time are taken under segMutex_ at the same instant the previous segment
    // ends, so the two files meet without a gap.
    std::optional<CaptureError> startRecording(const fs::path& file) override {
        if (!running_ || !hasVideoConnection()) {
            return CaptureError{"com.pelmarot.capture", capture_codes::kNoDataCaptured,
                                "No active and enabled video connection"};
        }
        auto seg = std::make_shared<Segment>();
        seg->path = file;
        seg->hasAudio = micDevice().has_value();
        seg->file = std::make_unique<OutputFile>();
        double fragment;
        {
            std::lock_guard c(configMutex_);
            fragment = output_.fragmentInterval;
            // A microphone without an AAC encoder gives a file without an audio stream.
            if (seg->hasAudio && !audioParams_) seg->hasAudio = false;
            if (auto err = seg->file->open(file, videoParams_.get(), seg->hasAudio ? audioParams_.get() : nullptr,
                                           fragment)) {
                return err;
            }
        }
        std::lock_guard s(segMutex_);
        const std::int64_t now = nowUs();
        seg->id = ++lastSegmentId_;
        seg->startUs = now;
        for (auto& other : segments_) {
            if (other->endUs == kForever) other->endUs = now;  // the switch: old ends where new begins
        }
        segments_.push_back(seg);
        recording_ = true;
        paused_ = false;
        return std::nullopt;
    }

    void stopRecording() override {
        std::lock_guard s(segMutex_);
        const std::int64_t now = nowUs();
        for (auto& seg : segments_) {
            if (seg->endUs == kForever) seg->endUs = now;
        }
        recording_ = false;
        paused_ = false;
    }

    // Only an open segment that is not already paused gets a new pause. The callback runs outside
    // the lock with the path captured inside it.
    void pauseRecording() override {
        fs::path path;
        {
            std::lock_guard s(segMutex_);
            auto seg = openSegmentLocked();
            if (!seg || paused_) return;
            seg->pauses.emplace_back(nowUs(), kForever);
            paused_ = true;
            path = seg->path;
        }
        auto cb = callbacks();
        if (cb.didPauseRecording) cb.didPauseRecording(path);
    }
    // Closes the last pause at now; without an open, paused segment nothing changes and no
    // callback runs.
    void resumeRecording() override {
        fs::path path;
        {
            std::lock_guard s(segMutex_);
            auto seg = openSegmentLocked();
            if (!seg || !paused_ || seg->pauses.empty()) return;
            seg->pauses.back().second = nowUs();
            paused_ = false;
            path = seg->path;
        }
        auto cb = callbacks();
        if (cb.didResumeRecording) cb.didResumeRecording(path);
    }
    bool isRecording() const override { return recording_; }
    // Filled by reportStart in the muxer, so a file has no start time until it has written
    // something or was finished; in seconds since 1970.
    std::optional<double> fileStartTime(const fs::path& file) const override {
        std::lock_guard lock(startTimesMutex_);
        auto it = fileStartTimes_.find(file.string());
        if (it == fileStartTimes_.end()) return std::nullopt;
        return it->second;
    }
    bool isRecordingPaused() const override { return paused_; }

    CaptureStatistics statistics() const override {
        CaptureStatistics s;
        s.framesGrabbed = framesGrabbed_;
        s.framesDropped = framesDropped_;
        s.framesEncoded = framesEncoded_;
        s.framesUnchanged = framesUnchanged_;
        s.audioSamplesWritten = audioSamples_;
        return s;
    }

private:
    mutable std::mutex startTimesMutex_;
    std::map<std::string, double> fileStartTimes_;
    // Returns a copy, so a callback runs without callbackMutex_ held and may itself call
    // setOutputCallbacks.
    CaptureOutputCallbacks callbacks() const {
        std::lock_guard lock(callbackMutex_);
        return callbacks_;
    }
    void reportRuntime(const CaptureError& e) {
        spdlog::warn("[Recorder] Capture: {}", e.description);
        auto cb = callbacks();
        if (cb.runtimeError) cb.runtimeError(e);
    }

    // The caller holds segMutex_. Switches end every open segment before adding one, so at most
    // one segment has endUs kForever.
    SegmentPtr openSegmentLocked() const {
        for (auto& s : segments_) {
            if (s->endUs == kForever) return s;
        }
        return nullptr;
    }
    std::int64_t lastSegmentEndLocked() const {
        std::int64_t e = 0;
        for (auto& s : segments_) e = std::max(e, s->endUs == kForever ? nowUs() : s->endUs);
        return e;
    }
    // Looks up a segment by id under its own lock; nullptr once finalizeSegment removed it.
    SegmentPtr segmentById(int id) const {
        std::lock_guard s(segMutex_);
        for (auto& seg : segments_) {
            if (seg->id == id) return seg;
        }
        return nullptr;
    }
    // A copy, so the audio encoder can loop over the segments without holding segMutex_ while it
    // encodes.
    std::vector<SegmentPtr> segmentsSnapshot() const {
        std::lock_guard s(segMutex_);
        return {segments_.begin(), segments_.end()};
    }

    // --- Click highlights ---

    void startClickHighlights() {
        bool wanted;
        {
            std::lock_guard c(configMutex_);
            wanted = screen_.highlightClicks;
        }
        // Does nothing unless the screen input asks for highlights, and also when a monitor
        // already runs.
        if (!wanted || clickMonitor_) return;
        clickHighlights_ = std::make_shared<capture_detail::ClickHighlights>();
        // The monitor stamps clicks with nowUs, the same clock as the frames, so anyVisibleAt and
        // drawInto can compare click times with f.t.
        clickMonitor_ = capture_detail::watchClicks(clickHighlights_, &nowUs, std::getenv("DISPLAY"));
        if (!clickMonitor_) {
            spdlog::warn("[Recorder] Clicks cannot be watched on this display; they are not highlighted");
            clickHighlights_.reset();
        }
    }

    void stopClickHighlights() {
        if (clickMonitor_) clickMonitor_->stop();
        clickMonitor_.reset();
        clickHighlights_.reset();
    }

    // Draws the rings of recent clicks into a grabbed picture (grab thread).
    void highlightClicks(RawFrame& f) {
        // A local copy of the shared pointer keeps the highlights alive through the draw. Only
        // 32-bit BGR0 pictures are drawn into, and only when a click is visible at the frame's
        // time.
        const auto highlights = clickHighlights_;
        if (!highlights || f.format != AV_PIX_FMT_BGR0 || !highlights->anyVisibleAt(f.t)) return;
        // The packet's buffer may be shared, so it is made writable (copied if needed) before the
        // rings are drawn.
        if (av_packet_make_writable(f.pkt.get()) < 0) return;
        x11displays::Geometry r;
        {
            std::lock_guard c(configMutex_);
            r = grabRect_;
        }
        // The row length comes from the packet size: 1920x1080 BGR0 in 8294400 bytes gives 7680
        // bytes. A stride shorter than 4 bytes per pixel means another layout, and nothing is
        // drawn.
        const int stride = f.pkt->size / std::max(1, f.height);
        if (stride < f.width * 4) return;
        // The grab rectangle's origin is passed so clicks in screen coordinates land at the right
        // place in the cropped picture.
        highlights->drawInto(f.pkt->data, stride, f.width, f.height, r.x, r.y, f.t);
    }

    // --- Video grab ---

    InputPtr openGrabber(int fps) {
        x11displays::Geometry r;
        bool cursor;
        {
            std::lock_guard c(configMutex_);
            r = grabRect_;
            cursor = screen_.showCursor;
        }
        // Without DISPLAY there is nothing to grab. The input name is the display followed by
        // "+x,y", the top left corner of the region, and video_size gives the region's size.
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return nullptr;
        const AVInputFormat* fmt = av_find_input_format("x11grab");
        if (!fmt) return nullptr;
        std::string url = fmt::format("{}+{},{}", display, r.x, r.y);
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "video_size", fmt::format("{}x{}", r.width, r.height).c_str(), 0);
        av_dict_set(&opts, "framerate", std::to_string(fps).c_str(), 0);
        av_dict_set(&opts, "draw_mouse", cursor ? "1" : "0", 0);
        AVFormatContext* ctx = nullptr;
        int ret = avformat_open_input(&ctx, url.c_str(), fmt, &opts);
        av_dict_free(&opts);
        if (ret < 0) {
            spdlog::warn("[Recorder] Cannot open the screen {}: {}", url, avErr(ret));
            return nullptr;
        }
        // No avformat_find_stream_info: the device fills codecpar itself and
        // probing would queue frames with stale timestamps.
        grabFps_ = fps;
        return InputPtr(ctx);
    }

    // Runs while running_ is set, reopening the grabber when it is missing, its rate changed, or a
    // reset was asked for. Only the first failure after a good frame is reported. Frames outside
    // every segment are still read, which keeps lastFrameUs_ fresh, but they are not queued.
    void videoGrabLoop() {
        auto pkt = makePacket();
        bool reportedFailure = false;
        while (running_) {
            if (!grabber_ || grabFps_ != fps_.load() || reopenGrabber_.exchange(false)) {
                grabber_.reset();
                grabber_ = openGrabber(fps_);
                grabberOk_ = grabber_ != nullptr;
                if (!grabber_) {
                    if (!reportedFailure) {
                        reportedFailure = true;
                        reportRuntime(CaptureError{"com.pelmarot.capture", capture_codes::kDeviceNotConnected,
                                                   "The screen cannot be captured"});
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    continue;
                }
            }
            int ret = av_read_frame(grabber_.get(), pkt.get());
            if (ret < 0) {
                // EAGAIN is tried again at once. Any other error closes the grabber, and the next
                // pass reopens it.
                if (ret == AVERROR(EAGAIN)) continue;
                grabber_.reset();
                grabberOk_ = false;
                if (!reportedFailure) {
                    reportedFailure = true;
                    reportRuntime(errorFromAv(ret, "The screen grab failed"));
                }
                continue;
            }
            reportedFailure = false;
            // x11grab stamps frames with the wall clock in microseconds; a frame without a stamp
            // takes the time it was read.
            const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : nowUs();
            lastFrameUs_ = nowUs();
            ++framesGrabbed_;
            AVCodecParameters* par = grabber_->streams[0]->codecpar;
            RawFrame f;
            f.t = t;
            f.width = par->width;
            f.height = par->height;
            f.format = static_cast<AVPixelFormat>(par->format);
            f.fps = grabFps_;
            f.pkt = makePacket();
            av_packet_move_ref(f.pkt.get(), pkt.get());
            if (!isRecordingAt(t)) {
                continue;  // nothing records this frame; keep the encoder idle
            }
            highlightClicks(f);
            // A full queue drops the picture. The per-segment counter logs the first drop and then
            // every 30th (the 1st, 31st, 61st and so on).
            if (!rawVideo_->tryPush(std::move(f))) {
                ++framesDropped_;
                if (auto seg = segmentAt(t)) {
                    if (seg->framesDropped++ % 30 == 0) {
                        spdlog::warn("[Recorder] Encoder behind: dropped a frame of {}", seg->path.filename().string());
                    }
                }
            }
        }
        grabber_.reset();
        // Closing the queue lets the encode loop drain the frames left in it and then end.
        rawVideo_->close();
    }

    // True when a segment may want a frame at t (also a segment that ended
    // just now, so the encoder sees that it ended).
    bool isRecordingAt(std::int64_t t) const {
        // Any segment still listed counts, even one that ended, so the encoder sees the frame that
        // lies past its end. A frame up to 100 ms early still passes, and the encoder settles the
        // exact edge with its half-frame window.
        std::lock_guard s(segMutex_);
        for (auto& seg : segments_) {
            if (t >= seg->startUs - 100000) return true;
        }
        return false;
    }
    // Used only to count and log drops against the right file.
    SegmentPtr segmentAt(std::int64_t t) const {
        std::lock_guard s(segMutex_);
        for (auto& seg : segments_) {
            if (t >= seg->startUs && t < seg->endUs) return seg;
        }
        return nullptr;
    }

    // --- Video encode ---

    struct Routing {
        // Where an encoded frame goes: its segment, and its pts in 1/600 ticks of that file's
        // time.
        int segment;
        std::int64_t filePts;
    };

    // Converts each queued picture into one fixed YUV frame at the output size and chooses its
    // segment and file time. Encoder pts increase across files, and receive maps each packet back
    // to its segment through inflight. A segment switch is told to the muxer once its last packet
    // is out.
    void videoEncodeLoop() {
        SwsContext* sws = nullptr;
        int swsW = 0, swsH = 0;
        AVPixelFormat swsFmt = AV_PIX_FMT_NONE;
        FramePtr frame(av_frame_alloc());
        int outW = output_.width, outH = output_.height;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = outW;
        frame->height = outH;
        av_frame_get_buffer(frame.get(), 0);
        int dstX = 0, dstY = 0, dstW = outW, dstH = outH;

        // Keyed by the pts given to the encoder (globalPts). Without B-frames packets come out in
        // input order, so an entry found means every earlier entry is done.
        std::map<std::int64_t, Routing> inflight;
        // -1 until the first frame; strictly rising for as long as one encoder instance lives.
        std::int64_t globalPts = -1;
        int currentSeg = -1;        // segment of the last frame sent
        int lastPacketSeg = 0;      // segment of the last packet routed
        std::int64_t segLastPts = -1, segLastKey = 0;
        bool encoderBusy = false;   // frames sent since the last flush
        PacketPtr previousRaw;      // the last picture encoded

        // A packet whose pts has no entry is skipped, and entries up to the found one are erased.
        // The first packet of a later segment means the earlier segment has all its video, so
        // VideoDone is sent for it.
        auto receive = [&](bool draining) {
            for (;;) {
                auto pkt = makePacket();
                int ret = avcodec_receive_packet(videoEncoder_.get(), pkt.get());
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
                if (ret < 0) {
                    reportRuntime(errorFromAv(ret, "H.264 encoding failed"));
                    break;
                }
                auto it = inflight.find(pkt->pts);
                if (it == inflight.end()) continue;
                Routing r = it->second;
                inflight.erase(inflight.begin(), std::next(it));
                if (r.segment > lastPacketSeg) {
                    mux_->push(VideoDone{r.segment - 1});
                    lastPacketSeg = r.segment;
                }
                // In the file, pts and dts are both the file time, since decode order equals
                // display order.
                pkt->pts = pkt->dts = r.filePts;
                mux_->push(MuxPacket{r.segment, true, std::move(pkt)});
            }
            (void)draining;
        };
        // Only when frames were sent since the last flush. After end of stream an FFmpeg encoder
        // takes no more frames, so a new one is opened and inflight starts empty. The segment of
        // the last frame is reported as complete.
        auto flush = [&] {
            if (!encoderBusy) return;
            avcodec_send_frame(videoEncoder_.get(), nullptr);
            receive(true);
            mux_->push(VideoDone{currentSeg});
            lastPacketSeg = std::max(lastPacketSeg, currentSeg);
            std::string err;
            videoEncoder_ = openVideoEncoder(output_, fps_, &err);
            if (!videoEncoder_) reportRuntime(CaptureError{"com.pelmarot.capture", capture_codes::kUnknown, err});
            encoderBusy = false;
            inflight.clear();
        };

        // Ends when the grab thread closed the queue and every queued frame was taken.
        while (auto item = rawVideo_->pop()) {
            RawFrame& f = *item;
            // One frame slot in microseconds: 33333 at 30 fps.
            const std::int64_t frameUs = 1000000 / std::max(1, f.fps);
            SegmentPtr seg;
            std::optional<std::int64_t> fileUs;
            {
                std::lock_guard s(segMutex_);
                for (auto& sg : segments_) {
                    // A frame belongs to the segment whose [start, end) holds it, shifted back by
                    // half a slot. At 30 fps a frame 10 ms before a switch already goes to the new
                    // file, and one 20 ms before it stays in the old one.
                    if (f.t >= sg->startUs - frameUs / 2 && f.t < sg->endUs - frameUs / 2) {
                        seg = sg;
                        break;
                    }
                }
                // An early frame is clamped to the start, giving file time 0. A frame in a pause
                // has no file time and is dropped below.
                if (seg) fileUs = seg->fileTimeUs(std::max(f.t, seg->startUs));
            }
            // In a gap between files nothing is encoded. The encoder is flushed so its last
            // packets reach the file, and every segment that ended by this frame is marked
            // complete.
            if (!seg) {
                // Nothing records this frame: finish what the encoder holds,
                // and tell the muxer the ended segments have all their video.
                flush();
                int endedUpTo = -1;
                {
                    std::lock_guard s(segMutex_);
                    for (auto& sg : segments_) {
                        if (sg->endUs != kForever && f.t >= sg->endUs - frameUs / 2) endedUpTo = std::max(endedUpTo, sg->id);
                    }
                }
                if (endedUpTo > lastPacketSeg || endedUpTo > currentSeg) {
                    mux_->push(VideoDone{endedUpTo});
                    lastPacketSeg = std::max(lastPacketSeg, endedUpTo);
                    currentSeg = std::max(currentSeg, endedUpTo);
                }
                continue;
            }
            if (!fileUs) continue;  // paused
            // Set when a reopen in flush failed: frames are skipped until the session restarts.
            if (!videoEncoder_) continue;
            const int ticks = kTimescale / std::max(1, f.fps);
            bool key = false;
            std::int64_t pts;
            // A segment's first frame is always a keyframe at file time 0, so each file starts
            // decodable.
            if (seg->id != currentSeg) {
                currentSeg = seg->id;
                key = true;
                pts = 0;
                segLastKey = 0;
            } else {
                // Rounds file time to whole frame slots. At 30 fps (20 ticks), 1.02 s is 612
                // ticks; 612/20 = 30.6 rounds to 31, giving pts 620.
                pts = std::llround(static_cast<double>(*fileUs) * kTimescale / 1e6 / ticks) * ticks;
                // A frame early by less than a slot moves on to the next slot.
                if (pts <= segLastPts) pts = segLastPts + ticks;
                // 1200 ticks (2 s) after the last keyframe of this file, the frame is made a
                // keyframe.
                if (pts - segLastKey >= static_cast<std::int64_t>(kKeyframeIntervalSeconds * kTimescale)) key = true;
            }
            // An unchanged screen is not encoded again (the previous frame
            // lasts longer), except twice a second so fragments keep coming.
            if (!key && previousRaw && previousRaw->size == f.pkt->size &&
                pts - segLastPts < kTimescale / 2 && std::memcmp(previousRaw->data, f.pkt->data, f.pkt->size) == 0) {
                // Counted and skipped. writeVideo takes a packet's duration from the next pts, so
                // the previous picture simply lasts longer; skips stop once half a second (300
                // ticks) has passed since the last encoded frame.
                ++framesUnchanged_;
                continue;
            }
            if (key) segLastKey = pts;
            // Encoder pts must rise strictly. Within a file they follow the file's pts; a new
            // file's keyframe at pts 0 moves the encoder on by one slot instead.
            const std::int64_t step = (globalPts < 0) ? 0 : std::max<std::int64_t>(pts - segLastPts, ticks);
            globalPts = globalPts < 0 ? 0 : globalPts + (key && pts == 0 ? ticks : step);
            segLastPts = pts;

            // Convert (and letterbox) into the encoder's frame.
            if (!sws || swsW != f.width || swsH != f.height || swsFmt != f.format) {
                // Rebuilt when the picture's size or format changes. The picture is fitted into
                // the output keeping its shape: 1280x1024 into 1920x1080 scales by 1.0546875 to
                // 1350x1080, placed at x 284 (285 rounded down to even, for chroma).
                sws_freeContext(sws);
                const double scale = std::min(static_cast<double>(outW) / f.width, static_cast<double>(outH) / f.height);
                dstW = std::min(outW, static_cast<int>(std::lround(f.width * scale)) & ~1);
                dstH = std::min(outH, static_cast<int>(std::lround(f.height * scale)) & ~1);
                dstX = ((outW - dstW) / 2) & ~1;
                dstY = ((outH - dstH) / 2) & ~1;
                sws = sws_getContext(f.width, f.height, f.format, dstW, dstH, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
                swsW = f.width;
                swsH = f.height;
                swsFmt = f.format;
                // Borders are filled only here, and sws writes only the picture rectangle, so the
                // borders keep their black across frames; make_writable copies the old content
                // when it must replace the buffer.
                av_frame_make_writable(frame.get());
                // Black borders (limited range).
                for (int y = 0; y < outH; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 16, outW);
                for (int y = 0; y < outH / 2; ++y) {
                    std::memset(frame->data[1] + y * frame->linesize[1], 128, outW / 2);
                    std::memset(frame->data[2] + y * frame->linesize[2], 128, outW / 2);
                }
            }
            // sws_getContext failed (for example, an unknown format): the frame is skipped, and
            // the context is tried again only when the geometry changes.
            if (!sws) continue;
            // The encoder may still hold a reference to the frame's buffer; it is copied before
            // this picture overwrites it.
            if (av_frame_make_writable(frame.get()) < 0) continue;
            uint8_t* src[4];
            int srcStride[4];
            // Alignment 1: the grabbed packet is taken as one tightly packed picture.
            av_image_fill_arrays(src, srcStride, f.pkt->data, f.format, f.width, f.height, 1);
            uint8_t* dst[4] = {frame->data[0] + dstY * frame->linesize[0] + dstX,
                               frame->data[1] + (dstY / 2) * frame->linesize[1] + dstX / 2,
                               frame->data[2] + (dstY / 2) * frame->linesize[2] + dstX / 2, nullptr};
            // The own converter runs only when no scaling is needed; any other size or format goes
            // through swscale.
            if (f.format == AV_PIX_FMT_BGR0 && f.width == dstW && f.height == dstH) {
                // The usual case (a 1080p screen): our own converter.
                capture_detail::bgr0ToI420(src[0], srcStride[0], f.width, f.height, dst[0], frame->linesize[0], dst[1],
                                           frame->linesize[1], dst[2], frame->linesize[2]);
            } else {
                sws_scale(sws, src, srcStride, 0, f.height, dst, frame->linesize);
            }
            // Kept only for the unchanged-screen comparison of the next frame.
            previousRaw = std::move(f.pkt);

            frame->pts = globalPts;
            frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            frame->key_frame = key ? 1 : 0;
            // The route is recorded before the frame is sent, so receive can find it even when the
            // packet comes out during this send.
            inflight[globalPts] = Routing{seg->id, pts};
            int ret = avcodec_send_frame(videoEncoder_.get(), frame.get());
            if (ret < 0) {
                reportRuntime(errorFromAv(ret, "H.264 encoding failed"));
                continue;
            }
            encoderBusy = true;
            ++framesEncoded_;
            ++seg->framesEncoded;
            // Packets are taken after every frame; without lookahead most come out at once and
            // reach the file quickly.
            receive(false);
        }
        // Flushes the encoder, then marks every segment as having all its video.
        flush();
        mux_->push(VideoDone{INT_MAX});
        sws_freeContext(sws);
    }

    // --- Audio grab ---

    InputPtr openMic(const std::string& source) {
        // The pulse input of libavdevice; without it no microphone can be opened, and the timeline
        // goes on in silence.
        const AVInputFormat* fmt = av_find_input_format("pulse");
        if (!fmt) return nullptr;
        AVDictionary* opts = nullptr;
        av_dict_set_int(&opts, "sample_rate", kSampleRate, 0);
        av_dict_set_int(&opts, "channels", kChannels, 0);
        // 48000 / 50 × 2 channels × 2 bytes = 3840 bytes, 960 sample frames per read.
        av_dict_set_int(&opts, "fragment_size", kSampleRate / 50 * kChannels * 2, 0);  // 20 ms
        av_dict_set(&opts, "name", "Pelmarot", 0);
        av_dict_set(&opts, "stream_name", "Recording", 0);
        AVFormatContext* ctx = nullptr;
        // The device's unique ID is the PulseAudio source name.
        int ret = avformat_open_input(&ctx, source.c_str(), fmt, &opts);
        av_dict_free(&opts);
        if (ret < 0) {
            spdlog::warn("[Recorder] Cannot open the microphone {}: {}", source, avErr(ret));
            return nullptr;
        }
        return InputPtr(ctx);
    }

    // Sample index on the session timeline, rounded to the nearest: 1.5 s after epochUs_ is sample
    // 72000.
    std::int64_t sampleAt(std::int64_t us) const {
        return static_cast<std::int64_t>(std::floor(static_cast<double>(us - epochUs_) * kSampleRate / 1e6 + 0.5));
    }

    // Keeps one sample timeline from epochUs_ whatever happens to the microphone: silence without
    // one, a jump forward when sound went missing, a step back when the device runs fast. Every
    // chunk carries its place on that timeline, and the audio encoder places it into each file by
    // that number.
    void audioGrabLoop() {
        InputPtr mic;
        // Never a real generation, so the first pass always takes the current microphone (or
        // none).
        std::uint64_t openedGeneration = ~0ull;
        std::int64_t next = 0;  // next sample on the timeline
        bool anchored = false;
        std::int64_t behindMin = INT64_MAX, behindWindowUs = nowUs();
        auto pkt = makePacket();
        std::int64_t stopDeadline = 0;
        for (;;) {
            // After stop, reading goes on until the timeline reaches the end of the last segment
            // or 600 ms pass. With no microphone open, the loop ends at once.
            if (!running_) {
                if (!stopDeadline) stopDeadline = nowUs() + 600000;
                if (next >= sampleAt(stopAudioAtUs_) || nowUs() > stopDeadline || !mic) break;
            }
            std::optional<CaptureDevice> want;
            std::uint64_t gen;
            {
                std::lock_guard lock(micMutex_);
                want = mic_;
                gen = micGeneration_;
            }
            // A microphone change closes the old source and drops the anchor, so the new source is
            // placed by its own first packet.
            if (gen != openedGeneration) {
                mic.reset();
                openedGeneration = gen;
                anchored = false;
                if (want) {
                    mic = openMic(want->uniqueID);
                    if (!mic) {
                        reportRuntime(CaptureError{"com.pelmarot.capture", capture_codes::kDeviceNotConnected,
                                                   "The microphone " + want->uniqueID + " cannot be opened"});
                    }
                }
            }
            // Silence chunks cover the time from the end of the last chunk to now, about every 20
            // ms.
            if (!mic) {
                // No sound: the timeline goes on in silence.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const std::int64_t until = sampleAt(nowUs());
                if (until > next) {
                    AudioChunk c;
                    c.firstSample = next;
                    c.samples.assign(static_cast<std::size_t>(until - next) * kChannels, 0);
                    next = until;
                    rawAudio_->push(std::move(c));
                }
                continue;
            }
            int ret = av_read_frame(mic.get(), pkt.get());
            if (ret < 0) {
                if (ret == AVERROR(EAGAIN)) continue;
                // The generation does not change, so the source is not reopened until the
                // microphone setting changes; silence fills the time meanwhile.
                reportRuntime(errorFromAv(ret, "The microphone stopped"));
                mic.reset();
                continue;
            }
            const std::int64_t arrival = nowUs();
            // Sample frames in the packet: 2 channels of 2 bytes each.
            const std::int64_t n = pkt->size / (kChannels * 2);
            // Where the packet would begin if its last sample was recorded just now.
            const std::int64_t expectedFirst = sampleAt(arrival) - n;
            if (!anchored) {
                anchored = true;
                // Only forward. Samples skipped this way are filled with silence by the encoder
                // (padSilence); an earlier expected start keeps the timeline where it is.
                if (expectedFirst > next) next = expectedFirst;  // a gap: silence
            } else if (next - expectedFirst > kSampleRate / 10) {
                // The device's clock runs ahead of ours: arrivals can be late
                // but never early, so this is drift. Overlapping samples are
                // dropped by the encoder.
                spdlog::debug("[Recorder] Microphone clock ahead by {} ms", (next - expectedFirst) * 1000 / kSampleRate);
                // More than 100 ms (4800 samples) ahead: the timeline steps back and the samples
                // overlap ones already written, which the audio encoder skips.
                next = expectedFirst;
            }
            // Sound that went missing shows as every packet of a second
            // arriving late by more than a quarter second (one late delivery
            // does not count): the timeline moves on by the smallest lateness.
            behindMin = std::min(behindMin, expectedFirst - next);
            // Once a second of arrivals has passed, the smallest lateness seen in it decides. Over
            // 12000 samples (250 ms) in every packet means sound was lost, and the timeline jumps
            // forward by that amount.
            if (arrival - behindWindowUs >= 1000000) {
                if (behindMin > kSampleRate / 4) {
                    spdlog::warn("[Recorder] Microphone lost {} ms of sound", behindMin * 1000 / kSampleRate);
                    next += behindMin;
                }
                behindMin = INT64_MAX;
                behindWindowUs = arrival;
            }
            // Copied as 16-bit interleaved samples, the layout the pulse input was asked for.
            AudioChunk c;
            c.firstSample = next;
            c.samples.resize(static_cast<std::size_t>(n) * kChannels);
            std::memcpy(c.samples.data(), pkt->data, c.samples.size() * 2);
            next += n;
            av_packet_unref(pkt.get());
            rawAudio_->push(std::move(c));
        }
        // Closing the queue lets the audio encoder finish every segment's sound and end.
        rawAudio_->close();
    }

    // --- Audio encode ---

    struct AudioSegState {
        // One AAC encoder and FIFO per segment, so each file's sound starts with its own priming.
        // nextFileSample counts samples put into the FIFO in file time; pts counts samples handed
        // to the encoder.
        CodecPtr enc;
        AVAudioFifo* fifo = nullptr;
        std::int64_t nextFileSample = 0;
        std::int64_t pts = 0;
        ~AudioSegState() {
            if (fifo) av_audio_fifo_free(fifo);
        }
    };

    // Cuts the FIFO into 1024-sample frames. A final flush also sends the short remainder and then
    // end of stream. A frame the encoder refuses is skipped, but its samples still advance pts, so
    // later sound keeps its place.
    void encodeAudioFrames(int segId, AudioSegState& st, bool finalFlush) {
        FramePtr fr(av_frame_alloc());
        while (av_audio_fifo_size(st.fifo) >= kAacFrame ||
               (finalFlush && av_audio_fifo_size(st.fifo) > 0)) {
            const int n = std::min(kAacFrame, av_audio_fifo_size(st.fifo));
            av_frame_unref(fr.get());
            fr->nb_samples = n;
            fr->format = AV_SAMPLE_FMT_FLTP;
            fr->sample_rate = kSampleRate;
            av_channel_layout_default(&fr->ch_layout, kChannels);
            av_frame_get_buffer(fr.get(), 0);
            av_audio_fifo_read(st.fifo, reinterpret_cast<void**>(fr->data), n);
            fr->pts = st.pts;
            st.pts += n;
            audioSamples_ += n;
            if (avcodec_send_frame(st.enc.get(), fr.get()) < 0) continue;
            drainAudio(segId, st);
        }
        if (finalFlush) {
            avcodec_send_frame(st.enc.get(), nullptr);
            drainAudio(segId, st);
        }
    }
    // Takes every packet ready; any negative result (no more for now, end of stream or an error)
    // ends the loop.
    void drainAudio(int segId, AudioSegState& st) {
        for (;;) {
            auto pkt = makePacket();
            int ret = avcodec_receive_packet(st.enc.get(), pkt.get());
            if (ret < 0) break;
            mux_->push(MuxPacket{segId, false, std::move(pkt)});
        }
    }
    void writeSamples(AudioSegState& st, const float* const* planes, int n) {
        av_audio_fifo_write(st.fifo, reinterpret_cast<void**>(const_cast<float**>(planes)), n);
    }
    // Writes zeros in blocks of up to 4096 samples per channel, advancing the file's sample count.
    void padSilence(AudioSegState& st, std::int64_t n) {
        std::vector<float> zeros(4096, 0.0f);
        const float* planes[kChannels];
        for (int c = 0; c < kChannels; ++c) planes[c] = zeros.data();
        while (n > 0) {
            const int k = static_cast<int>(std::min<std::int64_t>(n, 4096));
            writeSamples(st, planes, k);
            n -= k;
            st.nextFileSample += k;
        }
    }

    // Converts each chunk to planar float and gives each segment with sound its part of the chunk,
    // placed by sample number in file time, with gaps padded and overlaps cut. A segment whose end
    // the timeline has passed is padded to its length and flushed, then AudioDone is sent.
    void audioEncodeLoop() {
        std::map<int, std::unique_ptr<AudioSegState>> states;
        std::set<int> done;
        std::vector<float> planeBuf[kChannels];

        // Creates a segment's state on first use. When its encoder cannot open, nullptr is
        // returned every time, and the segment's sound is dropped; it is still marked done.
        auto stateFor = [&](int segId) -> AudioSegState* {
            auto& st = states[segId];
            if (!st) {
                st = std::make_unique<AudioSegState>();
                std::string err;
                st->enc = openAudioEncoder(&err);
                st->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kChannels, kSampleRate);
            }
            return st->enc ? st.get() : nullptr;
        };
        // Runs once per segment. The sound is padded to the segment's length without its pauses:
        // from sample 0 to 480000 (10 s) with 2 s paused that is 384000 samples.
        auto finalize = [&](const SegmentPtr& seg, std::int64_t endSample) {
            if (done.count(seg->id)) return;
            if (AudioSegState* st = stateFor(seg->id)) {
                const std::int64_t startSample = sampleAt(seg->startUs);
                const std::int64_t length =
                    endSample - startSample - (seg->pausedUsBefore(seg->endUs) * kSampleRate / 1000000);
                if (length > st->nextFileSample) padSilence(*st, length - st->nextFileSample);
                encodeAudioFrames(seg->id, *st, true);
            }
            states.erase(seg->id);
            done.insert(seg->id);
            mux_->push(AudioDone{seg->id});
        };

        std::int64_t lastSample = 0;
        while (auto item = rawAudio_->pop()) {
            AudioChunk& c = *item;
            const std::int64_t n = static_cast<std::int64_t>(c.samples.size()) / kChannels;
            const std::int64_t g0 = c.firstSample, g1 = c.firstSample + n;
            lastSample = std::max(lastSample, g1);
            // −32768 becomes −1.0; 32767 is just under 1.0.
            for (auto& p : planeBuf) p.resize(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) {
                for (int ch = 0; ch < kChannels; ++ch) {
                    planeBuf[ch][static_cast<std::size_t>(i)] = c.samples[static_cast<std::size_t>(i * kChannels + ch)] / 32768.0f;
                }
            }
            // A segment without sound is marked done on first sight, so it never waits for audio.
            for (auto& seg : segmentsSnapshot()) {
                if (done.count(seg->id)) continue;
                if (!seg->hasAudio) {
                    done.insert(seg->id);
                    continue;
                }
                const std::int64_t bs = sampleAt(seg->startUs);
                // An open segment has no end yet, so every later sample is in range.
                const std::int64_t be = seg->endUs == kForever ? INT64_MAX : sampleAt(seg->endUs);
                const std::int64_t lo = std::max(g0, bs), hi = std::min(g1, be);
                const std::int64_t chunkWallUs = epochUs_ + lo * 1000000 / kSampleRate;
                // A piece whose first sample falls in a pause is dropped whole.
                if (lo < hi && seg->fileTimeUs(chunkWallUs)) {
                    AudioSegState* st = stateFor(seg->id);
                    if (st) {
                        // Position in the file: from 5 s after the segment's start (sample 240000)
                        // with 2 s paused before, the piece lands at 144000.
                        const std::int64_t fileSample = lo - bs - seg->pausedUsBefore(chunkWallUs) * kSampleRate / 1000000;
                        std::int64_t skip = 0;
                        if (fileSample > st->nextFileSample) {
                            // A gap is padded with silence, at most 60 s (2880000 samples) per
                            // chunk.
                            padSilence(*st, std::min<std::int64_t>(fileSample - st->nextFileSample, kSampleRate * 60));
                        } else if (fileSample < st->nextFileSample) {
                            // Samples already written (the timeline stepped back) are skipped, at
                            // most the whole piece.
                            skip = std::min(st->nextFileSample - fileSample, hi - lo);
                        }
                        const int count = static_cast<int>(hi - lo - skip);
                        if (count > 0) {
                            const float* planes[kChannels];
                            for (int ch = 0; ch < kChannels; ++ch) planes[ch] = planeBuf[ch].data() + (lo - g0 + skip);
                            writeSamples(*st, planes, count);
                            st->nextFileSample += count;
                        }
                        encodeAudioFrames(seg->id, *st, false);
                    }
                }
                // Once the timeline has passed the segment's end, its sound is complete.
                if (be != INT64_MAX && g1 >= be) finalize(seg, be);
            }
        }
        // The end: every segment still open gets silence up to its end.
        for (auto& seg : segmentsSnapshot()) {
            if (done.count(seg->id)) continue;
            if (!seg->hasAudio) {
                done.insert(seg->id);
                continue;
            }
            // A segment still open at the end takes the sound up to the last sample seen.
            finalize(seg, seg->endUs == kForever ? lastSample : sampleAt(seg->endUs));
        }
    }

    // --- Muxer ---

    void writeVideo(Segment& seg, PacketPtr pkt) {
        // One packet is held back per file, and its duration is the gap to the next one (at least
        // 1): pts 0 followed by 300 lasts 300 ticks, half a second of an unchanged screen.
        if (seg.pendingVideo) {
            seg.pendingVideo->duration = std::max<std::int64_t>(1, pkt->pts - seg.pendingVideo->pts);
            writePacket(seg, std::move(seg.pendingVideo), true);
        }
        seg.pendingVideo = std::move(pkt);
    }
    // Packets for a failed or finished file are dropped, so one failure is reported only once.
    void writePacket(Segment& seg, PacketPtr pkt, bool video) {
        if (seg.failed || !seg.file) return;
        if (auto err = seg.file->write(pkt.get(), video)) {
            failSegment(seg, *err);
            return;
        }
        seg.wroteSomething = true;
    }
    // The error is kept for didFinishRecording. A file still open ends now and recording stops,
    // but the file is still finished in order by the muxer.
    void failSegment(Segment& seg, const CaptureError& err) {
        spdlog::error("[Recorder] Writing {} failed: {}", seg.path.filename().string(), err.description);
        seg.failed = true;
        seg.error = err;
        std::lock_guard s(segMutex_);
        if (seg.endUs == kForever) {
            seg.endUs = nowUs();  // the output stops recording
            recording_ = false;
        }
    }
    // Once per file. The start time (in seconds since 1970, as nowUs is wall-clock time) is stored
    // before the callback, so fileStartTime answers from within it.
    void reportStart(Segment& seg) {
        if (seg.startReported) return;
        seg.startReported = true;
        {
            std::lock_guard lock(startTimesMutex_);
            fileStartTimes_[seg.path.string()] = static_cast<double>(seg.startUs) / 1e6;
        }
        auto cb = callbacks();
        if (cb.didStartRecording) cb.didStartRecording(seg.path);
    }
    // The last held picture lasts to the segment's end in file time, or one frame when that time
    // cannot be known: pts 1200 with the end at 2.5 s (1500 ticks) gets 300. A file that never
    // wrote still gets its start reported before the finish. The first error wins, and the segment
    // leaves the list.
    void finalizeSegment(const SegmentPtr& seg) {
        if (seg->pendingVideo) {
            std::int64_t endTicks = seg->pendingVideo->pts + kTimescale / std::max(1, fps_.load());
            if (seg->endUs != kForever) {
                if (auto ft = seg->fileTimeUs(seg->endUs)) endTicks = *ft * kTimescale / 1000000;
            }
            seg->pendingVideo->duration = std::max<std::int64_t>(1, endTicks - seg->pendingVideo->pts);
            writePacket(*seg, std::move(seg->pendingVideo), true);
        }
        std::optional<CaptureError> err = seg->error;
        if (seg->file) {
            auto finishErr = seg->file->finish(seg->failed);
            if (!err && finishErr) err = finishErr;
            seg->file.reset();
        }
        reportStart(*seg);
        if (seg->framesDropped > 0) {
            spdlog::warn("[Recorder] {}: {} frames dropped, {} encoded", seg->path.filename().string(),
                         seg->framesDropped.load(), seg->framesEncoded.load());
        } else {
            spdlog::debug("[Recorder] {}: {} frames encoded, none dropped", seg->path.filename().string(),
                          seg->framesEncoded.load());
        }
        auto cb = callbacks();
        if (cb.didFinishRecording) cb.didFinishRecording(seg->path, err);
        std::lock_guard s(segMutex_);
        segments_.erase(std::remove(segments_.begin(), segments_.end(), seg), segments_.end());
    }

    // Files are finished strictly in the order they started, from the front of segments_. The
    // front is finished once its video is done up to its id and its audio (if any) is done. When
    // the queue closes, force finishes all that remain.
    void muxLoop() {
        int videoDoneUpTo = 0;
        std::set<int> audioDone;
        auto complete = [&](const SegmentPtr& seg) {
            return seg->id <= videoDoneUpTo && (!seg->hasAudio || audioDone.count(seg->id));
        };
        auto advance = [&](bool force) {
            for (;;) {
                SegmentPtr head;
                {
                    std::lock_guard s(segMutex_);
                    if (segments_.empty()) return;
                    head = segments_.front();
                }
                if (!force && !complete(head)) {
                    // Reports the front file's start as soon as it has data on disk, even while it
                    // keeps recording.
                    if (head->wroteSomething) reportStart(*head);
                    return;
                }
                finalizeSegment(head);
            }
        };
        while (auto item = mux_->pop()) {
            if (auto* p = std::get_if<MuxPacket>(&*item)) {
                SegmentPtr seg = segmentById(p->segment);
                // A segment no longer listed (finished) or failed takes no more packets.
                if (!seg || seg->failed) continue;
                if (p->video) {
                    writeVideo(*seg, std::move(p->pkt));
                } else {
                    writePacket(*seg, std::move(p->pkt), false);
                }
            } else if (auto* v = std::get_if<VideoDone>(&*item)) {
                // VideoDone ids only grow, so the largest one seen covers everything below it.
                videoDoneUpTo = std::max(videoDoneUpTo, v->upTo);
            } else if (auto* a = std::get_if<AudioDone>(&*item)) {
                audioDone.insert(a->segment);
            }
            advance(false);
        }
        advance(true);
    }

    // Configuration.
    mutable std::mutex configMutex_;
    // Guarded by configMutex_, like the other settings up to audioParams_.
    ScreenInputSettings screen_;
    x11displays::Geometry grabRect_;
    bool hasScreen_ = false;
    MovieOutputSettings output_;
    bool hasOutput_ = false;
    // Clicks drawn into the pictures (when the screen input asks for it).
    std::shared_ptr<capture_detail::ClickHighlights> clickHighlights_;
    std::unique_ptr<x11::GlobalInputMonitor> clickMonitor_;
    // Atomic because the grab and encode threads read it while setFramesPerSecond can change it.
    std::atomic<int> fps_{30};
    // Parameters with the header data of the encoder opened at start; every file's video stream
    // copies them. Later encoders opened by flush use the same settings.
    ParamsPtr videoParams_;
    ParamsPtr audioParams_;

    mutable std::mutex micMutex_;
    std::optional<CaptureDevice> mic_;
    // Raised on every microphone change; the audio grab compares it with the one it opened.
    std::uint64_t micGeneration_ = 0;

    mutable std::mutex callbackMutex_;
    CaptureOutputCallbacks callbacks_;

    // Running.
    std::mutex runMutex_;
    // Loops test it; set before the threads start and cleared before they are joined.
    std::atomic<bool> running_{false};
    std::atomic<bool> recording_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> grabberOk_{false};
    std::atomic<bool> reopenGrabber_{false};
    std::atomic<std::int64_t> lastFrameUs_{0};
    // Sample-timeline target for the audio grab after stop: the end of the last segment.
    std::atomic<std::int64_t> stopAudioAtUs_{0};
    // Zero of the sample timeline, set in startRunning before any thread starts.
    std::int64_t epochUs_ = 0;
    // Rate the current grabber was opened at.
    int grabFps_ = 0;
    InputPtr grabber_;
    CodecPtr videoEncoder_;
    std::unique_ptr<BoundedQueue<RawFrame>> rawVideo_;
    std::unique_ptr<BoundedQueue<AudioChunk>> rawAudio_;
    std::unique_ptr<BoundedQueue<MuxItem>> mux_;
    std::thread videoGrab_, audioGrab_, videoEnc_, audioEnc_, muxer_;

    mutable std::mutex segMutex_;
    // In id order, so the oldest file is at the front; finalizeSegment removes a segment only
    // after the muxer finished it.
    std::deque<SegmentPtr> segments_;
    // Not reset by stopRunning, so ids keep rising for the whole life of the session.
    int lastSegmentId_ = 0;

    // Session totals for statistics(), counted by the grab, encode and audio threads.
    std::atomic<std::int64_t> framesGrabbed_{0}, framesDropped_{0}, framesEncoded_{0}, framesUnchanged_{0},
        audioSamples_{0};
};

// Each session from the factory owns its threads and files; the caller owns the session.
class FfmpegSessionFactory final : public CaptureSessionFactory {
public:
    std::unique_ptr<CaptureSession> makeSession() override { return std::make_unique<FfmpegCaptureSession>(); }
};

}  // namespace

// One factory for the whole program, made on first call; a function-local static is initialised
// once even when several threads call at once.
CaptureSessionFactory& ffmpegCaptureSessions() {
    static FfmpegSessionFactory factory;
    return factory;
}

}  // namespace pm
