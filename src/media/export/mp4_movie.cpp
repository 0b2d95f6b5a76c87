// The index (the movie box) that Mp4Writer writes last (see mp4_writer.h).
#include <algorithm>
#include <climits>
#include <cstring>

#include "media/export/mp4_boxes.h"
#include "media/export/mp4_writer.h"

namespace pm::media_export {
using namespace ff;

// The movie box, written box by box: the movie's header, then each track's
// header, edits, media header and sample table.
class Mp4Writer::MovieBox {
public:
    // shift_ is added to every chunk offset the sample tables write, so the index can describe
    // media data that has been moved along the file by that many bytes.
    MovieBox(const Mp4Writer& w, std::int64_t shift) : w_(w), shift_(shift) {}
    std::vector<std::uint8_t> write();

private:
    // Computed once per track in write(), before any box is written, because the movie header
    // needs the longest track's movie duration up front.
    struct Timing {
        std::int64_t mediaDuration = 0, start = 0, shown = 0;  // track time scale
        std::int64_t movieDuration = 0;                        // movie time scale, edits included
    };
    struct BitRates {
        std::uint32_t average = 0, most = 0;
    };
    // What one track's boxes are written from.
    struct TrackInfo {
        std::size_t index = 0;
        const Track& t;
        const AVCodecParameters* par;
        std::int64_t count = 0;
        // The track's first sample; it stays default-constructed when the track has no samples.
        Sample front;
        const Timing& tm;
        std::uint32_t trackId = 0;
    };

    Timing timingOf(std::size_t i) const;
    void movieHeader();
    void track(std::size_t i);
    void trackHeader(const TrackInfo& k);
    void editList(const TrackInfo& k);
    void mediaHeader(const TrackInfo& k);
    void mediaInformationHeader(const TrackInfo& k);
    BitRates bitRates(const TrackInfo& k) const;
    void sampleDescription(const TrackInfo& k, BitRates rates);
    void videoSampleEntry(const TrackInfo& k, BitRates rates);
    void audioSampleEntry(const TrackInfo& k, BitRates rates);
    void decodingTimes(const TrackInfo& k);
    void keyPictures(const TrackInfo& k);
    void showingTimes(const TrackInfo& k);
    void chunks(const TrackInfo& k);
    void rollGroups(const TrackInfo& k);
    void bitRateBox(BitRates rates);

    const Mp4Writer& w_;
    const std::int64_t shift_;
    mp4::Boxes b_;
    std::vector<Timing> timing_;
    std::int64_t movieDuration_ = 0;
    // Set from the longest movie duration; when true, mvhd and every tkhd use version 1 with
    // 64-bit times.
    bool long64_ = false;
};

// Each call builds the whole index again from the samples, so calling it with a different shift
// gives different chunk offsets and possibly a different size.
std::vector<std::uint8_t> Mp4Writer::movie(std::int64_t shift) const { return MovieBox(*this, shift).write(); }

std::vector<std::uint8_t> Mp4Writer::MovieBox::write() {
    const auto& tracks = w_.tracks_;
    // Taken at once rather than grown by copying: a sample's size, place and
    // times come to at most about 20 bytes.
    std::size_t samples = 0;
    // Counting walks only the segments' sizes (see FinalSamples' constructor), not the samples
    // themselves.
    for (size_t i = 0; i < tracks.size(); ++i) samples += static_cast<std::size_t>(FinalSamples(w_, i).count());
    // 64 KiB covers the fixed boxes; for example, 100000 samples reserve 65536 + 2000000 bytes.
    b_.d.reserve(std::size_t{64} * 1024 + samples * 20);
    timing_.resize(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        // movieDuration_ ends up as the largest track movie duration, or 0 with no tracks.
        timing_[i] = timingOf(i);
        movieDuration_ = std::max(movieDuration_, timing_[i].movieDuration);
    }
    long64_ = !mp4::fits32(movieDuration_);

    const size_t moov = b_.open("moov");
    movieHeader();
    // Track ids are i + 1, matching the next-track id that movieHeader writes.
    for (size_t i = 0; i < tracks.size(); ++i) track(i);
    b_.close(moov);
    return std::move(b_.d);
}

Mp4Writer::MovieBox::Timing Mp4Writer::MovieBox::timingOf(std::size_t i) const {
    Timing timing;
    FinalSamples s(w_, i);
    Sample front, prev, x;
    // A track without samples keeps an all-zero timing.
    if (!s.next(front)) return timing;
    // Shown: from the first picture on to the end of the one shown last
    // (with pictures shown out of decoding order, not the last decoded).
    // A sample without a duration lasts until the next one is decoded.
    std::int64_t first = front.pts, end = 0, beforeLastDts = front.dts;
    // step is the gap to the next sample's decoding time, used as the length of a sample whose
    // duration is 0.
    auto shownUntil = [&](const Sample& k, std::int64_t step) {
        first = std::min(first, k.pts);
        end = std::max(end, k.pts + (k.duration > 0 ? k.duration : step));
    };
    bool several = false;
    prev = front;
    // The loop trails one sample behind, because a sample without a duration ends only where the
    // next one is decoded.
    while (s.next(x)) {
        shownUntil(prev, x.dts - prev.dts);
        beforeLastDts = prev.dts;
        prev = x;
        several = true;
    }
    const Sample& last = prev;
    std::int64_t lastDur = last.duration;
    // A last sample without a duration repeats the step before it, or lasts 1 tick when it is
    // alone. For example, dts 0, 3000, 6000 with no durations give lastDur 3000 and mediaDuration
    // 9000.
    if (lastDur <= 0) lastDur = several ? last.dts - beforeLastDts : 1;
    shownUntil(last, lastDur);
    timing.mediaDuration = last.dts + lastDur - front.dts;
    timing.start = first;
    timing.shown = end - first;
    // A positive start is counted, since the empty edit shows nothing before it; a negative start
    // is clamped. For example, first 1500 and shown 9000 give toMovie(10500, tb).
    timing.movieDuration = mp4::toMovie(std::max<std::int64_t>(0, first) + timing.shown, w_.tracks_[i].tb);
    return timing;
}

void Mp4Writer::MovieBox::movieHeader() {
    // Creation and modification times are written as zero in both layouts; only their width
    // follows long64_.
    const size_t mvhd = b_.openFull("mvhd", long64_ ? 1 : 0, 0);
    if (long64_) {
        b_.u64(0);
        b_.u64(0);
        b_.u32(mp4::kMovieTimescale);
        b_.u64(static_cast<std::uint64_t>(movieDuration_));
    } else {
        b_.u32(0);
        b_.u32(0);
        b_.u32(mp4::kMovieTimescale);
        b_.u32(static_cast<std::uint32_t>(movieDuration_));
    }
    b_.u32(0x00010000);  // rate 1.0
    b_.u16(0x0100);      // volume 1.0
    b_.zeros(10);
    b_.matrix();
    b_.zeros(24);
    // The next free track id: one past the last id, since ids run from 1.
    b_.u32(static_cast<std::uint32_t>(w_.tracks_.size() + 1));
    b_.close(mvhd);
}

void Mp4Writer::MovieBox::track(std::size_t i) {
    const Track& t = w_.tracks_[i];
    // Each FinalSamples starts from the first sample, so a separate reader is used to fetch front.
    TrackInfo k{i, t, t.par.get(), FinalSamples(w_, i).count(), {}, timing_[i], static_cast<std::uint32_t>(i + 1)};
    if (k.count > 0) FinalSamples(w_, i).next(k.front);
    const size_t trak = b_.open("trak");
    trackHeader(k);
    editList(k);

    const size_t mdia = b_.open("mdia");
    mediaHeader(k);
    const size_t minf = b_.open("minf");
    mediaInformationHeader(k);
    // Bit rates are taken before stbl is opened because the sample description inside it needs
    // them; the boxes close in the reverse order they were opened.
    const BitRates rates = bitRates(k);
    const size_t stbl = b_.open("stbl");
    sampleDescription(k, rates);
    decodingTimes(k);
    keyPictures(k);
    showingTimes(k);
    chunks(k);
    rollGroups(k);
    b_.close(stbl);
    b_.close(minf);
    b_.close(mdia);
    b_.close(trak);
}

void Mp4Writer::MovieBox::trackHeader(const TrackInfo& k) {
    const size_t tkhd = b_.openFull("tkhd", long64_ ? 1 : 0, 3);  // enabled, in the movie
    if (long64_) {
        b_.u64(0);
        b_.u64(0);
        b_.u32(k.trackId);
        b_.u32(0);
        b_.u64(static_cast<std::uint64_t>(k.tm.movieDuration));
    } else {
        b_.u32(0);
        b_.u32(0);
        b_.u32(k.trackId);
        b_.u32(0);
        b_.u32(static_cast<std::uint32_t>(k.tm.movieDuration));
    }
    b_.zeros(8);
    b_.u16(0);  // layer
    b_.u16(0);  // alternate group
    // Volume 1.0 for sound, 0 for video.
    b_.u16(k.t.video ? 0 : 0x0100);
    b_.u16(0);
    b_.matrix();
    if (k.t.video) {
        // The display width is scaled by the sample aspect ratio, for example 1440 with 4:3 gives
        // 1920. Width and height are written as 16.16 fixed point.
        std::int64_t w = k.par->width;
        if (k.par->sample_aspect_ratio.num > 0 && k.par->sample_aspect_ratio.den > 0)
            w = av_rescale(w, k.par->sample_aspect_ratio.num, k.par->sample_aspect_ratio.den);
        b_.u32(static_cast<std::uint32_t>(w) << 16);
        b_.u32(static_cast<std::uint32_t>(k.par->height) << 16);
    } else {
        b_.u32(0);
        b_.u32(0);
    }
    b_.close(tkhd);
}

// An edit list only where the track does not show its media as it stands:
// from a later start, or for a length other than the media's.
void Mp4Writer::MovieBox::editList(const TrackInfo& k) {
    const Timing& tm = k.tm;
    // Skipped for an empty track, and where the media starts at 0, the first decoding time is 0
    // and the shown length equals the media length.
    if (k.count <= 0 || (tm.start == 0 && k.front.dts == 0 && tm.shown == tm.mediaDuration)) return;
    const size_t edts = b_.open("edts");
    // A positive start needs a leading empty edit, so that the first picture appears at its time
    // rather than at 0.
    const int entries = tm.start > 0 ? 2 : 1;
    const size_t elst = b_.openFull("elst", 1, 0);
    b_.u32(static_cast<std::uint32_t>(entries));
    if (tm.start > 0) {
        b_.u64(static_cast<std::uint64_t>(mp4::toMovie(tm.start, k.t.tb)));
        b_.u64(UINT64_MAX);  // empty: nothing shows before the first picture
        b_.u32(0x00010000);
    }
    // The main edit's length is in the movie time scale, while its media time stays in the
    // track's. The media time is the start less the first decoding time, clamped at 0; for
    // example, start 3000 with first dts 1000 gives 2000.
    b_.u64(static_cast<std::uint64_t>(mp4::toMovie(tm.shown, k.t.tb)));
    b_.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(0, tm.start - k.front.dts)));
    b_.u32(0x00010000);
    b_.close(elst);
    b_.close(edts);
}

void Mp4Writer::MovieBox::mediaHeader(const TrackInfo& k) {
    // The media header's version is chosen on its own from the media duration, because that
    // duration is in the track's time scale, not the movie's.
    const bool media64 = !mp4::fits32(k.tm.mediaDuration);
    const size_t mdhd = b_.openFull("mdhd", media64 ? 1 : 0, 0);
    if (media64) {
        b_.u64(0);
        b_.u64(0);
        // Track time bases have a numerator of 1 (see addStream), so the denominator is the ticks
        // per second.
        b_.u32(static_cast<std::uint32_t>(k.t.tb.den));
        b_.u64(static_cast<std::uint64_t>(k.tm.mediaDuration));
    } else {
        b_.u32(0);
        b_.u32(0);
        b_.u32(static_cast<std::uint32_t>(k.t.tb.den));
        b_.u32(static_cast<std::uint32_t>(k.tm.mediaDuration));
    }
    b_.u16(0x55c4);  // "und"
    b_.u16(0);
    b_.close(mdhd);
    const size_t hdlr = b_.openFull("hdlr", 0, 0);
    b_.u32(0);
    b_.tag(k.t.video ? "vide" : "soun");
    b_.zeros(12);
    const char* name = k.t.video ? "VideoHandler" : "SoundHandler";
    // The handler name is written with its terminating zero byte.
    b_.bytes(reinterpret_cast<const std::uint8_t*>(name), std::strlen(name) + 1);
    b_.close(hdlr);
}

void Mp4Writer::MovieBox::mediaInformationHeader(const TrackInfo& k) {
    if (k.t.video) {
        const size_t vmhd = b_.openFull("vmhd", 0, 1);
        b_.zeros(8);
        b_.close(vmhd);
    } else {
        const size_t smhd = b_.openFull("smhd", 0, 0);
        b_.zeros(4);
        b_.close(smhd);
    }
    const size_t dinf = b_.open("dinf");
    const size_t dref = b_.openFull("dref", 0, 0);
    // One data reference, which every sample entry points at with index 1.
    b_.u32(1);
    const size_t url = b_.openFull("url ", 0, 1);  // the data is in this file
    b_.close(url);
    b_.close(dref);
    b_.close(dinf);
}

// Bit rates for the sample description: on average, and at most over a second.
Mp4Writer::MovieBox::BitRates Mp4Writer::MovieBox::bitRates(const TrackInfo& k) const {
    std::uint64_t totalBytes = 0, windowBytes = 0, maxWindow = 0;
    {
        // lead walks every sample while lag trails it at the oldest sample still in the one-second
        // window. With tb = 1/den, den ticks make one second.
        FinalSamples lead(w_, k.index), lag(w_, k.index);
        Sample x, from;
        // With no samples, lead's loop never runs and from is never read.
        lag.next(from);
        while (lead.next(x)) {
            totalBytes += x.size;
            windowBytes += x.size;
            // Drops the oldest samples while the newest is a second or more past them; x itself
            // always stays in the window, since its gap to itself is 0.
            while (x.dts - from.dts >= k.t.tb.den) {
                windowBytes -= from.size;
                lag.next(from);
            }
            maxWindow = std::max(maxWindow, windowBytes);
        }
    }
    // For example, 1000000 bytes over 4 seconds give 2000000 bit/s; the result is capped at
    // UINT32_MAX.
    const double seconds = k.tm.mediaDuration > 0 ? static_cast<double>(k.tm.mediaDuration) / k.t.tb.den : 0;
    const auto avgBitRate =
        static_cast<std::uint32_t>(seconds > 0 ? std::min(8.0 * totalBytes / seconds, double(UINT32_MAX)) : 0);
    // The maximum is never reported below the average.
    const auto maxBitRate = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(avgBitRate, std::min<std::uint64_t>(maxWindow * 8, UINT32_MAX)));
    return {avgBitRate, maxBitRate};
}

void Mp4Writer::MovieBox::sampleDescription(const TrackInfo& k, BitRates rates) {
    const size_t stsd = b_.openFull("stsd", 0, 0);
    // Exactly one sample entry, which every stsc entry refers to.
    b_.u32(1);
    if (k.t.video)
        videoSampleEntry(k, rates);
    else
        audioSampleEntry(k, rates);
    b_.close(stsd);
}

void Mp4Writer::MovieBox::videoSampleEntry(const TrackInfo& k, BitRates rates) {
    const AVCodecParameters* par = k.par;
    const size_t avc1 = b_.open("avc1");
    b_.zeros(6);
    b_.u16(1);  // data reference
    b_.zeros(16);
    // Width and height are truncated to 16 bits here, unlike the 16.16 fields in tkhd.
    b_.u16(static_cast<std::uint32_t>(par->width));
    b_.u16(static_cast<std::uint32_t>(par->height));
    b_.u32(0x00480000);  // 72 dpi
    b_.u32(0x00480000);
    b_.u32(0);
    b_.u16(1);  // one picture a sample
    b_.zeros(32);
    b_.u16(0x0018);
    b_.u16(0xffff);
    const size_t avcC = b_.open("avcC");
    // The configuration is copied as it stands; addStream and setCodecHeader only let through data
    // of 7 or more bytes starting with 1.
    b_.bytes(par->extradata, static_cast<size_t>(par->extradata_size));
    b_.close(avcC);
    // pasp is written only for non-square pixels.
    if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0 &&
        par->sample_aspect_ratio.num != par->sample_aspect_ratio.den) {
        const size_t pasp = b_.open("pasp");
        b_.u32(static_cast<std::uint32_t>(par->sample_aspect_ratio.num));
        b_.u32(static_cast<std::uint32_t>(par->sample_aspect_ratio.den));
        b_.close(pasp);
    }
    bitRateBox(rates);
    b_.close(avc1);
}

void Mp4Writer::MovieBox::audioSampleEntry(const TrackInfo& k, BitRates rates) {
    const AVCodecParameters* par = k.par;
    const size_t mp4a = b_.open("mp4a");
    b_.zeros(6);
    b_.u16(1);
    b_.zeros(8);
    // At least one channel is written, with 16-bit samples and the sample rate as 16.16.
    b_.u16(static_cast<std::uint32_t>(std::max(1, par->ch_layout.nb_channels)));
    b_.u16(16);
    b_.u32(0);
    b_.u32(static_cast<std::uint32_t>(par->sample_rate) << 16);
    const size_t esds = b_.openFull("esds", 0, 0);
    const auto asc = static_cast<std::uint32_t>(std::max(0, par->extradata_size));
    // Each descriptor is counted as 5 header bytes plus its body, so the sizes add up from the
    // inside out. For example, 2 bytes of extradata give decSpecific 7, decConfig 20, and an ES
    // size of 3 + 5 + 20 + 5 + 1 = 34.
    const std::uint32_t decSpecific = asc > 0 ? 5 + asc : 0;
    const std::uint32_t decConfig = 13 + decSpecific;
    b_.descriptor(0x03, 3 + 5 + decConfig + 5 + 1);  // ES descriptor
    // The ES id is the track id, cut to 16 bits, followed by a flags byte of 0.
    b_.u16(k.trackId);
    b_.u8(0);
    b_.descriptor(0x04, decConfig);  // decoder configuration
    b_.u8(0x40);                     // MPEG-4 audio
    b_.u8(0x15);                     // an audio stream
    // The buffer size is left at 0, then the maximum and average bit rates follow.
    b_.u24(0);
    b_.u32(rates.most);
    b_.u32(rates.average);
    if (asc > 0) {
        b_.descriptor(0x05, asc);
        b_.bytes(par->extradata, asc);
    }
    b_.descriptor(0x06, 1);  // sync layer: MPEG-4 file
    b_.u8(0x02);
    b_.close(esds);
    bitRateBox(rates);
    b_.close(mp4a);
}

void Mp4Writer::MovieBox::bitRateBox(BitRates rates) {
    const size_t btrt = b_.open("btrt");
    b_.u32(0);
    b_.u32(rates.most);
    b_.u32(rates.average);
    b_.close(btrt);
}

// Decoding times: runs of equal steps.
void Mp4Writer::MovieBox::decodingTimes(const TrackInfo& k) {
    mp4::Runs steps;
    FinalSamples s(w_, k.index);
    Sample prev, x;
    bool several = false;
    if (s.next(prev)) {
        std::int64_t beforeLastDts = prev.dts;
        while (s.next(x)) {
            // The steps add up to mediaDuration, because the last one is chosen exactly as in
            // timingOf; for example, dts 0, 3000, 6000 give one run of three 3000s.
            steps.add(x.dts - prev.dts);
            beforeLastDts = prev.dts;
            prev = x;
            several = true;
        }
        std::int64_t d = prev.duration;
        if (d <= 0) d = several ? prev.dts - beforeLastDts : 1;
        steps.add(d);
    }
    // An empty track still gets an stts box.
    steps.write(b_, "stts");
}

// Key pictures, unless every sample is one.
void Mp4Writer::MovieBox::keyPictures(const TrackInfo& k) {
    std::uint32_t keys = 0;
    Sample x;
    for (FinalSamples s(w_, k.index); s.next(x);) keys += x.key ? 1 : 0;
    // When every sample is a key picture, or there are no samples (0 == 0), stss is left out.
    if (keys == k.count) return;
    const size_t stss = b_.openFull("stss", 0, 0);
    b_.u32(keys);
    std::uint32_t n = 0;
    for (FinalSamples s(w_, k.index); s.next(x);) {
        // Sample numbers start at 1.
        ++n;
        if (x.key) b_.u32(n);
    }
    b_.close(stss);
}

// Showing times, where they differ from decoding times.
void Mp4Writer::MovieBox::showingTimes(const TrackInfo& k) {
    bool differ = false;
    Sample x;
    // The scan stops at the first sample whose showing time differs.
    for (FinalSamples s(w_, k.index); !differ && s.next(x);) differ = x.pts != x.dts;
    if (!differ) return;
    mp4::Runs offsets;
    // The offsets are never negative, because FinalSamples raises every pts to at least its dts.
    for (FinalSamples s(w_, k.index); s.next(x);) offsets.add(x.pts - x.dts);
    offsets.write(b_, "ctts");
}

// Chunks: samples of this track that lie one after another in the file; the
// samples' sizes and the chunks' places.
void Mp4Writer::MovieBox::chunks(const TrackInfo& k) {
    std::vector<std::int64_t> chunkOffsets;
    std::vector<std::uint32_t> chunkSamples;
    bool sameSize = true;
    std::uint32_t firstSize = 0;
    {
        Sample prev, x;
        bool any = false;
        for (FinalSamples s(w_, k.index); s.next(x);) {
            // For example, a sample at 100 of size 50 followed by one at 150 extends the chunk; a
            // next sample at 300 starts a new chunk.
            if (any && x.offset == prev.offset + prev.size) {
                ++chunkSamples.back();
            } else {
                // Places are shifted by shift_ here, so the index matches media data moved along
                // by finish.
                chunkOffsets.push_back(x.offset + shift_);
                chunkSamples.push_back(1);
            }
            if (!any) firstSize = x.size;
            sameSize = sameSize && x.size == firstSize;
            prev = x;
            any = true;
        }
    }
    {
        const size_t stsc = b_.openFull("stsc", 0, 0);
        // The entry count is written as a placeholder and patched big-endian once the loop knows
        // it.
        const size_t countAt = b_.d.size();
        b_.u32(0);
        std::uint32_t entries = 0;
        for (size_t c = 0; c < chunkSamples.size(); ++c) {
            // An entry is written only where the samples per chunk change. For example, chunks of
            // 3, 3 and 2 samples give entries (1, 3) and (3, 2).
            if (c > 0 && chunkSamples[c] == chunkSamples[c - 1]) continue;
            b_.u32(static_cast<std::uint32_t>(c + 1));
            b_.u32(chunkSamples[c]);
            b_.u32(1);
            ++entries;
        }
        for (int n = 0; n < 4; ++n)
            b_.d[countAt + static_cast<size_t>(n)] = static_cast<std::uint8_t>(entries >> (24 - 8 * n));
        b_.close(stsc);
    }
    {
        const size_t stsz = b_.openFull("stsz", 0, 0);
        // A single size is written only for a non-empty track whose samples all share it; the
        // sample count is written either way.
        const bool same = k.count > 0 && sameSize;
        b_.u32(same ? firstSize : 0);
        b_.u32(static_cast<std::uint32_t>(k.count));
        if (!same) {
            Sample x;
            for (FinalSamples s(w_, k.index); s.next(x);) b_.u32(x.size);
        }
        b_.close(stsz);
    }
    const bool wide =
        std::any_of(chunkOffsets.begin(), chunkOffsets.end(), [](std::int64_t o) { return !mp4::fits32(o); });
    const size_t stco = b_.openFull(wide ? "co64" : "stco", 0, 0);
    b_.u32(static_cast<std::uint32_t>(chunkOffsets.size()));
    for (std::int64_t o : chunkOffsets) {
        if (wide)
            b_.u64(static_cast<std::uint64_t>(o));
        else
            b_.u32(static_cast<std::uint32_t>(o));
    }
    b_.close(stco);
}

// Each AAC frame needs the one before it to decode whole.
void Mp4Writer::MovieBox::rollGroups(const TrackInfo& k) {
    // Only sound tracks with samples get roll groups.
    if (k.t.video || k.count <= 0) return;
    const size_t sgpd = b_.openFull("sgpd", 1, 0);
    b_.tag("roll");
    // Version 1 with a default description length of 2, followed by one entry.
    b_.u32(2);
    b_.u32(1);
    b_.u16(0xffff);  // -1
    b_.close(sgpd);
    const size_t sbgp = b_.openFull("sbgp", 0, 0);
    b_.tag("roll");
    b_.u32(1);
    // One run puts all count samples into group description 1.
    b_.u32(static_cast<std::uint32_t>(k.count));
    b_.u32(1);
    b_.close(sbgp);
}

}  // namespace pm::media_export
