#pragma once
// Re-encodes the selected pictures of one group of pictures at a cut point
// with the recording's own settings, so that the result splices into the
// copied stream. Each job runs on its own thread (started by the stream
// copy); a job only reads its inputs and the const settings.
#include <cstdint>
#include <map>
#include <vector>

#include "platform/media/export/splice_settings.h"
#include "platform/media/ffmpeg_util.h"

namespace pm::media_export {

// Where a selected picture lands on the output (output time base).
struct SelectedFrame {
    std::int64_t outPts;
    std::int64_t duration;
};

struct GopJobResult {
    int error = 0;
    std::vector<ff::PacketPtr> packets;  // length-prefixed, output time base
    size_t pictures = 0;                 // pictures encoded
    double seconds = 0;                  // the job's own time, start to end
};

class GopReencoder {
public:
    GopReencoder(SpliceSettings settings, AVRational frameRate, AVRational outTb, int lengthSize)
        : settings_(std::move(settings)), frameRate_(frameRate), outTb_(outTb), lengthSize_(lengthSize) {}
    // Decodes `packets` (one group, decoding order, time base `srcTb`) and
    // encodes the pictures of `sel` (keyed by source time). Thread-safe: any
    // number of jobs at once.
    GopJobResult encode(const std::vector<ff::PacketPtr>& packets, const AVCodecParameters* par, AVRational srcTb,
                        const std::map<std::int64_t, SelectedFrame>& sel) const;

private:
    SpliceSettings settings_;
    AVRational frameRate_;
    AVRational outTb_;
    int lengthSize_;
};

}  // namespace pm::media_export
