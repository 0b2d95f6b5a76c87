#include "media/capture/output_file.h"
// GCC 12 warns falsely about std::variant holding a unique_ptr member.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include "media/whole_fragments.h"

namespace pm::capture_detail {

namespace fs = std::filesystem;

// --- OutputFile (the starting thread, then the muxer thread) ---

std::optional<CaptureError> OutputFile::open(const fs::path& path, const AVCodecParameters* video,
                                             const AVCodecParameters* audio, double fragmentInterval) {
    path_ = path;
    // Screen recordings are private: the user's alone.
    // Read too: a file whose writing fails is cut back to what it holds whole.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) return errorFromErrno(errno, "cannot create " + path.string());
    auto err = begin(path, video, audio, fragmentInterval);
    if (err) {
        // Nothing of the movie is on disk: leave no empty file behind.
        close();
        if (created_) ::unlink(path.c_str());
    }
    return err;
}

std::optional<CaptureError> OutputFile::begin(const fs::path& path, const AVCodecParameters* video,
                                              const AVCodecParameters* audio, double fragmentInterval) {
    if (avformat_alloc_output_context2(&fmt_, nullptr, "mp4", nullptr) < 0 || !fmt_) {
        return CaptureError{"com.pelmarot.capture", capture_codes::kUnknown, "no MP4 muxer"};
    }
    constexpr int kBuf = 1 << 16;
    auto* buf = static_cast<unsigned char*>(av_malloc(kBuf));
    pb_ = avio_alloc_context(buf, kBuf, 1, this, nullptr, &OutputFile::writeCb, &OutputFile::seekCb);
    fmt_->pb = pb_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
    vst_ = avformat_new_stream(fmt_, nullptr);
    avcodec_parameters_copy(vst_->codecpar, video);
    vst_->time_base = AVRational{1, kTimescale};
    if (audio) {
        ast_ = avformat_new_stream(fmt_, nullptr);
        avcodec_parameters_copy(ast_->codecpar, audio);
        ast_->time_base = AVRational{1, kSampleRate};
        audioDelay_ = audio->initial_padding;
    }
    AVDictionary* opts = nullptr;
    if (fragmentInterval > 0) {
        av_dict_set(&opts, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
        av_dict_set_int(&opts, "frag_duration", static_cast<std::int64_t>(fragmentInterval * 1e6), 0);
    }
    av_dict_set(&opts, "flush_packets", "1", 0);
    int ret = avformat_write_header(fmt_, &opts);
    av_dict_free(&opts);
    if (ret < 0) return writeError(ret, "cannot write the header of " + path.string());
    headerWritten_ = true;
    avio_flush(pb_);
    if (writeErrno_) return errorFromErrno(writeErrno_, "cannot write " + path.string());
    return std::nullopt;
}

std::optional<CaptureError> OutputFile::write(AVPacket* pkt, bool video) {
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
        pkt->pts = audioFilePts(pkt->pts, audioDelay_);
        pkt->dts = audioFilePts(pkt->dts, audioDelay_);
    }
    av_packet_rescale_ts(pkt, video ? AVRational{1, kTimescale} : AVRational{1, kSampleRate}, st->time_base);
    // Written as it comes: each fragment holds each track's run, so no
    // interleaving buffer needs to hold sound back until a picture comes.
    int ret = av_write_frame(fmt_, pkt);
    if (ret < 0 || writeErrno_) return writeError(ret, "cannot write " + path_.string());
    return std::nullopt;
}

std::optional<CaptureError> OutputFile::finish(bool alreadyFailed) {
    std::optional<CaptureError> err;
    if (fmt_ && headerWritten_) {
        int ret = av_write_trailer(fmt_);
        if (!alreadyFailed && (ret < 0 || writeErrno_)) err = writeError(ret, "cannot finish " + path_.string());
    }
    if (pb_) avio_flush(pb_);
    if (writeErrno_ && fd_ >= 0) {
        // A write failed (a full disk): the file may end inside a fragment,
        // whose pictures do not decode. It ends at its last whole fragment.
        if (auto trim = trimToWholeFragments(fd_); trim && trim->cut > 0)
            spdlog::warn("[Recorder] {} ends at its last whole fragment ({} bytes kept, {} cut off)",
                         path_.filename().string(), trim->kept, trim->cut);
    }
    if (fd_ >= 0 && ::fdatasync(fd_) != 0 && !alreadyFailed && !err && errno != EINVAL) {
        err = errorFromErrno(errno, "cannot sync " + path_.string());
    }
    close();
    return err;
}

std::optional<CaptureError> OutputFile::writeError(int ret, const std::string& what) {
    if (writeErrno_) return errorFromErrno(writeErrno_, what);
    return errorFromAv(ret, what);
}

void OutputFile::close() {
    if (fmt_) {
        fmt_->pb = nullptr;
        avformat_free_context(fmt_);
        fmt_ = nullptr;
    }
    if (pb_) {
        av_freep(&pb_->buffer);
        avio_context_free(&pb_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int OutputFile::writeCb(void* opaque, uint8_t* buf, int size) {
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
    if (now - self->lastSyncUs_ >= 1000000) {
        ::fdatasync(self->fd_);
        self->lastSyncUs_ = now;
    }
    return size;
}

int64_t OutputFile::seekCb(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<OutputFile*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(self->fd_, &st) != 0) return AVERROR(errno);
        return st.st_size;
    }
    off_t r = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

// --- Muxer ---

void Muxer::start(BoundedQueue<MuxItem>& queue) {
    queue_ = &queue;
    thread_ = std::thread([this] { run(); });
}

void Muxer::join() {
    if (thread_.joinable()) thread_.join();
}

void Muxer::writeVideo(Segment& seg, PacketPtr pkt) {
    if (seg.pendingVideo) {
        seg.pendingVideo->duration = std::max<std::int64_t>(1, pkt->pts - seg.pendingVideo->pts);
        writePacket(seg, std::move(seg.pendingVideo), true);
    }
    seg.pendingVideo = std::move(pkt);
}

void Muxer::writePacket(Segment& seg, PacketPtr pkt, bool video) {
    if (seg.failed || !seg.file) return;
    if (auto err = seg.file->write(pkt.get(), video)) {
        failSegment(seg, *err);
        return;
    }
    seg.wroteSomething = true;
    if (video) ++seg.framesWritten;
}

void Muxer::failSegment(Segment& seg, const CaptureError& err) {
    spdlog::error("[Recorder] Writing {} failed: {}", seg.path.filename().string(), err.description);
    seg.failed = true;
    seg.error = err;
    segments_.endIfOpen(seg);
}

void Muxer::reportStart(Segment& seg) {
    if (seg.startReported) return;
    seg.startReported = true;
    reports_.started(seg.path, segments_.spanOf(seg).startUs);
}

void Muxer::finalizeSegment(const SegmentPtr& seg) {
    const SegmentSpan span = segments_.spanOf(*seg);
    if (seg->pendingVideo) {
        seg->pendingVideo->duration = lastPictureDuration(span, seg->pendingVideo->pts, fps_.load());
        writePacket(*seg, std::move(seg->pendingVideo), true);
    }
    std::optional<CaptureError> err = seg->error;
    if (seg->file) {
        auto finishErr = seg->file->finish(seg->failed);
        if (!err && finishErr) err = finishErr;
        seg->file.reset();
    }
    reportStart(*seg);
    logAccounting(*seg, span);
    auto cb = reports_.callbacks();
    if (cb.didFinishRecording) cb.didFinishRecording(seg->path, err);
    segments_.remove(seg);
}

// The file's pictures against its frame slots: written, left out as
// unchanged (the screen stood still) and lost (the capture missed them).
void Muxer::logAccounting(const Segment& seg, const SegmentSpan& span) {
    const int fps = fps_.load();
    const auto r = seg.accounting.report(span.lengthUs(), fps, seg.framesWritten, seg.framesUnchanged);
    slots_ += r.slots;
    written_ += r.written;
    lost_ += r.lost;
    if (r.longestGapUs > longestGapUs_) longestGapUs_ = r.longestGapUs;
    const double percent = r.slots > 0 ? 100.0 * static_cast<double>(r.written) / static_cast<double>(r.slots) : 100.0;
    const bool missed = r.lost > 0 || r.longestGapUs > 3 * 1000000 / std::max(1, fps);
    spdlog::log(missed ? spdlog::level::warn : spdlog::level::info,
                "[Recorder] {}: {} of {} frame slots written ({:.1f} %), {} unchanged, {} lost ({} dropped by a full "
                "encoder queue), longest gap {} ms",
                seg.path.filename().string(), r.written, r.slots, percent, r.unchanged, r.lost,
                seg.framesDropped.load(), r.longestGapUs / 1000);
}

void Muxer::run() {
    int videoDoneUpTo = 0;
    std::set<int> audioDone;
    auto complete = [&](const SegmentPtr& seg) {
        return seg->id <= videoDoneUpTo && (!seg->hasAudio || audioDone.count(seg->id));
    };
    auto advance = [&](bool force) {
        for (;;) {
            SegmentPtr head = segments_.front();
            if (!head) return;
            if (!force && !complete(head)) {
                if (head->wroteSomething) reportStart(*head);
                return;
            }
            finalizeSegment(head);
        }
    };
    while (auto item = queue_->pop()) {
        if (auto* p = std::get_if<MuxPacket>(&*item)) {
            SegmentPtr seg = segments_.byId(p->segment);
            if (!seg || seg->failed) continue;
            if (p->video) {
                writeVideo(*seg, std::move(p->pkt));
            } else {
                writePacket(*seg, std::move(p->pkt), false);
            }
        } else if (auto* v = std::get_if<VideoDone>(&*item)) {
            videoDoneUpTo = std::max(videoDoneUpTo, v->upTo);
        } else if (auto* a = std::get_if<AudioDone>(&*item)) {
            audioDone.insert(a->segment);
        }
        advance(false);
    }
    advance(true);
}

}  // namespace pm::capture_detail
