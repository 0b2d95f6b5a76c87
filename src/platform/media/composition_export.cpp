/*
 * Exports a composition of clipped parts of movie files into one MP4 by one of two paths. run
 * checks the output folder and clips each part to its file's length, laying the parts end to end
 * on the composition timeline. When every part is untransformed and stream copy is allowed, it
 * first tries StreamCopy. That path copies whole H.264 groups of pictures, re-encodes groups cut
 * by a part boundary with x264 settings that reproduce the recording's headers, and copies AAC
 * frames with silence filled in. If stream copy reports unsupported, the output is removed and
 * Reencode decodes, places and encodes every picture, rebuilding the audio with AudioAssembler on
 * a second thread. Both paths write through Muxer and share the Context's cancel flag and
 * progress, and finish records the status and calls the done callback.
 */
#include "platform/media/composition_export.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <sstream>
#include <variant>

#include "platform/files.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/h264_util.h"

namespace pm {
namespace fs = std::filesystem;
using namespace ff;

std::string MediaError::description() const {
    std::ostringstream s;
    s << "Error Domain=MediaExport Code=" << code << " \"" << message << "\"";
    return s.str();
}

// Maps an FFmpeg error to a MediaError: out-of-space, quota and file-too-big errors become
// diskFull, invalid data becomes decodeFailed, and everything else exportFailed. A non-empty
// context is put in front of the library's text, separated by a colon.
MediaError mediaErrorFromAVError(int averror, const std::string& context) {
    MediaError e;
    e.message = context.empty() ? errorText(averror) : context + ": " + errorText(averror);
    if (averror == AVERROR(ENOSPC) || averror == AVERROR(EDQUOT) || averror == AVERROR(EFBIG))
        e.code = MediaErrorCode::diskFull;
    else if (averror == AVERROR_INVALIDDATA)
        e.code = MediaErrorCode::decodeFailed;
    else
        e.code = MediaErrorCode::exportFailed;
    return e;
}

const char* exportPathName(ExportPath path) {
    switch (path) {
        case ExportPath::none: return "none";
        case ExportPath::streamCopy: return "stream copy";
        case ExportPath::reencode: return "re-encode";
    }
    return "?";
}

namespace {

constexpr double kEps = 1e-3;  // one millisecond: timestamps closer than this are equal

// Turns a MediaTime into a reduced rational of seconds, e.g. 20/600 becomes 1/30. The value is
// narrowed to int first, so this suits short spans such as the frame duration.
AVRational rationalOf(const MediaTime& t) {
    AVRational r{static_cast<int>(t.value), t.timescale};
    av_reduce(&r.num, &r.den, r.num, r.den, INT32_MAX);
    return r;
}
// Rescales to a time base, rounding to nearest with halves away from zero; PASS_MINMAX lets
// INT64_MIN and INT64_MAX through unchanged. Example: 1001 at timescale 30000 into 1/90000 gives
// 3003.
std::int64_t toTb(const MediaTime& t, AVRational tb) {
    return av_rescale_q_rnd(t.value, AVRational{1, t.timescale}, tb,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}
// Seconds to ticks, rounded to nearest: 0.2 s in 1/44100 gives 8820.
std::int64_t secondsToTb(double s, AVRational tb) { return std::llround(s * tb.den / tb.num); }

// The outcome of one export path.
struct Outcome {
    // ok ends the export. unsupported sends run from the stream copy on to the re-encode. failed
    // and cancelled end the export and remove the output.
    enum Kind { ok, unsupported, failed, cancelled } kind = ok;
    std::string reason;  // unsupported
    MediaError error;    // failed
    static Outcome fail(MediaError e) { return Outcome{failed, {}, std::move(e)}; }
    static Outcome fail(int averror, const std::string& ctx) { return fail(mediaErrorFromAVError(averror, ctx)); }
    static Outcome notHere(std::string r) { return Outcome{unsupported, std::move(r), {}}; }
    static Outcome stopped() { return Outcome{cancelled, {}, {}}; }
};

// One part after checking it against its file.
struct Part {
    std::string file;
    MediaTime start;     // inside the file, >= 0
    MediaTime duration;  // > 0, not past the file's end
    MediaTime offset;    // on the composition timeline
    PartTransform transform;
    bool hasAudio = false;
};

// Shared by both export paths. Its references point into run's locals and the session's members,
// so a Context must not outlive run.
struct Context {
    const std::vector<Part>& parts;
    // The composition's length: the sum of all the kept parts' durations.
    MediaTime total;
    int renderW = 0, renderH = 0;
    MediaTime frameDuration;
    const ExportSettings& settings;
    std::string output;
    // The session's cancel flag, polled between steps on every worker thread.
    std::atomic<bool>& cancel;
    std::atomic<float>& progress;
    std::vector<InputPtr>& inputs;  // one opened movie per part (read by the stream copy)
};

// ---------------------------------------------------------------- muxer

class Muxer {
public:
    // Frees the context even when open or finish failed midway; finish closes pb itself, so here
    // it is only closed on early exits.
    ~Muxer() {
        if (oc_) {
            if (oc_->pb) avio_closep(&oc_->pb);
            avformat_free_context(oc_);
        }
    }
    // Allocates an MP4 muxer for the path and opens the file for writing; on failure the
    // destructor cleans up whatever was made.
    int open(const std::string& path) {
        int ret = avformat_alloc_output_context2(&oc_, nullptr, "mp4", path.c_str());
        if (ret < 0) return ret;
        return avio_open(&oc_->pb, path.c_str(), AVIO_FLAG_WRITE);
    }
    // Adds a stream with copied codec parameters and returns its index, or a negative error.
    // codec_tag is cleared so the MP4 muxer picks its own tag. The muxer may change the time base
    // when the header is written, which is why write rescales to the stream's time base at write
    // time.
    int addStream(const AVCodecParameters* par, AVRational tb) {
        AVStream* st = avformat_new_stream(oc_, nullptr);
        if (!st) return AVERROR(ENOMEM);
        int ret = avcodec_parameters_copy(st->codecpar, par);
        if (ret < 0) return ret;
        st->codecpar->codec_tag = 0;
        st->time_base = tb;
        src_.push_back(tb);
        // No dts is known yet, so the first packet of each stream goes out as given.
        last_.push_back(AV_NOPTS_VALUE);
        return st->index;
    }
    AVStream* stream(int i) { return oc_->streams[i]; }
    // Must follow every addStream, since the header fixes the stream list. faststart moves the
    // index to the front of the file when the trailer is written.
    int writeHeader(bool faststart) {
        AVDictionary* opts = nullptr;
        if (faststart) av_dict_set(&opts, "movflags", "+faststart", 0);
        oc_->max_interleave_delta = 0;  // interleave by time, however far apart the streams are written
        int ret = avformat_write_header(oc_, &opts);
        av_dict_free(&opts);
        return ret;
    }
    // Takes the packet (timestamps in `tb`), keeps one last dts per stream.
    int write(AVPacket* pkt, int index, AVRational tb) {
        pkt->stream_index = index;
        av_packet_rescale_ts(pkt, tb, oc_->streams[index]->time_base);
        std::int64_t& last = last_[index];
        // The muxer needs a dts on every packet; without one, the pts stands in.
        if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
        // Forces dts to rise strictly per stream: two pieces meeting at dts 3000 and 3000 become
        // 3000 and 3001. A pts left behind the adjusted dts is raised to it, because the muxer
        // rejects pts below dts.
        if (last != AV_NOPTS_VALUE && pkt->dts <= last) pkt->dts = last + 1;
        if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) pkt->pts = pkt->dts;
        last = pkt->dts;
        // A byte position from the source file means nothing in the output.
        pkt->pos = -1;
        return av_interleaved_write_frame(oc_, pkt);
    }
    // Writes the trailer, then closes the file. A trailer error wins over a buffered I/O error,
    // which wins over a close error, so a disk filling late in the write still fails the export.
    int finish() {
        int ret = av_write_trailer(oc_);
        int ioErr = oc_->pb ? oc_->pb->error : 0;
        int closeRet = oc_->pb ? avio_closep(&oc_->pb) : 0;
        if (ret < 0) return ret;
        if (ioErr < 0) return ioErr;
        return closeRet;
    }

private:
    AVFormatContext* oc_ = nullptr;
    std::vector<AVRational> src_;
    std::vector<std::int64_t> last_;
};

// ---------------------------------------------------------------- audio

// Builds the AAC track of a re-encode: decoded samples and silence go into a
// queue, full frames come out to the encoder.
class AudioAssembler {
public:
    // Opens the AAC encoder in planar float at the given rate and layout. Its time base is one
    // tick per sample, so pts counts samples. The global header flag puts the decoder
    // configuration in extradata, where the MP4 muxer reads it. The FIFO starts with room for 4096
    // samples.
    int open(int sampleRate, const AVChannelLayout& layout, int bitRate) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;
        enc_.reset(avcodec_alloc_context3(codec));
        enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc_->sample_rate = sampleRate;
        av_channel_layout_copy(&enc_->ch_layout, &layout);
        enc_->bit_rate = bitRate;
        enc_->time_base = AVRational{1, sampleRate};
        enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int ret = avcodec_open2(enc_.get(), codec, nullptr);
        if (ret < 0) return ret;
        fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, layout.nb_channels, 4096);
        return fifo_ ? 0 : AVERROR(ENOMEM);
    }
    ~AudioAssembler() {
        if (fifo_) av_audio_fifo_free(fifo_);
    }
    AVCodecContext* encoder() { return enc_.get(); }
    int sampleRate() const { return enc_->sample_rate; }
    // Feeds n samples of silence in chunks of at most 4096, so 10000 samples go as 4096, 4096 and
    // 1808. Each chunk passes through push and the FIFO, keeping its order relative to real audio.
    int pushSilence(std::int64_t n, const std::function<int(AVPacket*)>& sink) {
        while (n > 0) {
            const int chunk = static_cast<int>(std::min<std::int64_t>(n, 4096));
            FramePtr f = makeFrame();
            f->format = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&f->ch_layout, &enc_->ch_layout);
            f->nb_samples = chunk;
            f->sample_rate = enc_->sample_rate;
            int ret = av_frame_get_buffer(f.get(), 0);
            if (ret < 0) return ret;
            av_samples_set_silence(f->extended_data, 0, chunk, f->ch_layout.nb_channels, AV_SAMPLE_FMT_FLTP);
            ret = push(f->extended_data, chunk, sink);
            if (ret < 0) return ret;
            n -= chunk;
        }
        return 0;
    }
    // Appends n samples per plane to the FIFO, then encodes every full encoder frame now
    // available. A remainder under one frame waits for the next push or for finish.
    int push(uint8_t** data, int n, const std::function<int(AVPacket*)>& sink) {
        if (n <= 0) return 0;
        if (av_audio_fifo_write(fifo_, reinterpret_cast<void**>(data), n) < n) return AVERROR(ENOMEM);
        return drain(false, sink);
    }
    // Must come last: encodes the final partial frame, then flushes the encoder and hands out its
    // remaining packets.
    int finish(const std::function<int(AVPacket*)>& sink) {
        int ret = drain(true, sink);
        if (ret < 0) return ret;
        ret = avcodec_send_frame(enc_.get(), nullptr);
        if (ret < 0) return ret;
        return receive(sink);
    }

private:
    // Cuts the FIFO into encoder-sized frames, 1024 samples when the encoder reports no size, with
    // pts counting samples from zero. Example: 2500 queued samples give frames of 1024 and 1024;
    // only when all is set does the last 452 go as well.
    int drain(bool all, const std::function<int(AVPacket*)>& sink) {
        const int fs = enc_->frame_size > 0 ? enc_->frame_size : 1024;
        while (av_audio_fifo_size(fifo_) >= fs || (all && av_audio_fifo_size(fifo_) > 0)) {
            const int n = std::min(fs, av_audio_fifo_size(fifo_));
            FramePtr f = makeFrame();
            f->format = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&f->ch_layout, &enc_->ch_layout);
            f->nb_samples = n;
            f->sample_rate = enc_->sample_rate;
            int ret = av_frame_get_buffer(f.get(), 0);
            if (ret < 0) return ret;
            av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f->extended_data), n);
            f->pts = pts_;
            pts_ += n;
            ret = avcodec_send_frame(enc_.get(), f.get());
            if (ret < 0) return ret;
            ret = receive(sink);
            if (ret < 0) return ret;
        }
        return 0;
    }
    // Hands every packet the encoder has ready to the sink. EAGAIN and EOF both mean nothing more
    // for now, not a failure.
    int receive(const std::function<int(AVPacket*)>& sink) {
        PacketPtr pkt = makePacket();
        for (;;) {
            int ret = avcodec_receive_packet(enc_.get(), pkt.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
            if (ret < 0) return ret;
            ret = sink(pkt.get());
            av_packet_unref(pkt.get());
            if (ret < 0) return ret;
        }
    }
    CodecPtr enc_;
    AVAudioFifo* fifo_ = nullptr;
    // Running sample count and the pts of the next frame, independent of any source timestamps.
    std::int64_t pts_ = 0;
};

// Decodes one part's audio and hands exactly its stretch (silence where the
// file has none) to the assembler.
int assemblePartAudio(const Part& part, std::int64_t need, AudioAssembler& out,
                      const std::function<int(AVPacket*)>& sink, const std::atomic<bool>& cancel) {
    // A part without audio, or whose file turns out to have no audio stream, yields exactly need
    // samples of silence.
    if (!part.hasAudio) return out.pushSilence(need, sink);
    int err = 0;
    InputPtr in = openInput(part.file, &err);
    if (!in) return err;
    const int a = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (a < 0) return out.pushSilence(need, sink);
    // Only the audio stream is demuxed; packets of other streams are dropped while reading.
    for (unsigned i = 0; i < in->nb_streams; ++i)
        in->streams[i]->discard = static_cast<int>(i) == a ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    AVStream* st = in->streams[a];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    CodecPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), st->codecpar);
    dec->pkt_timebase = st->time_base;
    int ret = avcodec_open2(dec.get(), codec, nullptr);
    if (ret < 0) return ret;
    const double S = part.start.seconds();
    // Seeks 0.1 s before the start, to the prior seek point, so the first decoded frame begins at
    // or before the cut. Samples before the cut are skipped in handleFrame. A failed seek is not
    // checked.
    av_seek_frame(in.get(), a, secondsToTb(std::max(0.0, S - 0.1), st->time_base), AVSEEK_FLAG_BACKWARD);

    const int sr = out.sampleRate();
    SwrContext* swr = nullptr;
    AVChannelLayout outLayout;
    av_channel_layout_copy(&outLayout, &out.encoder()->ch_layout);
    // Converts any decoded format, rate and layout to the encoder's planar float, at its rate and
    // channel layout.
    ret = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLTP, sr, &dec->ch_layout, dec->sample_fmt,
                              dec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    if (ret < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return ret < 0 ? ret : AVERROR(EINVAL);
    }
    std::int64_t emitted = 0;
    PacketPtr pkt = makePacket();
    FramePtr frame = makeFrame();
    bool eof = false;
    // Places one decoded frame on the part's own sample line; frameStart is its first sample
    // counted from the cut. At 48000 Hz with S = 2.0 s, a frame at 1.99 s has frameStart -480, so
    // its first 480 samples are skipped. If 960 samples are out and a frame starts at 2.03 s
    // (frameStart 1440), 480 samples of silence come first.
    auto handleFrame = [&](AVFrame* f) -> int {
        const std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        if (ts == AV_NOPTS_VALUE) return 0;
        const double t0 = ts * av_q2d(st->time_base);
        // Room for the converted samples plus any the resampler held back, with 32 to spare.
        const int maxOut = swr_get_out_samples(swr, f->nb_samples) + 32;
        uint8_t** buf = nullptr;
        int r = av_samples_alloc_array_and_samples(&buf, nullptr, out.encoder()->ch_layout.nb_channels, maxOut,
                                                   AV_SAMPLE_FMT_FLTP, 0);
        if (r < 0) return r;
        int n = swr_convert(swr, buf, maxOut, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (n < 0) {
            av_freep(&buf[0]);
            av_freep(&buf);
            return n;
        }
        std::int64_t frameStart = std::llround((t0 - S) * sr);
        if (frameStart > emitted) {
            // The gap is capped so silence never runs past need.
            const std::int64_t gap = std::min(frameStart - emitted, need - emitted);
            r = out.pushSilence(gap, sink);
            emitted += gap;
        }
        int skip = 0;
        // Samples already emitted, from the lead-in before the cut or from overlapping frames, are
        // dropped from the front of the converted block.
        if (frameStart < emitted) skip = static_cast<int>(std::min<std::int64_t>(emitted - frameStart, n));
        int take = static_cast<int>(std::min<std::int64_t>(n - skip, need - emitted));
        if (r >= 0 && take > 0) {
            uint8_t* planes[AV_NUM_DATA_POINTERS] = {nullptr};
            // Each plane pointer is advanced by skip floats, since the output is planar float.
            for (int c = 0; c < out.encoder()->ch_layout.nb_channels && c < AV_NUM_DATA_POINTERS; ++c)
                planes[c] = buf[c] + skip * static_cast<int>(sizeof(float));
            r = out.push(planes, take, sink);
            emitted += take;
        }
        av_freep(&buf[0]);
        av_freep(&buf);
        return r;
    };
    // Reads and decodes until need samples are out, a cancel is requested or the decoder is
    // drained. Each pass feeds one packet, then takes every frame that is ready.
    while (emitted < need && !cancel.load()) {
        if (!eof) {
            ret = av_read_frame(in.get(), pkt.get());
            if (ret == AVERROR_EOF) {
                eof = true;
                // A null packet starts draining the decoder, so the frames it still holds come
                // out.
                avcodec_send_packet(dec.get(), nullptr);
            } else if (ret < 0) {
                swr_free(&swr);
                return ret;
            } else {
                if (pkt->stream_index == a) avcodec_send_packet(dec.get(), pkt.get());
                av_packet_unref(pkt.get());
            }
        }
        for (;;) {
            ret = avcodec_receive_frame(dec.get(), frame.get());
            if (ret == AVERROR(EAGAIN)) break;
            if (ret == AVERROR_EOF) {
                eof = true;
                break;
            }
            if (ret < 0) break;  // a damaged frame: its stretch is filled with silence below
            ret = handleFrame(frame.get());
            av_frame_unref(frame.get());
            if (ret < 0) {
                swr_free(&swr);
                return ret;
            }
            if (emitted >= need) break;
        }
        // Stops only when the decoder itself reports EOF; reaching the file's end alone still
        // leaves frames to drain on the next pass.
        if (eof && ret == AVERROR_EOF) break;
    }
    swr_free(&swr);
    // Audio that ends before the part's end, or a decode stopped by cancel, is padded with
    // silence, so each part contributes exactly need samples.
    if (emitted < need) return out.pushSilence(need - emitted, sink);
    return 0;
}

// ---------------------------------------------------------------- video helpers

CodecPtr openVideoDecoder(AVStream* st, int threads, int* err) {
    // Opens a decoder from the stream's parameters with frame and slice threads. On failure err
    // holds the reason and the result is null.
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        *err = AVERROR_DECODER_NOT_FOUND;
        return nullptr;
    }
    CodecPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), st->codecpar);
    dec->pkt_timebase = st->time_base;
    dec->thread_count = threads;
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    *err = avcodec_open2(dec.get(), codec, nullptr);
    if (*err < 0) return nullptr;
    return dec;
}

// The picture and colour properties an x264 encoder is opened with. The stream copy fills every
// field from the recording so the produced headers can match; the re-encode sets only size, time
// base and rate.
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

// Opens libx264 with the shape, an optional preset, a crf when crf >= 0 and a raw x264-params
// string such as "bframes=0". Empty strings and a negative crf leave the library defaults. The
// global header flag puts SPS and PPS in extradata, which is where findSpliceSettings compares
// them.
CodecPtr openX264(const EncoderShape& shape, const std::string& preset, const std::string& params, int crf,
                  int threads, int* err) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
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

// ---------------------------------------------------------------- stream copy

// Settings that reproduce a recording's parameter sets, found once per
// stream header and kept for the life of the process.
std::mutex gSpliceCacheMutex;
// Keyed by the whole avcC extradata. An empty params string records that no settings were found,
// so later exports of the same recordings skip the search.
std::map<std::vector<std::uint8_t>, std::pair<std::string, AVRational>> gSpliceCache;

// The result of one re-encoded cut group; on a negative error, packets may hold only part of the
// group.
struct GopJobResult {
    int error = 0;
    std::vector<PacketPtr> packets;  // length-prefixed, output time base
};

// A partial group of pictures holds at most a few seconds: a few threads
// each for decoding and encoding it are enough.
constexpr int kJobThreads = 4;

// A selected source picture's place on the output: its pts and how long it shows, both in the
// output time base.
struct SelectedFrame {
    std::int64_t outPts;
    std::int64_t duration;
};

class StreamCopy {
public:
    explicit StreamCopy(Context& c) : c_(c) {}

    // Runs the whole stream copy. Any check that fails before the header is written returns
    // unsupported, so run falls back to re-encoding, while muxer errors return failed. All audio
    // is written before the video; the muxer buffers it to interleave by time.
    Outcome run() {
        // 1. Every part must carry the same H.264 stream, at the output size.
        std::vector<InputPtr>& inputs = c_.inputs;
        const AVCodecParameters* v0 = nullptr;
        const AVCodecParameters* a0 = nullptr;
        for (size_t i = 0; i < c_.parts.size(); ++i) {
            AVFormatContext* in = inputs[i].get();
            const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            if (v < 0) return Outcome::notHere("a part has no video");
            const AVCodecParameters* vp = in->streams[v]->codecpar;
            if (vp->codec_id != AV_CODEC_ID_H264) return Outcome::notHere("video is not H.264");
            if (vp->width != c_.renderW || vp->height != c_.renderH)
                return Outcome::notHere("picture size differs from the output size");
            // An avcC header of length-prefixed NAL units is required, since copied and re-encoded
            // packets must share one length field size.
            if (h264::avccLengthSize(vp->extradata, vp->extradata_size) == 0)
                return Outcome::notHere("no avcC header");
            // The first part's video parameters are the reference; every later part must match its
            // extradata byte for byte and its pixel format.
            if (!v0) {
                v0 = vp;
            } else if (vp->extradata_size != v0->extradata_size ||
                       std::memcmp(vp->extradata, v0->extradata, vp->extradata_size) != 0 ||
                       vp->format != v0->format) {
                return Outcome::notHere("the recordings' video headers differ");
            }
            const int a = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
            if (a >= 0) {
                const AVCodecParameters* ap = in->streams[a]->codecpar;
                if (!a0) {
                    a0 = ap;
                } else if (ap->codec_id != a0->codec_id || ap->sample_rate != a0->sample_rate ||
                           ap->ch_layout.nb_channels != a0->ch_layout.nb_channels ||
                           ap->extradata_size != a0->extradata_size ||
                           (ap->extradata_size && std::memcmp(ap->extradata, a0->extradata, ap->extradata_size) != 0)) {
                    return Outcome::notHere("the recordings' audio formats differ");
                }
            }
        }
        // Only AAC is accepted, because silence is made by the AAC encoder.
        if (a0 && a0->codec_id != AV_CODEC_ID_AAC) return Outcome::notHere("audio is not AAC");
        lengthSize_ = h264::avccLengthSize(v0->extradata, v0->extradata_size);
        auto sourceSets = h264::parameterSets(v0->extradata, v0->extradata_size);
        if (!sourceSets) return Outcome::notHere("unreadable video header");
        // The output keeps the first part's video time base and frame rate, taking 30 fps when the
        // file gives no rate.
        AVStream* vs0 = inputs[0]->streams[av_find_best_stream(inputs[0].get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)];
        outTb_ = vs0->time_base;
        frameRate_ = vs0->avg_frame_rate.num > 0 ? vs0->avg_frame_rate : vs0->r_frame_rate;
        if (frameRate_.num <= 0) frameRate_ = AVRational{30, 1};

        // 2. The encoder settings that reproduce the recording's headers.
        Outcome found = findSpliceSettings(v0, *sourceSets);
        if (found.kind != Outcome::ok) return found;

        // 3. Output.
        Muxer mux;
        int ret = mux.open(c_.output);
        if (ret < 0) return Outcome::fail(ret, "open output");
        vIndex_ = mux.addStream(v0, outTb_);
        if (vIndex_ < 0) return Outcome::fail(vIndex_, "add video stream");
        int aIndex = -1;
        if (a0) {
            AVCodecParameters* ap = avcodec_parameters_alloc();
            avcodec_parameters_copy(ap, a0);
            ap->initial_padding = 0;  // copied frames start mid-stream: no priming to skip
            aIndex = mux.addStream(ap, AVRational{1, a0->sample_rate});
            avcodec_parameters_free(&ap);
            if (aIndex < 0) return Outcome::fail(aIndex, "add audio stream");
        }
        ret = mux.writeHeader(c_.settings.optimizeForNetworkUse);
        if (ret < 0) return Outcome::fail(ret, "write header");

        if (a0) {
            Outcome o = copyAudio(inputs, a0, mux, aIndex);
            if (o.kind != Outcome::ok) return o;
        }
        // The audio copy counts as the first tenth of progress; the video pass fills the rest.
        c_.progress = 0.1f;
        Outcome o = copyVideo(inputs, mux);
        if (o.kind != Outcome::ok) return o;
        ret = mux.finish();
        if (ret < 0) return Outcome::fail(ret, "finish output");
        return {};
    }

private:
    // Finds the x264-params string and encoder time base whose produced SPS and PPS equal the
    // recording's, so re-encoded cut groups splice into copied ones without a new header. The
    // settings text comes from the first video packets, and open-GOP recordings are refused. Each
    // candidate time base is tried with the chroma QP offset raised by 0 to 4. Every answer,
    // including none, is cached under the extradata.
    Outcome findSpliceSettings(const AVCodecParameters* v0, const h264::ParameterSets& sourceSets) {
        std::vector<std::uint8_t> key(v0->extradata, v0->extradata + v0->extradata_size);
        {
            std::lock_guard<std::mutex> lock(gSpliceCacheMutex);
            auto it = gSpliceCache.find(key);
            if (it != gSpliceCache.end()) {
                if (it->second.first.empty()) return Outcome::notHere("no encoder settings reproduce the recording's headers");
                params_ = it->second.first;
                encTb_ = it->second.second;
                return {};
            }
        }
        auto remember = [&](std::string params, AVRational tb) {
            std::lock_guard<std::mutex> lock(gSpliceCacheMutex);
            gSpliceCache[key] = {params, tb};
        };
        // The x264 settings travel in the first picture of the recording.
        int err = 0;
        InputPtr in = openInput(c_.parts[0].file, &err);
        if (!in) return Outcome::fail(err, "open " + c_.parts[0].file);
        const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        PacketPtr pkt = makePacket();
        std::optional<std::string> text;
        // Looks at no more than 8 packets of the first part.
        for (int n = 0; n < 8 && av_read_frame(in.get(), pkt.get()) >= 0; ++n) {
            if (pkt->stream_index == v) text = h264::x264SettingsText(pkt->data, pkt->size);
            av_packet_unref(pkt.get());
            if (text) break;
        }
        if (!text) {
            remember("", {});
            return Outcome::notHere("the recording carries no encoder settings");
        }
        auto options = h264::x264OptionsFromSettings(*text);
        if (options.count("open-gop") && options["open-gop"] != "0") {
            remember("", {});
            return Outcome::notHere("open groups of pictures");
        }
        std::vector<AVRational> bases;
        // The SPS timing gives the first candidate time base: num_units_in_tick over half the time
        // scale, e.g. 1001 and 60000 give 1001/30000.
        if (auto t = h264::spsTiming(sourceSets.sps.empty() ? h264::Bytes{} : sourceSets.sps[0])) {
            AVRational r{static_cast<int>(t->numUnitsInTick), static_cast<int>(t->timeScale / 2)};
            if (r.num > 0 && r.den > 0) bases.push_back(r);
        }
        bases.push_back(outTb_);
        bases.push_back(av_inv_q(frameRate_));
        const int chroma = options.count("chroma-qp-offset") ? std::atoi(options["chroma-qp-offset"].c_str()) : 0;
        EncoderShape shape;
        shape.width = v0->width;
        shape.height = v0->height;
        shape.pixFmt = static_cast<AVPixelFormat>(v0->format);
        shape.frameRate = frameRate_;
        shape.range = v0->color_range;
        shape.primaries = v0->color_primaries;
        shape.transfer = v0->color_trc;
        shape.space = v0->color_space;
        shape.sar = v0->sample_aspect_ratio;
        for (AVRational tb : bases) {
            // The chroma QP offset is tried at the recorded value and up to four above it. A
            // candidate whose encoder fails to open is skipped.
            for (int delta = 0; delta <= 4; ++delta) {
                auto opts = options;
                opts["chroma-qp-offset"] = std::to_string(chroma + delta);
                const std::string params = h264::joinOptions(opts);
                shape.timeBase = tb;
                int e = 0;
                // Opened with one thread and no preset or crf, only to read the headers it writes.
                CodecPtr enc = openX264(shape, "", params, -1, 1, &e);
                if (!enc) continue;
                auto sets = h264::parameterSets(enc->extradata, enc->extradata_size);
                // The first candidate whose every SPS and PPS match wins, so time bases are tried
                // in the order: SPS timing, stream time base, frame duration.
                if (sets && *sets == sourceSets) {
                    params_ = params;
                    encTb_ = tb;
                    remember(params, tb);
                    return {};
                }
            }
        }
        remember("", {});
        return Outcome::notHere("no encoder settings reproduce the recording's headers");
    }

    // Audio: whole AAC frames of each part, laid on one running position, so
    // that each part's audio ends within half a frame of its video.
    Outcome copyAudio(std::vector<InputPtr>& inputs, const AVCodecParameters* a0, Muxer& mux, int aIndex) {
        const int sr = a0->sample_rate;
        const AVRational atb{1, sr};
        std::int64_t pos = 0;
        const int frameSize = a0->frame_size > 0 ? a0->frame_size : 1024;
        for (size_t i = 0; i < c_.parts.size(); ++i) {
            if (c_.cancel.load()) return Outcome::stopped();
            const Part& p = c_.parts[i];
            // Where this part must end on the output audio line, e.g. a part ending at 3.5 s at
            // 48000 Hz ends at sample 168000.
            const std::int64_t partEnd = toTb(p.offset + p.duration, atb);
            AVFormatContext* in = inputs[i].get();
            const int a = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
            if (a >= 0) {
                AVStream* st = in->streams[a];
                for (unsigned s = 0; s < in->nb_streams; ++s)
                    in->streams[s]->discard = static_cast<int>(s) == a ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
                const double S = p.start.seconds();
                // Seeks 0.2 s early so the frame that straddles the cut is read.
                av_seek_frame(in, a, secondsToTb(std::max(0.0, S - 0.2), st->time_base), AVSEEK_FLAG_BACKWARD);
                PacketPtr pkt = makePacket();
                bool started = false;
                // Stops once the running position is within half a frame of the part's end, so
                // frames that fall short or run long still end each part within half a frame of
                // its video.
                while (partEnd - pos > frameSize / 2 && av_read_frame(in, pkt.get()) >= 0) {
                    if (pkt->stream_index != a || pkt->pts == AV_NOPTS_VALUE) {
                        av_packet_unref(pkt.get());
                        continue;
                    }
                    const double t = pkt->pts * av_q2d(st->time_base);
                    // Packet duration in samples, or one frame size when the packet gives none.
                    const std::int64_t dur = pkt->duration > 0 ? av_rescale_q(pkt->duration, st->time_base, atb) : frameSize;
                    if (!started) {
                        if (t + (dur / 2.0) / sr < S) {  // most of this frame lies before the cut
                            av_packet_unref(pkt.get());
                            continue;
                        }
                        started = true;
                        // A stretch before the first frame (a late audio start) is silence.
                        const std::int64_t lead = std::llround((t - S) * sr);
                        if (lead >= frameSize) {
                            Outcome o = writeSilence(lead, pos, a0, mux, aIndex);
                            if (o.kind != Outcome::ok) return o;
                        }
                    }
                    av_packet_free_side_data(pkt.get());
                    // Each copied frame is retimed onto the running position, so source gaps and
                    // part boundaries vanish from the output timeline.
                    pkt->pts = pkt->dts = pos;
                    pkt->duration = dur;
                    pos += dur;
                    int ret = mux.write(pkt.get(), aIndex, atb);
                    av_packet_unref(pkt.get());
                    if (ret < 0) return Outcome::fail(ret, "write audio");
                }
                av_packet_unref(pkt.get());
                // Discard flags are reset so later readers of the same input see all streams.
                for (unsigned s = 0; s < in->nb_streams; ++s) in->streams[s]->discard = AVDISCARD_DEFAULT;
            }
            // The tail of a part, or all of a part without audio, is filled with silence up to its
            // end.
            if (partEnd - pos > frameSize / 2) {
                Outcome o = writeSilence(partEnd - pos, pos, a0, mux, aIndex);
                if (o.kind != Outcome::ok) return o;
            }
        }
        return {};
    }

    // Writes silent AAC frames at pos, rounded to whole frames: 1500 samples at frame size 1024
    // give (1500+512)/1024 = 1 frame. The silent frame is made once per export by encoding 6144
    // samples of silence and keeping the fourth packet. It is refused as unsupported when this
    // encoder's extradata differs from the recordings', since its frames would then not match
    // their header.
    Outcome writeSilence(std::int64_t samples, std::int64_t& pos, const AVCodecParameters* a0, Muxer& mux, int aIndex) {
        if (!silence_) {
            AudioAssembler enc;
            int ret = enc.open(a0->sample_rate, a0->ch_layout, c_.settings.audioBitRate);
            if (ret < 0) return Outcome::fail(ret, "silence encoder");
            AVCodecContext* e = enc.encoder();
            if (e->extradata_size != a0->extradata_size ||
                std::memcmp(e->extradata, a0->extradata, e->extradata_size) != 0)
                return Outcome::notHere("silent audio frames would not match the recordings' audio");
            std::vector<PacketPtr> got;
            auto sink = [&](AVPacket* p) {
                got.push_back(PacketPtr(av_packet_clone(p)));
                return 0;
            };
            ret = enc.pushSilence(1024 * 6, sink);
            if (ret >= 0) ret = enc.finish(sink);
            if (ret < 0 || got.size() < 4) return Outcome::fail(ret < 0 ? ret : AVERROR_BUG, "silence encoder");
            silence_ = std::move(got[3]);
        }
        const int frameSize = a0->frame_size > 0 ? a0->frame_size : 1024;
        const std::int64_t n = (samples + frameSize / 2) / frameSize;
        for (std::int64_t k = 0; k < n; ++k) {
            PacketPtr pkt(av_packet_clone(silence_.get()));
            pkt->pts = pkt->dts = pos;
            pkt->duration = frameSize;
            pos += frameSize;
            int ret = mux.write(pkt.get(), aIndex, AVRational{1, a0->sample_rate});
            if (ret < 0) return Outcome::fail(ret, "write audio");
        }
        return {};
    }

    // One group of pictures waiting to be written in order: either copied packets or a re-encode
    // job. bytes counts the source packet sizes toward the memory limit.
    struct Item {
        std::vector<PacketPtr> copied;
        std::future<GopJobResult> job;
        bool isJob = false;
        std::int64_t endOut = 0;  // composition time reached after the item (output tb)
        size_t bytes = 0;
    };

    // Reads each part's video one group at a time, from one keyframe to the next, hands each group
    // to planGop and writes finished items in source order. Jobs run in parallel while items
    // queue. flush writes from the front until at most keepBytes remain, waiting on each job in
    // turn, so memory stays near 256 MiB and output order is kept.
    Outcome copyVideo(std::vector<InputPtr>& inputs, Muxer& mux) {
        std::deque<Item> items;
        size_t buffered = 0;
        const std::int64_t total = toTb(c_.total, outTb_);
        auto flush = [&](size_t keepBytes) -> Outcome {
            while (!items.empty() && buffered > keepBytes) {
                Item it = std::move(items.front());
                items.pop_front();
                buffered -= it.bytes;
                std::vector<PacketPtr> pk;
                if (it.isJob) {
                    GopJobResult r = it.job.get();
                    // The pictures are in memory: a failure here is no fault of the
                    // output, and a full re-encode may still succeed.
                    if (r.error < 0) return Outcome::notHere("re-encoding at a cut point failed: " + errorText(r.error));
                    pk = std::move(r.packets);
                } else {
                    pk = std::move(it.copied);
                }
                for (auto& p : pk) {
                    int ret = mux.write(p.get(), vIndex_, outTb_);
                    if (ret < 0) return Outcome::fail(ret, "write video");
                }
                // Progress runs from 0.1 to 1.0 with the composition time written so far.
                if (total > 0) c_.progress = 0.1f + 0.9f * static_cast<float>(std::min<double>(1.0, double(it.endOut) / total));
                if (c_.cancel.load()) return Outcome::stopped();
            }
            return {};
        };
        constexpr size_t kMaxBuffered = 256u << 20;
        for (size_t i = 0; i < c_.parts.size(); ++i) {
            if (c_.cancel.load()) return Outcome::stopped();
            const Part& p = c_.parts[i];
            AVFormatContext* in = inputs[i].get();
            const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            AVStream* st = in->streams[v];
            for (unsigned s = 0; s < in->nb_streams; ++s)
                in->streams[s]->discard = static_cast<int>(s) == v ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
            const AVRational tb = st->time_base;
            PartWindow w;
            w.S = toTb(p.start, tb);
            w.E = toTb(p.start + p.duration, tb);
            w.eps = std::max<std::int64_t>(1, secondsToTb(kEps, tb));
            w.offset = toTb(p.offset, outTb_);
            w.end = toTb(p.offset + p.duration, outTb_);
            w.tb = tb;
            // Seeks to the keyframe at or before the start, so the first group holds the cut's
            // first picture.
            av_seek_frame(in, v, w.S, AVSEEK_FLAG_BACKWARD);
            std::vector<PacketPtr> gop;
            PacketPtr pkt = makePacket();
            bool done = false;
            std::int64_t lastDur = 0;
            while (!done) {
                int ret = av_read_frame(in, pkt.get());
                const bool eof = ret < 0;
                if (eof && ret != AVERROR_EOF) return Outcome::fail(ret, "read " + p.file);
                if (!eof && pkt->stream_index != v) {
                    av_packet_unref(pkt.get());
                    continue;
                }
                // Without a pts no display interval can be computed, so the stream copy gives up.
                if (!eof && pkt->pts == AV_NOPTS_VALUE) return Outcome::notHere("video packets without timestamps");
                // A keyframe closes the group collected so far; the end of the file closes the
                // last group, which has no keyframe after it.
                if (eof || ((pkt->flags & AV_PKT_FLAG_KEY) && !gop.empty())) {
                    if (!gop.empty()) {
                        // The next keyframe's pts bounds the display interval of the group's last
                        // picture.
                        std::int64_t nextKey = eof ? INT64_MAX : pkt->pts;
                        Outcome o = planGop(gop, nextKey, lastDur, w, st, items, buffered, done);
                        if (o.kind != Outcome::ok) return o;
                        gop.clear();
                        // Flushing after every group keeps buffering under kMaxBuffered.
                        Outcome f = flush(kMaxBuffered);
                        if (f.kind != Outcome::ok) return f;
                    }
                    if (eof) break;
                }
                // Remembered for the file's last picture, whose own packet may have no duration.
                if (pkt->duration > 0) lastDur = pkt->duration;
                gop.push_back(PacketPtr(av_packet_clone(pkt.get())));
                av_packet_unref(pkt.get());
            }
            for (unsigned s = 0; s < in->nb_streams; ++s) in->streams[s]->discard = AVDISCARD_DEFAULT;
        }
        return flush(0);
    }

    // Where a file's video ends (its time base), or 0 when it does not say.
    static std::int64_t videoEnd(const AVStream* st) {
        if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) return 0;
        return (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) + st->duration;
    }

    struct PartWindow {
        std::int64_t S = 0, E = 0, eps = 1;  // source time base
        std::int64_t offset = 0, end = 0;    // output time base
        AVRational tb{1, 1};
    };

    // Decides what happens to one group. Each picture's display interval runs from its pts to the
    // next larger pts, or to nextKey, and it is selected when that interval overlaps [S, E) by
    // more than eps at each end. If all pictures are selected the packets are copied and retimed;
    // if some are, the whole group goes to an async encodeGop job; if none are, nothing is queued.
    // Example in 1/90000 with S = 9000: a picture from 6000 to 9000 is left out, and one at 9000
    // lands at offset + 0.
    Outcome planGop(std::vector<PacketPtr>& gop, std::int64_t nextKey, std::int64_t lastDur, const PartWindow& w,
                    AVStream* st, std::deque<Item>& items, size_t& buffered, bool& done) {
        const std::int64_t keyPts = gop.front()->pts;
        std::vector<std::int64_t> pts;
        for (auto& p : gop) {
            // A picture displayed before its group's keyframe marks an open group, which the copy
            // does not carry.
            if (p->pts < keyPts) return Outcome::notHere("open groups of pictures");
            pts.push_back(p->pts);
        }
        // Sorted display times; the packets themselves stay in decode order in gop.
        std::sort(pts.begin(), pts.end());
        if (nextKey == INT64_MAX) {
            // The file's last picture: it lasts to the end of the file's
            // video (fragmented movies do not give the last packet a
            // duration), at least one frame.
            const std::int64_t d = lastDur > 0 ? lastDur : av_rescale_q(1, av_inv_q(frameRate_), w.tb);
            nextKey = std::max(pts.back() + d, videoEnd(st));
        }
        // Display interval of each frame, and whether it shows inside [S, E).
        std::map<std::int64_t, SelectedFrame> selected;
        size_t count = 0;
        for (size_t k = 0; k < pts.size(); ++k) {
            const std::int64_t a = pts[k];
            const std::int64_t b = k + 1 < pts.size() ? pts[k + 1] : nextKey;
            // The eps margin keeps out a picture that only touches the window by a millisecond or
            // less.
            if (a < w.E - w.eps && b > w.S + w.eps) {
                // Output times are measured from the part's start, and the end is clamped so it
                // never runs past the part's end on the output.
                const std::int64_t outA = w.offset + av_rescale_q(std::max<std::int64_t>(0, a - w.S), w.tb, outTb_);
                const std::int64_t outB =
                    std::min(w.end, w.offset + av_rescale_q(std::max<std::int64_t>(0, b - w.S), w.tb, outTb_));
                selected[a] = SelectedFrame{outA, std::max<std::int64_t>(1, outB - outA)};
                ++count;
            }
        }
        // Once a group reaches the part's end, copyVideo reads no further in this file.
        if (nextKey >= w.E - w.eps) done = true;
        if (count == 0) return {};
        Item item;
        item.endOut = w.end;
        item.endOut = 0;
        // endOut is the latest end among the selected pictures, used for progress.
        for (auto& [a, f] : selected) item.endOut = std::max(item.endOut, f.outPts + f.duration);
        // When every picture is selected, the packet data is left unchanged; dts is shifted by the
        // same offset as pts, so decode order is kept.
        if (count == pts.size()) {
            for (auto& p : gop) {
                const SelectedFrame& f = selected[p->pts];
                p->dts = (p->dts == AV_NOPTS_VALUE ? p->pts : p->dts);
                p->dts = w.offset + av_rescale_q(p->dts - w.S, w.tb, outTb_);
                p->pts = f.outPts;
                p->duration = f.duration;
                av_packet_free_side_data(p.get());
                item.bytes += p->size;
                item.copied.push_back(std::move(p));
            }
        } else {
            item.isJob = true;
            for (auto& p : gop) item.bytes += p->size;
            // Packets and parameters move into shared pointers, so the job owns them for as long
            // as it runs. The future from std::async blocks until the job ends when it is read or
            // destroyed.
            auto packets = std::make_shared<std::vector<PacketPtr>>(std::move(gop));
            auto par = std::shared_ptr<AVCodecParameters>(avcodec_parameters_alloc(),
                                                          [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
            avcodec_parameters_copy(par.get(), st->codecpar);
            const AVRational srcTb = st->time_base;
            item.job = std::async(std::launch::async, [this, packets, par, srcTb, sel = std::move(selected)]() {
                return encodeGop(*packets, par.get(), srcTb, sel);
            });
        }
        gop.clear();
        buffered += item.bytes;
        items.push_back(std::move(item));
        return {};
    }

    // Decodes one group of pictures and encodes its selected frames with the
    // recording's own settings, so the result splices into the copied stream.
    GopJobResult encodeGop(const std::vector<PacketPtr>& packets, const AVCodecParameters* par, AVRational srcTb,
                           const std::map<std::int64_t, SelectedFrame>& sel) {
        // Runs on its own thread. It decodes the group's packets in order and sends each picture
        // whose timestamp is in sel to a private x264 encoder opened with params_ and encTb_.
        // pict_type is cleared so the encoder chooses frame types. Encoded packets are turned from
        // Annex B into the recording's length-prefixed form and retimed to the output time base.
        GopJobResult r;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        CodecPtr dec(avcodec_alloc_context3(codec));
        avcodec_parameters_to_context(dec.get(), par);
        dec->pkt_timebase = srcTb;
        dec->thread_count = kJobThreads;
        dec->thread_type = FF_THREAD_SLICE | FF_THREAD_FRAME;
        if ((r.error = avcodec_open2(dec.get(), codec, nullptr)) < 0) return r;
        EncoderShape shape;
        shape.width = par->width;
        shape.height = par->height;
        shape.pixFmt = static_cast<AVPixelFormat>(par->format);
        shape.timeBase = encTb_;
        shape.frameRate = frameRate_;
        shape.range = par->color_range;
        shape.primaries = par->color_primaries;
        shape.transfer = par->color_trc;
        shape.space = par->color_space;
        shape.sar = par->sample_aspect_ratio;
        CodecPtr enc = openX264(shape, "", params_, -1, kJobThreads, &r.error);
        if (!enc) return r;
        std::map<std::int64_t, std::int64_t> durations;  // encoder pts → output duration
        auto receive = [&]() -> int {
            PacketPtr pkt = makePacket();
            for (;;) {
                int ret = avcodec_receive_packet(enc.get(), pkt.get());
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
                if (ret < 0) return ret;
                PacketPtr out = makePacket();
                h264::Bytes b = h264::annexBToLengthPrefixed(pkt->data, pkt->size, lengthSize_);
                if (av_new_packet(out.get(), static_cast<int>(b.size())) < 0) return AVERROR(ENOMEM);
                std::memcpy(out->data, b.data(), b.size());
                out->flags = pkt->flags;
                // pts and dts go back from the encoder time base to the output one.
                out->pts = av_rescale_q(pkt->pts, encTb_, outTb_);
                out->dts = av_rescale_q(pkt->dts, encTb_, outTb_);
                auto d = durations.find(pkt->pts);
                out->duration = d != durations.end() ? d->second : 0;
                r.packets.push_back(std::move(out));
                av_packet_unref(pkt.get());
            }
        };
        FramePtr frame = makeFrame();
        size_t encoded = 0;
        auto drain = [&]() -> int {
            for (;;) {
                int ret = avcodec_receive_frame(dec.get(), frame.get());
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
                if (ret < 0) return ret;
                const std::int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
                auto it = sel.find(ts);
                if (it != sel.end()) {
                    ++encoded;
                    // encTb_ can differ from outTb_, so the output pts is converted there and
                    // back. Durations are keyed by the encoder pts that the packet carries back.
                    const std::int64_t encPts = av_rescale_q(it->second.outPts, outTb_, encTb_);
                    durations[encPts] = it->second.duration;
                    frame->pts = encPts;
                    frame->pict_type = AV_PICTURE_TYPE_NONE;
                    ret = avcodec_send_frame(enc.get(), frame.get());
                    if (ret < 0) return ret;
                    ret = receive();
                    if (ret < 0) return ret;
                }
                av_frame_unref(frame.get());
            }
        };
        for (const auto& p : packets) {
            if (encoded == sel.size()) break;  // the pictures after the cut are not needed
            int ret = avcodec_send_packet(dec.get(), p.get());
            if (ret < 0 && ret != AVERROR(EAGAIN)) {
                r.error = ret;
                return r;
            }
            if ((r.error = drain()) < 0) return r;
        }
        // Pictures still held in the decoder come out only after a flush.
        if (encoded < sel.size()) {
            avcodec_send_packet(dec.get(), nullptr);
            if ((r.error = drain()) < 0) return r;
        }
        // Flushes the encoder so its delayed packets are collected.
        avcodec_send_frame(enc.get(), nullptr);
        if ((r.error = receive()) < 0) return r;
        r.error = 0;
        return r;
    }

    Context& c_;
    // Byte size of each NAL length field, taken from the avcC header in run.
    int lengthSize_ = 4;
    // The output video time base, taken from the first part's stream in run.
    AVRational outTb_{1, 90000};
    AVRational frameRate_{30, 1};
    // The encoder time base chosen by findSpliceSettings and used by every job.
    AVRational encTb_{1, 90000};
    std::string params_;
    int vIndex_ = 0;
    // The silent AAC frame that is cloned for every stretch of silence.
    PacketPtr silence_;
};

// ---------------------------------------------------------------- re-encode

// Places a part's pictures on the output picture.
class Placer {
public:
    ~Placer() { sws_freeContext(sws_); }
    // Sets up for a source of w×h; false when nothing of it lands on the output.
    void setup(const PartTransform& t, int w, int h, AVPixelFormat fmt, int RW, int RH) {
        w_ = w;
        h_ = h;
        fmt_ = fmt;
        RW_ = RW;
        RH_ = RH;
        // A scale of 0 or less counts as 1. The destination is the scaled source at (tx, ty),
        // clipped to the output and rounded to even coordinates for 4:2:0 chroma. Example: tx =
        // -10.5, scale 2, w = 640 on a 1280-wide output gives x0 = 0 and x1 = 1269.5, so dx 0 and
        // dw 1270.
        const double r = t.scale > 0 ? t.scale : 1;
        // Output rectangle covered by the scaled picture, clipped to the output.
        double x0 = std::max(0.0, t.tx), y0 = std::max(0.0, t.ty);
        double x1 = std::min<double>(RW, t.tx + w * r), y1 = std::min<double>(RH, t.ty + h * r);
        dx_ = static_cast<int>(std::floor(x0)) & ~1;
        dy_ = static_cast<int>(std::floor(y0)) & ~1;
        dw_ = std::max(0, (static_cast<int>(std::ceil(x1)) - dx_ + 1) & ~1);
        dh_ = std::max(0, (static_cast<int>(std::ceil(y1)) - dy_ + 1) & ~1);
        dw_ = std::min(dw_, RW - dx_);
        dh_ = std::min(dh_, RH - dy_);
        // Source rectangle that lands there.
        sx_ = std::clamp(static_cast<int>(std::floor((dx_ - t.tx) / r)), 0, w) & ~1;
        sy_ = std::clamp(static_cast<int>(std::floor((dy_ - t.ty) / r)), 0, h) & ~1;
        sw_ = std::clamp(static_cast<int>(std::lround(dw_ / r)), 0, w - sx_) & ~1;
        sh_ = std::clamp(static_cast<int>(std::lround(dh_ / r)), 0, h - sy_) & ~1;
        // covers means the picture fills the whole output, so no background is painted. direct
        // additionally needs the same size and 4:2:0 format, in which case place only crops
        // pointers instead of scaling.
        covers_ = dx_ == 0 && dy_ == 0 && dw_ == RW && dh_ == RH;
        direct_ = covers_ && sw_ == RW && sh_ == RH && fmt == AV_PIX_FMT_YUV420P;
    }
    bool empty() const { return dw_ <= 0 || dh_ <= 0 || sw_ <= 0 || sh_ <= 0; }
    bool direct() const { return direct_; }
    // The output picture for a decoded source picture.
    FramePtr place(const AVFrame* src, int* err) {
        if (direct_) {
            FramePtr out(av_frame_clone(src));
            if (!out) {
                *err = AVERROR(ENOMEM);
                return nullptr;
            }
            // Crops by moving the plane pointers: luma by sy rows and sx bytes, chroma by half of
            // each.
            out->data[0] += sy_ * out->linesize[0] + sx_;
            out->data[1] += (sy_ / 2) * out->linesize[1] + sx_ / 2;
            out->data[2] += (sy_ / 2) * out->linesize[2] + sx_ / 2;
            out->width = RW_;
            out->height = RH_;
            out->crop_top = out->crop_bottom = out->crop_left = out->crop_right = 0;
            return out;
        }
        FramePtr out = makeFrame();
        out->format = AV_PIX_FMT_YUV420P;
        out->width = RW_;
        out->height = RH_;
        if ((*err = av_frame_get_buffer(out.get(), 0)) < 0) return nullptr;
        if (!covers_) {
            // Where the picture does not fill the output, the background is filled with
            // video-range black: luma 16, chroma 128.
            for (int y = 0; y < RH_; ++y) std::memset(out->data[0] + y * out->linesize[0], 16, RW_);
            for (int y = 0; y < RH_ / 2; ++y) {
                std::memset(out->data[1] + y * out->linesize[1], 128, RW_ / 2);
                std::memset(out->data[2] + y * out->linesize[2], 128, RW_ / 2);
            }
        }
        // Reuses the scaler as long as the sizes and formats stay the same.
        sws_ = sws_getCachedContext(sws_, sw_, sh_, static_cast<AVPixelFormat>(src->format), dw_, dh_,
                                    AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws_) {
            *err = AVERROR(EINVAL);
            return nullptr;
        }
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src->format));
        const uint8_t* sp[4] = {nullptr};
        int sl[4] = {0};
        // Source plane pointers start at the source rectangle's corner, shifted by the chroma
        // subsampling for planes 1 and 2. For packed formats, plane 0 is offset by whole pixels.
        for (int k = 0; k < 4 && src->data[k]; ++k) {
            const bool chroma = k == 1 || k == 2;
            const int xs = chroma ? (sx_ >> d->log2_chroma_w) : sx_;
            const int ys = chroma ? (sy_ >> d->log2_chroma_h) : sy_;
            const int bpp = d->comp[k < d->nb_components ? k : 0].step;
            sp[k] = src->data[k] + ys * src->linesize[k] + xs * (d->flags & AV_PIX_FMT_FLAG_PLANAR ? bpp : 1);
            sl[k] = src->linesize[k];
            if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR) && k == 0) sp[k] = src->data[0] + sy_ * src->linesize[0] + sx_ * d->comp[0].step;
        }
        // Destination pointers land at (dx, dy) in luma and at half of that in each chroma plane;
        // the scaler writes only dw by dh there.
        uint8_t* dp[4] = {out->data[0] + dy_ * out->linesize[0] + dx_, out->data[1] + (dy_ / 2) * out->linesize[1] + dx_ / 2,
                          out->data[2] + (dy_ / 2) * out->linesize[2] + dx_ / 2, nullptr};
        sws_scale(sws_, sp, sl, 0, sh_, dp, out->linesize);
        out->color_range = src->color_range;
        return out;
    }

private:
    SwsContext* sws_ = nullptr;
    int w_ = 0, h_ = 0, RW_ = 0, RH_ = 0;
    AVPixelFormat fmt_ = AV_PIX_FMT_NONE;
    int dx_ = 0, dy_ = 0, dw_ = 0, dh_ = 0, sx_ = 0, sy_ = 0, sw_ = 0, sh_ = 0;
    bool covers_ = false, direct_ = false;
};

// Placed pictures between the decoding thread and the encoding thread.
class PictureQueue {
public:
    // Blocks while 8 pictures are waiting, so decoding stays at most that far ahead. Returns false
    // once stopped, which the producer turns into AVERROR_EXIT.
    bool push(FramePtr f, double t) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return q_.size() < kDepth || stopped_; });
        if (stopped_) return false;
        q_.emplace_back(std::move(f), t);
        cv_.notify_all();
        return true;
    }
    // Returns false when stopped, or when closed and empty; pictures still queued after close are
    // handed out first.
    bool pop(FramePtr& f, double& t) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !q_.empty() || closed_ || stopped_; });
        if (q_.empty() || stopped_) return false;
        f = std::move(q_.front().first);
        t = q_.front().second;
        q_.pop_front();
        cv_.notify_all();
        return true;
    }
    // Called by the producer once it has no more pictures.
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    // Called by the consumer to end both sides, including a producer blocked in push.
    void stop() {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
        cv_.notify_all();
    }
    bool stopped() {
        std::lock_guard<std::mutex> lock(m_);
        return stopped_;
    }

private:
    static constexpr size_t kDepth = 8;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<FramePtr, double>> q_;
    bool closed_ = false, stopped_ = false;
};

class Reencode {
public:
    explicit Reencode(Context& c) : c_(c) {}

    Outcome run() {
        // The frame rate is the inverse of the composition frame duration, e.g. 1/30 s gives 30/1;
        // a zero or negative rate falls back to 30 fps.
        AVRational rate = av_inv_q(rationalOf(c_.frameDuration));
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{30, 1};
        // Audio format: that of the first part with audio.
        const AVCodecParameters* a0 = nullptr;
        InputPtr a0In;
        for (const Part& p : c_.parts) {
            if (!p.hasAudio) continue;
            int err = 0;
            a0In = openInput(p.file, &err);
            if (!a0In) return Outcome::fail(err, "open " + p.file);
            const int a = av_find_best_stream(a0In.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
            if (a >= 0) {
                a0 = a0In->streams[a]->codecpar;
                break;
            }
        }
        Muxer mux;
        int ret = mux.open(c_.output);
        if (ret < 0) return Outcome::fail(ret, "open output");

        EncoderShape shape;
        shape.width = c_.renderW;
        shape.height = c_.renderH;
        shape.timeBase = tb_;
        shape.frameRate = rate;
        int err = 0;
        // No reordered pictures: the muxer takes a track's length from the
        // decoding times and its shown length from the display times, and
        // only without reordering does the last packet end both where the
        // last picture's time (to the clip's end) ends.
        CodecPtr venc = openX264(shape, c_.settings.preset, "bframes=0", c_.settings.crf, c_.settings.threads, &err);
        if (!venc) return Outcome::fail(err, "open video encoder");
        AVCodecParameters* vp = avcodec_parameters_alloc();
        avcodec_parameters_from_context(vp, venc.get());
        const int vIndex = mux.addStream(vp, tb_);
        avcodec_parameters_free(&vp);
        if (vIndex < 0) return Outcome::fail(vIndex, "add video stream");

        std::unique_ptr<AudioAssembler> audio;
        int aIndex = -1;
        if (a0) {
            audio = std::make_unique<AudioAssembler>();
            AVChannelLayout layout;
            // More than two channels become stereo, and zero becomes mono.
            av_channel_layout_default(&layout, std::clamp(a0->ch_layout.nb_channels, 1, 2));
            ret = audio->open(a0->sample_rate, layout, c_.settings.audioBitRate);
            av_channel_layout_uninit(&layout);
            if (ret < 0) return Outcome::fail(ret, "open audio encoder");
            AVCodecParameters* ap = avcodec_parameters_alloc();
            avcodec_parameters_from_context(ap, audio->encoder());
            aIndex = mux.addStream(ap, audio->encoder()->time_base);
            avcodec_parameters_free(&ap);
            if (aIndex < 0) return Outcome::fail(aIndex, "add audio stream");
        }
        ret = mux.writeHeader(c_.settings.optimizeForNetworkUse);
        if (ret < 0) return Outcome::fail(ret, "write header");

        // Audio is assembled on its own thread while the video is encoded;
        // its packets join the file as soon as they are ready.
        struct AudioResult {
            int error = 0;
            std::vector<PacketPtr> packets;
        };
        std::future<AudioResult> audioJob;
        bool audioWritten = !audio;
        if (audio) {
            // Walks the parts in order. Each part gives exactly the samples between its start and
            // end on the audio time base, so rounding errors never add up across parts.
            audioJob = std::async(std::launch::async, [this, &audio]() {
                AudioResult r;
                auto sink = [&](AVPacket* p) {
                    r.packets.push_back(PacketPtr(av_packet_clone(p)));
                    return 0;
                };
                const AVRational atb = audio->encoder()->time_base;
                for (const Part& p : c_.parts) {
                    if (c_.cancel.load()) break;
                    const std::int64_t need = toTb(p.offset + p.duration, atb) - toTb(p.offset, atb);
                    if ((r.error = assemblePartAudio(p, need, *audio, sink, c_.cancel)) < 0) return r;
                }
                r.error = audio->finish(sink);
                return r;
            });
        }
        // Once the job is done, writes all its audio packets in one go. Without wait it only
        // checks the job, so the picture loop never blocks; the muxer buffers the packets to
        // interleave with the video.
        auto writeAudio = [&](bool wait) -> Outcome {
            if (audioWritten) return {};
            if (!wait && audioJob.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
            AudioResult r = audioJob.get();
            audioWritten = true;
            if (r.error < 0) return Outcome::fail(r.error, "audio");
            for (auto& p : r.packets) {
                int e = mux.write(p.get(), aIndex, audio->encoder()->time_base);
                if (e < 0) return Outcome::fail(e, "write audio");
            }
            return {};
        };
        struct AudioGuard {  // never leave the audio thread running on an early return
            std::future<AudioResult>& job;
            std::atomic<bool>& cancel;
            bool& written;
            ~AudioGuard() {
                if (!written && job.valid()) {
                    cancel = true;
                    job.wait();
                }
            }
        } audioGuard{audioJob, c_.cancel, audioWritten};

        // Video: each picture keeps its own time on the composition, so the
        // clip holds exactly the selected pictures; the composition's frame
        // rate is the encoder's nominal rate. Pictures are decoded and placed
        // on a second thread.
        auto emit = [&](double end) -> int {
            // Sends the held picture at its own time, lasting until end, and records that length
            // in durations_ for receiveVideo. Example at 1/90000: a picture held at 1.0 s with the
            // next at 1.04 s gets pts 90000 and duration 3600.
            FramePtr f = std::move(held_);
            f->pts = secondsToTb(heldT_, tb_);
            const std::int64_t stop = secondsToTb(end, tb_);
            // A picture that would last zero ticks is dropped.
            if (stop <= f->pts) return 0;
            durations_[f->pts] = stop - f->pts;
            f->pict_type = AV_PICTURE_TYPE_NONE;
            int r = avcodec_send_frame(venc.get(), f.get());
            if (r < 0) return r;
            return receiveVideo(venc.get(), mux, vIndex);
        };
        PictureQueue queue;
        Outcome producerOutcome;
        // Decodes the parts in order. Its first failure stops it and is reported after the
        // consumer has finished.
        std::thread producer([&] {
            for (const Part& p : c_.parts) {
                if (c_.cancel.load() || queue.stopped()) break;
                Outcome o = decodePart(p, [&](FramePtr placed, double compTime) -> int {
                    return queue.push(std::move(placed), compTime) ? 0 : AVERROR_EXIT;
                });
                if (o.kind != Outcome::ok) {
                    producerOutcome = o;
                    break;
                }
            }
            queue.close();
        });
        Outcome consumerOutcome;
        FramePtr placed;
        double compTime = 0;
        // Each picture is held until the next one arrives, because its length is the time until
        // the next.
        while (queue.pop(placed, compTime)) {
            if (held_ && secondsToTb(compTime, tb_) > secondsToTb(heldT_, tb_)) {
                // A picture at the same tick replaces the held one; every other one is kept.
                int r = emit(compTime);
                if (r < 0) {
                    consumerOutcome = Outcome::fail(r, "encode video");
                    break;
                }
            }
            held_ = std::move(placed);
            heldT_ = compTime;
            c_.progress = static_cast<float>(std::min(1.0, compTime / c_.total.seconds()));
            Outcome o = writeAudio(false);
            if (o.kind != Outcome::ok) {
                consumerOutcome = o;
                break;
            }
        }
        // stop wakes a producer blocked in push before it is joined.
        queue.stop();
        producer.join();
        // A consumer failure is reported first, then a cancel, then a producer failure.
        if (consumerOutcome.kind != Outcome::ok) return consumerOutcome;
        if (c_.cancel.load()) return Outcome::stopped();
        if (producerOutcome.kind != Outcome::ok) return producerOutcome;
        if (held_) {
            // The last picture lasts until the end of the composition.
            ret = emit(c_.total.seconds());
            if (ret < 0) return Outcome::fail(ret, "encode video");
        }
        Outcome o = writeAudio(true);
        if (o.kind != Outcome::ok) return o;
        ret = avcodec_send_frame(venc.get(), nullptr);
        if (ret >= 0) ret = receiveVideo(venc.get(), mux, vIndex);
        if (ret < 0) return Outcome::fail(ret, "encode video");
        ret = mux.finish();
        if (ret < 0) return Outcome::fail(ret, "finish output");
        return {};
    }

private:
    // Writes every packet the encoder has ready, with the duration recorded for its pts, or 0 when
    // none was recorded.
    int receiveVideo(AVCodecContext* enc, Muxer& mux, int index) {
        PacketPtr pkt = makePacket();
        for (;;) {
            int ret = avcodec_receive_packet(enc, pkt.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
            if (ret < 0) return ret;
            auto d = durations_.find(pkt->pts);
            pkt->duration = d != durations_.end() ? d->second : 0;
            ret = mux.write(pkt.get(), index, tb_);
            av_packet_unref(pkt.get());
            if (ret < 0) return ret;
        }
    }

    // Decodes a part and hands each picture that shows inside its stretch,
    // placed on the output picture, with its time on the composition.
    Outcome decodePart(const Part& p, const std::function<int(FramePtr, double)>& sink) {
        int err = 0;
        InputPtr in = openInput(p.file, &err);
        if (!in) return Outcome::fail(err, "open " + p.file);
        const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v < 0) return Outcome::fail(MediaError{MediaErrorCode::invalidSourceMedia, "no video in " + p.file});
        for (unsigned s = 0; s < in->nb_streams; ++s)
            in->streams[s]->discard = static_cast<int>(s) == v ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        AVStream* st = in->streams[v];
        CodecPtr dec = openVideoDecoder(st, c_.settings.threads, &err);
        if (!dec) return Outcome::fail(err, "open decoder");
        // Pictures are selected as in the stream copy, but in seconds: one is kept when its
        // interval up to the next picture overlaps [S, E) by more than a millisecond at each end.
        // It is placed at off + (t - S), never before off.
        const double S = p.start.seconds(), E = (p.start + p.duration).seconds();
        const double off = p.offset.seconds();
        av_seek_frame(in.get(), v, toTb(p.start, st->time_base), AVSEEK_FLAG_BACKWARD);
        AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : AVRational{30, 1};
        Placer placer;
        bool placerReady = false;
        FramePtr pending;  // decoded, waiting for the next picture's time
        double pendingT = 0;
        bool finished = false;
        auto consider = [&](FramePtr f, double t, double tNext) -> int {
            if (!(t < E - kEps && tNext > S + kEps)) return 0;
            // The placer is set up from the first kept picture's size and format, then reused for
            // the rest of the part.
            if (!placerReady) {
                placer.setup(p.transform, f->width, f->height, static_cast<AVPixelFormat>(f->format), c_.renderW,
                             c_.renderH);
                placerReady = true;
            }
            int e = 0;
            FramePtr placed = placer.place(f.get(), &e);
            if (!placed) return e;
            return sink(std::move(placed), off + std::max(0.0, t - S));
        };
        // Each decoded picture waits until the next arrives, because its end is the next one's
        // time; a picture at or past E stops the reading.
        auto onFrame = [&](AVFrame* raw) -> int {
            const std::int64_t ts = raw->best_effort_timestamp != AV_NOPTS_VALUE ? raw->best_effort_timestamp : raw->pts;
            if (ts == AV_NOPTS_VALUE) return 0;
            const double t = ts * av_q2d(st->time_base);
            FramePtr f(av_frame_clone(raw));
            int r = 0;
            if (pending) r = consider(std::move(pending), pendingT, t);
            pending = std::move(f);
            pendingT = t;
            if (t >= E - kEps) finished = true;
            return r;
        };
        PacketPtr pkt = makePacket();
        FramePtr frame = makeFrame();
        bool eof = false;
        while (!finished && !c_.cancel.load()) {
            int ret = 0;
            if (!eof) {
                ret = av_read_frame(in.get(), pkt.get());
                if (ret == AVERROR_EOF) {
                    eof = true;
                    avcodec_send_packet(dec.get(), nullptr);
                } else if (ret < 0) {
                    return Outcome::fail(ret, "read " + p.file);
                } else {
                    if (pkt->stream_index == v) {
                        ret = avcodec_send_packet(dec.get(), pkt.get());
                        // A packet with invalid data is skipped rather than failing the export.
                        if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_INVALIDDATA) {
                            av_packet_unref(pkt.get());
                            return Outcome::fail(ret, "decode " + p.file);
                        }
                    }
                    av_packet_unref(pkt.get());
                }
            }
            for (;;) {
                ret = avcodec_receive_frame(dec.get(), frame.get());
                if (ret == AVERROR(EAGAIN)) break;
                if (ret == AVERROR_EOF) {
                    finished = true;
                    break;
                }
                if (ret < 0) return Outcome::fail(ret, "decode " + p.file);
                ret = onFrame(frame.get());
                av_frame_unref(frame.get());
                if (ret < 0) return Outcome::fail(ret, "encode video");
                if (finished) break;
            }
        }
        if (c_.cancel.load()) return Outcome::stopped();
        if (pending) {
            // The last picture lasts its packet duration, or one frame at the stream's average
            // rate (30 fps when unknown).
            const double frameDur = pending->pkt_duration > 0 ? pending->pkt_duration * av_q2d(st->time_base) : 1.0 / av_q2d(fr);
            int r = consider(std::move(pending), pendingT, pendingT + frameDur);
            if (r < 0) return Outcome::fail(r, "encode video");
        }
        return {};
    }

    Context& c_;
    AVRational tb_{1, 90000};
    // The picture waiting for its successor's time, and its composition time in seconds.
    FramePtr held_;
    double heldT_ = 0;
    std::map<std::int64_t, std::int64_t> durations_;  // picture time → its duration (output time base)
};

}  // namespace

// ---------------------------------------------------------------- session

CompositionExportSession::CompositionExportSession(CompositionDescription composition, fs::path output,
                                                   ExportSettings settings)
    : composition_(std::move(composition)), output_(std::move(output)), settings_(std::move(settings)) {}

CompositionExportSession::~CompositionExportSession() = default;

std::optional<MediaError> CompositionExportSession::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Only the first call starts the export; later calls return without replacing done.
void CompositionExportSession::exportAsynchronously(std::function<void()> done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        started_ = true;
        done_ = std::move(done);
    }
    status_ = ExportStatus::exporting;
    // The worker keeps the session alive until the export has ended.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

// Only sets the flag, which both export paths poll.
void CompositionExportSession::cancelExport() { cancelRequested_ = true; }

// Returns at once if the export was never started.
void CompositionExportSession::waitUntilFinished() {
    std::unique_lock<std::mutex> lock(mutex_);
    finishedCv_.wait(lock, [&] { return finished_ || !started_; });
}

// done runs outside the lock and before finished_ is set, so waitUntilFinished returns only after
// the callback has run. Progress is set to 1 only on completion.
void CompositionExportSession::finish(ExportStatus status, std::optional<MediaError> error) {
    std::function<void()> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(error);
        done = std::move(done_);
    }
    if (status == ExportStatus::completed) progress_ = 1.0f;
    status_ = status;
    if (done) done();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    finishedCv_.notify_all();
}

void CompositionExportSession::run() {
    const auto fail = [&](int code, const std::string& message) { finish(ExportStatus::failed, MediaError{code, message}); };
    // An empty allowed folder refuses every output.
    if (settings_.allowedFolder.empty() || !isInsideFolder(settings_.allowedFolder, output_)) {
        spdlog::error("[Export] Refusing to write outside the export folder: {}", output_.string());
        fail(MediaErrorCode::outputNotAllowed, "the output lies outside the export folder");
        return;
    }
    // Odd sizes are rounded down to even for 4:2:0, e.g. 1081 becomes 1080.
    const int RW = composition_.renderWidth & ~1, RH = composition_.renderHeight & ~1;
    if (RW <= 0 || RH <= 0) {
        fail(MediaErrorCode::exportFailed, "empty picture size");
        return;
    }
    std::error_code ec;
    // Any earlier file at the output path is removed first; errors are ignored.
    fs::remove(output_, ec);
    const auto began = std::chrono::steady_clock::now();

    // Each part, kept inside its file: never before its start, never past its end.
    std::vector<Part> parts;
    std::vector<InputPtr> inputs;
    MediaTime offset = MediaTime::zero();
    for (const CompositionPart& cp : composition_.parts) {
        std::string probeError;
        int err = 0;
        InputPtr in = openInput(cp.file.string(), &err);
        if (!in) {
            fail(MediaErrorCode::invalidSourceMedia, "cannot read " + cp.file.string() + ": " + errorText(err));
            return;
        }
        const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v < 0) {
            fail(MediaErrorCode::invalidSourceMedia, "no video in " + cp.file.string());
            return;
        }
        const AVStream* vs = in->streams[v];
        // The file's length comes from its video stream, else from the container. An unknown or
        // non-positive length becomes 0, and then every part of that file is left out.
        double fileEnd = vs->duration != AV_NOPTS_VALUE && vs->duration > 0 ? vs->duration * av_q2d(vs->time_base)
                                                                            : double(in->duration) / AV_TIME_BASE;
        if (!(fileEnd > 0)) fileEnd = 0;
        // A negative start is raised to 0, while the end stays at the requested start plus
        // duration, so the part shrinks.
        MediaTime start = cp.start < MediaTime::zero() ? MediaTime::zero() : cp.start;
        MediaTime end = cp.start + cp.duration;
        // The file end is floored to 1/600 s, e.g. 10.0049 s becomes 6002/600, so a part never
        // reaches past the last whole tick.
        const MediaTime fileEndT{static_cast<std::int64_t>(std::floor(fileEnd * 600 + 1e-6)), 600};
        if (end > fileEndT) end = fileEndT;
        // A part wholly outside its file is left out with a warning, and the following parts close
        // up on the timeline.
        if (end <= start) {
            spdlog::warn("[Export] Part of {} lies outside the movie; left out", cp.file.string());
            continue;
        }
        Part p;
        p.file = cp.file.string();
        p.start = start;
        p.duration = end - start;
        p.offset = offset;
        p.transform = cp.transform;
        p.hasAudio = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
        offset = offset + p.duration;
        parts.push_back(std::move(p));
        inputs.push_back(std::move(in));
    }
    if (parts.empty()) {
        fail(MediaErrorCode::invalidSourceMedia, "nothing to export");
        return;
    }
    // ctx refers to these locals and to the session's cancel flag and progress.
    Context ctx{parts, offset, RW, RH, composition_.frameDuration, settings_, output_.string(), cancelRequested_, progress_, inputs};

    bool identity = true;
    for (const Part& p : parts) identity = identity && p.transform.isIdentity();
    Outcome outcome;
    bool copied = false;
    // Stream copy applies only when no part is scaled or moved.
    if (settings_.allowStreamCopy && identity) {
        StreamCopy copy(ctx);
        outcome = copy.run();
        if (outcome.kind == Outcome::ok) {
            copied = true;
            path_ = ExportPath::streamCopy;
            spdlog::info("[Export] Stream copy: whole groups of pictures copied, cut points re-encoded ({} parts)",
                         parts.size());
        } else if (outcome.kind == Outcome::unsupported) {
            spdlog::info("[Export] Stream copy not possible ({}); re-encoding", outcome.reason);
            // A partial stream-copy file and its progress are discarded before re-encoding.
            fs::remove(output_, ec);
            progress_ = 0;
        }
    } else if (!settings_.allowStreamCopy) {
        spdlog::info("[Export] Stream copy turned off; re-encoding");
    } else {
        spdlog::info("[Export] Pictures are scaled or cropped; re-encoding");
    }
    // The re-encode runs when stream copy was not tried or was unsupported, but not after it
    // failed or was cancelled.
    if (!copied && (outcome.kind == Outcome::ok || outcome.kind == Outcome::unsupported)) {
        Reencode re(ctx);
        path_ = ExportPath::reencode;
        outcome = re.run();
        if (outcome.kind == Outcome::ok)
            spdlog::info("[Export] Re-encoded {} parts with libx264 ({}, crf {})", parts.size(), settings_.preset,
                         settings_.crf);
        else if (outcome.kind == Outcome::unsupported)
            outcome = Outcome::fail(MediaError{MediaErrorCode::exportFailed, outcome.reason});
    }
    spdlog::debug("[Export] {} ended after {:.3f} s", exportPathName(path_.load()),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    // Every outcome but success removes the output file before finishing.
    switch (outcome.kind) {
        case Outcome::ok:
            finish(ExportStatus::completed, std::nullopt);
            return;
        case Outcome::cancelled:
            fs::remove(output_, ec);
            finish(ExportStatus::cancelled, MediaError{MediaErrorCode::cancelled, "the export was cancelled"});
            return;
        default:
            fs::remove(output_, ec);
            finish(ExportStatus::failed, outcome.error);
            return;
    }
}

}  // namespace pm
