// The index's samples as Mp4Writer keeps them while the movie is written
// (see mp4_writer.h).
#include <algorithm>
#include <climits>

#include "media/export/mp4_writer.h"

namespace pm::media_export {

// A run's count stops at UINT32_MAX; a further equal value starts a new run.
void Mp4Writer::SampleTable::addTo(std::vector<Run>& runs, std::int64_t value) {
    if (!runs.empty() && runs.back().value == value && runs.back().count < UINT32_MAX)
        ++runs.back().count;
    else
        runs.push_back(Run{value, 1});
}

void Mp4Writer::SampleTable::add(const Sample& s) {
    // A new chunk begins when the sample does not start where the previous one ended; it records
    // the index of its first sample.
    if (s.offset != end_) chunks_.push_back(Chunk{s.offset, static_cast<std::uint32_t>(sizes_.size())});
    end_ = s.offset + s.size;
    // The first sample keeps its absolute decoding time, and later samples keep only the step from
    // the one before.
    if (sizes_.empty())
        firstDts_ = s.dts;
    else
        addTo(steps_, s.dts - lastDts_);
    lastDts_ = s.dts;
    addTo(shows_, s.pts - s.dts);
    addTo(durations_, s.duration);
    addTo(keys_, s.key ? 1 : 0);
    sizes_.push_back(s.size);
}

std::int64_t Mp4Writer::SampleTable::Reader::RunReader::next(const std::vector<Run>& runs) {
    const Run& r = runs[at];
    // The reader moves to the next run after r.count values; reading more values than were added
    // runs past the end of runs.
    if (++used == r.count) {
        ++at;
        used = 0;
    }
    return r.value;
}

bool Mp4Writer::SampleTable::Reader::next(Sample& s) {
    const SampleTable& t = *t_;
    if (k_ >= t.sizes_.size()) return false;
    // The running place jumps to a chunk's offset when the sample index reaches that chunk's first
    // sample.
    if (chunk_ < t.chunks_.size() && t.chunks_[chunk_].first == k_) offset_ = t.chunks_[chunk_++].offset;
    // Decoding times are rebuilt by adding the steps to firstDts_.
    dts_ = k_ == 0 ? t.firstDts_ : dts_ + steps_.next(t.steps_);
    s.offset = offset_;
    s.size = t.sizes_[k_];
    s.dts = dts_;
    s.pts = dts_ + shows_.next(t.shows_);
    s.duration = durations_.next(t.durations_);
    s.key = keys_.next(t.keys_) != 0;
    offset_ += s.size;
    ++k_;
    return true;
}

Mp4Writer::FinalSamples::FinalSamples(const Mp4Writer& w, std::size_t track) : w_(w), t_(w.tracks_[track]) {
    // The count is the sum of every segment's samples, whatever order they are read in.
    for (const Segment& s : t_.segments) count_ += static_cast<std::int64_t>(w_.samplesOf(s).size());
}

bool Mp4Writer::FinalSamples::next(Sample& s) {
    for (;;) {
        if (!reader_) {
            if (segment_ >= t_.segments.size()) return false;
            // Segments are read in order, each with its own reader, until all are used up.
            reader_.emplace(w_.samplesOf(t_.segments[segment_++]));
        }
        if (reader_->next(s)) break;
        reader_.reset();
    }
    // Decoding times rise; no picture shows before it is decoded.
    if (read_ > 0 && s.dts <= prevDts_) s.dts = prevDts_ + 1;
    s.pts = std::max(s.pts, s.dts);
    prevDts_ = s.dts;
    ++read_;
    return true;
}

}  // namespace pm::media_export
