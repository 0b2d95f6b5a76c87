#pragma once
// Pictures for the grabber's conversions, one size at a time, whose memory
// goes back to the pool when the last holder (the encoder, or the copy it
// keeps to spot an unchanged screen) lets go. A 1080p picture is 3 MB: taken
// fresh each time, its pages were mapped and zeroed anew for every frame.
extern "C" {
#include <libavutil/buffer.h>
}

#include "media/capture/capture_pipeline.h"

namespace pm::capture_detail {

class YuvPicturePool {
public:
    YuvPicturePool() = default;
    YuvPicturePool(const YuvPicturePool&) = delete;
    YuvPicturePool& operator=(const YuvPicturePool&) = delete;
    // Pictures still held elsewhere stay valid: the pool's memory goes when
    // the last of them does.
    ~YuvPicturePool();

    // A 4:2:0 picture of that (even) size, its rows 64-byte aligned; its
    // pixels are whatever the last user left. Null when memory runs out.
    FramePtr get(int width, int height);

private:
    AVBufferPool* pool_ = nullptr;
    int width_ = 0, height_ = 0;
};

}  // namespace pm::capture_detail
