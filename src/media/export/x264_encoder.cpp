// Opening libx264 for an export (see x264_encoder.h). Any thread.
#include "media/export/x264_encoder.h"

namespace pm::media_export {
using namespace ff;

// The stream's size, pixel format, colour description and aspect ratio are taken as stated,
// unspecified ones included; time base and rate come from the caller instead.
EncoderShape shapeOf(const AVCodecParameters* par, AVRational timeBase, AVRational frameRate) {
    EncoderShape shape;
    shape.width = par->width;
    shape.height = par->height;
    shape.pixFmt = static_cast<AVPixelFormat>(par->format);
    shape.timeBase = timeBase;
    shape.frameRate = frameRate;
    shape.range = par->color_range;
    shape.primaries = par->color_primaries;
    shape.transfer = par->color_trc;
    shape.space = par->color_space;
    shape.sar = par->sample_aspect_ratio;
    return shape;
}

CodecPtr openX264(const EncoderShape& shape, const std::string& preset, const std::string& params, int crf, int threads,
                  int* err) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    // Without libx264 in the linked FFmpeg, no context is allocated and only err is set.
    if (!codec) {
        *err = AVERROR_ENCODER_NOT_FOUND;
        return nullptr;
    }
    CodecPtr enc(avcodec_alloc_context3(codec));
    enc->width = shape.width;
    enc->height = shape.height;
    enc->pix_fmt = shape.pixFmt;
    enc->time_base = shape.timeBase;
    enc->framerate = shape.frameRate;
    enc->color_range = shape.range;
    enc->color_primaries = shape.primaries;
    enc->color_trc = shape.transfer;
    enc->colorspace = shape.space;
    enc->sample_aspect_ratio = shape.sar;
    // Global headers put the parameter sets in the encoder's extradata.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    enc->thread_count = threads;
    AVDictionary* opts = nullptr;
    if (!preset.empty()) av_dict_set(&opts, "preset", preset.c_str(), 0);
    if (crf >= 0) av_dict_set(&opts, "crf", std::to_string(crf).c_str(), 0);
    if (!params.empty()) av_dict_set(&opts, "x264-params", params.c_str(), 0);
    *err = avcodec_open2(enc.get(), codec, &opts);
    av_dict_free(&opts);
    if (*err < 0) return nullptr;
    return enc;
}

}  // namespace pm::media_export
