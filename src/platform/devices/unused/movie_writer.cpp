/*
 * Writes a QuickTime (mov) file with FFmpeg in a fixed order. Inputs are declared while the status
 * is Unknown, startWriting switches to Writing, startSession fixes the time origin, samples are
 * appended per input, and finishWriting flushes the encoders and writes the trailer. The header
 * waits for the first video sample, or the first audio sample when there is no video, because
 * pass-through stream parameters come from that sample. With a declared timecode input, the first
 * video also waits for the first timecode. Video and audio either pass through unencoded or are
 * encoded with prores_ks or H.264 and AAC, and a separate decoder turns compressed frames into
 * RGB24 images.
 */
#include "platform/devices/unused/movie_writer.h"
#include "platform/ffmpeg_compat.h"

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/timecode.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pm::devices {
namespace {

std::string errText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, err);
    return buf;
}

const AVCodec* videoEncoderFor(const std::string& codec) {
    if (codec == "apcn") return avcodec_find_encoder_by_name("prores_ks");
    if (codec == "avc1") {
        if (const AVCodec* c = avcodec_find_encoder_by_name("libx264")) return c;
        return avcodec_find_encoder(AV_CODEC_ID_H264);
    }
    return nullptr;
}

// Names without a mapping give unspecified rather than an error; matrixOf below does the same.
AVColorPrimaries primariesOf(const std::string& s) {
    if (s == "SMPTE_C") return AVCOL_PRI_SMPTE170M;
    if (s == "EBU_3213") return AVCOL_PRI_BT470BG;
    if (s == "ITU_R_709_2") return AVCOL_PRI_BT709;
    return AVCOL_PRI_UNSPECIFIED;
}
AVColorSpace matrixOf(const std::string& s) {
    if (s == "ITU_R_601_4") return AVCOL_SPC_SMPTE170M;
    if (s == "ITU_R_709_2") return AVCOL_SPC_BT709;
    return AVCOL_SPC_UNSPECIFIED;
}

class FfmpegMovieWriter : public MovieWriter {
public:
    ~FfmpegMovieWriter() override { cleanup(); }

    // On failure the text goes to *error when one is given, and the destructor frees whatever was
    // allocated. Right after opening, the file's permission is set to owner read and write.
    bool init(const std::filesystem::path& url, std::string* error) {
        int r = avformat_alloc_output_context2(&oc_, nullptr, "mov", url.c_str());
        if (r < 0 || !oc_) {
            if (error) *error = errText(r);
            return false;
        }
        r = avio_open(&oc_->pb, url.c_str(), AVIO_FLAG_WRITE);
        if (r < 0) {
            if (error) *error = errText(r);
            return false;
        }
        // Recordings are private: the user's alone.
        ::chmod(url.c_str(), 0600);
        return true;
    }

    // Checks only the sizes and that an encoder exists for the codec; the encoder is not opened
    // here.
    bool canApply(const VideoEncodeSettings& s) const override {
        return s.width > 0 && s.height > 0 && videoEncoderFor(s.codec) != nullptr;
    }
    bool canApply(const AudioEncodeSettings& s) const override {
        return s.sampleRate > 0 && s.channels >= 1 && s.channels <= 8 && s.bitRate > 0 &&
               avcodec_find_encoder(AV_CODEC_ID_AAC) != nullptr;
    }

    // Each input can be added once, and only before startWriting. A timescale below 1 becomes 600
    // ticks per second. Empty settings mean the video passes through unencoded.
    bool addVideoInput(const std::optional<VideoEncodeSettings>& s, int timescale) override {
        if (status_ != Status::Unknown || hasVideo_) return false;
        hasVideo_ = true;
        videoSettings_ = s;
        videoTimescale_ = timescale >= 1 ? timescale : 600;
        return true;
    }
    bool addAudioInput(const std::optional<AudioEncodeSettings>& s) override {
        if (status_ != Status::Unknown || hasAudio_) return false;
        hasAudio_ = true;
        audioSettings_ = s;
        return true;
    }
    // Needs the video input first, because the timecode ends up as metadata on the video stream.
    bool addTimecodeInput() override {
        if (status_ != Status::Unknown || hasTimecode_ || !hasVideo_) return false;
        hasTimecode_ = true;
        return true;
    }
    bool hasInput(Input input) const override {
        switch (input) {
            case Input::Video: return hasVideo_;
            case Input::Audio: return hasAudio_;
            case Input::Timecode: return hasTimecode_;
        }
        return false;
    }

    bool startWriting() override {
        if (status_ != Status::Unknown) return false;
        status_ = Status::Writing;
        return true;
    }
    // Only the first call counts; every video timestamp is measured from that start.
    void startSession(double t) override {
        if (!sessionStarted_) {
            sessionStarted_ = true;
            sessionStart_ = t;
        }
    }
    bool isReadyForMoreMediaData(Input input) const override {
        if (status_ != Status::Writing) return false;
        switch (input) {
            case Input::Video: return hasVideo_ && !videoFinished_;
            case Input::Audio: return hasAudio_ && !audioFinished_;
            case Input::Timecode: return hasTimecode_ && !timecodeFinished_;
        }
        return false;
    }

    // Errors return false and mark the writer Failed. Before startSession no sample is accepted.
    bool append(Input input, const MediaSample& sample) override {
        if (status_ != Status::Writing || !sessionStarted_) return fail("the session has not started");
        switch (input) {
            case Input::Timecode:
                // Only the first timecode before the header is kept. If a video sample was already
                // waiting for it, the header is written now and that video goes out.
                if (!headerWritten_ && !timecode_) {
                    timecode_ = sample;
                    if (pendingVideo_) {
                        if (!writeHeader()) return false;
                        MediaSample v = std::move(*pendingVideo_);
                        pendingVideo_.reset();
                        return writeVideo(v);
                    }
                }
                return true;  // later timecode samples continue the track
            case Input::Video:
                if (!headerWritten_) {
                    // With a timecode input and no timecode yet, the first video is held. A second
                    // video arriving before any timecode writes the header without timecode and
                    // sends both in order.
                    if (hasTimecode_ && !timecode_ && !pendingVideo_) {
                        pendingVideo_ = sample;  // waits for its timecode
                        return true;
                    }
                    if (pendingVideo_) {
                        if (!writeHeader()) return false;
                        MediaSample v = std::move(*pendingVideo_);
                        pendingVideo_.reset();
                        if (!writeVideo(v)) return false;
                        return writeVideo(sample);
                    }
                    // firstVideo_ points at the caller's sample only while writeHeader runs, so
                    // openVideoStream can read its size from it.
                    firstVideo_ = &sample;
                    bool ok = writeHeader();
                    firstVideo_ = nullptr;
                    if (!ok) return false;
                }
                return writeVideo(sample);
            case Input::Audio:
                if (!headerWritten_) {
                    // Audio arriving before the header is dropped but reported as accepted when
                    // there is video, since only a picture can open the file.
                    if (hasVideo_) return true;  // the picture opens the file
                    if (!writeHeader()) return false;
                }
                return writeAudio(sample);
        }
        return false;
    }

    // Only sets the flags that isReadyForMoreMediaData reads.
    void markAsFinished(Input input) override {
        if (input == Input::Video) videoFinished_ = true;
        if (input == Input::Audio) audioFinished_ = true;
        if (input == Input::Timecode) timecodeFinished_ = true;
    }
    void endSession(double t) override { sessionEnd_ = t; }

    // A video still held for its timecode is written without one. The encoders are then flushed
    // with a null frame; audio first empties its FIFO, padding the last frame with silence. After
    // the trailer the status becomes Completed or Failed, the file is closed, and completion runs
    // before this returns.
    void finishWriting(std::function<void()> completion) override {
        if (status_ == Status::Writing) {
            if (!headerWritten_ && pendingVideo_) {
                MediaSample v = std::move(*pendingVideo_);
                pendingVideo_.reset();
                if (writeHeader()) writeVideo(v);
            }
            if (headerWritten_) {
                if (venc_) encodeVideo(nullptr);
                if (aenc_) {
                    drainAudio(true);
                    encodeAudio(nullptr);
                }
                int r = av_write_trailer(oc_);
                if (r < 0)
                    fail("trailer: " + errText(r));
                else
                    status_ = Status::Completed;
            } else {
                fail("nothing was written");
            }
        }
        if (oc_ && oc_->pb) avio_closep(&oc_->pb);
        if (completion) completion();
    }

    Status status() const override { return status_; }
    std::string errorText() const override { return error_; }

private:
    // Only Unknown or Writing turn into Failed, so Completed is kept; the error text is replaced
    // each time.
    bool fail(const std::string& why) {
        if (status_ == Status::Writing || status_ == Status::Unknown) status_ = Status::Failed;
        error_ = why;
        return false;
    }

    // Creates the video and then the audio stream before the header. The timecode is a "timecode"
    // metadata string on the video stream, built from the sample's frame number at its quanta rate
    // (30 when quanta is 0 or less), drop-frame when its flag says so. For example, frame 1800 at
    // 30 fps gives 00:01:00:00.
    bool writeHeader() {
        if (hasVideo_ && !openVideoStream()) return false;
        if (hasAudio_ && !openAudioStream()) return false;
        if (hasTimecode_ && timecode_ && vst_) {
            AVTimecode tc{};
            int flags = AV_TIMECODE_FLAG_24HOURSMAX | AV_TIMECODE_FLAG_ALLOWNEGATIVE;
            if (timecode_->timecodeFlags & kTimeCodeFlagDropFrame) flags |= AV_TIMECODE_FLAG_DROPFRAME;
            AVRational rate{timecode_->quanta > 0 ? timecode_->quanta : 30, 1};
            if (av_timecode_init(&tc, rate, flags, 0, nullptr) == 0) {
                char buf[AV_TIMECODE_STR_SIZE];
                av_timecode_make_string(&tc, buf, int(timecode_->frameNumber));
                av_dict_set(&vst_->metadata, "timecode", buf, 0);
                vst_->avg_frame_rate = rate;  // the timecode track's rate
            }
        }
        int r = avformat_write_header(oc_, nullptr);
        if (r < 0) return fail("header: " + errText(r));
        headerWritten_ = true;
        return true;
    }

    // The first video is either the sample append is writing or the held pendingVideo_. Without
    // settings, the stream copies that sample's codec and size, and a compressed codec name no
    // decoder knows is recorded as MJPEG.
    bool openVideoStream() {
        const MediaSample* first = firstVideo_ ? firstVideo_ : (pendingVideo_ ? &*pendingVideo_ : nullptr);
        vst_ = avformat_new_stream(oc_, nullptr);
        if (!vst_) return fail("no video stream");
        vst_->time_base = AVRational{1, videoTimescale_};
        if (!videoSettings_) {
            // Pass-through: raw RGB pictures, or the camera's own compressed frames.
            if (first && first->compressed) {
                const AVCodec* c = avcodec_find_decoder_by_name(first->compressed->codec.c_str());
                vst_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
                vst_->codecpar->codec_id = c ? c->id : AV_CODEC_ID_MJPEG;
                vst_->codecpar->width = first->compressed->width;
                vst_->codecpar->height = first->compressed->height;
            } else {
                vst_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
                vst_->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
                vst_->codecpar->format = AV_PIX_FMT_RGB24;
                vst_->codecpar->codec_tag = MKTAG('r', 'a', 'w', ' ');
                vst_->codecpar->width = first && first->image ? first->image->width : 0;
                vst_->codecpar->height = first && first->image ? first->image->height : 0;
                vst_->codecpar->bits_per_coded_sample = 24;
            }
            return true;
        }
        // The encoder size comes from the settings, and writeVideo scales every picture to it. Its
        // time base is one tick of the video timescale, so the pts from videoPts goes in
        // unchanged.
        const VideoEncodeSettings& s = *videoSettings_;
        const AVCodec* codec = videoEncoderFor(s.codec);
        if (!codec) return fail("no video encoder");
        venc_ = avcodec_alloc_context3(codec);
        venc_->width = s.width;
        venc_->height = s.height;
        venc_->time_base = AVRational{1, videoTimescale_};
        venc_->framerate = AVRational{30, 1};
        venc_->sample_aspect_ratio = AVRational{s.pixelAspectH, s.pixelAspectV};
        venc_->color_primaries = primariesOf(s.primaries);
        venc_->color_trc = AVCOL_TRC_BT709;
        venc_->colorspace = matrixOf(s.matrix);
        if (s.codec == "apcn") {
            venc_->pix_fmt = AV_PIX_FMT_YUV422P10LE;
            av_opt_set(venc_->priv_data, "profile", "standard", 0);
        } else {
            venc_->pix_fmt = AV_PIX_FMT_YUV420P;
            av_opt_set(venc_->priv_data, "preset", "ultrafast", 0);
        }
        // Formats that ask for global headers need the encoder to keep its codec extradata in the
        // context, from where it is copied into the stream parameters.
        if (oc_->oformat->flags & AVFMT_GLOBALHEADER) venc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(venc_, codec, nullptr);
        if (r < 0) return fail("video encoder: " + errText(r));
        avcodec_parameters_from_context(vst_->codecpar, venc_);
        vst_->sample_aspect_ratio = venc_->sample_aspect_ratio;
        return true;
    }

    // Without settings, audio is stored as interleaved 32-bit float PCM at 48 kHz in two channels,
    // one tick per sample. With settings, AAC takes planar float, and a FIFO gathers samples so
    // the encoder gets whole frames.
    bool openAudioStream() {
        ast_ = avformat_new_stream(oc_, nullptr);
        if (!ast_) return fail("no audio stream");
        if (!audioSettings_) {
            ast_->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
            ast_->codecpar->codec_id = AV_CODEC_ID_PCM_F32LE;
            ast_->codecpar->sample_rate = 48000;
            av_channel_layout_default(&ast_->codecpar->ch_layout, 2);
            ast_->time_base = AVRational{1, 48000};
            return true;
        }
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        aenc_ = avcodec_alloc_context3(codec);
        aenc_->sample_rate = audioSettings_->sampleRate;
        av_channel_layout_default(&aenc_->ch_layout, audioSettings_->channels);
        aenc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        aenc_->bit_rate = audioSettings_->bitRate;
        aenc_->time_base = AVRational{1, audioSettings_->sampleRate};
        if (oc_->oformat->flags & AVFMT_GLOBALHEADER) aenc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(aenc_, codec, nullptr);
        if (r < 0) return fail("audio encoder: " + errText(r));
        avcodec_parameters_from_context(ast_->codecpar, aenc_);
        ast_->time_base = aenc_->time_base;
        fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, audioSettings_->channels, 4096);
        return true;
    }

    // The pts is seconds since the session start times the timescale, rounded: at 600, a sample
    // 0.5 s after the start gets 300. A pts at or below the last one is raised to last + 1, so the
    // muxer always sees increasing timestamps.
    int64_t videoPts(const MediaSample& s) {
        int64_t pts = std::llround((s.presentationTime - sessionStart_) * videoTimescale_);
        if (lastVideoPts_ != AV_NOPTS_VALUE && pts <= lastVideoPts_) pts = lastVideoPts_ + 1;
        lastVideoPts_ = pts;
        return pts;
    }

    // Pass-through packets carry the compressed bytes or the raw RGB rows as they are, and every
    // one is marked a key frame. Encoded video is converted from RGB24 to the encoder's pixel
    // format and size with one cached scaler.
    bool writeVideo(const MediaSample& s) {
        if (!vst_) return fail("no video stream");
        if (!venc_) {
            AVPacket* pkt = av_packet_alloc();
            const std::vector<uint8_t>* bytes = s.compressed ? &s.compressed->data : s.image ? &s.image->rgb : nullptr;
            if (!bytes) {
                av_packet_free(&pkt);
                return fail("empty video sample");
            }
            av_new_packet(pkt, int(bytes->size()));
            std::copy(bytes->begin(), bytes->end(), pkt->data);
            pkt->pts = pkt->dts = videoPts(s);
            pkt->duration = std::llround(s.duration * videoTimescale_);
            pkt->stream_index = vst_->index;
            pkt->flags |= AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(pkt, AVRational{1, videoTimescale_}, vst_->time_base);
            int r = av_interleaved_write_frame(oc_, pkt);
            av_packet_free(&pkt);
            return r < 0 ? fail("video write: " + errText(r)) : true;
        }
        if (!s.image || s.image->empty()) return fail("no picture");
        AVFrame* f = av_frame_alloc();
        f->format = venc_->pix_fmt;
        f->width = venc_->width;
        f->height = venc_->height;
        av_frame_get_buffer(f, 0);
        sws_ = sws_getCachedContext(sws_, s.image->width, s.image->height, AV_PIX_FMT_RGB24, venc_->width,
                                    venc_->height, venc_->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
        const uint8_t* src[4] = {s.image->rgb.data(), nullptr, nullptr, nullptr};
        // Source rows are packed, width * 3 bytes each: 1920 pixels wide gives 5760.
        int srcStride[4] = {s.image->width * 3, 0, 0, 0};
        sws_scale(sws_, src, srcStride, 0, s.image->height, f->data, f->linesize);
        f->pts = videoPts(s);
        bool ok = encodeVideo(f);
        av_frame_free(&f);
        return ok;
    }

    // A null frame switches the encoder to flushing, and AVERROR_EOF from a repeated flush is
    // ignored. Every packet that is ready is written before returning.
    bool encodeVideo(AVFrame* f) {
        int r = avcodec_send_frame(venc_, f);
        if (r < 0 && r != AVERROR_EOF) return fail("video encode: " + errText(r));
        AVPacket* pkt = av_packet_alloc();
        while (avcodec_receive_packet(venc_, pkt) >= 0) {
            av_packet_rescale_ts(pkt, venc_->time_base, vst_->time_base);
            pkt->stream_index = vst_->index;
            r = av_interleaved_write_frame(oc_, pkt);
            if (r < 0) {
                av_packet_free(&pkt);
                return fail("video write: " + errText(r));
            }
        }
        av_packet_free(&pkt);
        return true;
    }

    // Samples are interleaved floats with s.channels values per frame, taken as at least 1: 960
    // values in 2 channels make 480 frames.
    bool writeAudio(const MediaSample& s) {
        if (!ast_) return fail("no audio stream");
        const int inCh = std::max(1, s.channels);
        const int frames = int(s.audio.size()) / inCh;
        if (!aenc_) {
            // Pass-through as 32-bit float, two channels.
            std::vector<float> out(size_t(frames) * 2);
            // Mono is copied into both channels; of more than two channels, only the first two are
            // kept.
            for (int i = 0; i < frames; ++i) {
                out[size_t(i) * 2] = s.audio[size_t(i * inCh)];
                out[size_t(i) * 2 + 1] = s.audio[size_t(i * inCh + (inCh > 1 ? 1 : 0))];
            }
            AVPacket* pkt = av_packet_alloc();
            av_new_packet(pkt, int(out.size() * sizeof(float)));
            std::memcpy(pkt->data, out.data(), out.size() * sizeof(float));
            // The pts counts samples, which matches the 1/48000 time base.
            pkt->pts = pkt->dts = audioSamples_;
            pkt->duration = frames;
            audioSamples_ += frames;
            pkt->stream_index = ast_->index;
            int r = av_interleaved_write_frame(oc_, pkt);
            av_packet_free(&pkt);
            return r < 0 ? fail("audio write: " + errText(r)) : true;
        }
        // Each output channel takes the input channel with the same number, or the last input
        // channel when there are fewer. Mono into stereo AAC fills both planes from channel 0.
        const int outCh = aenc_->ch_layout.nb_channels;
        std::vector<std::vector<float>> planes(static_cast<size_t>(outCh),
                                               std::vector<float>(static_cast<size_t>(frames)));
        for (int c = 0; c < outCh; ++c) {
            int from = std::min(c, inCh - 1);
            for (int i = 0; i < frames; ++i) planes[size_t(c)][size_t(i)] = s.audio[size_t(i * inCh + from)];
        }
        std::vector<void*> ptrs;
        for (auto& p : planes) ptrs.push_back(p.data());
        av_audio_fifo_write(fifo_, ptrs.data(), frames);
        return drainAudio(false);
    }

    // Sends whole encoder frames of frame_size samples (1024 when the encoder sets none). When
    // flushing, a shorter remainder is padded with silence to a full frame: 300 samples left of
    // 1024 get 724 silent ones. The pts advances by the full frame size each time.
    bool drainAudio(bool flush) {
        const int frameSize = aenc_->frame_size > 0 ? aenc_->frame_size : 1024;
        while (av_audio_fifo_size(fifo_) >= frameSize || (flush && av_audio_fifo_size(fifo_) > 0)) {
            int n = std::min(frameSize, av_audio_fifo_size(fifo_));
            AVFrame* f = av_frame_alloc();
            f->nb_samples = frameSize;
            f->format = aenc_->sample_fmt;
            av_channel_layout_copy(&f->ch_layout, &aenc_->ch_layout);
            f->sample_rate = aenc_->sample_rate;
            av_frame_get_buffer(f, 0);
            av_samples_set_silence(f->data, 0, frameSize, aenc_->ch_layout.nb_channels, aenc_->sample_fmt);
            av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f->data), n);
            f->pts = audioSamples_;
            audioSamples_ += frameSize;
            bool ok = encodeAudio(f);
            av_frame_free(&f);
            if (!ok) return false;
        }
        return true;
    }

    bool encodeAudio(AVFrame* f) {
        int r = avcodec_send_frame(aenc_, f);
        if (r < 0 && r != AVERROR_EOF) return fail("audio encode: " + errText(r));
        AVPacket* pkt = av_packet_alloc();
        while (avcodec_receive_packet(aenc_, pkt) >= 0) {
            av_packet_rescale_ts(pkt, aenc_->time_base, ast_->time_base);
            pkt->stream_index = ast_->index;
            r = av_interleaved_write_frame(oc_, pkt);
            if (r < 0) {
                av_packet_free(&pkt);
                return fail("audio write: " + errText(r));
            }
        }
        av_packet_free(&pkt);
        return true;
    }

    // The pointers are reset to null, so a second call frees nothing more.
    void cleanup() {
        if (sws_) sws_freeContext(sws_);
        sws_ = nullptr;
        if (fifo_) av_audio_fifo_free(fifo_);
        fifo_ = nullptr;
        if (venc_) avcodec_free_context(&venc_);
        if (aenc_) avcodec_free_context(&aenc_);
        if (oc_) {
            if (oc_->pb) avio_closep(&oc_->pb);
            avformat_free_context(oc_);
            oc_ = nullptr;
        }
    }

    // vst_ and ast_ belong to oc_ and are freed with it.
    AVFormatContext* oc_ = nullptr;
    AVStream* vst_ = nullptr;
    AVStream* ast_ = nullptr;
    AVCodecContext* venc_ = nullptr;
    AVCodecContext* aenc_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    Status status_ = Status::Unknown;
    std::string error_;
    bool hasVideo_ = false, hasAudio_ = false, hasTimecode_ = false;
    bool videoFinished_ = false, audioFinished_ = false, timecodeFinished_ = false;
    std::optional<VideoEncodeSettings> videoSettings_;
    std::optional<AudioEncodeSettings> audioSettings_;
    int videoTimescale_ = 600;
    bool sessionStarted_ = false;
    double sessionStart_ = 0;
    double sessionEnd_ = 0;
    bool headerWritten_ = false;
    // timecode_ holds the first timecode sample; pendingVideo_ holds a video sample waiting for
    // it.
    std::optional<MediaSample> timecode_;
    std::optional<MediaSample> pendingVideo_;
    const MediaSample* firstVideo_ = nullptr;
    // Starts as AV_NOPTS_VALUE, so the first pts is never raised.
    int64_t lastVideoPts_ = AV_NOPTS_VALUE;
    int64_t audioSamples_ = 0;
};

// Decodes with the libavcodec decoder named by the frame's codec string, and converts each output
// picture to packed RGB24.
class FfmpegFrameDecoder : public FrameDecoder {
public:
    ~FfmpegFrameDecoder() override {
        if (sws_) sws_freeContext(sws_);
        if (dec_) avcodec_free_context(&dec_);
    }
    bool init(const CompressedFrame& format, std::string* error) {
        const AVCodec* c = avcodec_find_decoder_by_name(format.codec.c_str());
        if (!c) {
            if (error) *error = "no decoder for " + format.codec;
            return false;
        }
        dec_ = avcodec_alloc_context3(c);
        dec_->width = format.width;
        dec_->height = format.height;
        int r = avcodec_open2(dec_, c, nullptr);
        if (r < 0) {
            if (error) *error = errText(r);
            return false;
        }
        return true;
    }
    bool supportsFieldMode() const override { return false; }
    bool supportsDeinterlaceMode() const override { return false; }

    using Out = std::function<void(int, std::optional<RgbImage>, double, double)>;
    // Timestamps travel as microseconds: pts 0.04 s becomes 40000 in the packet and 0.04 again on
    // the frame. A send error is returned as it is. Otherwise every frame the decoder has ready is
    // delivered, which for one packet may be none or several.
    int decode(const CompressedFrame& frame, double pts, double duration, const Out& onImage) override {
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, int(frame.data.size()));
        std::copy(frame.data.begin(), frame.data.end(), pkt->data);
        pkt->pts = std::llround(pts * 1e6);
        pkt->duration = std::llround(duration * 1e6);
        dec_->pkt_timebase = AVRational{1, 1000000};
        int r = avcodec_send_packet(dec_, pkt);
        av_packet_free(&pkt);
        if (r < 0) return r;
        receive(onImage);
        return 0;
    }
    // Sends the end-of-stream packet, then delivers the frames the decoder was still holding.
    int finishDelayedFrames(const Out& onImage) override {
        int r = avcodec_send_packet(dec_, nullptr);
        if (r < 0 && r != AVERROR_EOF) return r;
        receive(onImage);
        return 0;
    }

private:
    // Each frame is converted at its own size, and the scaler is reused while size and format stay
    // the same. A frame without a timestamp is reported at 0. The first argument to onImage is
    // always 0.
    void receive(const Out& onImage) {
        AVFrame* f = av_frame_alloc();
        int r;
        while ((r = avcodec_receive_frame(dec_, f)) >= 0) {
            RgbImage img;
            img.width = f->width;
            img.height = f->height;
            img.rgb.resize(size_t(f->width) * size_t(f->height) * 3);
            sws_ = sws_getCachedContext(sws_, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                        AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            uint8_t* dst[4] = {img.rgb.data(), nullptr, nullptr, nullptr};
            int stride[4] = {f->width * 3, 0, 0, 0};
            sws_scale(sws_, f->data, f->linesize, 0, f->height, dst, stride);
            double pts = f->best_effort_timestamp == AV_NOPTS_VALUE ? 0 : double(f->best_effort_timestamp) / 1e6;
            onImage(0, std::move(img), pts, double(ffmpeg::frameDuration(f)) / 1e6);
            av_frame_unref(f);
        }
        av_frame_free(&f);
    }
    AVCodecContext* dec_ = nullptr;
    SwsContext* sws_ = nullptr;
};

}  // namespace

// Returns null, with the reason in *error when one is given, when the file cannot be opened.
std::unique_ptr<MovieWriter> MovieWriter::create(const std::filesystem::path& url, std::string* error) {
    auto w = std::make_unique<FfmpegMovieWriter>();
    if (!w->init(url, error)) return nullptr;
    return w;
}

std::unique_ptr<FrameDecoder> FrameDecoder::create(const CompressedFrame& format, std::string* error) {
    auto d = std::make_unique<FfmpegFrameDecoder>();
    if (!d->init(format, error)) return nullptr;
    return d;
}

}  // namespace pm::devices
