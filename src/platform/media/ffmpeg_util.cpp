#include "platform/media/ffmpeg_util.h"

namespace pm::ff {

std::string errorText(int averror) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, averror);
    return buf;
}

InputPtr openInput(const std::string& path, int* err) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        if (err) *err = ret;
        return nullptr;
    }
    InputPtr in(raw);
    // The recorder's files carry their codec parameters in the movie header;
    // probing only fills what is missing (it decodes nothing for MPEG-4).
    bool complete = true;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* p = in->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && (p->width == 0 || p->format < 0)) complete = false;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO && (p->sample_rate == 0 || p->format < 0)) complete = false;
    }
    if (!complete) {
        ret = avformat_find_stream_info(in.get(), nullptr);
        if (ret < 0) {
            if (err) *err = ret;
            return nullptr;
        }
    }
    return in;
}

}  // namespace pm::ff
