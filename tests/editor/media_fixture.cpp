/*
 * Builds small H.264 + AAC recordings in fragmented MPEG-4 for the tests, then reads them back at
 * three levels: decoded pictures with their bar codes, stored packets, and raw file bytes.
 * writeRecording draws each picture with drawFrame and generates a sine tone, feeding both
 * encoders through a shared drain step that rescales timestamps and writes packets. readMovie
 * decodes every picture and passes its luma plane to readBarCode. drawFrame and readBarCode agree
 * through kBits on the code's layout. foreignMediaBytes marks the byte ranges that
 * readStoredSamples reports, then walks the file's top-level boxes to count the "mdat" bytes left
 * over.
 */
#include "editor/media_fixture.h"
#include "platform/ffmpeg_compat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pm::test {
namespace {

// Leaves the SEI units (type 6) out of a picture in start-code form.
void dropSeiUnits(AVPacket* pkt) {
    // Collects each unit whose type is not 6, together with its own start code; everything before
    // the first start code is dropped.
    std::vector<std::uint8_t> kept;
    const std::uint8_t* d = pkt->data;
    const int n = pkt->size;
    // Reads the three bytes only when all of them fit inside the packet.
    auto startCodeAt = [&](int i) { return i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; };
    int i = 0;
    while (i < n && !startCodeAt(i)) ++i;
    while (i < n) {
        // The unit's first byte is its header; its low five bits give the type.
        const int unit = i + 3;
        // Each unit kept with its own start code, three bytes or four (the
        // encoder writes both; the packet must not grow).
        const int begin = i > 0 && d[i - 1] == 0 ? i - 1 : i;
        int next = unit;
        while (next < n && !startCodeAt(next)) ++next;
        int end = next;  // a four-byte start code's zero belongs to the next unit
        // For 00 00 00 01 at p, the scan stops at p+1, so the unit ends at p and the next unit's
        // begin takes that zero back; end > unit keeps an empty unit from ending before it starts.
        if (next < n && end > unit && d[end - 1] == 0) --end;
        // unit < n skips a start code that ends the packet, since it has no header byte.
        if (unit < n && (d[unit] & 0x1f) != 6) kept.insert(kept.end(), d + begin, d + end);
        i = next;
    }
    // When nothing was removed, the packet is left as it is.
    if (static_cast<int>(kept.size()) == n) return;
    // The kept bytes are never more than the packet held, so they are copied in place; the caller
    // has made the buffer writable.
    std::memcpy(pkt->data, kept.data(), kept.size());
    av_shrink_packet(pkt, static_cast<int>(kept.size()));
}

// At width 320 each bit is a column 16 pixels wide.
constexpr int kBits = 20;  // 16 bits of frame number, 4 of recording number

std::string err(int e, const char* what) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, e);
    return std::string(what) + ": " + buf;
}

// Fills a YUV 4:2:0 frame with the following layout. The top quarter of the luma holds the bar
// code. The rest is flat grey 128, a diagonal ramp when busy, or per-picture noise when noisy, and
// noisy wins over busy. The U plane is tinted by the frame number only when busy.
void drawFrame(AVFrame* f, int number, int recordingId, bool busy, bool noisy) {
    const int W = f->width, H = f->height;
    const int band = H / 4;
    for (int y = 0; y < H; ++y) {
        uint8_t* row = f->data[0] + y * f->linesize[0];
        for (int x = 0; x < W; ++x) {
            if (y < band) {
                // Columns map to bits from the most significant down, e.g. W=320, x=100 gives bit
                // 6.
                const int bit = x * kBits / W;
                // Recording 1, frame 5 gives 0x10005; only the low 4 and 16 bits survive.
                const unsigned value = (static_cast<unsigned>(recordingId & 0xf) << 16) | (number & 0xffff);
                // 235 and 16 are limited-range white and black.
                row[x] = ((value >> (kBits - 1 - bit)) & 1) ? 235 : 16;
            } else {
                if (noisy) {
                    // A hash of place and picture: no two pictures alike.
                    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^
                                      static_cast<std::uint32_t>(y) * 19349663u ^
                                      static_cast<std::uint32_t>(number) * 83492791u;
                    h ^= h >> 13;
                    h *= 0x5bd1e995u;
                    h ^= h >> 15;
                    row[x] = static_cast<uint8_t>(40 + h % 160);
                } else {
                    // The ramp shifts by 4 per frame number, so consecutive pictures differ
                    // everywhere.
                    row[x] = busy ? static_cast<uint8_t>(40 + ((x + y + number * 4) % 160)) : 128;
                }
            }
        }
    }
    for (int y = 0; y < H / 2; ++y) {
        // The tint wraps at 256, e.g. frame 200 gives 264 & 0xff = 8.
        std::memset(f->data[1] + y * f->linesize[1], busy ? (64 + number) & 0xff : 128, W / 2);
        std::memset(f->data[2] + y * f->linesize[2], 128, W / 2);
    }
}

}  // namespace

// Returns nullopt on success, or the first failing step's text, e.g. "x264: ...". With
// asTheRecorderWrites, the recorder's settings replace timeBaseDen, preset-only GOP control and
// x264Params.
std::optional<std::string> writeRecording(const std::filesystem::path& path, const RecordingRecipe& recipe) {
    AVFormatContext* oc = nullptr;
    int ret = avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str());
    if (ret < 0) return err(ret, "output");
    // Frees both encoder contexts, closes the file and frees the muxer on every return, including
    // the early error returns.
    struct Cleanup {
        AVFormatContext* oc;
        AVCodecContext* v = nullptr;
        AVCodecContext* a = nullptr;
        ~Cleanup() {
            avcodec_free_context(&v);
            avcodec_free_context(&a);
            if (oc->pb) avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    } c{oc};
    // The video encoder is opened even without a video stream; it then never receives a picture.
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    c.v = avcodec_alloc_context3(x264);
    c.v->width = recipe.width;
    c.v->height = recipe.height;
    c.v->pix_fmt = AV_PIX_FMT_YUV420P;
    const bool asRecorded = recipe.asTheRecorderWrites;
    c.v->time_base = AVRational{1, asRecorded ? 600 : recipe.timeBaseDen};
    c.v->framerate = AVRational{recipe.fps, 1};
    // Puts the parameter sets in the encoder's extradata, which the MP4 sample description needs.
    c.v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (recipe.sampleAspectNum > 0 && recipe.sampleAspectDen > 0)
        c.v->sample_aspect_ratio = AVRational{recipe.sampleAspectNum, recipe.sampleAspectDen};
    AVDictionary* vo = nullptr;
    av_dict_set(&vo, "preset", recipe.preset.c_str(), 0);
    if (asRecorded) {
        c.v->max_b_frames = 0;
        c.v->gop_size = 600;
        // For example, 0 reported cores gives 1 thread and 16 gives 4.
        c.v->thread_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
        c.v->color_range = AVCOL_RANGE_MPEG;
        av_dict_set(&vo, "forced-idr", "1", 0);
        av_dict_set(&vo, recipe.rateFactor ? "crf" : "qp", recipe.rateFactor ? "23" : "17", 0);
        av_dict_set(&vo, "x264-params", "sliced-threads=1:sync-lookahead=0:rc-lookahead=0", 0);
    } else {
        // Equal gop_size and keyint_min, together with scenecut=0, put key pictures exactly every
        // gopFrames.
        c.v->gop_size = recipe.gopFrames;
        c.v->keyint_min = recipe.gopFrames;
        std::string params = "scenecut=0";
        if (!recipe.x264Params.empty()) params += ":" + recipe.x264Params;
        av_dict_set(&vo, "x264-params", params.c_str(), 0);
    }
    ret = avcodec_open2(c.v, x264, &vo);
    av_dict_free(&vo);
    if (ret < 0) return err(ret, "x264");
    AVStream* vs = nullptr;
    if (recipe.video) {
        vs = avformat_new_stream(oc, nullptr);
        avcodec_parameters_from_context(vs->codecpar, c.v);
        // The muxer may replace this time base when it writes the header, which is why drain
        // rescales to st->time_base.
        vs->time_base = c.v->time_base;
        vs->sample_aspect_ratio = c.v->sample_aspect_ratio;
    }
    AVStream* as = nullptr;
    if (recipe.audio) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        c.a = avcodec_alloc_context3(aac);
        c.a->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c.a->sample_rate = recipe.sampleRate;
        av_channel_layout_default(&c.a->ch_layout, recipe.channels);
        c.a->bit_rate = asRecorded ? 128000 : 96000;
        c.a->time_base = AVRational{1, recipe.sampleRate};
        c.a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* ao = nullptr;
        if (asRecorded) av_dict_set(&ao, "aac_coder", "fast", 0);
        ret = avcodec_open2(c.a, aac, &ao);
        av_dict_free(&ao);
        if (ret < 0) return err(ret, "aac");
        as = avformat_new_stream(oc, nullptr);
        avcodec_parameters_from_context(as->codecpar, c.a);
        as->time_base = c.a->time_base;
    }
    // Opened only after every stream exists, because the header written next describes all of
    // them.
    ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0) return err(ret, "open");
    AVDictionary* mo = nullptr;
    // Fragments begin at key pictures behind an empty moov; frag_duration is in microseconds, so
    // 1000000 makes one-second fragments.
    av_dict_set(&mo, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    if (asRecorded) {
        av_dict_set_int(&mo, "frag_duration", 1000000, 0);
        av_dict_set(&mo, "flush_packets", "1", 0);
    }
    ret = avformat_write_header(oc, &mo);
    av_dict_free(&mo);
    if (ret < 0) return err(ret, "header");

    AVPacket* pkt = av_packet_alloc();
    AVPacket* held = av_packet_alloc();  // the last picture, until the next gives its duration
    bool holding = false;
    // Writes every packet the encoder has ready. EAGAIN and EOF both end the loop with 0; any
    // other error is returned.
    auto drain = [&](AVCodecContext* enc, AVStream* st) -> int {
        for (;;) {
            int r = avcodec_receive_packet(enc, pkt);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
            if (r < 0) return r;
            if (asRecorded && st == as) {  // the priming moves the sound later, as the recorder does
                // initial_padding counts samples in the 1/sampleRate time base, so it is added
                // before rescaling; e.g. 1024 at 48000 Hz is 21.3 ms.
                pkt->pts += enc->initial_padding;
                pkt->dts += enc->initial_padding;
            }
            av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
            pkt->stream_index = st->index;
            if (recipe.withoutEncoderSettings && st == vs) {
                // dropSeiUnits edits the packet data in place, so a shared buffer must first be
                // made writable.
                if (av_packet_make_writable(pkt) < 0) return AVERROR(ENOMEM);
                dropSeiUnits(pkt);
            }
            // Each picture is held until the next one arrives, and its duration becomes the pts
            // difference. At 30 fps in 1/600 with frame 2 dropped, frame 1 at 20 is followed by
            // 60, so it lasts 40.
            if (recipe.picturesLastToTheNext && st == vs) {
                if (holding) {
                    held->duration = pkt->pts - held->pts;
                    r = av_interleaved_write_frame(oc, held);
                    if (r < 0) return r;
                }
                av_packet_move_ref(held, pkt);
                holding = true;
                continue;
            }
            r = av_interleaved_write_frame(oc, pkt);
            if (r < 0) return r;
        }
    };
    // A set, so each dropped frame number is looked up quickly and repeats count once.
    const std::set<int> dropped(recipe.droppedFrames.begin(), recipe.droppedFrames.end());
    // For example, 90 frames at 48000 Hz and 30 fps make 144000 samples; the division truncates.
    const long long totalSamples = static_cast<long long>(recipe.frames) * recipe.sampleRate / recipe.fps;
    long long samplesDone = 0;
    AVFrame* vf = av_frame_alloc();
    vf->format = AV_PIX_FMT_YUV420P;
    vf->width = recipe.width;
    vf->height = recipe.height;
    av_frame_get_buffer(vf, 0);
    AVFrame* af = av_frame_alloc();
    // nextKey and gap are used only when asTheRecorderWrites is set.
    int nextKey = 0;  // the next forced key picture
    size_t gap = 0;
    for (int i = 0; i < recipe.frames; ++i) {
        // Audio up to this picture's time first, so the file interleaves.
        while (c.a && samplesDone < std::min(totalSamples, (long long)(i + 1) * recipe.sampleRate / recipe.fps)) {
            // Frames take frame_size samples, and only the last one is cut to what remains, so the
            // sound can run up to one frame ahead of the picture's end time.
            const int n = static_cast<int>(std::min<long long>(c.a->frame_size, totalSamples - samplesDone));
            av_frame_unref(af);
            af->format = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&af->ch_layout, &c.a->ch_layout);
            af->nb_samples = n;
            af->sample_rate = recipe.sampleRate;
            av_frame_get_buffer(af, 0);
            for (int ch = 0; ch < recipe.channels; ++ch) {
                float* d = reinterpret_cast<float*>(af->data[ch]);
                for (int k = 0; k < n; ++k)
                    d[k] = 0.3f * std::sin(2 * M_PI * 440 * (samplesDone + k) / recipe.sampleRate);
            }
            // pts counts samples, matching the audio time base of 1/sampleRate.
            af->pts = samplesDone;
            samplesDone += n;
            if ((ret = avcodec_send_frame(c.a, af)) < 0 || (ret = drain(c.a, as)) < 0) return err(ret, "audio");
        }
        // A dropped frame still gets its audio; only its picture is left out, which leaves a gap
        // in the video timestamps.
        if (dropped.count(i) || !vs) continue;
        // The encoder may still reference the previous picture's buffer, so a fresh one may be
        // allocated before drawing.
        av_frame_make_writable(vf);
        drawFrame(vf, i, recipe.recordingId, recipe.busy, recipe.noisy);
        // For example, frame 3 at 30 fps in 1/600 gets pts 60.
        vf->pts = av_rescale_q(i, AVRational{1, recipe.fps}, c.v->time_base);
        if (asRecorded) {
            // The test is i >= nextKey rather than ==, so when the due frame is dropped, the next
            // drawn frame becomes key. With keyGaps {10, 50}, keys fall at 0, 10, 60, 70 and so
            // on, and a gap below 1 counts as 1.
            const bool key = i >= nextKey;
            if (key) {
                nextKey = i + (recipe.keyGaps.empty() ? recipe.gopFrames
                                                      : std::max(1, recipe.keyGaps[gap++ % recipe.keyGaps.size()]));
            }
            vf->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        }
        if ((ret = avcodec_send_frame(c.v, vf)) < 0 || (ret = drain(c.v, vs)) < 0) return err(ret, "video");
    }
    if (vs) {
        // A null frame flushes the encoder. The still-held last picture is then given the time
        // left until frames / fps, e.g. 3 s for 90 frames at 30 fps.
        avcodec_send_frame(c.v, nullptr);
        if ((ret = drain(c.v, vs)) < 0) return err(ret, "video flush");
        if (holding) {
            held->duration = av_rescale_q(recipe.frames, AVRational{1, recipe.fps}, vs->time_base) - held->pts;
            if ((ret = av_interleaved_write_frame(oc, held)) < 0) return err(ret, "video");
        }
    }
    if (c.a) {
        // The audio is flushed after the video, so its tail packets follow the last picture.
        avcodec_send_frame(c.a, nullptr);
        if ((ret = drain(c.a, as)) < 0) return err(ret, "audio flush");
    }
    av_frame_free(&vf);
    av_frame_free(&af);
    av_packet_free(&pkt);
    av_packet_free(&held);
    // Writes the trailer, which completes the fragmented file.
    ret = av_write_trailer(oc);
    if (ret < 0) return err(ret, "trailer");
    return std::nullopt;
}

// Decodes every video and audio packet in file order. It records each picture's bar code and time,
// the video and audio extents, and the audio sample total. It returns nullopt, with the text in
// error when one is given, if the file cannot be opened or has no video stream.
std::optional<DecodedMovie> readMovie(const std::filesystem::path& path, std::string* error) {
    auto fail = [&](int e, const char* what) -> std::optional<DecodedMovie> {
        if (error) *error = err(e, what);
        return std::nullopt;
    };
    AVFormatContext* in = nullptr;
    int ret = avformat_open_input(&in, path.c_str(), nullptr, nullptr);
    if (ret < 0) return fail(ret, "open");
    avformat_find_stream_info(in, nullptr);
    DecodedMovie m;
    // The container's duration in seconds, or 0 when it is not known.
    m.formatDuration = in->duration > 0 ? double(in->duration) / AV_TIME_BASE : 0;
    const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int a = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (v < 0) {
        avformat_close_input(&in);
        return fail(AVERROR_STREAM_NOT_FOUND, "no video");
    }
    AVStream* vs = in->streams[v];
    if (vs->duration > 0) m.videoDuration = vs->duration * av_q2d(vs->time_base);
    const AVCodec* vc = avcodec_find_decoder(vs->codecpar->codec_id);
    // Left empty when no decoder exists for the stream.
    m.videoCodec = vc ? vc->name : "";
    AVCodecContext* vd = avcodec_alloc_context3(vc);
    avcodec_parameters_to_context(vd, vs->codecpar);
    // Sets the time base the decoder's best-effort timestamps are counted in, which are then
    // converted with the stream's time base.
    vd->pkt_timebase = vs->time_base;
    avcodec_open2(vd, vc, nullptr);
    AVCodecContext* ad = nullptr;
    if (a >= 0) {
        m.hasAudio = true;
        AVStream* st = in->streams[a];
        const AVCodec* ac = avcodec_find_decoder(st->codecpar->codec_id);
        ad = avcodec_alloc_context3(ac);
        avcodec_parameters_to_context(ad, st->codecpar);
        ad->pkt_timebase = st->time_base;
        avcodec_open2(ad, ac, nullptr);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    double lastVideoDur = 0;
    bool firstAudio = true;
    // Takes every decoded picture. videoEnd becomes the latest start plus duration seen, so
    // out-of-order output cannot shrink it.
    auto takeVideo = [&]() {
        while (avcodec_receive_frame(vd, f) == 0) {
            DecodedFrame d = readBarCode(f->data[0], f->linesize[0], f->width, f->height);
            d.time = f->best_effort_timestamp * av_q2d(vs->time_base);
            m.width = f->width;
            m.height = f->height;
            lastVideoDur = ffmpeg::frameDuration(f) * av_q2d(vs->time_base);
            m.videoEnd = std::max(m.videoEnd, d.time + lastVideoDur);
            m.frames.push_back(d);
            av_frame_unref(f);
        }
    };
    // audioStart comes from the first frame decoded; audioEnd is the latest frame end in seconds.
    auto takeAudio = [&]() {
        while (ad && avcodec_receive_frame(ad, f) == 0) {
            const double t = f->best_effort_timestamp * av_q2d(in->streams[a]->time_base);
            if (firstAudio) {
                m.audioStart = t;
                firstAudio = false;
            }
            m.audioSamples += f->nb_samples;
            m.audioEnd = std::max(m.audioEnd, t + double(f->nb_samples) / f->sample_rate);
            av_frame_unref(f);
        }
    };
    // Packets of streams other than the chosen video and audio are read and discarded.
    while (av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == v) {
            avcodec_send_packet(vd, pkt);
            takeVideo();
        } else if (pkt->stream_index == a) {
            avcodec_send_packet(ad, pkt);
            takeAudio();
        }
        av_packet_unref(pkt);
    }
    // A null packet drains the pictures and sound still buffered in the decoders.
    avcodec_send_packet(vd, nullptr);
    takeVideo();
    if (ad) {
        avcodec_send_packet(ad, nullptr);
        takeAudio();
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&vd);
    avcodec_free_context(&ad);
    avformat_close_input(&in);
    return m;
}

// Returns packets without decoding them; a file with no video stream yields an empty list, because
// the loop never reads.
std::vector<StoredPicture> readStoredPictures(const std::filesystem::path& path) {
    std::vector<StoredPicture> out;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return out;
    const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    while (v >= 0 && av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == v) {
            StoredPicture p;
            p.time = pkt->pts * av_q2d(in->streams[v]->time_base);
            // The key flag comes from the container's marking, not from the picture data.
            p.key = pkt->flags & AV_PKT_FLAG_KEY;
            p.bytes.assign(pkt->data, pkt->data + pkt->size);
            out.push_back(std::move(p));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return out;
}

std::vector<StoredSample> readStoredSamples(const std::filesystem::path& path) {
    std::vector<StoredSample> out;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return out;
    // With parsers off, packets come out as the index stores them, so their positions and sizes
    // match the file.
    in->flags |= AVFMT_FLAG_NOPARSE;
    std::map<int, std::size_t> last;  // per stream: its last sample so far
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
        const AVStream* st = in->streams[pkt->stream_index];
        const AVMediaType type = st->codecpar->codec_type;
        // Only packets with a known file position are listed.
        if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && pkt->pos >= 0) {
            StoredSample s;
            s.video = type == AVMEDIA_TYPE_VIDEO;
            s.time = pkt->pts * av_q2d(st->time_base);
            // This duration-based end is kept only by a stream's last sample; each earlier one is
            // cut to its successor's start on the next line.
            s.end = s.time + pkt->duration * av_q2d(st->time_base);
            s.pos = pkt->pos;
            s.size = pkt->size;
            if (auto l = last.find(pkt->stream_index); l != last.end()) out[l->second].end = s.time;
            last[pkt->stream_index] = out.size();
            out.push_back(s);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return out;
}

// Sample byte ranges come from readStoredSamples, which opens the file a second time.
std::int64_t foreignMediaBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return -1;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<bool> ours(bytes.size(), false);
    for (const StoredSample& s : readStoredSamples(path))
        for (std::int64_t k = s.pos; k < s.pos + s.size && k < static_cast<std::int64_t>(ours.size()); ++k)
            ours[static_cast<std::size_t>(k)] = true;
    // The top-level boxes, read by hand: a size of 1 is followed by a 64-bit
    // one, a size of 0 runs to the end of the file.
    std::int64_t foreign = 0;
    const auto length = static_cast<std::uint64_t>(bytes.size());
    // Reads n bytes at the given offset as one big-endian number.
    auto be = [&](std::uint64_t at, int n) {
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
        return v;
    };
    // A tail shorter than an 8-byte box header is not examined.
    for (std::uint64_t at = 0; at + 8 <= length;) {
        std::uint64_t size = be(at, 4), header = 8;
        // A size of 1 without room for the 64-bit size stays 1, falls below the 8-byte header, and
        // returns -1.
        if (size == 1 && at + 16 <= length) {
            size = be(at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = length - at;
        }
        if (size < header) return -1;
        // A box that claims to run past the file is cut at the file's end.
        const std::uint64_t end = std::min(length, at + size);
        // The box type is the four bytes after the size.
        if (bytes.compare(at + 4, 4, "mdat") == 0)
            for (std::uint64_t k = at + header; k < end; ++k)
                if (!ours[k] && bytes[k] != 0) ++foreign;
        at = end;
    }
    return foreign;
}

// Averages the middle half of each bit's column over the middle half of the band's rows, reading a
// 1 above 128. For 320x180, the band is 45 rows, rows 11 to 33 are read, and columns are 16 wide
// with 4 pixels trimmed on each side. A column with no pixels reads as 0.
DecodedFrame readBarCode(const std::uint8_t* luma, int linesize, int width, int height) {
    const int band = height / 4;
    unsigned value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int x0 = bit * width / kBits, x1 = (bit + 1) * width / kBits;
        long sum = 0, n = 0;
        for (int y = band / 4; y < band * 3 / 4; ++y)
            for (int x = x0 + (x1 - x0) / 4; x < x1 - (x1 - x0) / 4; ++x) {
                sum += luma[y * linesize + x];
                ++n;
            }
        value = (value << 1) | (n && sum / n > 128 ? 1u : 0u);
    }
    DecodedFrame d;
    d.frameNumber = static_cast<int>(value & 0xffff);
    d.recordingId = static_cast<int>((value >> 16) & 0xf);
    return d;
}

}  // namespace pm::test
