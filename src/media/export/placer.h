#pragma once
// Places a part's decoded pictures on the output picture: a uniform scale and
// a move, clipped to the output, black around. Owned and used by the
// re-encode's picture thread; not thread-safe.
extern "C" {
#include <libswscale/swscale.h>
}

#include "media/export/composition_export.h"
#include "media/ffmpeg_util.h"

namespace pm::media_export {

class Placer {
public:
    Placer() = default;
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;
    ~Placer() { sws_freeContext(sws_); }
    // Sets up for a source of w×h in `fmt` on an output of RW×RH. Owner thread.
    void setup(const PartTransform& t, int w, int h, AVPixelFormat fmt, int RW, int RH);
    // Whether nothing of the source lands on the output.
    bool empty() const { return dw_ <= 0 || dh_ <= 0 || sw_ <= 0 || sh_ <= 0; }
    // Whether the source is the output picture as it stands (no copy).
    bool direct() const { return direct_; }
    // The output picture for a decoded source picture; null with `err`. Owner thread.
    ff::FramePtr place(const AVFrame* src, int* err);

private:
    SwsContext* sws_ = nullptr;
    int w_ = 0, h_ = 0, RW_ = 0, RH_ = 0;
    AVPixelFormat fmt_ = AV_PIX_FMT_NONE;
    int dx_ = 0, dy_ = 0, dw_ = 0, dh_ = 0, sx_ = 0, sy_ = 0, sw_ = 0, sh_ = 0;
    bool covers_ = false, direct_ = false;
};

}  // namespace pm::media_export
