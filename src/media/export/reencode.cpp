// The full re-encode (see reencode.h). run() runs on the session's worker
// thread; decodePart() on the picture thread; the sound on the audio thread.
#include "media/export/reencode.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "media/export/audio_assembler.h"
#include "media/export/decode_loop.h"
#include "media/export/part_audio.h"
#include "media/export/picture_queue.h"
#include "media/export/placer.h"
#include "media/export/x264_encoder.h"
#include "platform/ffmpeg_compat.h"

namespace pm::media_export {
using namespace ff;

namespace {

// The audio format of the output: that of the first part with audio (none
// without); `input` keeps that part open while `format` is read.
Outcome firstPartAudio(const std::vector<Part>& parts, InputPtr& input, const AVCodecParameters*& format) {
    // The format stays null when no part with audio has an audio stream. The caller then writes a
    // file with no audio track.
    format = nullptr;
    for (const Part& p : parts) {
        if (!p.hasAudio) continue;
        int err = 0;
        input = openInput(p.file, &err);
        if (!input) return Outcome::fail(err, "open " + p.file);
        const int a = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (a >= 0) {
            format = input->streams[a]->codecpar;
            break;
        }
    }
    return {};
}

// The audio encoder of the `format` (its channels, at most two) and its
// track in `mux`, at `index`.
Outcome openAudioTrack(const AVCodecParameters& format, int bitRate, Muxer& mux, std::unique_ptr<AudioAssembler>& audio,
                       int& index) {
    audio = std::make_unique<AudioAssembler>();
    AVChannelLayout layout;
    // Any channel count becomes the default layout for 1 or 2 channels; 6 channels, for example,
    // are encoded as stereo.
    av_channel_layout_default(&layout, std::clamp(format.ch_layout.nb_channels, 1, 2));
    const int ret = audio->open(format.sample_rate, layout, bitRate);
    av_channel_layout_uninit(&layout);
    if (ret < 0) return Outcome::fail(ret, "open audio encoder");
    // The encoder's parameters are copied only to describe the new track, then freed.
    AVCodecParameters* ap = avcodec_parameters_alloc();
    avcodec_parameters_from_context(ap, audio->encoder());
    index = mux.addStream(ap, audio->encoder()->time_base);
    avcodec_parameters_free(&ap);
    if (index < 0) return Outcome::fail(index, "add audio stream");
    return {};
}

// The video encoder of the render's size at `rate` in `timeBase`, and its
// track in `mux`, at `index`. No reordered pictures: the muxer takes a
// track's length from the decoding times and its shown length from the
// display times, and only without reordering does the last packet end both
// where the last picture's time (to the clip's end) ends.
Outcome openVideoTrack(const Context& c, AVRational timeBase, AVRational rate, Muxer& mux, CodecPtr& encoder,
                       int& index) {
    EncoderShape shape;
    shape.width = c.renderW;
    shape.height = c.renderH;
    shape.timeBase = timeBase;
    shape.frameRate = rate;
    int err = 0;
    encoder = openX264(shape, c.settings.preset, "bframes=0", c.settings.crf, c.settings.threads, &err);
    if (!encoder) return Outcome::fail(err, "open video encoder");
    AVCodecParameters* vp = avcodec_parameters_alloc();
    avcodec_parameters_from_context(vp, encoder.get());
    index = mux.addStream(vp, timeBase);
    avcodec_parameters_free(&vp);
    if (index < 0) return Outcome::fail(index, "add video stream");
    return {};
}

}  // namespace

Outcome Reencode::run() {
    // The encoder rate is the inverse of one frame's duration: for example, 1/25 s gives 25/1. A
    // degenerate value falls back to 30 per second.
    AVRational rate = av_inv_q(rationalOf(c_.frameDuration));
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{30, 1};
    const AVCodecParameters* a0 = nullptr;
    // a0 points into this input's stream, so the input is kept open for the whole run.
    InputPtr a0In;
    if (Outcome o = firstPartAudio(c_.parts, a0In, a0); o.kind != Outcome::ok) return o;
    Muxer mux;
    int ret = mux.open(c_.output);
    if (ret < 0) return Outcome::fail(ret, "open output");

    CodecPtr venc;
    int vIndex = -1;
    if (Outcome o = openVideoTrack(c_, tb_, rate, mux, venc, vIndex); o.kind != Outcome::ok) return o;

    std::unique_ptr<AudioAssembler> audio;
    int aIndex = -1;
    if (a0) {
        if (Outcome o = openAudioTrack(*a0, c_.settings.audioBitRate, mux, audio, aIndex); o.kind != Outcome::ok)
            return o;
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
    // With no audio there is nothing to wait for, so writeAudio and the guard do nothing.
    bool audioWritten = !audio;
    if (audio) {
        audioJob = std::async(std::launch::async, [this, &audio]() {
            AudioResult r;
            auto sink = [&](AVPacket* p) {
                // Each packet is cloned, so the list holds its own reference once the sink
                // returns.
                r.packets.push_back(PacketPtr(av_packet_clone(p)));
                return 0;
            };
            const AVRational atb = audio->encoder()->time_base;
            for (const Part& p : c_.parts) {
                if (c_.cancel.load()) break;
                // The sample count is the difference of the rounded end and start. This lets
                // consecutive parts tile without drift: at 1/48000, offset 0.5 s and duration 2 s
                // give 120000 − 24000 = 96000.
                const std::int64_t need = toTb(p.offset + p.duration, atb) - toTb(p.offset, atb);
                if ((r.error = assemblePartAudio(p, need, *audio, sink, c_.cancel)) < 0) return r;
            }
            // The encoder is flushed after a cancel break as well, but not after a failing part.
            r.error = audio->finish(sink);
            return r;
        });
    }
    // With wait false, this only checks whether the audio job is done. The whole audio is written
    // in one batch, and get() is called at most once, because audioWritten is set first.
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
        // The guard is declared after audio and audioJob, so it runs first on every early return.
        // It sets the context's cancel flag and waits, so the thread never uses `audio` after it
        // is destroyed.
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
        // The held picture lasts until `end`. With a 1/90000 time base, heldT_ 1.0 and end 1.04
        // give pts 90000 and a duration of 3600, which receiveVideo reads back by pts. A
        // zero-length picture is dropped.
        FramePtr f = std::move(held_);
        f->pts = secondsToTb(heldT_, tb_);
        const std::int64_t stop = secondsToTb(end, tb_);
        if (stop <= f->pts) return 0;
        durations_[f->pts] = stop - f->pts;
        // Clearing the decoder's picture type leaves the choice of picture type to the encoder.
        f->pict_type = AV_PICTURE_TYPE_NONE;
        int r = avcodec_send_frame(venc.get(), f.get());
        if (r < 0) return r;
        return receiveVideo(venc.get(), mux, vIndex);
    };
    PictureQueue queue;
    Outcome producerOutcome;
    // Parts are decoded in order. A refused push (after stop) returns AVERROR_EXIT, which ends
    // decodePart. The queue is closed on every path so that pop() can end.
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
    while (queue.pop(placed, compTime)) {
        // Each picture is held until the next one at a later tick arrives, because its duration is
        // the gap to that picture.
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
        // Progress is the composition time reached, as a fraction of the total, capped at 1.
        c_.progress = static_cast<float>(std::min(1.0, compTime / c_.total.seconds()));
        Outcome o = writeAudio(false);
        if (o.kind != Outcome::ok) {
            consumerOutcome = o;
            break;
        }
    }
    // A producer blocked on a full queue after the loop broke would never return, so stop() must
    // come before join().
    queue.stop();
    producer.join();
    // Errors on this thread take precedence, then a cancel, then the picture thread's outcome
    // (visible here after join).
    if (consumerOutcome.kind != Outcome::ok) return consumerOutcome;
    if (c_.cancel.load()) return Outcome::stopped();
    if (producerOutcome.kind != Outcome::ok) return producerOutcome;
    if (held_) {
        // The last picture lasts to the composition's end.
        ret = emit(c_.total.seconds());
        if (ret < 0) return Outcome::fail(ret, "encode video");
    }
    // The audio is waited for before the video is flushed.
    Outcome o = writeAudio(true);
    if (o.kind != Outcome::ok) return o;
    // A null frame drains the encoder, and receiveVideo writes the remaining packets.
    ret = avcodec_send_frame(venc.get(), nullptr);
    if (ret >= 0) ret = receiveVideo(venc.get(), mux, vIndex);
    if (ret < 0) return Outcome::fail(ret, "encode video");
    ret = mux.finish();
    if (ret < 0) return Outcome::fail(ret, "finish output");
    return {};
}

int Reencode::receiveVideo(AVCodecContext* enc, Muxer& mux, int index) {
    PacketPtr pkt = makePacket();
    for (;;) {
        int ret = avcodec_receive_packet(enc, pkt.get());
        // Both EAGAIN and EOF mean the encoder has nothing more for now; they are not errors.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        // Without reordering, a packet's pts is its picture's pts, so the stored duration is
        // found. Otherwise it is 0.
        auto d = durations_.find(pkt->pts);
        pkt->duration = d != durations_.end() ? d->second : 0;
        ret = mux.write(pkt.get(), index, tb_);
        // The one packet is reused, so it is unreferenced after each write.
        av_packet_unref(pkt.get());
        if (ret < 0) return ret;
    }
}

Outcome Reencode::decodePart(const Part& p, const std::function<int(FramePtr, double)>& sink) {
    int err = 0;
    InputPtr in = openInput(p.file, &err);
    if (!in) return Outcome::fail(err, "open " + p.file);
    const int v = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return Outcome::fail(MediaError{MediaErrorCode::invalidSourceMedia, "no video in " + p.file});
    // Every other stream is discarded, so the demuxer delivers only this part's video.
    for (unsigned s = 0; s < in->nb_streams; ++s)
        in->streams[s]->discard = static_cast<int>(s) == v ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    AVStream* st = in->streams[v];
    CodecPtr dec = openDecoder(st, c_.settings.threads, &err);
    if (!dec) return Outcome::fail(err, "open decoder");
    // S and E bound the part in source seconds; `off` is where it starts on the composition.
    const double S = p.start.seconds(), E = (p.start + p.duration).seconds();
    const double off = p.offset.seconds();
    // The seek lands at or before the start. Earlier pictures are decoded and then filtered out by
    // consider().
    av_seek_frame(in.get(), v, toTb(p.start, st->time_base), AVSEEK_FLAG_BACKWARD);
    AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : AVRational{30, 1};
    Placer placer;
    bool placerReady = false;
    FramePtr pending;  // decoded, waiting for the next picture's time
    double pendingT = 0;
    bool finished = false;
    // A picture is kept when its showing interval [t, tNext) overlaps [S, E) beyond kEps. With S
    // 10 and E 12, a picture at 9.98 with its successor at 10.02 is kept and placed at `off`,
    // while one at 12.0 is not.
    auto consider = [&](FramePtr f, double t, double tNext) -> int {
        if (!(t < E - kEps && tNext > S + kEps)) return 0;
        // The placer is set up from the first kept picture's size and format, and later pictures
        // of the part reuse that setup.
        if (!placerReady) {
            placer.setup(p.transform, f->width, f->height, static_cast<AVPixelFormat>(f->format), c_.renderW,
                         c_.renderH);
            placerReady = true;
        }
        int e = 0;
        FramePtr placed = placer.place(f.get(), &e);
        if (!placed) return e;
        // The max() puts a picture that began before S at the part's own offset.
        return sink(std::move(placed), off + std::max(0.0, t - S));
    };
    auto onFrame = [&](AVFrame* raw) -> int {
        // The best-effort timestamp is preferred. A picture with no timestamp at all is skipped.
        const std::int64_t ts = raw->best_effort_timestamp != AV_NOPTS_VALUE ? raw->best_effort_timestamp : raw->pts;
        if (ts == AV_NOPTS_VALUE) return 0;
        const double t = ts * av_q2d(st->time_base);
        // A picture's end is only known from the next one, so each is cloned and held as `pending`
        // until its successor's time arrives.
        FramePtr f(av_frame_clone(raw));
        int r = 0;
        if (pending) r = consider(std::move(pending), pendingT, t);
        pending = std::move(f);
        pendingT = t;
        // Once a picture reaches E, the handler returns 1 instead of 0 after this call.
        if (t >= E - kEps) finished = true;
        return r;
    };
    const DecodeResult d = decodeStream(
        in.get(), v, dec.get(), DamagedFrames::fail,
        [&](AVFrame* raw) {
            const int r = onFrame(raw);
            return r < 0 ? r : finished ? 1 : 0;
        },
        c_.cancel);
    switch (d.stage) {
        case DecodeResult::none: break;
        case DecodeResult::read: return Outcome::fail(d.error, "read " + p.file);
        case DecodeResult::decode: return Outcome::fail(d.error, "decode " + p.file);
        // Handler failures come from placing or the queue, and they are reported as encoding
        // failures.
        case DecodeResult::handler: return Outcome::fail(d.error, "encode video");
    }
    if (c_.cancel.load()) return Outcome::stopped();
    // The last picture has no successor. Its duration is its own, if stated, or else one frame at
    // the stream's rate: 0.04 s at 25 per second, for example.
    if (pending) {
        const std::int64_t pendingDuration = ffmpeg::frameDuration(pending.get());
        const double frameDur = pendingDuration > 0 ? pendingDuration * av_q2d(st->time_base) : 1.0 / av_q2d(fr);
        int r = consider(std::move(pending), pendingT, pendingT + frameDur);
        if (r < 0) return Outcome::fail(r, "encode video");
    }
    return {};
}

}  // namespace pm::media_export
