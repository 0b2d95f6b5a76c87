/*
 * Implements the shared pieces of the capture stages: converting errno and FFmpeg codes into
 * CaptureError reports, reading the capture's monotonic clock and the wall clock, keeping the list
 * of recorded files with their spans, pauses and holds, and passing file starts and errors to the
 * client's callbacks. Each SegmentList method here takes the list's one mutex, so the grab,
 * encoder and muxer threads see consistent spans. Open spans are ended in place when a new file
 * begins or recording stops. CaptureReports copies the callbacks under its lock and calls them
 * outside it.
 */
#include "media/capture/capture_pipeline.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/time.h>
}

#include "media/capture/output_file.h"
#include "platform/files.h"

namespace pm::capture_detail {

std::string avErr(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, e);
    return buf;
}

std::int64_t nowUs() { return av_gettime_relative(); }

std::int64_t wallClockUs() { return av_gettime(); }

// Subtracts how long ago captureUs was from the wall clock now: captureUs 5,000,000 read when
// nowUs() is 7,000,000 and the wall clock is W gives W - 2,000,000.
std::int64_t wallClockUsAt(std::int64_t captureUs) { return wallClockUs() - (nowUs() - captureUs); }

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

CaptureError errorFromAv(int ret, const std::string& what) {
    // FFmpeg's wrapped forms of the no-room errors are unwrapped with AVUNERROR so they report as
    // disk full through errorFromErrno; any other FFmpeg error becomes kUnknown with FFmpeg's own
    // text.
    if (ret == AVERROR(ENOSPC) || ret == AVERROR(EDQUOT) || ret == AVERROR(EFBIG)) {
        return errorFromErrno(AVUNERROR(ret), what);
    }
    CaptureError e;
    e.code = capture_codes::kUnknown;
    e.description = what + ": " + avErr(ret);
    return e;
}

Segment::~Segment() = default;

// --- SegmentList ---

void SegmentList::begin(const SegmentPtr& seg) {
    std::lock_guard lock(mutex_);
    // One reading serves as both the new file's start and the old file's end, so consecutive files
    // neither overlap nor leave a gap.
    const std::int64_t now = nowUs();
    // Ids start at 1 and only grow, so a later file always has a larger id.
    seg->id = ++lastId_;
    seg->span.id = seg->id;
    seg->span.hasAudio = seg->hasAudio;
    seg->span.startUs = now;
    for (auto& other : segments_) {
        if (other->span.isOpen()) other->span.endUs = now;  // the switch: old ends where new begins
    }
    segments_.push_back(seg);
    // A new file starts unpaused and unheld, even if the file it replaces was paused.
    recording_ = true;
    paused_ = false;
    held_ = false;
}

void SegmentList::endAll() {
    std::lock_guard lock(mutex_);
    const std::int64_t now = nowUs();
    for (auto& seg : segments_) {
        if (seg->span.isOpen()) seg->span.endUs = now;
    }
    recording_ = false;
    paused_ = false;
    held_ = false;
}

void SegmentList::endIfOpen(Segment& seg) {
    std::lock_guard lock(mutex_);
    if (seg.span.isOpen()) {
        seg.span.endUs = nowUs();  // the output stops recording
        recording_ = false;
    }
}

// Only the first open file is touched; a second pause while paused returns nothing and adds no
// entry.
std::optional<std::filesystem::path> SegmentList::pause() {
    std::lock_guard lock(mutex_);
    for (auto& seg : segments_) {
        if (!seg->span.isOpen()) continue;
        if (paused_) return std::nullopt;
        // Held already: the open hold becomes the user's pause.
        if (!held_) seg->span.pauses.emplace_back(nowUs(), kForever);
        held_ = false;
        paused_ = true;
        return seg->path;
    }
    return std::nullopt;
}

// Does nothing while the user has paused or a hold is already open.
void SegmentList::holdFrom(std::int64_t t) {
    std::lock_guard lock(mutex_);
    if (held_ || paused_) return;
    for (auto& seg : segments_) {
        if (!seg->span.isOpen()) continue;
        // The hold's start is clamped to no earlier than the file's start or its last pause's end,
        // and no later than now. For example, start 10,000,000, last pause ended at 12,000,000, t
        // = 11,000,000 and now 15,000,000 give a hold from 12,000,000.
        std::int64_t from = std::max(t, seg->span.startUs);
        if (!seg->span.pauses.empty()) from = std::max(from, seg->span.pauses.back().second);
        seg->span.pauses.emplace_back(std::min(from, nowUs()), kForever);
        held_ = true;
        return;
    }
}

void SegmentList::releaseHold() {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    // The flag clears even when no file is open, so a later holdFrom can hold again.
    held_ = false;
    for (auto& seg : segments_) {
        if (!seg->span.isOpen() || seg->span.pauses.empty()) continue;
        // Only an open-ended entry is closed; if the user paused during the hold, that entry is
        // already the user's, and resume() ends it.
        if (seg->span.pauses.back().second == kForever) seg->span.pauses.back().second = nowUs();
        return;
    }
}

std::optional<std::filesystem::path> SegmentList::resume() {
    std::lock_guard lock(mutex_);
    for (auto& seg : segments_) {
        if (!seg->span.isOpen()) continue;
        // Needs a user pause; a bare hold is not resumed here.
        if (!paused_ || seg->span.pauses.empty()) return std::nullopt;
        seg->span.pauses.back().second = nowUs();
        paused_ = false;
        return seg->path;
    }
    return std::nullopt;
}

std::optional<SegmentSpan> SegmentList::dateFromFirstPicture(int id, std::int64_t t) {
    std::lock_guard lock(mutex_);
    for (auto& seg : segments_) {
        if (seg->id != id) continue;
        const std::int64_t began = seg->span.startUs;
        seg->span = datedFromFirstPicture(seg->span, t);
        // The delay is logged in milliseconds, the span being in microseconds.
        if (seg->span.startUs != began)
            spdlog::warn("[Recorder] {}: the first picture came {} ms after the start; the file begins with it",
                         seg->path.filename().string(), (seg->span.startUs - began) / 1000);
        return seg->span;
    }
    return std::nullopt;
}

std::int64_t SegmentList::lastEnd() const {
    std::lock_guard lock(mutex_);
    // With no files the answer is 0.
    std::int64_t e = 0;
    for (auto& s : segments_) e = std::max(e, s->span.isOpen() ? nowUs() : s->span.endUs);
    return e;
}

bool SegmentList::mayWant(std::int64_t t) const {
    std::lock_guard lock(mutex_);
    for (auto& seg : segments_) {
        // A picture taken up to 100,000 µs (0.1 s) before any file's start still counts, and files
        // that have already ended count too.
        if (t >= seg->span.startUs - 100000) return true;
    }
    return false;
}

SegmentPtr SegmentList::at(std::int64_t t) const {
    std::lock_guard lock(mutex_);
    for (auto& seg : segments_) {
        // The start is inclusive and the end exclusive, so at a switch moment the new file wins.
        if (t >= seg->span.startUs && t < seg->span.endUs) return seg;
    }
    return nullptr;
}

SegmentPtr SegmentList::byId(int id) const {
    std::lock_guard lock(mutex_);
    for (auto& seg : segments_) {
        if (seg->id == id) return seg;
    }
    return nullptr;
}

SegmentPtr SegmentList::front() const {
    std::lock_guard lock(mutex_);
    return segments_.empty() ? nullptr : segments_.front();
}

void SegmentList::remove(const SegmentPtr& seg) {
    std::lock_guard lock(mutex_);
    // Removes every entry holding this pointer.
    segments_.erase(std::remove(segments_.begin(), segments_.end(), seg), segments_.end());
}

SegmentSpan SegmentList::spanOf(const Segment& seg) const {
    std::lock_guard lock(mutex_);
    return seg.span;
}

std::vector<SegmentSpan> SegmentList::spans() const {
    std::lock_guard lock(mutex_);
    std::vector<SegmentSpan> out;
    out.reserve(segments_.size());
    for (auto& seg : segments_) out.push_back(seg->span);
    return out;
}

std::vector<std::pair<SegmentPtr, SegmentSpan>> SegmentList::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<SegmentPtr, SegmentSpan>> out;
    out.reserve(segments_.size());
    for (auto& seg : segments_) out.emplace_back(seg, seg->span);
    return out;
}

// --- CaptureReports ---

void CaptureReports::setCallbacks(CaptureOutputCallbacks callbacks) {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
}

CaptureOutputCallbacks CaptureReports::callbacks() const {
    std::lock_guard lock(mutex_);
    return callbacks_;
}

void CaptureReports::runtimeError(const CaptureError& e) {
    spdlog::warn("[Recorder] Capture: {}", e.description);
    // Copying the callbacks lets the client's callback run without this lock held, so it may call
    // back into CaptureReports.
    auto cb = callbacks();
    if (cb.runtimeError) cb.runtimeError(e);
}

void CaptureReports::started(const std::filesystem::path& path, std::int64_t startUs) {
    {
        std::lock_guard lock(mutex_);
        // Kept as wall-clock seconds keyed by the path's string; a later start for the same path
        // overwrites the earlier one.
        startTimes_[path.string()] = static_cast<double>(wallClockUsAt(startUs)) / 1e6;
    }
    auto cb = callbacks();
    if (cb.didStartRecording) cb.didStartRecording(path);
}

std::optional<double> CaptureReports::fileStartTime(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = startTimes_.find(path.string());
    if (it == startTimes_.end()) return std::nullopt;
    return it->second;
}

}  // namespace pm::capture_detail
