// One class, a movie's demuxer and decoders on their worker thread: requests,
// the bounded picture and sound queues, then the decode loop with exact seeks;
// the parts share one lock, one generation counter and the queues.
#include "media/playback/movie_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <deque>

#include "media/ffmpeg_util.h"
#include "platform/ffmpeg_compat.h"
#include "platform/scale_rows.h"

namespace pm {

namespace {

std::string avError(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, e);
    return buf;
}

constexpr double kEpsilon = 1e-6;

// The protocols a network address may use: https (over TLS and TCP), or
// plain http to this computer's loopback interface; none for anything else.
const char* networkProtocols(const std::string& url) {
    auto hostIs = [&](const std::string& prefix) {
        if (url.compare(0, prefix.size(), prefix) != 0) return false;
        if (url.size() == prefix.size()) return true;
        const char next = url[prefix.size()];
        return next == ':' || next == '/' || next == '?';
    };
    if (url.rfind("https://", 0) == 0 && url.size() > 8) return "https,tls,tcp";
    for (const char* host : {"http://127.0.0.1", "http://[::1]", "http://localhost"})
        if (hostIs(host)) return "http,tcp";
    return nullptr;
}

// The HTTP status behind an open error (0 when it is none).
int httpStatusOf(int error) {
    switch (error) {
        case AVERROR_HTTP_BAD_REQUEST: return 400;
        case AVERROR_HTTP_UNAUTHORIZED: return 401;
        case AVERROR_HTTP_FORBIDDEN: return 403;
        case AVERROR_HTTP_NOT_FOUND: return 404;
        case AVERROR_HTTP_OTHER_4XX: return 499;
        case AVERROR_HTTP_SERVER_ERROR: return 500;
        default: return 0;
    }
}

}  // namespace

// Everything FFmpeg: touched by the worker thread only.
struct MovieSource::Decoder {
    AVFormatContext* input = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    AVFrame* held = av_frame_alloc();  // while seeking: the latest picture at or before the target
    // A network read gives up when the source ends or another movie is asked for.
    struct Interrupt {
        MovieSource* source = nullptr;
        std::uint64_t serial = 0;
    } interrupt;
    static int interrupted(void* opaque) {
        const auto* i = static_cast<const Interrupt*>(opaque);
        return i->source && (i->source->stopping_.load() || i->source->openSerial_.load() != i->serial) ? 1 : 0;
    }
    bool holding = false;
    int videoStream = -1;
    int audioStream = -1;
    std::optional<double> pictureTarget;  // seeking: hand out nothing before the picture shown at this time
    std::optional<double> soundFrom;      // drop sound before this time
    double videoEnd = 0;                  // end of the latest picture (silence is made up to it without sound)
    double silenceEnd = 0;
    double soundEnd = 0;  // end of the sound handed out so far
    double lastPictureDuration = 1.0 / 30;
    bool eof = false;  // everything decoded and handed on
    // The file interleaves its tracks loosely (a fragment may hold a second
    // of pictures before its sound): packets wait here, still compressed,
    // until their decoder is wanted.
    std::deque<AVPacket*> videoPackets, audioPackets;
    std::size_t packetBytes = 0;
    bool demuxEnded = false;
    bool videoFlushed = false;
    bool audioFlushed = false;
    int seekRetries = 0;

    ~Decoder() {
        reset();
        dropPackets();
        av_packet_free(&packet);
        av_frame_free(&frame);
        av_frame_free(&held);
    }
    void dropPackets() {
        for (auto* q : {&videoPackets, &audioPackets}) {
            for (AVPacket* p : *q) av_packet_free(&p);
            q->clear();
        }
        packetBytes = 0;
        demuxEnded = videoFlushed = audioFlushed = false;
    }
    void reset() {
        dropPackets();
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        if (input) avformat_close_input(&input);
        sws_freeContext(scaler);
        scaler = nullptr;
        swr_free(&resampler);
        av_frame_unref(held);
        holding = false;
        videoStream = audioStream = -1;
        pictureTarget.reset();
        soundFrom.reset();
        videoEnd = silenceEnd = soundEnd = 0;
        eof = false;
    }
    double videoTime(const AVFrame* f) const {
        const AVStream* st = input->streams[videoStream];
        const int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        return ts == AV_NOPTS_VALUE ? videoEnd : ts * av_q2d(st->time_base);
    }
};

MovieSource::MovieSource(MovieSoundFormat format, std::size_t maxPictures)
    : format_(format), maxPictures_(std::max<std::size_t>(2, maxPictures)) {
    worker_ = std::thread([this] { run(); });
}

MovieSource::~MovieSource() {
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void MovieSource::post(Request request) {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        if (request.kind != Request::Seek) request.openSerial = ++openSerial_;
        pictures_.clear();
        sound_.clear();
        soundSamples_ = 0;
        handedFirstPicture_ = false;
        if (request.kind == Request::Open) {
            path_ = request.path;
            status_ = MovieSourceStatus{};
            status_.loaded = true;
        } else if (request.kind == Request::Close) {
            path_.clear();
            status_ = MovieSourceStatus{};
        } else if (!status_.failed) {  // a movie that failed stays at its end
            status_.ended = status_.soundDrained = status_.picturesDrained = false;
        }
        if (request.kind == Request::Seek && request_ && request_->kind != Request::Seek) {
            // An open not yet under way keeps its place and starts at the time asked.
            if (request_->kind == Request::Open) request_->seconds = request.seconds;
        } else {
            request_ = std::move(request);
        }
    }
    wake_.notify_all();
}

void MovieSource::open(const std::filesystem::path& path) { post({Request::Open, path, 0}); }
void MovieSource::openAddress(const std::string& url, double stallSeconds) {
    post({Request::Open, std::filesystem::path(url), 0, true, stallSeconds});
}
void MovieSource::close() { post({Request::Close, {}, 0}); }
void MovieSource::seek(double seconds) { post({Request::Seek, {}, std::max(0.0, seconds)}); }

std::filesystem::path MovieSource::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

MovieSourceStatus MovieSource::status() const {
    std::lock_guard lock(mutex_);
    MovieSourceStatus s = status_;
    s.soundDrained = s.ended && sound_.empty();
    s.picturesDrained = s.ended && pictures_.empty();
    return s;
}

std::size_t MovieSource::peakQueuedPictures() const {
    std::lock_guard lock(mutex_);
    return peakPictures_;
}

double MovieSource::queuedSoundSeconds() const {
    std::lock_guard lock(mutex_);
    return queuedSoundSecondsLocked();
}

double MovieSource::queuedSoundSecondsLocked() const {
    return double(soundSamples_) / format_.channels / format_.sampleRate;
}

bool MovieSource::wantsPicturesLocked() const { return pictures_.size() < maxPictures_; }

bool MovieSource::wantsSoundLocked() const { return queuedSoundSecondsLocked() < 1.0; }

std::optional<MoviePicture> MovieSource::takePicture(double time) {
    std::optional<MoviePicture> out;
    {
        std::lock_guard lock(mutex_);
        if (pictures_.empty()) return std::nullopt;
        if (!handedFirstPicture_) {
            handedFirstPicture_ = true;
            out = std::move(pictures_.front());
            pictures_.pop_front();
        } else {
            while (pictures_.size() >= 2 && pictures_[1].time <= time + kEpsilon) pictures_.pop_front();
            if (pictures_.front().time <= time + kEpsilon) {
                out = std::move(pictures_.front());
                pictures_.pop_front();
            }
        }
    }
    if (out) wake_.notify_all();
    return out;
}

std::size_t MovieSource::readSound(std::int16_t* out, std::size_t frames, double* mediaTime) {
    std::size_t done = 0;
    {
        std::lock_guard lock(mutex_);
        const std::size_t ch = format_.channels;
        while (done < frames && !sound_.empty()) {
            auto& c = sound_.front();
            const std::size_t available = (c.samples.size() - c.offset) / ch;
            if (done == 0 && mediaTime) *mediaTime = c.time + double(c.offset / ch) / format_.sampleRate;
            const std::size_t n = std::min(available, frames - done);
            std::copy_n(c.samples.data() + c.offset, n * ch, out + done * ch);
            c.offset += n * ch;
            soundSamples_ -= n * ch;
            done += n;
            if (c.offset < c.samples.size()) break;
            const double end = c.time + double(c.samples.size() / ch) / format_.sampleRate;
            sound_.pop_front();
            // One call hands out one continuous stretch: stop at a jump in time.
            if (!sound_.empty() && std::abs(sound_.front().time - end) > 1.0 / format_.sampleRate) break;
        }
    }
    if (done) wake_.notify_all();
    return done;
}

bool MovieSource::pushPicture(std::uint64_t generation, MoviePicture picture) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    pictures_.push_back(std::move(picture));
    peakPictures_ = std::max(peakPictures_, pictures_.size());
    return true;
}

bool MovieSource::pushSound(std::uint64_t generation, SoundChunk chunk) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    soundSamples_ += chunk.samples.size();
    sound_.push_back(std::move(chunk));
    return true;
}

void MovieSource::setStatus(std::uint64_t generation, const MovieSourceStatus& status) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    status_ = status;
}

void MovieSource::run() {
    Decoder d;
    MovieSourceStatus st;  // the worker's view of the status
    std::uint64_t generation = 0;

    auto fail = [&](const std::string& what) {
        st.failed = true;
        st.ended = true;
        st.error = what;
        d.reset();
        d.eof = true;
        setStatus(generation, st);
    };

    auto toImage = [&](AVFrame* f) -> QImage {
        QImage image(f->width, f->height, QImage::Format_RGB32);
        d.scaler = sws_getCachedContext(d.scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                        f->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!d.scaler || image.isNull()) return {};
        if (!ff::scaleIntoRows(d.scaler, f, f->width, f->height, AV_PIX_FMT_BGRA, image.bits(), image.bytesPerLine(),
                               static_cast<std::size_t>(f->width) * 4))
            return {};
        return image;
    };

    // Silence up to `until` for a movie without sound, so that its pictures
    // run on the same clock as everything else.
    auto silenceUpTo = [&](double until) {
        if (d.audioStream >= 0 || until <= d.silenceEnd + kEpsilon) return;
        const double from = d.silenceEnd;
        const auto frames = static_cast<std::size_t>(std::llround((until - from) * format_.sampleRate));
        if (frames == 0) return;
        SoundChunk c;
        c.time = from;
        c.samples.assign(frames * format_.channels, 0);
        d.silenceEnd = from + double(frames) / format_.sampleRate;
        pushSound(generation, std::move(c));
    };

    auto emitPicture = [&](AVFrame* f) {
        const double t = d.videoTime(f);
        const std::int64_t frameDuration = ffmpeg::frameDuration(f);
        double duration = frameDuration > 0 ? frameDuration * av_q2d(d.input->streams[d.videoStream]->time_base)
                                            : d.lastPictureDuration;
        if (duration > 0) d.lastPictureDuration = duration;
        QImage image = toImage(f);
        if (image.isNull()) return;
        d.videoEnd = std::max(d.videoEnd, t + duration);
        pushPicture(generation, MoviePicture{t, std::move(image)});
        silenceUpTo(d.videoEnd);
    };

    auto takeVideoFrame = [&](AVFrame* f) {
        if (!d.pictureTarget) {
            emitPicture(f);
            return;
        }
        const double t = d.videoTime(f);
        if (t <= *d.pictureTarget + kEpsilon) {
            // Not yet past the target: remember it, it may be the one.
            av_frame_unref(d.held);
            av_frame_move_ref(d.held, f);
            d.holding = true;
            return;
        }
        if (!d.holding && d.seekRetries < 3 && *d.pictureTarget > 0) {
            // The seek landed after the asked time: go back further.
            ++d.seekRetries;
            const double back = *d.pictureTarget - 2.0 * d.seekRetries;
            d.dropPackets();
            avcodec_flush_buffers(d.video);
            if (d.audio) avcodec_flush_buffers(d.audio);
            const AVStream* vs = d.input->streams[d.videoStream];
            const int64_t ts = back <= 0 ? INT64_MIN : static_cast<int64_t>(back / av_q2d(vs->time_base));
            if (av_seek_frame(d.input, d.videoStream, ts, AVSEEK_FLAG_BACKWARD) < 0)
                av_seek_frame(d.input, -1, INT64_MIN, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
            av_frame_unref(f);
            return;
        }
        if (d.holding) {
            emitPicture(d.held);
            av_frame_unref(d.held);
            d.holding = false;
        }
        d.pictureTarget.reset();
        emitPicture(f);
    };

    auto takeSoundFrame = [&](AVFrame* f) {
        const AVStream* as = d.input->streams[d.audioStream];
        const int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        double t = ts == AV_NOPTS_VALUE ? d.silenceEnd : ts * av_q2d(as->time_base);
        if (!d.resampler) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, format_.channels);
            AVChannelLayout inLayout;
            if (f->ch_layout.nb_channels > 0)
                av_channel_layout_copy(&inLayout, &f->ch_layout);
            else
                av_channel_layout_default(&inLayout, d.audio->ch_layout.nb_channels);
            swr_alloc_set_opts2(&d.resampler, &outLayout, AV_SAMPLE_FMT_S16, format_.sampleRate, &inLayout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&inLayout);
            av_channel_layout_uninit(&outLayout);
            if (!d.resampler || swr_init(d.resampler) < 0) {
                swr_free(&d.resampler);
                return;
            }
        }
        const int maxOut = swr_get_out_samples(d.resampler, f->nb_samples);
        if (maxOut <= 0) return;
        SoundChunk c;
        c.samples.resize(static_cast<std::size_t>(maxOut) * format_.channels);
        uint8_t* outData[1] = {reinterpret_cast<uint8_t*>(c.samples.data())};
        const int got =
            swr_convert(d.resampler, outData, maxOut, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (got <= 0) return;
        c.samples.resize(static_cast<std::size_t>(got) * format_.channels);
        c.time = t;
        if (d.soundFrom) {
            const double from = *d.soundFrom;
            const auto skip = static_cast<long long>(std::llround((from - t) * format_.sampleRate));
            if (skip >= got) return;
            if (skip > 0) {
                c.samples.erase(c.samples.begin(), c.samples.begin() + skip * format_.channels);
                c.time = t + double(skip) / format_.sampleRate;
            }
            d.soundFrom.reset();
        }
        // Sound never goes back over what was handed out (a flushed last
        // frame may be stamped early): the overlap is left out.
        if (c.time < d.soundEnd - 0.5 / format_.sampleRate) {
            const auto overlap = static_cast<std::size_t>(std::llround((d.soundEnd - c.time) * format_.sampleRate));
            if (overlap * format_.channels >= c.samples.size()) return;
            c.samples.erase(c.samples.begin(), c.samples.begin() + static_cast<long>(overlap * format_.channels));
            c.time = d.soundEnd;
        }
        d.soundEnd = c.time + double(c.samples.size() / format_.channels) / format_.sampleRate;
        pushSound(generation, std::move(c));
    };

    auto drain = [&](AVCodecContext* codec, bool video) {
        for (;;) {
            const int r = avcodec_receive_frame(codec, d.frame);
            if (r < 0) return;
            if (video)
                takeVideoFrame(d.frame);
            else
                takeSoundFrame(d.frame);
            av_frame_unref(d.frame);
        }
    };

    auto doOpen = [&](const Request& req) {
        const std::filesystem::path& path = req.path;
        d.reset();
        st = MovieSourceStatus{};
        st.loaded = true;
        int r = 0;
        if (req.network) {
            const std::string url = path.string();
            const char* protocols = networkProtocols(url);
            if (!protocols) return fail("open: the address is neither https nor http on this computer");
            d.interrupt = {this, req.openSerial};
            d.input = avformat_alloc_context();
            if (!d.input) return fail("open: out of memory");
            d.input->interrupt_callback.callback = &Decoder::interrupted;
            d.input->interrupt_callback.opaque = &d.interrupt;
            AVDictionary* options = nullptr;
            av_dict_set(&options, "protocol_whitelist", protocols, 0);
            av_dict_set_int(&options, "rw_timeout", static_cast<int64_t>(std::max(1.0, req.stallSeconds) * 1e6), 0);
            r = avformat_open_input(&d.input, url.c_str(), nullptr, &options);
            av_dict_free(&options);
        } else {
            // A local movie: what its header leaves out is read from the
            // streams' own headers, and the first pictures are decoded to
            // learn it only when neither says (the recorder's movies say it
            // all); the first picture then waits for no decoding but its own.
            ff::InputPtr in = ff::openInput(path.string(), &r);
            if (!in) return fail("open: " + avError(r));
            d.input = in.release();
        }
        if (r < 0) {
            d.input = nullptr;
            st.httpStatus = httpStatusOf(r);
            return fail("open: " + avError(r));
        }
        if (req.network && (r = avformat_find_stream_info(d.input, nullptr)) < 0)
            return fail("stream info: " + avError(r));
        if (d.input->duration != AV_NOPTS_VALUE && d.input->duration > 0)
            st.duration = static_cast<double>(d.input->duration) / AV_TIME_BASE;
        d.videoStream = av_find_best_stream(d.input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        d.audioStream = av_find_best_stream(d.input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        auto openCodec = [&](int index, AVCodecContext** ctx) -> bool {
            const AVStream* s = d.input->streams[index];
            const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
            if (!codec) return false;
            *ctx = avcodec_alloc_context3(codec);
            avcodec_parameters_to_context(*ctx, s->codecpar);
            (*ctx)->pkt_timebase = s->time_base;
            (*ctx)->thread_count = 2;
            return avcodec_open2(*ctx, codec, nullptr) >= 0;
        };
        if (d.videoStream >= 0 && !openCodec(d.videoStream, &d.video)) return fail("no decoder for the pictures");
        if (d.audioStream >= 0 && !openCodec(d.audioStream, &d.audio)) {
            avcodec_free_context(&d.audio);
            d.audioStream = -1;  // play the pictures without sound
        }
        if (d.videoStream < 0 && d.audioStream < 0) return fail("no picture and no sound");
        for (unsigned i = 0; i < d.input->nb_streams; ++i)
            if (static_cast<int>(i) != d.videoStream && static_cast<int>(i) != d.audioStream)
                d.input->streams[i]->discard = AVDISCARD_ALL;
        st.opened = true;
        st.hasVideo = d.videoStream >= 0;
        st.hasAudio = d.audioStream >= 0;
        d.pictureTarget = 0.0;  // the first picture, also when it is stamped a little late
        d.soundFrom = 0.0;      // no encoder priming before zero
        d.seekRetries = 3;      // at the start already: nothing earlier to go back to
        setStatus(generation, st);
    };

    auto doSeek = [&](double seconds) {
        if (!d.input) return;
        st.ended = false;
        d.eof = false;
        d.dropPackets();
        if (d.video) avcodec_flush_buffers(d.video);
        if (d.audio) avcodec_flush_buffers(d.audio);
        if (d.resampler) swr_init(d.resampler);
        av_frame_unref(d.held);
        d.holding = false;
        const int stream = d.videoStream >= 0 ? d.videoStream : d.audioStream;
        const AVStream* s = d.input->streams[stream];
        const int64_t ts = seconds <= 0 ? INT64_MIN : static_cast<int64_t>(seconds / av_q2d(s->time_base));
        if (av_seek_frame(d.input, stream, ts, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(d.input, -1, INT64_MIN, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
        d.pictureTarget = d.videoStream >= 0 ? std::optional<double>(seconds) : std::nullopt;
        d.soundFrom = seconds;
        d.seekRetries = seconds <= 0 ? 3 : 0;
        d.videoEnd = seconds;
        d.silenceEnd = seconds;
        d.soundEnd = seconds;
        setStatus(generation, st);
    };

    // Packets of a stream are read on only while that stream wants more
    // and has none waiting (bounded, against a file that never interleaves).
    constexpr std::size_t kMaxPacketBytes = 64u << 20;
    auto wantsVideo = [&](bool picturesWanted) { return d.video && (picturesWanted || d.pictureTarget); };
    auto wantsAudio = [&](bool soundWanted) { return d.audio && soundWanted; };
    auto finishIfDone = [&] {
        if (!d.demuxEnded || (d.video && !d.videoFlushed) || (d.audio && !d.audioFlushed)) return;
        if (d.holding) {
            emitPicture(d.held);
            av_frame_unref(d.held);
            d.holding = false;
        }
        d.pictureTarget.reset();
        silenceUpTo(d.videoEnd);
        d.eof = true;
        st.ended = true;
        setStatus(generation, st);
    };
    auto canWork = [&](bool picturesWanted, bool soundWanted) {
        if (!d.input || d.eof) return false;
        const bool v = wantsVideo(picturesWanted), a = wantsAudio(soundWanted);
        if (v && !d.videoPackets.empty()) return true;
        if (a && !d.audioPackets.empty()) return true;
        if (d.demuxEnded) {
            if (d.video && !d.videoFlushed && d.videoPackets.empty()) return true;
            if (d.audio && !d.audioFlushed && d.audioPackets.empty()) return true;
            return (!d.video || d.videoFlushed) && (!d.audio || d.audioFlushed);
        }
        if (d.packetBytes > kMaxPacketBytes) return !d.videoPackets.empty() || !d.audioPackets.empty();
        return v || a;
    };
    auto decodeOne = [&](std::deque<AVPacket*>& q, AVCodecContext* codec, bool video) {
        AVPacket* p = q.front();
        q.pop_front();
        d.packetBytes -= std::min<std::size_t>(d.packetBytes, static_cast<std::size_t>(p->size));
        // Every frame is taken out after each packet, so a decoder never
        // refuses a packet for being full; a damaged packet is skipped.
        avcodec_send_packet(codec, p);
        av_packet_free(&p);
        drain(codec, video);
    };
    auto flush = [&](AVCodecContext* codec, bool video) {
        avcodec_send_packet(codec, nullptr);
        drain(codec, video);
        (video ? d.videoFlushed : d.audioFlushed) = true;
        finishIfDone();
    };
    auto step = [&](bool picturesWanted, bool soundWanted) {
        const bool v = wantsVideo(picturesWanted), a = wantsAudio(soundWanted);
        if (v && !d.videoPackets.empty()) return decodeOne(d.videoPackets, d.video, true);
        if (a && !d.audioPackets.empty()) return decodeOne(d.audioPackets, d.audio, false);
        if (d.demuxEnded) {
            // The end: each decoder gives up what it holds once its packets are through.
            if (d.video && !d.videoFlushed && d.videoPackets.empty()) return flush(d.video, true);
            if (d.audio && !d.audioFlushed && d.audioPackets.empty()) return flush(d.audio, false);
            return finishIfDone();
        }
        if (d.packetBytes > kMaxPacketBytes) {
            // Far more of one stream than of the other: decode on regardless.
            if (!d.videoPackets.empty()) return decodeOne(d.videoPackets, d.video, true);
            if (!d.audioPackets.empty()) return decodeOne(d.audioPackets, d.audio, false);
        }
        AVPacket* p = av_packet_alloc();
        const int r = av_read_frame(d.input, p);
        if (r < 0) {
            av_packet_free(&p);
            if (r != AVERROR_EOF && !avio_feof(d.input->pb)) st.error = "read: " + avError(r);  // what was read plays
            d.demuxEnded = true;
            return;
        }
        if (p->stream_index == d.videoStream && d.video) {
            d.packetBytes += static_cast<std::size_t>(p->size);
            d.videoPackets.push_back(p);
        } else if (p->stream_index == d.audioStream && d.audio) {
            d.packetBytes += static_cast<std::size_t>(p->size);
            d.audioPackets.push_back(p);
        } else {
            av_packet_free(&p);
        }
    };

    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] {
            return stop_ || request_ || (decoding_ && canWork(wantsPicturesLocked(), wantsSoundLocked()));
        });
        if (stop_) return;
        if (request_) {
            Request req = std::move(*request_);
            request_.reset();
            generation = generation_;
            lock.unlock();
            switch (req.kind) {
                case Request::Open:
                    doOpen(req);
                    if (req.seconds > 0) doSeek(req.seconds);
                    break;
                case Request::Seek: doSeek(req.seconds); break;
                case Request::Close:
                    d.reset();
                    st = MovieSourceStatus{};
                    break;
            }
            // What the worker knows now stands for this request: a seek asked
            // while the open was under way made the open's own report stale
            // (dropped), and a movie that could not be opened must still say
            // so after any seek that followed.
            setStatus(generation, st);
            lock.lock();
            decoding_ = d.input && !d.eof && generation == generation_;
            continue;
        }
        const bool picturesWanted = wantsPicturesLocked(), soundWanted = wantsSoundLocked();
        lock.unlock();
        step(picturesWanted, soundWanted);
        lock.lock();
        if (d.eof || !d.input) decoding_ = false;
    }
}

}  // namespace pm
