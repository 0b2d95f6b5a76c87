// How the stream copy's packets reach the output (see write_queue.h). Runs on
// the stream copy's worker thread.
#include "media/export/write_queue.h"

#include <algorithm>
#include <chrono>

namespace pm::media_export {
using namespace ff;

WriteQueue::WriteQueue(Mp4Writer& out, std::function<bool(std::int64_t)> reached)
    : out_(out), reached_(std::move(reached)) {}

// bytes_ grows before the write, so kLagBytes counts every packet handed in; the packet is
// unreferenced whether or not the write succeeds.
Outcome WriteQueue::put(AVPacket* pkt, int index, AVRational tb, std::int64_t shownUntil) {
    bytes_ += pkt->size;
    int ret = out_.write(pkt, index, tb);
    av_packet_unref(pkt);
    if (ret < 0) return Outcome::fail(ret, "write");
    return afterPut(shownUntil);
}

Outcome WriteQueue::putCopied(AVPacket* pkt, int index, AVRational tb, int source, std::int64_t shownUntil) {
    bytes_ += pkt->size;
    // The writer reads the bytes at pkt->pos in the open source file, so the unref has to come
    // after this call.
    int ret = out_.copy(pkt, index, tb, source, pkt->pos);
    av_packet_unref(pkt);
    if (ret < 0) return Outcome::fail(ret, "write");
    return afterPut(shownUntil);
}

Outcome WriteQueue::endSource() {
    if (int ret = out_.endSource(); ret < 0) return Outcome::fail(ret, "write");
    return {};
}

Outcome WriteQueue::afterPut(std::int64_t shownUntil) {
    // A re-encode that has finished no longer holds the progress back; its
    // pictures are written where the input alone puts them.
    for (Job& j : running_)
        if (!j.done && j.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            if (Outcome o = settle(j); o.kind != Outcome::ok) return o;
    // Only the front job is checked: for example, a job queued at 100 MiB leaves once bytes_
    // reaches 356 MiB, and writing it may block until its re-encode ends; later jobs have larger
    // bytesBefore, so queue order holds.
    while (!running_.empty() && bytes_ - running_.front().bytesBefore >= kLagBytes)
        if (Outcome o = writeFront(); o.kind != Outcome::ok) return o;
    return reached(shownUntil);
}

Outcome WriteQueue::putJob(std::future<GopJobResult> job, int index, AVRational tb, std::int64_t shownUntil) {
    // A fifth job first forces the oldest out, waiting for it if it still runs.
    while (running_.size() >= kHeldJobs)
        if (Outcome o = writeFront(); o.kind != Outcome::ok) return o;
    // The place is taken now, in stream order, and reachedBefore records written() then, so
    // progress cannot pass this gap until its result is in.
    const int place = out_.reserve(index);
    if (place < 0) return Outcome::fail(place, "write video");
    running_.push_back(Job{std::move(job), std::nullopt, bytes_, place, tb, shownUntil, written()});
    return {};
}

Outcome WriteQueue::flush() {
    while (!running_.empty())
        if (Outcome o = writeFront(); o.kind != Outcome::ok) return o;
    return {};
}

Outcome WriteQueue::writeFront() {
    Job j = std::move(running_.front());
    running_.pop_front();
    return write(j);
}

Outcome WriteQueue::settle(Job& j) {
    const auto from = std::chrono::steady_clock::now();
    // get() blocks if the job still runs; that time goes to waited_.
    j.done = j.result.get();
    waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const GopJobResult& r = *j.done;
    jobSeconds_ += r.seconds;
    ++jobs_;
    jobPictures_ += r.pictures;
    // The pictures are in memory: a failure here is no fault of the output,
    // and a full re-encode may still succeed.
    if (!r.unsupported.empty()) return Outcome::notHere(r.unsupported);
    if (r.error < 0) return Outcome::notHere("re-encoding at a cut point failed: " + errorText(r.error));
    return {};
}

Outcome WriteQueue::write(Job& j) {
    if (!j.done)
        if (Outcome o = settle(j); o.kind != Outcome::ok) return o;
    // The result is dropped once its packets fill the reserved place, freeing them before the
    // job's shownUntil is reported.
    if (int ret = out_.fill(j.place, j.done->packets, j.tb); ret < 0) return Outcome::fail(ret, "write video");
    j.done.reset();
    return reached(j.shownUntil);
}

Outcome WriteQueue::reached(std::int64_t shownUntil) {
    // Packets other than pictures pass -1 and report nothing; furthest_ keeps the maximum, so
    // pictures arriving out of composition order never move progress back.
    if (shownUntil < 0) return {};
    furthest_ = std::max(furthest_, shownUntil);
    return reached_(written()) ? Outcome{} : Outcome::stopped();
}

std::int64_t WriteQueue::written() const {
    // Example: furthest_ 500 with one unsettled job whose reachedBefore is 300 gives 300; once
    // that job is settled, even if not yet written, it gives 500.
    std::int64_t w = std::max<std::int64_t>(0, furthest_);
    for (const Job& j : running_)
        if (!j.done) w = std::min(w, j.reachedBefore);
    return w;
}

}  // namespace pm::media_export
