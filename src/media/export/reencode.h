#pragma once
// The export path that decodes every part and encodes the composition anew
// (libx264 with the settings' preset and quality, AAC): each part's pictures
// are placed on the output picture and keep their own times. Three threads:
// the session's worker encodes and writes the file, a picture thread decodes
// and places the pictures (through a bounded queue), an audio thread decodes
// and encodes the sound. One run per object.
#include <cstdint>
#include <functional>
#include <map>

#include "media/export/export_part.h"
#include "media/export/muxer.h"

namespace pm::media_export {

class Reencode {
public:
    explicit Reencode(Context& c) : c_(c) {}
    // Writes the output. Worker thread; starts and ends the other two.
    Outcome run();

private:
    // Writes the encoder's packets. Worker thread.
    int receiveVideo(AVCodecContext* enc, Muxer& mux, int index);
    // Decodes a part and hands each picture that shows inside its stretch,
    // placed on the output picture, with its time on the composition.
    // Picture thread.
    Outcome decodePart(const Part& p, const std::function<int(ff::FramePtr, double)>& sink);

    Context& c_;
    AVRational tb_{1, 90000};
    ff::FramePtr held_;  // worker thread
    double heldT_ = 0;
    std::map<std::int64_t, std::int64_t> durations_;  // picture time → its duration (output time base); worker thread
};

}  // namespace pm::media_export
