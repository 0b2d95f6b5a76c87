#pragma once
// Picture conversion into caller-owned rows. swscale writes whole blocks and
// may run past the end of a row of any width (a picture 1346 pixels wide in
// RGB24 overran its buffer): it converts into a frame buffer FFmpeg pads for
// that, and the rows are copied out.
extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pm::ff {

// Converts `source` with `sws` (set up for `width`×`height` pixels of
// `format`) into `height` rows of `rowBytes` at `dst`, `dstStride` bytes
// apart. False when memory runs out (nothing is written then).
inline bool scaleIntoRows(SwsContext* sws, const AVFrame* source, int width, int height, AVPixelFormat format,
                          std::uint8_t* dst, std::ptrdiff_t dstStride, std::size_t rowBytes) {
    AVFrame* converted = av_frame_alloc();
    if (!converted) return false;
    converted->format = format;
    converted->width = width;
    converted->height = height;
    if (av_frame_get_buffer(converted, 0) < 0) {
        av_frame_free(&converted);
        return false;
    }
    sws_scale(sws, source->data, source->linesize, 0, source->height, converted->data, converted->linesize);
    const std::size_t bytes = std::min(rowBytes, static_cast<std::size_t>(converted->linesize[0]));
    for (int y = 0; y < height; ++y)
        std::memcpy(dst + y * dstStride, converted->data[0] + static_cast<std::ptrdiff_t>(y) * converted->linesize[0],
                    bytes);
    av_frame_free(&converted);
    return true;
}

}  // namespace pm::ff
