// How the stream copy's packets reach the output (see write_queue.h). Runs on
// the stream copy's worker thread.
#include "media/export/write_queue.h"

#include <algorithm>
#include <chrono>

namespace pm::media_export {
using namespace ff;

WriteQueue::WriteQueue(Mp4Writer& out, std::function<bool(std::int64_t)> reached)
    : out_(out), reached_(std::move(reached)) {}

Outcome WriteQueue::put(AVPacket* pkt, int index, AVRational tb, std::int64_t shownUntil) {
    int ret = out_.write(pkt, index, tb);
    av_packet_unref(pkt);
    if (ret < 0) return Outcome::fail(ret, "write");
    if (Outcome o = reached(shownUntil); o.kind != Outcome::ok) return o;
    // A re-encode that has finished meanwhile goes out now: its pictures
    // need not stay in memory until the end.
    return flush(false);
}

Outcome WriteQueue::putJob(std::future<GopJobResult> job, int index, AVRational tb, std::int64_t shownUntil) {
    const int place = out_.reserve(index);
    if (place < 0) return Outcome::fail(place, "write video");
    running_.push_back(Job{std::move(job), place, tb, shownUntil, written()});
    return {};
}

Outcome WriteQueue::flush(bool wait) {
    for (auto it = running_.begin(); it != running_.end();) {
        if (!wait && it->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        Job j = std::move(*it);
        it = running_.erase(it);
        if (Outcome o = write(j); o.kind != Outcome::ok) return o;
    }
    return {};
}

Outcome WriteQueue::write(Job& j) {
    const auto from = std::chrono::steady_clock::now();
    GopJobResult r = j.result.get();
    waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    jobSeconds_ += r.seconds;
    ++jobs_;
    jobPictures_ += r.pictures;
    // The pictures are in memory: a failure here is no fault of the output,
    // and a full re-encode may still succeed.
    if (!r.unsupported.empty()) return Outcome::notHere(r.unsupported);
    if (r.error < 0) return Outcome::notHere("re-encoding at a cut point failed: " + errorText(r.error));
    if (int ret = out_.fill(j.place, r.packets, j.tb); ret < 0) return Outcome::fail(ret, "write video");
    return reached(j.shownUntil);
}

Outcome WriteQueue::reached(std::int64_t shownUntil) {
    if (shownUntil < 0) return {};
    furthest_ = std::max(furthest_, shownUntil);
    return reached_(written()) ? Outcome{} : Outcome::stopped();
}

std::int64_t WriteQueue::written() const {
    std::int64_t w = std::max<std::int64_t>(0, furthest_);
    for (const Job& j : running_) w = std::min(w, j.reachedBefore);
    return w;
}

}  // namespace pm::media_export
