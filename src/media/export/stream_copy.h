#pragma once
// The export path without re-encoding: when every part keeps its picture and
// the recordings share one H.264 encoding, whole groups of pictures are
// copied and only the partial groups at the cut points are re-encoded (with
// the recording's own settings, on job threads); the sound is copied as
// whole AAC frames. Runs on the session's worker thread; one run per object.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "media/export/export_part.h"
#include "media/export/gop_reencoder.h"
#include "media/export/mp4_writer.h"
#include "media/export/write_queue.h"

namespace pm::media_export {

class StreamCopy {
public:
    explicit StreamCopy(Context& c) : c_(c) {}
    // Starts the first part's cut point as soon as that part is checked (its
    // movie open in the context), while the others are still being checked:
    // its group of pictures is read, and when the cut falls inside it, the
    // search for the encoder settings and the group's re-encode start on
    // their threads. run() takes that re-encode when it reaches the group.
    // Worker thread, before run(); does nothing where the copy cannot start.
    void startFirstCut();
    // Writes the output; unsupported (nothing worth keeping written) when the
    // recordings cannot be copied. Worker thread.
    Outcome run();
    // After a run: whether the cut points' pictures carry headers of their
    // own (no encoder settings reproduce the recording's).
    bool usedOwnHeaders() const { return ownHeaders_; }
    // After a run: how many cut points had pictures encoded again (0 when
    // every cut fell on a key picture or kept the recorded pictures).
    std::size_t cutPointsReencoded() const { return cutPoints_; }

private:
    // Where the time of one run went (seconds), for the log.
    struct Timings {
        double settings = 0;  // finding the encoder settings of the cut points (beside the copy)
        double copy = 0;      // reading and writing the parts
        double finish = 0;    // the movie's index (and moving it to the front)
    };
    struct PartWindow {
        std::int64_t S = 0, E = 0, eps = 1;  // source time base
        std::int64_t offset = 0, end = 0;    // output time base
        AVRational tb{1, 1};
    };

    // Which of a group's pictures (`gop`, decoding order; the next group's
    // key picture at `nextKey`) a part shows, and where.
    struct Selection {
        std::map<std::int64_t, SelectedFrame> frames;  // by source time
        std::size_t count = 0;
        std::size_t decodable = 0;    // leading pictures (decoding order) that are shown
        std::int64_t shownUntil = 0;  // output time base
        bool last = false;            // the part ends in this group
    };
    // The first part's video checked and the cut points' settings search
    // made ready (once; the outcome is kept).
    Outcome prepareVideo();
    PartWindow windowOf(const Part& p, AVRational tb) const;
    Outcome select(const std::vector<ff::PacketPtr>& gop, std::int64_t nextKey, std::int64_t lastDur,
                   const PartWindow& w, const AVStream* st, Selection& s) const;
    // Starts the re-encode of a group of the movie `src`, whose bytes the
    // job reads from the movie's file; no job (invalid) when the file cannot
    // be opened again.
    std::future<GopJobResult> startJob(std::vector<ff::PacketPtr> gop, const AVStream* st,
                                       std::map<std::int64_t, SelectedFrame> frames, const ff::IndexedMovie& src) const;
    Outcome copyStreams(std::vector<std::unique_ptr<ff::IndexedMovie>>& inputs, const AVCodecParameters* v0,
                        const AVCodecParameters* a0, WriteQueue& out, int aIndex);
    // Whether a part's video `vp` and sound `ap` (null: none) share the
    // first part's encoding (`v0`, `a0`); unsupported, with the reason, when not.
    static Outcome sameEncoding(const AVCodecParameters* vp, const AVCodecParameters* ap, const AVCodecParameters* v0,
                                const AVCodecParameters* a0);
    Outcome writeSilence(std::int64_t samples, std::int64_t& pos, const AVCodecParameters* a0, WriteQueue& out,
                         int aIndex);
    Outcome planGop(std::vector<ff::PacketPtr>& gop, std::int64_t nextKey, std::int64_t lastDur, const PartWindow& w,
                    AVStream* st, const ff::IndexedMovie& src, WriteQueue& out, bool& done);
    // Where a file's video ends (its time base), or 0 when it does not say.
    static std::int64_t videoEnd(const AVStream* st);
    // Whether the cut points' pictures may carry headers of their own: only
    // after a cut point, and until the search has found that they do not.
    bool mayUseOwnHeaders() const;
    // Looks at the copied groups' key pictures of the part whose movie is
    // `src` that still matter (read from its file).
    void checkKeyPictures(const ff::IndexedMovie& src);

    Context& c_;
    int lengthSize_ = 4;
    AVRational outTb_{1, 90000};
    AVRational frameRate_{30, 1};
    // Starts the search for the cut points' encoder settings and makes the
    // re-encoder that waits for it; called for the first cut point that needs it.
    std::function<void()> startSearch_;
    std::shared_future<SpliceSearch> search_;
    std::shared_ptr<const GopReencoder> reencoder_;
    std::optional<Outcome> video_;  // prepareVideo()'s outcome
    // The first part's cut point, started ahead by startFirstCut().
    struct FirstCut {
        const ff::IndexedMovie* movie = nullptr;
        std::int64_t keyPts = 0;
        std::int64_t shownUntil = 0;
        std::future<GopJobResult> job;
    };
    std::optional<FirstCut> firstCut_;
    std::size_t cutPoints_ = 0;
    int vIndex_ = 0;
    ff::PacketPtr silence_;
    bool keyNotIdr_ = false;  // a copied group began with a key picture that is not an IDR picture
    // The key pictures (place and size in the part's file) of the part's
    // copied groups not looked at yet.
    std::vector<std::pair<std::int64_t, std::int64_t>> uncheckedKeys_;
    bool ownHeaders_ = false;
    std::shared_ptr<const AVCodecParameters> audio0_;  // the sound's format when the first part has none
    Timings timings_;
};

}  // namespace pm::media_export
