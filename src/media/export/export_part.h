#pragma once
// What every stage of an export shares: a part checked against its file, the
// export's context, the outcome of a path, and time conversions. Plain data,
// built by the session's worker thread as it checks the parts (the stream
// copy may start on the first part as soon as that one is in) and read-only
// once they all are (the cancel flag and the progress are atomics).
extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "media/export/composition_export.h"
#include "media/ffmpeg_util.h"
#include "media/indexed_movie.h"
#include "media/media_time.h"

namespace pm::media_export {

constexpr double kEps = 1e-3;  // one millisecond: timestamps closer than this are equal

inline AVRational rationalOf(const MediaTime& t) {
    AVRational r{static_cast<int>(t.value), t.timescale};
    av_reduce(&r.num, &r.den, r.num, r.den, INT32_MAX);
    return r;
}
inline std::int64_t toTb(const MediaTime& t, AVRational tb) {
    return av_rescale_q_rnd(t.value, AVRational{1, t.timescale}, tb,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}
inline std::int64_t secondsToTb(double s, AVRational tb) { return std::llround(s * tb.den / tb.num); }

// The outcome of one export path.
struct Outcome {
    enum Kind { ok, unsupported, failed, cancelled } kind = ok;
    std::string reason;  // unsupported
    MediaError error;    // failed
    static Outcome fail(MediaError e) { return Outcome{failed, {}, std::move(e)}; }
    static Outcome fail(int averror, const std::string& ctx) { return fail(mediaErrorFromAVError(averror, ctx)); }
    static Outcome notHere(std::string r) { return Outcome{unsupported, std::move(r), {}}; }
    static Outcome stopped() { return Outcome{cancelled, {}, {}}; }
};

// One part after checking it against its file.
struct Part {
    std::string file;
    MediaTime start;     // inside the file, >= 0
    MediaTime duration;  // > 0, not past the file's end
    MediaTime offset;    // on the composition timeline
    PartTransform transform;
    bool hasAudio = false;
    double fileSeconds = 0;  // the length of the movie's picture as checked; 0: unknown
    // The first part's video and sound parameters as checked (no sound:
    // null); null for the others, whose encoding is checked when they are
    // opened to be read.
    std::shared_ptr<const AVCodecParameters> video, audio;
};

struct Context {
    const std::vector<Part>& parts;
    MediaTime total;
    int renderW = 0, renderH = 0;
    MediaTime frameDuration;
    const ExportSettings& settings;
    std::string output;
    std::atomic<bool>& cancel;
    std::atomic<float>& progress;
    // The movie of each part, open for its index (read by the stream copy).
    // Only the first part's is kept open from the check on; the others are
    // null and taken from the probe that read them (else opened) when their
    // part is read: each movie holds the index of its whole file, and a long
    // selection would hold them all at once.
    std::vector<std::unique_ptr<ff::IndexedMovie>>& inputs;
};

}  // namespace pm::media_export
