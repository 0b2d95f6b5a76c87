// Opening a movie reads the picture and sample formats from the streams' own
// headers (no probing); they must be what probing the pictures would find.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include <filesystem>
#include <string>

#include "media/ffmpeg_util.h"
#include "support/test_util.h"

namespace pm {
namespace {
namespace fs = std::filesystem;

// A few pictures of H.264 in `pixFmt` (and AAC) in an MPEG-4 file; an error text on failure.
std::string writeMovie(const fs::path& path, AVPixelFormat pixFmt, AVColorRange range, int channels) {
    AVFormatContext* oc = nullptr;
    // From here on the output context exists and is freed at the end, whatever fails later.
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()) < 0) return "output";
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* v = avcodec_alloc_context3(x264);
    v->width = 64;
    v->height = 48;
    v->pix_fmt = pixFmt;
    v->color_range = range;
    v->time_base = AVRational{1, 600};
    v->framerate = AVRational{30, 1};
    // Puts the SPS and PPS into extradata, which the MPEG-4 muxer needs for the stream's header.
    v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* o = nullptr;
    av_dict_set(&o, "preset", "ultrafast", 0);
    std::string err;
    // A failure is kept in err and later steps check it, so the cleanup at the end still runs.
    if (avcodec_open2(v, x264, &o) < 0) err = "x264";
    av_dict_free(&o);
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* a = avcodec_alloc_context3(aac);
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = 48000;
    av_channel_layout_default(&a->ch_layout, channels);
    a->time_base = AVRational{1, 48000};
    a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The AAC encoder is opened only if x264 opened.
    if (err.empty() && avcodec_open2(a, aac, nullptr) < 0) err = "aac";
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    if (err.empty()) {
        AVStream* vs = avformat_new_stream(oc, nullptr);
        avcodec_parameters_from_context(vs->codecpar, v);
        vs->time_base = v->time_base;
        AVStream* as = avformat_new_stream(oc, nullptr);
        avcodec_parameters_from_context(as->codecpar, a);
        as->time_base = a->time_base;
        if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, nullptr) < 0)
            err = "header";
        f->format = pixFmt;
        f->width = v->width;
        f->height = v->height;
        // The frame's buffers are allocated once and made writable again for each picture.
        av_frame_get_buffer(f, 0);
        // Takes every packet the encoder has ready. Their times move from the encoder's time base
        // to the stream's, which avformat_write_header may have changed.
        auto drain = [&](AVCodecContext* enc, AVStream* st) {
            while (avcodec_receive_packet(enc, pkt) == 0) {
                av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
                pkt->stream_index = st->index;
                av_interleaved_write_frame(oc, pkt);
            }
        };
        for (int i = 0; err.empty() && i < 5; ++i) {
            av_frame_make_writable(f);
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(pixFmt);
            for (int p = 0; p < 3; ++p) {
                // Chroma plane heights are shifted by the format's vertical subsampling, rounding
                // up: 24 rows for 4:2:0 and all 48 for 4:2:2 and 4:4:4.
                const int h = p ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
                // Each picture is one flat level (40, 70, 100, 130, then 160), written across each
                // whole line including its padding.
                for (int y = 0; y < h; ++y) std::fill_n(f->data[p] + y * f->linesize[p], f->linesize[p], 40 + 30 * i);
            }
            // 20 ticks of 1/600 s make one frame at 30 per second.
            f->pts = i * 20;
            avcodec_send_frame(v, f);
            drain(v, vs);
        }
        // A null frame flushes the pictures the encoder is still holding.
        avcodec_send_frame(v, nullptr);
        drain(v, vs);
        AVFrame* af = av_frame_alloc();  // the sound: a few frames of silence
        for (int i = 0; err.empty() && i < 4; ++i) {
            af->format = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&af->ch_layout, &a->ch_layout);
            // One encoder frame's worth of samples, with pts counted in samples at 48000 per
            // second.
            af->nb_samples = a->frame_size;
            af->sample_rate = 48000;
            av_frame_get_buffer(af, 0);
            av_samples_set_silence(af->extended_data, 0, af->nb_samples, channels, AV_SAMPLE_FMT_FLTP);
            af->pts = i * a->frame_size;
            avcodec_send_frame(a, af);
            drain(a, as);
            // Unreferenced so that the next av_frame_get_buffer allocates anew.
            av_frame_unref(af);
        }
        av_frame_free(&af);
        avcodec_send_frame(a, nullptr);
        drain(a, as);
        // The trailer is written only if nothing failed before it.
        if (err.empty() && av_write_trailer(oc) < 0) err = "trailer";
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&v);
    avcodec_free_context(&a);
    // The file is closed before the context is freed.
    if (oc->pb) avio_closep(&oc->pb);
    avformat_free_context(oc);
    return err;
}

TEST(MovieHeaders, OpeningFindsTheFormatsThatProbingFinds) {
    const fs::path dir = test::makeTempDir("headers");
    struct Case {
        const char* name;
        AVPixelFormat pixFmt;
        AVColorRange range;
        int channels;
    };
    const Case cases[] = {
        {"4:2:0 limited range, stereo (the recorder's)", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 2},
        {"4:2:0 full range, mono", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, 1},
        {"4:2:2", AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, 2},
        {"4:4:4", AV_PIX_FMT_YUV444P, AVCOL_RANGE_MPEG, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One file per pixel format, named after it.
        const fs::path file = dir / (std::string(av_get_pix_fmt_name(c.pixFmt)) + ".mp4");
        ASSERT_EQ(writeMovie(file, c.pixFmt, c.range, c.channels), "");
        int err = 0;
        // Opened the way the program opens movies; a second open below probes the pictures for
        // comparison.
        ff::InputPtr opened = ff::openInput(file.string(), &err);
        ASSERT_TRUE(opened) << ff::errorText(err);
        AVFormatContext* raw = nullptr;
        ASSERT_EQ(avformat_open_input(&raw, file.c_str(), nullptr, nullptr), 0);
        ff::InputPtr probed(raw);
        ASSERT_GE(avformat_find_stream_info(probed.get(), nullptr), 0);
        ASSERT_EQ(opened->nb_streams, 2u);
        // Both streams are compared in order; the video one must also keep the encoded pixel
        // format and width.
        for (unsigned i = 0; i < 2; ++i) {
            const AVCodecParameters* o = opened->streams[i]->codecpar;
            const AVCodecParameters* p = probed->streams[i]->codecpar;
            EXPECT_EQ(o->format, p->format) << "stream " << i;
            if (o->codec_type == AVMEDIA_TYPE_VIDEO) {
                EXPECT_EQ(o->format, c.pixFmt);
                EXPECT_EQ(o->width, 64);
            } else {
                // For audio, the frame size and channel layout must match the probe too.
                EXPECT_EQ(o->frame_size, p->frame_size);
                EXPECT_EQ(av_channel_layout_compare(&o->ch_layout, &p->ch_layout), 0);
                EXPECT_EQ(o->sample_rate, 48000);
            }
        }
    }
    // Reached only when no assertion has stopped the test.
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pm
