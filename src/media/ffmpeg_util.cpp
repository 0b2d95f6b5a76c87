#include "media/ffmpeg_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "media/h264_util.h"
#include "media/movie_claims.h"

namespace pm::ff {

std::string errorText(int averror) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, averror);
    return buf;
}

namespace {

// The decoded picture format of an H.264 stream, from the parameter sets of
// its avcC header; none when they do not say it plainly.
AVPixelFormat h264PixelFormat(const AVCodecParameters* p) {
    if (p->codec_id != AV_CODEC_ID_H264 || h264::avccLengthSize(p->extradata, p->extradata_size) == 0)
        return AV_PIX_FMT_NONE;
    auto sets = h264::parameterSets(p->extradata, p->extradata_size);
    if (!sets || sets->sps.empty()) return AV_PIX_FMT_NONE;
    auto f = h264::spsPictureFormat(sets->sps[0]);
    if (!f || f->bitDepthLuma != 8 || f->bitDepthChroma != 8) return AV_PIX_FMT_NONE;
    // As the decoder names them (full range 4:2:0 keeps its own name).
    switch (f->chromaFormat) {
        case 1: return f->fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        case 2: return f->fullRange ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUV422P;
        case 3: return f->fullRange ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUV444P;
        default: return AV_PIX_FMT_NONE;
    }
}

// Whether the AAC header names the low-complexity profile (1024 samples a frame).
bool isAacLowComplexity(const AVCodecParameters* p) {
    return p->codec_id == AV_CODEC_ID_AAC && p->extradata_size >= 2 && (p->extradata[0] >> 3) == 2;
}

}  // namespace

std::shared_ptr<const AVCodecParameters> copyParameters(const AVCodecParameters* par) {
    std::shared_ptr<AVCodecParameters> copy(avcodec_parameters_alloc(),
                                            [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    if (!copy || avcodec_parameters_copy(copy.get(), par) < 0) return nullptr;
    return copy;
}

void limitLibraryAllocations() {
    static std::once_flag once;
    std::call_once(once, [] { av_max_alloc(kMaxAllocationBytes); });
}

namespace {

// The interrupt callback of every open, whose opaque is the movie's
// context: FFmpeg asks it between reads, also through the copy its file
// reader keeps, for as long as the movie is open. The context's own opaque
// points at the open's deadline while it runs, and at nothing after.
struct OpenDeadline {
    std::chrono::steady_clock::time_point until;
    static int passed(void* context) {
        const auto* deadline = static_cast<const OpenDeadline*>(static_cast<AVFormatContext*>(context)->opaque);
        return deadline && std::chrono::steady_clock::now() > deadline->until ? 1 : 0;
    }
};

}  // namespace

InputPtr openInput(const std::string& path, int* err, double seconds) { return openInput(path, nullptr, err, seconds); }

namespace {
std::atomic<std::uint64_t> gMoviesOpened{0};
}  // namespace

std::uint64_t moviesOpened() { return gMoviesOpened.load(); }

InputPtr openInput(const std::string& path, AVIOContext* io, int* err, double seconds) {
    limitLibraryAllocations();
    gMoviesOpened.fetch_add(1);
    // The reader believes what the headers claim: a movie whose claims do
    // not fit it is refused before it reads them.
    if (!mp4::claimsFitFile(path)) {
        if (err) *err = AVERROR_INVALIDDATA;
        return nullptr;
    }
    OpenDeadline deadline{std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, seconds)))};
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        if (err) *err = AVERROR(ENOMEM);
        return nullptr;
    }
    raw->opaque = &deadline;
    raw->interrupt_callback.callback = &OpenDeadline::passed;
    raw->interrupt_callback.opaque = raw;
    if (io) {
        raw->pb = io;
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set_int(&options, "probesize", kProbeBytes, 0);
    av_dict_set_int(&options, "analyzeduration", kProbeMicroseconds, 0);
    av_dict_set_int(&options, "max_streams", kMaxStreams, 0);
    // "file:" keeps a name with a colon in it a file name.
    int ret = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {  // avformat_open_input freed the context
        if (err) *err = ret;
        return nullptr;
    }
    InputPtr in(raw);
    // The recorder's files carry their codec parameters in the movie header:
    // what the header leaves out (the picture format of H.264, the sample
    // format and frame size of AAC) is read from the streams' own headers.
    // Probing, which reads and decodes the first pictures of the file, only
    // fills what neither says.
    bool complete = true;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVCodecParameters* p = in->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->width > 0 && p->format < 0) p->format = h264PixelFormat(p);
        if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->sample_rate > 0 && p->format < 0 && isAacLowComplexity(p)) {
            p->format = AV_SAMPLE_FMT_FLTP;  // what the AAC decoder hands out
            if (p->frame_size <= 0) p->frame_size = 1024;
            if (p->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && p->ch_layout.nb_channels > 0) {
                const int channels = p->ch_layout.nb_channels;  // mono, stereo, ... as the decoder lays them
                av_channel_layout_uninit(&p->ch_layout);
                av_channel_layout_default(&p->ch_layout, channels);
            }
        }
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && (p->width == 0 || p->format < 0)) complete = false;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO && (p->sample_rate == 0 || p->format < 0)) complete = false;
        // A track whose length the header does not give is measured by probing.
        const AVStream* st = in->streams[i];
        if ((p->codec_type == AVMEDIA_TYPE_VIDEO || p->codec_type == AVMEDIA_TYPE_AUDIO) &&
            (st->duration == AV_NOPTS_VALUE || st->duration <= 0))
            complete = false;
    }
    if (!complete && io) {
        if (err) *err = AVERROR_PATCHWELCOME;
        return nullptr;
    }
    if (!complete) {
        ret = avformat_find_stream_info(in.get(), nullptr);
        if (ret < 0) {
            if (err) *err = ret;
            return nullptr;
        }
    }
    // The deadline is the open's: reading the movie later is not limited.
    in->opaque = nullptr;
    return in;
}

}  // namespace pm::ff
