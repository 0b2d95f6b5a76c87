#pragma once
// The encoder settings that reproduce a recording's H.264 headers exactly, so
// that pictures re-encoded at a cut point splice into the copied stream.
// Found once per stream header and kept for the life of the process (a
// mutex guards the cache: any thread).
#include <string>

#include "platform/media/export/export_part.h"
#include "platform/media/h264_util.h"

namespace pm::media_export {

struct SpliceSettings {
    std::string params;              // x264 parameters ("k=v:k=v")
    AVRational timeBase{1, 90000};   // of the encoder
    int threads = 1;                 // x264 threads (slice threads when more than one)
};

// `v0`: the recordings' video parameters; `first`: an opened recording to
// read the settings from (its first pictures; it is left anywhere);
// `streamTb`, `frameRate`: of its video stream. Unsupported when no settings
// reproduce the headers. The settings found use up to `threads` slice threads
// when the headers stay the same with them (the cut points' pictures are then
// encoded in parallel; the number of slices a picture has is not part of the
// headers).
Outcome findSpliceSettings(const AVCodecParameters* v0, const h264::ParameterSets& sourceSets, AVFormatContext* first,
                           AVRational streamTb, AVRational frameRate, int threads, SpliceSettings& found);

}  // namespace pm::media_export
