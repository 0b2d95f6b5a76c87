#pragma once
// Opening libx264 for an export: the picture shape and colour of the stream
// it must produce. Any thread; each call opens its own encoder.
#include <string>

#include "media/ffmpeg_util.h"

namespace pm::media_export {

struct EncoderShape {
    int width = 0, height = 0;
    AVPixelFormat pixFmt = AV_PIX_FMT_YUV420P;
    AVRational timeBase{1, 30};
    AVRational frameRate{30, 1};
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
    AVRational sar{0, 1};
};

// The shape of a stream as its parameters state it (time base and rate as given).
EncoderShape shapeOf(const AVCodecParameters* par, AVRational timeBase, AVRational frameRate);

// An encoder with global headers; empty `preset` or `params`, or crf < 0,
// leave the library's choice. Null with the error in `err`.
ff::CodecPtr openX264(const EncoderShape& shape, const std::string& preset, const std::string& params, int crf,
                      int threads, int* err);

}  // namespace pm::media_export
