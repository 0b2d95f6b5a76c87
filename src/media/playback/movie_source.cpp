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

// The worker thread's side: what it decodes, what it knows of the movie, and
// the generation of the request it serves.
class MovieSource::Worker {
public:
    explicit Worker(MovieSource& source) : s_(source) {}
    void run();

private:
    void fail(const std::string& what);
    QImage toImage(AVFrame* f);
    // Silence up to `until` for a movie without sound, so that its pictures
    // run on the same clock as everything else.
    void silenceUpTo(double until);
    void emitPicture(AVFrame* f);
    void takeVideoFrame(AVFrame* f);
    void takeSoundFrame(AVFrame* f);
    // The resampler to the output's format, made for the first frame; false
    // when it cannot be.
    bool ensureResampler(const AVFrame* f);
    void drain(AVCodecContext* codec, bool video);
    void open(const Request& req);
    // Opens the request's address or file into d_.input; false when it failed.
    bool openInput(const Request& req);
    bool openCodec(int index, AVCodecContext** ctx);
    void seek(double seconds);
    // Packets of a stream are read on only while that stream wants more
    // and has none waiting (bounded, against a file that never interleaves).
    static constexpr std::size_t kMaxPacketBytes = 64u << 20;
    bool wantsVideo(bool picturesWanted) const { return d_.video && (picturesWanted || d_.pictureTarget); }
    bool wantsAudio(bool soundWanted) const { return d_.audio && soundWanted; }
    void finishIfDone();
    bool canWork(bool picturesWanted, bool soundWanted) const;
    void decodeOne(std::deque<AVPacket*>& q, AVCodecContext* codec, bool video);
    void flush(AVCodecContext* codec, bool video);
    void step(bool picturesWanted, bool soundWanted);
    void readPacket();
    void serve(const Request& req);

    MovieSource& s_;
    Decoder d_;
    MovieSourceStatus st_;  // the worker's view of the status
    std::uint64_t generation_ = 0;
};

void MovieSource::run() { Worker(*this).run(); }

void MovieSource::Worker::fail(const std::string& what) {
    st_.failed = true;
    st_.ended = true;
    st_.error = what;
    d_.reset();
    d_.eof = true;
    s_.setStatus(generation_, st_);
}

QImage MovieSource::Worker::toImage(AVFrame* f) {
    QImage image(f->width, f->height, QImage::Format_RGB32);
    d_.scaler = sws_getCachedContext(d_.scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                     f->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!d_.scaler || image.isNull()) return {};
    if (!ff::scaleIntoRows(d_.scaler, f, f->width, f->height, AV_PIX_FMT_BGRA, image.bits(), image.bytesPerLine(),
                           static_cast<std::size_t>(f->width) * 4))
        return {};
    return image;
}

void MovieSource::Worker::silenceUpTo(double until) {
    if (d_.audioStream >= 0 || until <= d_.silenceEnd + kEpsilon) return;
    const double from = d_.silenceEnd;
    const auto frames = static_cast<std::size_t>(std::llround((until - from) * s_.format_.sampleRate));
    if (frames == 0) return;
    SoundChunk c;
    c.time = from;
    c.samples.assign(frames * s_.format_.channels, 0);
    d_.silenceEnd = from + double(frames) / s_.format_.sampleRate;
    s_.pushSound(generation_, std::move(c));
}

void MovieSource::Worker::emitPicture(AVFrame* f) {
    const double t = d_.videoTime(f);
    const std::int64_t frameDuration = ffmpeg::frameDuration(f);
    double duration = frameDuration > 0 ? frameDuration * av_q2d(d_.input->streams[d_.videoStream]->time_base)
                                        : d_.lastPictureDuration;
    if (duration > 0) d_.lastPictureDuration = duration;
    QImage image = toImage(f);
    if (image.isNull()) return;
    d_.videoEnd = std::max(d_.videoEnd, t + duration);
    s_.pushPicture(generation_, MoviePicture{t, std::move(image)});
    silenceUpTo(d_.videoEnd);
}

void MovieSource::Worker::takeVideoFrame(AVFrame* f) {
    if (!d_.pictureTarget) {
        emitPicture(f);
        return;
    }
    const double t = d_.videoTime(f);
    if (t <= *d_.pictureTarget + kEpsilon) {
        // Not yet past the target: remember it, it may be the one.
        av_frame_unref(d_.held);
        av_frame_move_ref(d_.held, f);
        d_.holding = true;
        return;
    }
    if (!d_.holding && d_.seekRetries < 3 && *d_.pictureTarget > 0) {
        // The seek landed after the asked time: go back further.
        ++d_.seekRetries;
        const double back = *d_.pictureTarget - 2.0 * d_.seekRetries;
        d_.dropPackets();
        avcodec_flush_buffers(d_.video);
        if (d_.audio) avcodec_flush_buffers(d_.audio);
        const AVStream* vs = d_.input->streams[d_.videoStream];
        const int64_t ts = back <= 0 ? INT64_MIN : static_cast<int64_t>(back / av_q2d(vs->time_base));
        if (av_seek_frame(d_.input, d_.videoStream, ts, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(d_.input, -1, INT64_MIN, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
        av_frame_unref(f);
        return;
    }
    if (d_.holding) {
        emitPicture(d_.held);
        av_frame_unref(d_.held);
        d_.holding = false;
    }
    d_.pictureTarget.reset();
    emitPicture(f);
}

bool MovieSource::Worker::ensureResampler(const AVFrame* f) {
    if (d_.resampler) return true;
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, s_.format_.channels);
    AVChannelLayout inLayout;
    if (f->ch_layout.nb_channels > 0)
        av_channel_layout_copy(&inLayout, &f->ch_layout);
    else
        av_channel_layout_default(&inLayout, d_.audio->ch_layout.nb_channels);
    swr_alloc_set_opts2(&d_.resampler, &outLayout, AV_SAMPLE_FMT_S16, s_.format_.sampleRate, &inLayout,
                        static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (!d_.resampler || swr_init(d_.resampler) < 0) {
        swr_free(&d_.resampler);
        return false;
    }
    return true;
}

void MovieSource::Worker::takeSoundFrame(AVFrame* f) {
    const auto& format = s_.format_;
    const AVStream* as = d_.input->streams[d_.audioStream];
    const int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    double t = ts == AV_NOPTS_VALUE ? d_.silenceEnd : ts * av_q2d(as->time_base);
    if (!ensureResampler(f)) return;
    const int maxOut = swr_get_out_samples(d_.resampler, f->nb_samples);
    if (maxOut <= 0) return;
    SoundChunk c;
    c.samples.resize(static_cast<std::size_t>(maxOut) * format.channels);
    uint8_t* outData[1] = {reinterpret_cast<uint8_t*>(c.samples.data())};
    const int got =
        swr_convert(d_.resampler, outData, maxOut, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got <= 0) return;
    c.samples.resize(static_cast<std::size_t>(got) * format.channels);
    c.time = t;
    if (d_.soundFrom) {
        const double from = *d_.soundFrom;
        const auto skip = static_cast<long long>(std::llround((from - t) * format.sampleRate));
        if (skip >= got) return;
        if (skip > 0) {
            c.samples.erase(c.samples.begin(), c.samples.begin() + skip * format.channels);
            c.time = t + double(skip) / format.sampleRate;
        }
        d_.soundFrom.reset();
    }
    // Sound never goes back over what was handed out (a flushed last
    // frame may be stamped early): the overlap is left out.
    if (c.time < d_.soundEnd - 0.5 / format.sampleRate) {
        const auto overlap = static_cast<std::size_t>(std::llround((d_.soundEnd - c.time) * format.sampleRate));
        if (overlap * format.channels >= c.samples.size()) return;
        c.samples.erase(c.samples.begin(), c.samples.begin() + static_cast<long>(overlap * format.channels));
        c.time = d_.soundEnd;
    }
    d_.soundEnd = c.time + double(c.samples.size() / format.channels) / format.sampleRate;
    s_.pushSound(generation_, std::move(c));
}

void MovieSource::Worker::drain(AVCodecContext* codec, bool video) {
    for (;;) {
        const int r = avcodec_receive_frame(codec, d_.frame);
        if (r < 0) return;
        if (video)
            takeVideoFrame(d_.frame);
        else
            takeSoundFrame(d_.frame);
        av_frame_unref(d_.frame);
    }
}

bool MovieSource::Worker::openInput(const Request& req) {
    const std::filesystem::path& path = req.path;
    int r = 0;
    if (req.network) {
        const std::string url = path.string();
        const char* protocols = networkProtocols(url);
        if (!protocols) {
            fail("open: the address is neither https nor http on this computer");
            return false;
        }
        d_.interrupt = {&s_, req.openSerial};
        d_.input = avformat_alloc_context();
        if (!d_.input) {
            fail("open: out of memory");
            return false;
        }
        d_.input->interrupt_callback.callback = &Decoder::interrupted;
        d_.input->interrupt_callback.opaque = &d_.interrupt;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", protocols, 0);
        av_dict_set_int(&options, "rw_timeout", static_cast<int64_t>(std::max(1.0, req.stallSeconds) * 1e6), 0);
        r = avformat_open_input(&d_.input, url.c_str(), nullptr, &options);
        av_dict_free(&options);
    } else {
        // A local movie: what its header leaves out is read from the
        // streams' own headers, and the first pictures are decoded to
        // learn it only when neither says (the recorder's movies say it
        // all); the first picture then waits for no decoding but its own.
        ff::InputPtr in = ff::openInput(path.string(), &r);
        if (!in) {
            fail("open: " + avError(r));
            return false;
        }
        d_.input = in.release();
    }
    if (r < 0) {
        d_.input = nullptr;
        st_.httpStatus = httpStatusOf(r);
        fail("open: " + avError(r));
        return false;
    }
    if (req.network && (r = avformat_find_stream_info(d_.input, nullptr)) < 0) {
        fail("stream info: " + avError(r));
        return false;
    }
    return true;
}

bool MovieSource::Worker::openCodec(int index, AVCodecContext** ctx) {
    const AVStream* s = d_.input->streams[index];
    const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
    if (!codec) return false;
    *ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(*ctx, s->codecpar);
    (*ctx)->pkt_timebase = s->time_base;
    (*ctx)->thread_count = 2;
    return avcodec_open2(*ctx, codec, nullptr) >= 0;
}

void MovieSource::Worker::open(const Request& req) {
    d_.reset();
    st_ = MovieSourceStatus{};
    st_.loaded = true;
    if (!openInput(req)) return;
    if (d_.input->duration != AV_NOPTS_VALUE && d_.input->duration > 0)
        st_.duration = static_cast<double>(d_.input->duration) / AV_TIME_BASE;
    d_.videoStream = av_find_best_stream(d_.input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    d_.audioStream = av_find_best_stream(d_.input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (d_.videoStream >= 0 && !openCodec(d_.videoStream, &d_.video)) return fail("no decoder for the pictures");
    if (d_.audioStream >= 0 && !openCodec(d_.audioStream, &d_.audio)) {
        avcodec_free_context(&d_.audio);
        d_.audioStream = -1;  // play the pictures without sound
    }
    if (d_.videoStream < 0 && d_.audioStream < 0) return fail("no picture and no sound");
    for (unsigned i = 0; i < d_.input->nb_streams; ++i)
        if (static_cast<int>(i) != d_.videoStream && static_cast<int>(i) != d_.audioStream)
            d_.input->streams[i]->discard = AVDISCARD_ALL;
    st_.opened = true;
    st_.hasVideo = d_.videoStream >= 0;
    st_.hasAudio = d_.audioStream >= 0;
    d_.pictureTarget = 0.0;  // the first picture, also when it is stamped a little late
    d_.soundFrom = 0.0;      // no encoder priming before zero
    d_.seekRetries = 3;      // at the start already: nothing earlier to go back to
    s_.setStatus(generation_, st_);
}

void MovieSource::Worker::seek(double seconds) {
    if (!d_.input) return;
    st_.ended = false;
    d_.eof = false;
    d_.dropPackets();
    if (d_.video) avcodec_flush_buffers(d_.video);
    if (d_.audio) avcodec_flush_buffers(d_.audio);
    if (d_.resampler) swr_init(d_.resampler);
    av_frame_unref(d_.held);
    d_.holding = false;
    const int stream = d_.videoStream >= 0 ? d_.videoStream : d_.audioStream;
    const AVStream* s = d_.input->streams[stream];
    const int64_t ts = seconds <= 0 ? INT64_MIN : static_cast<int64_t>(seconds / av_q2d(s->time_base));
    if (av_seek_frame(d_.input, stream, ts, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(d_.input, -1, INT64_MIN, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
    d_.pictureTarget = d_.videoStream >= 0 ? std::optional<double>(seconds) : std::nullopt;
    d_.soundFrom = seconds;
    d_.seekRetries = seconds <= 0 ? 3 : 0;
    d_.videoEnd = seconds;
    d_.silenceEnd = seconds;
    d_.soundEnd = seconds;
    s_.setStatus(generation_, st_);
}

void MovieSource::Worker::finishIfDone() {
    if (!d_.demuxEnded || (d_.video && !d_.videoFlushed) || (d_.audio && !d_.audioFlushed)) return;
    if (d_.holding) {
        emitPicture(d_.held);
        av_frame_unref(d_.held);
        d_.holding = false;
    }
    d_.pictureTarget.reset();
    silenceUpTo(d_.videoEnd);
    d_.eof = true;
    st_.ended = true;
    s_.setStatus(generation_, st_);
}

bool MovieSource::Worker::canWork(bool picturesWanted, bool soundWanted) const {
    if (!d_.input || d_.eof) return false;
    const bool v = wantsVideo(picturesWanted), a = wantsAudio(soundWanted);
    if (v && !d_.videoPackets.empty()) return true;
    if (a && !d_.audioPackets.empty()) return true;
    if (d_.demuxEnded) {
        if (d_.video && !d_.videoFlushed && d_.videoPackets.empty()) return true;
        if (d_.audio && !d_.audioFlushed && d_.audioPackets.empty()) return true;
        return (!d_.video || d_.videoFlushed) && (!d_.audio || d_.audioFlushed);
    }
    if (d_.packetBytes > kMaxPacketBytes) return !d_.videoPackets.empty() || !d_.audioPackets.empty();
    return v || a;
}

void MovieSource::Worker::decodeOne(std::deque<AVPacket*>& q, AVCodecContext* codec, bool video) {
    AVPacket* p = q.front();
    q.pop_front();
    d_.packetBytes -= std::min<std::size_t>(d_.packetBytes, static_cast<std::size_t>(p->size));
    // Every frame is taken out after each packet, so a decoder never
    // refuses a packet for being full; a damaged packet is skipped.
    avcodec_send_packet(codec, p);
    av_packet_free(&p);
    drain(codec, video);
}

void MovieSource::Worker::flush(AVCodecContext* codec, bool video) {
    avcodec_send_packet(codec, nullptr);
    drain(codec, video);
    (video ? d_.videoFlushed : d_.audioFlushed) = true;
    finishIfDone();
}

void MovieSource::Worker::step(bool picturesWanted, bool soundWanted) {
    const bool v = wantsVideo(picturesWanted), a = wantsAudio(soundWanted);
    if (v && !d_.videoPackets.empty()) return decodeOne(d_.videoPackets, d_.video, true);
    if (a && !d_.audioPackets.empty()) return decodeOne(d_.audioPackets, d_.audio, false);
    if (d_.demuxEnded) {
        // The end: each decoder gives up what it holds once its packets are through.
        if (d_.video && !d_.videoFlushed && d_.videoPackets.empty()) return flush(d_.video, true);
        if (d_.audio && !d_.audioFlushed && d_.audioPackets.empty()) return flush(d_.audio, false);
        return finishIfDone();
    }
    if (d_.packetBytes > kMaxPacketBytes) {
        // Far more of one stream than of the other: decode on regardless.
        if (!d_.videoPackets.empty()) return decodeOne(d_.videoPackets, d_.video, true);
        if (!d_.audioPackets.empty()) return decodeOne(d_.audioPackets, d_.audio, false);
    }
    readPacket();
}

void MovieSource::Worker::readPacket() {
    AVPacket* p = av_packet_alloc();
    const int r = av_read_frame(d_.input, p);
    if (r < 0) {
        av_packet_free(&p);
        if (r != AVERROR_EOF && !avio_feof(d_.input->pb)) st_.error = "read: " + avError(r);  // what was read plays
        d_.demuxEnded = true;
        return;
    }
    if (p->stream_index == d_.videoStream && d_.video) {
        d_.packetBytes += static_cast<std::size_t>(p->size);
        d_.videoPackets.push_back(p);
    } else if (p->stream_index == d_.audioStream && d_.audio) {
        d_.packetBytes += static_cast<std::size_t>(p->size);
        d_.audioPackets.push_back(p);
    } else {
        av_packet_free(&p);
    }
}

void MovieSource::Worker::serve(const Request& req) {
    switch (req.kind) {
        case Request::Open:
            open(req);
            if (req.seconds > 0) seek(req.seconds);
            break;
        case Request::Seek: seek(req.seconds); break;
        case Request::Close:
            d_.reset();
            st_ = MovieSourceStatus{};
            break;
    }
    // What the worker knows now stands for this request: a seek asked
    // while the open was under way made the open's own report stale
    // (dropped), and a movie that could not be opened must still say
    // so after any seek that followed.
    s_.setStatus(generation_, st_);
}

void MovieSource::Worker::run() {
    std::unique_lock lock(s_.mutex_);
    for (;;) {
        s_.wake_.wait(lock, [&] {
            return s_.stop_ || s_.request_ ||
                   (s_.decoding_ && canWork(s_.wantsPicturesLocked(), s_.wantsSoundLocked()));
        });
        if (s_.stop_) return;
        if (s_.request_) {
            Request req = std::move(*s_.request_);
            s_.request_.reset();
            generation_ = s_.generation_;
            lock.unlock();
            serve(req);
            lock.lock();
            s_.decoding_ = d_.input && !d_.eof && generation_ == s_.generation_;
            continue;
        }
        const bool picturesWanted = s_.wantsPicturesLocked(), soundWanted = s_.wantsSoundLocked();
        lock.unlock();
        step(picturesWanted, soundWanted);
        lock.lock();
        if (d_.eof || !d_.input) s_.decoding_ = false;
    }
}

}  // namespace pm
