// The stream copy (see stream_copy.h). Runs on the session's worker thread;
// the re-encodes at the cut points run on job threads of their own, their
// pictures written later in the places kept for them (see write_queue.h).
#include "media/export/stream_copy.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "media/export/audio_assembler.h"
#include "media/export/splice_settings.h"
#include "media/h264_util.h"
#include "platform/processors.h"
#include "platform/read_ahead.h"

namespace pm::media_export {
using namespace ff;

namespace {
using SteadyClock = std::chrono::steady_clock;
double secondsSince(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// The free heap kept between parts: about what the next movie's index and
// packets take again (a recording of 10 min holds some 3 MB of index; many
// short ones add up to this only after dozens of parts).
constexpr std::size_t kFreeHeapKept = std::size_t{8} << 20;

// How far the recordings are read ahead of the copy: enough that the copy
// finds its pages in memory (or on their way) while it writes, at the
// joins of the recordings too, and little against what an export of hours
// reads.
constexpr std::uint64_t kReadAheadWindow = std::uint64_t{32} << 20;

// The bytes of its movie a part reads, about: its stretch of the file as a
// share of the movie's length, widened by a few seconds either side (the
// copy starts at the key picture before the cut; sound and picture are
// stored side by side). The whole file when the length is not known.
ReadAhead::Range bytesOf(const Part& p) {
    ReadAhead::Range r;
    r.file = p.file;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(p.file, ec);
    if (ec || !(p.fileSeconds > 0)) return r;
    constexpr double kWiden = 3.0;  // seconds
    const double perSecond = static_cast<double>(size) / p.fileSeconds;
    const double from = std::max(0.0, (p.start.seconds() - kWiden) * perSecond);
    const double to = (p.start + p.duration).seconds() + kWiden;
    r.from = static_cast<std::uint64_t>(from);
    if (to < p.fileSeconds) r.to = static_cast<std::uint64_t>(to * perSecond);
    return r;
}

// Whether a picture of an H.264 stream stored with `lengthSize`-byte
// lengths, `size` bytes at `at` of the movie's file, is an IDR picture
// (reads the units' lengths and types only).
bool isIdrPicture(const IndexedMovie& src, std::int64_t at, std::int64_t size, int lengthSize) {
    if (lengthSize < 1 || lengthSize > 4 || at < 0) return false;
    std::int64_t p = 0;
    std::uint8_t head[5];
    while (p + lengthSize < size) {
        if (src.read(at + p, head, static_cast<std::size_t>(lengthSize) + 1) < 0) return false;
        std::uint32_t len = 0;
        for (int k = 0; k < lengthSize; ++k) len = (len << 8) | head[k];
        p += lengthSize;
        if (len == 0 || len > static_cast<std::uint64_t>(size - p)) return false;
        const int type = head[lengthSize] & 0x1f;
        if (type == 5) return true;
        if (type == 1) return false;  // a slice of another picture
        p += len;
    }
    return false;
}

// Gives a group's pictures their bytes from `fd`, their movie's file: the
// kernel is asked for the whole stretch they lie in at once, then each is read.
int readPictures(int fd, std::vector<PacketPtr>& gop) {
    std::int64_t from = INT64_MAX, to = 0;
    for (const auto& p : gop) {
        if (p->pos < 0 || p->size < 0) return AVERROR(EINVAL);
        from = std::min(from, p->pos);
        to = std::max(to, p->pos + p->size);
    }
    if (to > from) posix_fadvise(fd, from, to - from, POSIX_FADV_WILLNEED);
    for (auto& p : gop)
        if (int ret = IndexedMovie::fill(fd, p.get()); ret < 0) return ret;
    return 0;
}

// Hands the free heap back to the system when it has grown by more than
// `kept` bytes since it was last handed back (the allocator still counts
// what it handed back as free, and reuses it, faulted in again, first).
void releaseFreeHeapAbove(std::size_t kept, std::size_t& freeAtLastRelease) {
    const struct mallinfo2 m = mallinfo2();
    if (m.fordblks > freeAtLastRelease + kept) {
        malloc_trim(0);
        freeAtLastRelease = m.fordblks;
    } else if (m.fordblks < freeAtLastRelease) {
        freeAtLastRelease = m.fordblks;
    }
}
}  // namespace

Outcome StreamCopy::prepareVideo() {
    if (video_) return *video_;
    video_ = Outcome::notHere("the first movie is not open");
    if (c_.parts.empty() || c_.inputs.empty() || !c_.inputs[0]) return *video_;
    // 1. Every part must carry the same H.264 stream, at the output size.
    // The first part's encoding is the one every part must share; the
    // others are checked against it as they are opened (an export that
    // meets one that differs is made another way).
    const Part& first = c_.parts.front();
    IndexedMovie& movie = *c_.inputs[0];
    const auto verdict = [&]() -> Outcome {
        if (!first.video) return Outcome::notHere("a part has no video");
        const AVCodecParameters* v0 = first.video.get();
        if (v0->codec_id != AV_CODEC_ID_H264) return Outcome::notHere("video is not H.264");
        if (v0->width != c_.renderW || v0->height != c_.renderH)
            return Outcome::notHere("picture size differs from the output size");
        lengthSize_ = h264::avccLengthSize(v0->extradata, v0->extradata_size);
        if (lengthSize_ == 0) return Outcome::notHere("the video is not stored length-prefixed");
        auto sourceSets = h264::parameterSets(v0->extradata, v0->extradata_size);
        if (!sourceSets) return Outcome::notHere("unreadable video header");
        AVFormatContext* movie0 = movie.movie();
        const int v = av_find_best_stream(movie0, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (v < 0) return Outcome::notHere("a part has no video");
        const AVStream* vs0 = movie0->streams[v];
        outTb_ = vs0->time_base;
        frameRate_ = vs0->avg_frame_rate.num > 0 ? vs0->avg_frame_rate : vs0->r_frame_rate;
        if (frameRate_.num <= 0) frameRate_ = AVRational{30, 1};

        // 2. The encoder settings that reproduce the recording's headers: read
        // from its first pictures now, searched (an encoder opened per try)
        // only once a cut point falls inside a group of pictures, on a thread
        // of their own beside the copy; a cut point's re-encode waits for them
        // only when its first picture has been decoded. A selection whose cuts
        // fall on key pictures (whole recordings) opens no encoder at all.
        // Slice threads for the cut points, as many as this process may run
        // on, up to four: each adds about 2 MB at 1080p, and the export's peak
        // memory is mostly the decoder and encoder of a cut point.
        const int threads = std::clamp(usableProcessors(), 1, 4);
        std::shared_ptr<AVCodecParameters> par(avcodec_parameters_alloc(),
                                               [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
        if (!par || avcodec_parameters_copy(par.get(), v0) < 0)
            return Outcome::fail(AVERROR(ENOMEM), "video parameters");
        std::optional<std::string> text = encoderSettingsText(movie);
        // Where the cut points encode their key picture alone, the search
        // tries each candidate as that picture's encoder and keeps the one
        // that fits: one encoder opened for the first cut point, not two.
        const bool keyAlone = keyPictureAlone(*sourceSets);
        startSearch_ = [this, par, sets = *sourceSets, text = std::move(text), threads, keyAlone] {
            search_ =
                std::async(std::launch::async, [par, sets, text, tb = outTb_, rate = frameRate_, threads, keyAlone] {
                    const auto from = SteadyClock::now();
                    SpliceSearch s;
                    KeyPictureTry key{keyPictureParams(), nullptr};
                    s.outcome = findSpliceSettings(par.get(), sets, text, tb, rate, threads, s.settings,
                                                   keyAlone ? &key : nullptr);
                    // The encoders tried are closed: what they held goes
                    // back to the system before a cut point opens its own.
                    malloc_trim(0);
                    // The first cut point's key picture encoder: the one
                    // the search kept, else opened here while the cut
                    // point decodes up to its picture.
                    if (s.outcome.kind == Outcome::ok && !s.settings.ownHeaders) {
                        KeyEncoder k;
                        k.enc = std::move(key.encoder);
                        if (!k.enc) k = openKeyEncoder(s.settings, rate, sets);
                        if (k.enc) {
                            s.spare = std::make_shared<SpareKeyEncoder>();
                            s.spare->enc = std::move(k.enc);
                        }
                    }
                    s.seconds = secondsSince(from);
                    return s;
                }).share();
            reencoder_ = std::make_shared<const GopReencoder>(search_, frameRate_, outTb_, lengthSize_, threads);
        };
        return {};
    };
    // Packets go out as the files store them, with the files' own times and
    // keyframe marks: no parser looks into them, nothing is filled in.
    movie.movie()->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    video_ = verdict();
    return *video_;
}

void StreamCopy::startFirstCut() {
    if (c_.parts.size() != 1 || c_.inputs.size() != 1 || firstCut_ || reencoder_) return;
    if (prepareVideo().kind != Outcome::ok) return;
    const IndexedMovie& movie = *c_.inputs[0];
    AVFormatContext* in = movie.movie();
    const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return;
    AVStream* st = in->streams[v];
    const PartWindow w = windowOf(c_.parts.front(), st->time_base);
    // The group at the cut, as the copy reads it (the copy seeks there again).
    std::vector<int> discards;
    for (unsigned k = 0; k < in->nb_streams; ++k) {
        discards.push_back(in->streams[k]->discard);
        if (static_cast<int>(k) != v) in->streams[k]->discard = AVDISCARD_ALL;
    }
    std::optional<SampleCursor> samples;
    if (movie.indexTellsAll()) {
        samples.emplace(movie);
        samples->seek(v, w.S);
    } else {
        av_seek_frame(in, v, w.S, AVSEEK_FLAG_BACKWARD);
    }
    PacketPtr pkt = makePacket();
    std::vector<PacketPtr> gop;
    std::int64_t nextKey = INT64_MAX;
    std::int64_t lastDur = 0;
    bool readable = true;
    for (;;) {
        const int ret = samples ? samples->next(pkt.get()) : av_read_frame(in, pkt.get());
        if (ret < 0) {
            readable = ret == AVERROR_EOF;
            break;
        }
        if (pkt->stream_index != v) {
            av_packet_unref(pkt.get());
            continue;
        }
        if (pkt->pts == AV_NOPTS_VALUE) {
            readable = false;
            break;
        }
        if ((pkt->flags & AV_PKT_FLAG_KEY) && !gop.empty()) {
            nextKey = pkt->pts;
            break;
        }
        if (pkt->duration > 0) lastDur = pkt->duration;
        PacketPtr kept = makePacket();
        av_packet_move_ref(kept.get(), pkt.get());
        gop.push_back(std::move(kept));
    }
    av_packet_unref(pkt.get());
    for (unsigned k = 0; k < in->nb_streams; ++k) in->streams[k]->discard = static_cast<AVDiscard>(discards[k]);
    Selection s;
    if (!readable || gop.empty() || select(gop, nextKey, lastDur, w, st, s).kind != Outcome::ok) return;
    // A cut on a key picture copies the group as it is.
    if (s.count == 0 || s.decodable == s.count) return;
    startSearch_();
    FirstCut cut;
    cut.movie = &movie;
    cut.keyPts = gop.front()->pts;
    cut.shownUntil = s.shownUntil;
    cut.job = startJob(std::move(gop), st, std::move(s.frames), movie);
    if (!cut.job.valid()) return;  // the copy reads the group again when it reaches it
    firstCut_ = std::move(cut);
}

Outcome StreamCopy::run() {
    std::vector<std::unique_ptr<IndexedMovie>>& inputs = c_.inputs;
    for (auto& in : inputs)
        if (in) in->movie()->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    if (Outcome o = prepareVideo(); o.kind != Outcome::ok) return o;
    const AVCodecParameters* v0 = c_.parts.front().video.get();
    // The sound's format: that of the first part with sound (opened now when
    // it is not the first; it stays open for its part).
    const AVCodecParameters* a0 = nullptr;
    for (size_t i = 0; i < c_.parts.size() && !a0; ++i) {
        const Part& p = c_.parts[i];
        if (!p.hasAudio) continue;
        if (p.audio) {
            a0 = p.audio.get();
            break;
        }
        if (!inputs[i]) {
            int err = 0;
            inputs[i] = takeOpenedMovie(p.file);
            if (!inputs[i]) inputs[i] = IndexedMovie::open(p.file, &err);
            if (!inputs[i]) return Outcome::fail(err, "open " + p.file);
            inputs[i]->movie()->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
        }
        AVFormatContext* movie = inputs[i]->movie();
        const int a = av_find_best_stream(movie, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (a < 0) continue;
        audio0_ = copyParameters(movie->streams[a]->codecpar);
        if (!audio0_) return Outcome::fail(AVERROR(ENOMEM), "audio parameters");
        a0 = audio0_.get();
    }
    if (a0 && a0->codec_id != AV_CODEC_ID_AAC) return Outcome::notHere("audio is not AAC");

    // 3. Output. Room at its front (and in memory) for the index of about as
    // many samples as the selection holds.
    Mp4Writer mux;
    int ret = mux.open(c_.output);
    if (ret < 0) return Outcome::fail(ret, "open output");
    vIndex_ = mux.addStream(v0, outTb_);
    if (vIndex_ < 0) return Outcome::fail(vIndex_, "add video stream");
    int aIndex = -1;
    if (a0) {
        aIndex = mux.addStream(a0, AVRational{1, a0->sample_rate});
        if (aIndex < 0) return Outcome::fail(aIndex, "add audio stream");
    }
    // About as many samples as the selection holds.
    const double seconds = std::max(0.0, c_.total.seconds());
    const double videoSamples = seconds * av_q2d(frameRate_) * 1.25 + 16;
    const double audioSamples =
        a0 ? seconds * a0->sample_rate / std::max(1, a0->frame_size > 0 ? a0->frame_size : 1024) + 16 : 0;
    mux.expectSamples(vIndex_, static_cast<std::int64_t>(videoSamples));
    if (a0) mux.expectSamples(aIndex, static_cast<std::int64_t>(audioSamples));
    std::int64_t indexRoom = 0;
    if (c_.settings.optimizeForNetworkUse)
        indexRoom = Mp4Writer::indexRoomFor(static_cast<std::int64_t>(videoSamples + audioSamples));
    ret = mux.writeHeader(indexRoom);
    if (ret < 0) return Outcome::fail(ret, "write header");

    auto t = SteadyClock::now();
    const std::int64_t total = toTb(c_.total, outTb_);
    WriteQueue out(mux, [&](std::int64_t reached) {
        if (total > 0) c_.progress = static_cast<float>(std::min<double>(1.0, double(reached) / total));
        return !c_.cancel.load();
    });
    Outcome o = copyStreams(inputs, v0, a0, out, aIndex);
    if (o.kind == Outcome::ok) o = out.flush();
    timings_.copy = secondsSince(t);
    if (o.kind != Outcome::ok) return o;
    cutPoints_ = out.jobs();
    const SpliceSearch* search = search_.valid() ? &search_.get() : nullptr;
    if (out.jobs() > 0 && search && search->outcome.kind == Outcome::ok && search->settings.ownHeaders) {
        // The cut points' pictures carry headers of their own: the movie's
        // header holds both, and every copied group must begin with an IDR
        // picture, where a decoder may change from one to the other.
        if (keyNotIdr_) return Outcome::notHere("key pictures that are not IDR pictures cannot follow the cut points");
        auto header = h264::avccWithSets(v0->extradata, v0->extradata_size, search->settings.headers);
        if (!header) return Outcome::notHere("the movie's header cannot hold the cut points' headers");
        ret = mux.setCodecHeader(vIndex_, header->data(), static_cast<int>(header->size()));
        if (ret < 0) return Outcome::fail(ret, "video header");
        ownHeaders_ = true;
    }
    t = SteadyClock::now();
    ret = mux.finish();
    timings_.finish = secondsSince(t);
    if (ret < 0) return Outcome::fail(ret, "finish output");
    timings_.settings = search_.valid() ? search_.get().seconds : 0;
    spdlog::debug(
        "[Export] Stream copy: encoder settings {} (beside the copy), copy {:.3f} s (of which {:.3f} s "
        "waiting for {} cut-point re-encodes of {} pictures, {:.3f} s of work), index {:.3f} s ({} bytes{})",
        search_.valid() ? fmt::format("{:.3f} s", timings_.settings)
                        : std::string("not searched (no cut point inside a group)"),
        timings_.copy, out.waitedSeconds(), out.jobs(), out.jobPictures(), out.jobSeconds(), timings_.finish,
        mux.indexBytes(), mux.movedMediaData() ? ", media data moved to make room" : "");
    return {};
}

// Each part is read once from its cut on, both tracks together in the
// file's order, and written as it is read: whole AAC frames laid on one
// running position (each part's sound ends within half a frame of its
// picture), and whole groups of pictures, copied or re-encoded at a cut
// point. What is read while a re-encode ahead of it runs is written all the
// same: the re-encoded pictures keep their place in the video track.
Outcome StreamCopy::sameEncoding(const AVCodecParameters* vp, const AVCodecParameters* ap, const AVCodecParameters* v0,
                                 const AVCodecParameters* a0) {
    if (vp->codec_id != v0->codec_id || vp->width != v0->width || vp->height != v0->height ||
        vp->extradata_size != v0->extradata_size || vp->format != v0->format ||
        std::memcmp(vp->extradata, v0->extradata, vp->extradata_size) != 0)
        return Outcome::notHere("the recordings' video headers differ");
    if (ap && a0 &&
        (ap->codec_id != a0->codec_id || ap->sample_rate != a0->sample_rate ||
         ap->ch_layout.nb_channels != a0->ch_layout.nb_channels || ap->extradata_size != a0->extradata_size ||
         (ap->extradata_size && std::memcmp(ap->extradata, a0->extradata, ap->extradata_size) != 0)))
        return Outcome::notHere("the recordings' audio formats differ");
    return {};
}

Outcome StreamCopy::copyStreams(std::vector<std::unique_ptr<IndexedMovie>>& inputs, const AVCodecParameters* v0,
                                const AVCodecParameters* a0, WriteQueue& out, int aIndex) {
    const int sr = a0 ? a0->sample_rate : 1;
    const AVRational atb{1, sr};
    const int frameSize = a0 && a0->frame_size > 0 ? a0->frame_size : 1024;
    std::int64_t pos = 0;  // audio written (samples)
    PacketPtr pkt = makePacket();
    std::size_t freeAtLastRelease = 0;
    std::vector<ReadAhead::Range> ranges;
    for (const Part& p : c_.parts) ranges.push_back(bytesOf(p));
    // Read ahead while the copy goes through the recordings' pages; not
    // once the output shares their blocks (nothing of them is read then).
    std::optional<ReadAhead> ahead(std::in_place, std::move(ranges), kReadAheadWindow);
    for (size_t i = 0; i < c_.parts.size(); ++i) {
        if (c_.cancel.load()) return Outcome::stopped();
        const Part& p = c_.parts[i];
        // The movie, open for its index alone (as the check or the probe
        // before it opened it; opened now when neither kept it): its sample
        // data goes from file to file, and is read only at the cut points.
        std::unique_ptr<IndexedMovie> src = std::move(inputs[i]);
        if (!src) src = takeOpenedMovie(p.file);
        if (!src) {
            int err = 0;
            src = IndexedMovie::open(p.file, &err);
            if (!src) return Outcome::fail(err, "open " + p.file);
        }
        AVFormatContext* in = src->movie();
        in->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
        const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int a = a0 ? av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
        if (v < 0 && p.video) return Outcome::fail(AVERROR_INVALIDDATA, p.file + " changed while it was exported");
        if (v < 0) return Outcome::notHere("a part has no video");
        if (Outcome o = sameEncoding(in->streams[v]->codecpar, a >= 0 ? in->streams[a]->codecpar : nullptr, v0, a0);
            o.kind != Outcome::ok) {
            // The first part's movie opened again must still be the one checked.
            if (p.video) return Outcome::fail(AVERROR_INVALIDDATA, p.file + " changed while it was exported");
            return o;
        }
        AVStream* st = in->streams[v];
        AVStream* ast = a >= 0 ? in->streams[a] : nullptr;
        for (unsigned s = 0; s < in->nb_streams; ++s)
            in->streams[s]->discard =
                static_cast<int>(s) == v || static_cast<int>(s) == a ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        const PartWindow w = windowOf(p, st->time_base);
        // To the keyframe at or before the cut; the sound stands there too.
        // The samples come from the movie's index where it tells them all
        // (no packet is made of each), else from its demuxer.
        std::optional<SampleCursor> samples;
        if (src->indexTellsAll()) {
            samples.emplace(*src);
            samples->seek(v, w.S);
        } else {
            av_seek_frame(in, v, w.S, AVSEEK_FLAG_BACKWARD);
        }

        const double S = p.start.seconds();
        const std::int64_t partEnd = toTb(p.offset + p.duration, atb);
        bool audioDone = !ast;
        bool audioStarted = false;
        auto audioWanted = [&] { return partEnd - pos > frameSize / 2; };
        auto endAudio = [&] {
            audioDone = true;
            if (ast) ast->discard = AVDISCARD_ALL;
        };
        if (!audioDone && !audioWanted()) endAudio();
        // One AAC frame of the part: left out before the cut, else written at the running position.
        auto copyAudioPacket = [&](AVPacket* ap) -> Outcome {
            if (ap->pts == AV_NOPTS_VALUE) return {};
            const double t = ap->pts * av_q2d(ast->time_base);
            const std::int64_t dur = ap->duration > 0 ? av_rescale_q(ap->duration, ast->time_base, atb) : frameSize;
            if (!audioStarted) {
                if (t + (dur / 2.0) / sr < S) return {};  // most of this frame lies before the cut
                audioStarted = true;
                // A stretch before the first frame (a late audio start) is silence.
                const std::int64_t lead = std::llround((t - S) * sr);
                if (lead >= frameSize) {
                    Outcome o = writeSilence(lead, pos, a0, out, aIndex);
                    if (o.kind != Outcome::ok) return o;
                }
            }
            av_packet_free_side_data(ap);
            ap->pts = ap->dts = pos;
            ap->duration = dur;
            pos += dur;
            if (ap->pos < 0) return Outcome::notHere("sound without its place in the file");
            Outcome o = out.putCopied(ap, aIndex, atb, src->fd());
            if (o.kind != Outcome::ok) return o;
            if (!audioWanted()) endAudio();
            return {};
        };

        std::vector<PacketPtr> gop;
        bool videoDone = false;
        std::int64_t lastDur = 0;
        while (!(videoDone && audioDone)) {
            int ret = samples ? samples->next(pkt.get()) : av_read_frame(in, pkt.get());
            const bool eof = ret < 0;
            if (eof && ret != AVERROR_EOF) return Outcome::fail(ret, "read " + p.file);
            if (ahead && out.sharedBlocks()) ahead.reset();
            if (ahead && !eof && pkt->pos >= 0) ahead->reached(i, static_cast<std::uint64_t>(pkt->pos + pkt->size));
            if (eof) audioDone = true;
            if (!eof && pkt->stream_index == a) {
                Outcome o = audioDone ? Outcome{} : copyAudioPacket(pkt.get());
                av_packet_unref(pkt.get());
                if (o.kind != Outcome::ok) return o;
                continue;
            }
            if (!eof && (pkt->stream_index != v || videoDone)) {
                av_packet_unref(pkt.get());
                continue;
            }
            if (!eof && pkt->pts == AV_NOPTS_VALUE) return Outcome::notHere("video packets without timestamps");
            if (eof || ((pkt->flags & AV_PKT_FLAG_KEY) && !gop.empty())) {
                if (!gop.empty()) {
                    std::int64_t nextKey = eof ? INT64_MAX : pkt->pts;
                    Outcome o = planGop(gop, nextKey, lastDur, w, st, *src, out, videoDone);
                    if (o.kind != Outcome::ok) return o;
                    gop.clear();
                    if (videoDone) st->discard = AVDISCARD_ALL;
                }
                if (eof) break;
                if (videoDone) {
                    av_packet_unref(pkt.get());
                    continue;
                }
            }
            if (pkt->duration > 0) lastDur = pkt->duration;
            PacketPtr kept = makePacket();
            av_packet_move_ref(kept.get(), pkt.get());
            gop.push_back(std::move(kept));
        }
        checkKeyPictures(*src);
        if (Outcome o = out.endSource(); o.kind != Outcome::ok) return o;
        if (a0 && partEnd - pos > frameSize / 2) {
            Outcome o = writeSilence(partEnd - pos, pos, a0, out, aIndex);
            if (o.kind != Outcome::ok) return o;
        }
        // A movie read to its part's end is closed (at the end of this
        // round): each one holds the index of its whole file. What it held
        // stays with the allocator for the next movie, which needs about as
        // much; only a large surplus goes back to the system (handing pages
        // back and faulting them in again for each of many short recordings
        // costs more than reading them).
        releaseFreeHeapAbove(kFreeHeapKept, freeAtLastRelease);
    }
    return {};
}

Outcome StreamCopy::writeSilence(std::int64_t samples, std::int64_t& pos, const AVCodecParameters* a0, WriteQueue& out,
                                 int aIndex) {
    if (!silence_) {
        AudioAssembler enc;
        int ret = enc.open(a0->sample_rate, a0->ch_layout, c_.settings.audioBitRate);
        if (ret < 0) return Outcome::fail(ret, "silence encoder");
        AVCodecContext* e = enc.encoder();
        if (e->extradata_size != a0->extradata_size || std::memcmp(e->extradata, a0->extradata, e->extradata_size) != 0)
            return Outcome::notHere("silent audio frames would not match the recordings' audio");
        std::vector<PacketPtr> got;
        auto sink = [&](AVPacket* p) {
            got.push_back(PacketPtr(av_packet_clone(p)));
            return 0;
        };
        ret = enc.pushSilence(std::int64_t{1024} * 6, sink);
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
        Outcome o = out.put(pkt.get(), aIndex, AVRational{1, a0->sample_rate});
        if (o.kind != Outcome::ok) return o;
    }
    return {};
}

bool StreamCopy::mayUseOwnHeaders() const {
    // Before the first cut point the recording's own headers are the only ones.
    if (!reencoder_ || !search_.valid()) return false;
    if (search_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
    const SpliceSearch& s = search_.get();
    return s.outcome.kind == Outcome::ok && s.settings.ownHeaders;
}

void StreamCopy::checkKeyPictures(const IndexedMovie& src) {
    if (!uncheckedKeys_.empty() && mayUseOwnHeaders())
        for (const auto& [at, size] : uncheckedKeys_)
            if (!keyNotIdr_ && !isIdrPicture(src, at, size, lengthSize_)) keyNotIdr_ = true;
    uncheckedKeys_.clear();
}

std::int64_t StreamCopy::videoEnd(const AVStream* st) {
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) return 0;
    return (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) + st->duration;
}

StreamCopy::PartWindow StreamCopy::windowOf(const Part& p, AVRational tb) const {
    PartWindow w;
    w.S = toTb(p.start, tb);
    w.E = toTb(p.start + p.duration, tb);
    w.eps = std::max<std::int64_t>(1, secondsToTb(kEps, tb));
    w.offset = toTb(p.offset, outTb_);
    w.end = toTb(p.offset + p.duration, outTb_);
    w.tb = tb;
    return w;
}

Outcome StreamCopy::select(const std::vector<PacketPtr>& gop, std::int64_t nextKey, std::int64_t lastDur,
                           const PartWindow& w, const AVStream* st, Selection& s) const {
    const std::int64_t keyPts = gop.front()->pts;
    std::vector<std::int64_t> pts;
    for (const auto& p : gop) {
        if (p->pts < keyPts) return Outcome::notHere("open groups of pictures");
        pts.push_back(p->pts);
    }
    std::sort(pts.begin(), pts.end());
    if (nextKey == INT64_MAX) {
        // The file's last picture: it lasts to the end of the file's
        // video (fragmented movies do not give the last packet a
        // duration), at least one frame.
        const std::int64_t d = lastDur > 0 ? lastDur : av_rescale_q(1, av_inv_q(frameRate_), w.tb);
        nextKey = std::max(pts.back() + d, videoEnd(st));
    }
    // Display interval of each frame, and whether it shows inside [S, E).
    for (size_t k = 0; k < pts.size(); ++k) {
        const std::int64_t a = pts[k];
        const std::int64_t b = k + 1 < pts.size() ? pts[k + 1] : nextKey;
        if (a < w.E - w.eps && b > w.S + w.eps) {
            const std::int64_t outA = w.offset + av_rescale_q(std::max<std::int64_t>(0, a - w.S), w.tb, outTb_);
            const std::int64_t outB =
                std::min(w.end, w.offset + av_rescale_q(std::max<std::int64_t>(0, b - w.S), w.tb, outTb_));
            s.frames[a] = SelectedFrame{outA, std::max<std::int64_t>(1, outB - outA)};
            ++s.count;
        }
    }
    s.last = nextKey >= w.E - w.eps;
    for (const auto& [a, f] : s.frames) s.shownUntil = std::max(s.shownUntil, f.outPts + f.duration);
    // The pictures shown are the group's first ones in decoding order (an
    // end cut without pictures shown before decoded ones): they decode
    // without the rest.
    while (s.decodable < gop.size() && s.frames.count(gop[s.decodable]->pts)) ++s.decodable;
    return {};
}

std::future<GopJobResult> StreamCopy::startJob(std::vector<PacketPtr> gop, const AVStream* st,
                                               std::map<std::int64_t, SelectedFrame> frames,
                                               const IndexedMovie& src) const {
    // The job reads its pictures itself, from the movie's file opened again
    // (the movie may close before the job ends): the copy goes on meanwhile.
    const int fd = ::fcntl(src.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return {};
    auto packets = std::make_shared<std::vector<PacketPtr>>(std::move(gop));
    auto par = std::shared_ptr<AVCodecParameters>(avcodec_parameters_alloc(),
                                                  [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    avcodec_parameters_copy(par.get(), st->codecpar);
    const AVRational srcTb = st->time_base;
    return std::async(std::launch::async, [reencoder = reencoder_, packets, par, srcTb, sel = std::move(frames), fd]() {
        const auto from = SteadyClock::now();
        const int read = readPictures(fd, *packets);
        ::close(fd);
        if (read < 0) {
            GopJobResult r;
            r.error = read;
            return r;
        }
        GopJobResult r = reencoder->encode(*packets, par.get(), srcTb, sel);
        r.pictures = sel.size();
        r.seconds = secondsSince(from);
        return r;
    });
}

Outcome StreamCopy::planGop(std::vector<PacketPtr>& gop, std::int64_t nextKey, std::int64_t lastDur,
                            const PartWindow& w, AVStream* st, const IndexedMovie& src, WriteQueue& out, bool& done) {
    Selection s;
    if (Outcome o = select(gop, nextKey, lastDur, w, st, s); o.kind != Outcome::ok) return o;
    if (s.last) done = true;
    if (s.count == 0) return {};
    if (s.decodable == s.count) {
        // Copied as they are; the pictures after them are left out.
        gop.resize(s.count);
        // Pictures encoded with headers of their own switch back to the
        // recording's only at an IDR picture. Whether the group begins with
        // one matters only then: it is read from the file (where nothing
        // else of a copied group is read when the output shares its blocks)
        // only while that may be so, at the latest when the part ends.
        if (mayUseOwnHeaders()) uncheckedKeys_.emplace_back(gop.front()->pos, gop.front()->size);
        for (auto& p : gop) {
            const SelectedFrame& f = s.frames[p->pts];
            p->dts = (p->dts == AV_NOPTS_VALUE ? p->pts : p->dts);
            p->dts = w.offset + av_rescale_q(p->dts - w.S, w.tb, outTb_);
            p->pts = f.outPts;
            p->duration = f.duration;
            av_packet_free_side_data(p.get());
            if (p->pos < 0) return Outcome::notHere("pictures without their place in the file");
            Outcome o = out.putCopied(p.get(), vIndex_, outTb_, src.fd(), f.outPts + f.duration);
            if (o.kind != Outcome::ok) return o;
        }
        gop.clear();
        return {};
    }
    // The first part's cut point, started ahead: its re-encode takes this place.
    if (firstCut_) {
        FirstCut cut = std::move(*firstCut_);
        firstCut_.reset();
        if (cut.movie == &src && cut.keyPts == gop.front()->pts && cut.shownUntil == s.shownUntil) {
            gop.clear();
            return out.putJob(std::move(cut.job), vIndex_, outTb_, s.shownUntil);
        }
    }
    // The first cut point inside a group starts the search for its encoder settings.
    if (!reencoder_) startSearch_();
    // The pictures encoded again are the ones read from the file.
    std::future<GopJobResult> job = startJob(std::move(gop), st, std::move(s.frames), src);
    if (!job.valid()) return Outcome::fail(AVERROR(errno), "read a cut point's pictures");
    gop.clear();
    return out.putJob(std::move(job), vIndex_, outTb_, s.shownUntil);
}

}  // namespace pm::media_export
