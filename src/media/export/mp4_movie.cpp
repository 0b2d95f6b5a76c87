// The index (the movie box) that Mp4Writer writes last (see mp4_writer.h).
#include <algorithm>
#include <climits>
#include <cstring>

#include "media/export/mp4_boxes.h"
#include "media/export/mp4_writer.h"

namespace pm::media_export {
using namespace ff;

std::vector<std::uint8_t> Mp4Writer::movie(std::int64_t shift) const {
    mp4::Boxes b;
    // Taken at once rather than grown by copying: a sample's size, place and
    // times come to at most about 20 bytes.
    std::size_t samples = 0;
    for (size_t i = 0; i < tracks_.size(); ++i) samples += static_cast<std::size_t>(FinalSamples(*this, i).count());
    b.d.reserve(std::size_t{64} * 1024 + samples * 20);
    struct Timing {
        std::int64_t mediaDuration = 0, start = 0, shown = 0;  // track time scale
        std::int64_t movieDuration = 0;                        // movie time scale, edits included
    };
    std::vector<Timing> timing(tracks_.size());
    std::int64_t movieDuration = 0;
    for (size_t i = 0; i < tracks_.size(); ++i) {
        FinalSamples s(*this, i);
        Sample front, prev, x;
        if (!s.next(front)) continue;
        // Shown: from the first picture on to the end of the one shown last
        // (with pictures shown out of decoding order, not the last decoded).
        // A sample without a duration lasts until the next one is decoded.
        std::int64_t first = front.pts, end = 0, beforeLastDts = front.dts;
        auto shownUntil = [&](const Sample& k, std::int64_t step) {
            first = std::min(first, k.pts);
            end = std::max(end, k.pts + (k.duration > 0 ? k.duration : step));
        };
        bool several = false;
        prev = front;
        while (s.next(x)) {
            shownUntil(prev, x.dts - prev.dts);
            beforeLastDts = prev.dts;
            prev = x;
            several = true;
        }
        const Sample& last = prev;
        std::int64_t lastDur = last.duration;
        if (lastDur <= 0) lastDur = several ? last.dts - beforeLastDts : 1;
        shownUntil(last, lastDur);
        timing[i].mediaDuration = last.dts + lastDur - front.dts;
        timing[i].start = first;
        timing[i].shown = end - first;
        timing[i].movieDuration = mp4::toMovie(std::max<std::int64_t>(0, first) + timing[i].shown, tracks_[i].tb);
        movieDuration = std::max(movieDuration, timing[i].movieDuration);
    }
    const bool long64 = !mp4::fits32(movieDuration);

    const size_t moov = b.open("moov");
    {
        const size_t mvhd = b.openFull("mvhd", long64 ? 1 : 0, 0);
        if (long64) {
            b.u64(0);
            b.u64(0);
            b.u32(mp4::kMovieTimescale);
            b.u64(static_cast<std::uint64_t>(movieDuration));
        } else {
            b.u32(0);
            b.u32(0);
            b.u32(mp4::kMovieTimescale);
            b.u32(static_cast<std::uint32_t>(movieDuration));
        }
        b.u32(0x00010000);  // rate 1.0
        b.u16(0x0100);      // volume 1.0
        b.zeros(10);
        b.matrix();
        b.zeros(24);
        b.u32(static_cast<std::uint32_t>(tracks_.size() + 1));
        b.close(mvhd);
    }
    for (size_t i = 0; i < tracks_.size(); ++i) {
        const Track& t = tracks_[i];
        const AVCodecParameters* par = t.par.get();
        const std::int64_t count = FinalSamples(*this, i).count();
        Sample front;
        if (count > 0) FinalSamples(*this, i).next(front);
        const Timing& tm = timing[i];
        const std::uint32_t trackId = static_cast<std::uint32_t>(i + 1);
        const bool media64 = !mp4::fits32(tm.mediaDuration);
        const size_t trak = b.open("trak");

        const size_t tkhd = b.openFull("tkhd", long64 ? 1 : 0, 3);  // enabled, in the movie
        if (long64) {
            b.u64(0);
            b.u64(0);
            b.u32(trackId);
            b.u32(0);
            b.u64(static_cast<std::uint64_t>(tm.movieDuration));
        } else {
            b.u32(0);
            b.u32(0);
            b.u32(trackId);
            b.u32(0);
            b.u32(static_cast<std::uint32_t>(tm.movieDuration));
        }
        b.zeros(8);
        b.u16(0);  // layer
        b.u16(0);  // alternate group
        b.u16(t.video ? 0 : 0x0100);
        b.u16(0);
        b.matrix();
        if (t.video) {
            std::int64_t w = par->width;
            if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0)
                w = av_rescale(w, par->sample_aspect_ratio.num, par->sample_aspect_ratio.den);
            b.u32(static_cast<std::uint32_t>(w) << 16);
            b.u32(static_cast<std::uint32_t>(par->height) << 16);
        } else {
            b.u32(0);
            b.u32(0);
        }
        b.close(tkhd);

        // An edit list only where the track does not show its media as it
        // stands: from a later start, or for a length other than the media's.
        if (count > 0 && (tm.start != 0 || front.dts != 0 || tm.shown != tm.mediaDuration)) {
            const size_t edts = b.open("edts");
            const int entries = tm.start > 0 ? 2 : 1;
            const size_t elst = b.openFull("elst", 1, 0);
            b.u32(static_cast<std::uint32_t>(entries));
            if (tm.start > 0) {
                b.u64(static_cast<std::uint64_t>(mp4::toMovie(tm.start, t.tb)));
                b.u64(UINT64_MAX);  // empty: nothing shows before the first picture
                b.u32(0x00010000);
            }
            b.u64(static_cast<std::uint64_t>(mp4::toMovie(tm.shown, t.tb)));
            b.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(0, tm.start - front.dts)));
            b.u32(0x00010000);
            b.close(elst);
            b.close(edts);
        }

        const size_t mdia = b.open("mdia");
        const size_t mdhd = b.openFull("mdhd", media64 ? 1 : 0, 0);
        if (media64) {
            b.u64(0);
            b.u64(0);
            b.u32(static_cast<std::uint32_t>(t.tb.den));
            b.u64(static_cast<std::uint64_t>(tm.mediaDuration));
        } else {
            b.u32(0);
            b.u32(0);
            b.u32(static_cast<std::uint32_t>(t.tb.den));
            b.u32(static_cast<std::uint32_t>(tm.mediaDuration));
        }
        b.u16(0x55c4);  // "und"
        b.u16(0);
        b.close(mdhd);
        const size_t hdlr = b.openFull("hdlr", 0, 0);
        b.u32(0);
        b.tag(t.video ? "vide" : "soun");
        b.zeros(12);
        const char* name = t.video ? "VideoHandler" : "SoundHandler";
        b.bytes(reinterpret_cast<const std::uint8_t*>(name), std::strlen(name) + 1);
        b.close(hdlr);

        const size_t minf = b.open("minf");
        if (t.video) {
            const size_t vmhd = b.openFull("vmhd", 0, 1);
            b.zeros(8);
            b.close(vmhd);
        } else {
            const size_t smhd = b.openFull("smhd", 0, 0);
            b.zeros(4);
            b.close(smhd);
        }
        const size_t dinf = b.open("dinf");
        const size_t dref = b.openFull("dref", 0, 0);
        b.u32(1);
        const size_t url = b.openFull("url ", 0, 1);  // the data is in this file
        b.close(url);
        b.close(dref);
        b.close(dinf);

        // Bit rates for the sample description: on average, and at most over a second.
        std::uint64_t totalBytes = 0, windowBytes = 0, maxWindow = 0;
        {
            FinalSamples lead(*this, i), lag(*this, i);
            Sample k, from;
            lag.next(from);
            while (lead.next(k)) {
                totalBytes += k.size;
                windowBytes += k.size;
                while (k.dts - from.dts >= t.tb.den) {
                    windowBytes -= from.size;
                    lag.next(from);
                }
                maxWindow = std::max(maxWindow, windowBytes);
            }
        }
        const double seconds = tm.mediaDuration > 0 ? static_cast<double>(tm.mediaDuration) / t.tb.den : 0;
        const auto avgBitRate =
            static_cast<std::uint32_t>(seconds > 0 ? std::min(8.0 * totalBytes / seconds, double(UINT32_MAX)) : 0);
        const auto maxBitRate = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(avgBitRate, std::min<std::uint64_t>(maxWindow * 8, UINT32_MAX)));

        const size_t stbl = b.open("stbl");
        const size_t stsd = b.openFull("stsd", 0, 0);
        b.u32(1);
        if (t.video) {
            const size_t avc1 = b.open("avc1");
            b.zeros(6);
            b.u16(1);  // data reference
            b.zeros(16);
            b.u16(static_cast<std::uint32_t>(par->width));
            b.u16(static_cast<std::uint32_t>(par->height));
            b.u32(0x00480000);  // 72 dpi
            b.u32(0x00480000);
            b.u32(0);
            b.u16(1);  // one picture a sample
            b.zeros(32);
            b.u16(0x0018);
            b.u16(0xffff);
            const size_t avcC = b.open("avcC");
            b.bytes(par->extradata, static_cast<size_t>(par->extradata_size));
            b.close(avcC);
            if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0 &&
                par->sample_aspect_ratio.num != par->sample_aspect_ratio.den) {
                const size_t pasp = b.open("pasp");
                b.u32(static_cast<std::uint32_t>(par->sample_aspect_ratio.num));
                b.u32(static_cast<std::uint32_t>(par->sample_aspect_ratio.den));
                b.close(pasp);
            }
            const size_t btrt = b.open("btrt");
            b.u32(0);
            b.u32(maxBitRate);
            b.u32(avgBitRate);
            b.close(btrt);
            b.close(avc1);
        } else {
            const size_t mp4a = b.open("mp4a");
            b.zeros(6);
            b.u16(1);
            b.zeros(8);
            b.u16(static_cast<std::uint32_t>(std::max(1, par->ch_layout.nb_channels)));
            b.u16(16);
            b.u32(0);
            b.u32(static_cast<std::uint32_t>(par->sample_rate) << 16);
            const size_t esds = b.openFull("esds", 0, 0);
            const auto asc = static_cast<std::uint32_t>(std::max(0, par->extradata_size));
            const std::uint32_t decSpecific = asc > 0 ? 5 + asc : 0;
            const std::uint32_t decConfig = 13 + decSpecific;
            b.descriptor(0x03, 3 + 5 + decConfig + 5 + 1);  // ES descriptor
            b.u16(trackId);
            b.u8(0);
            b.descriptor(0x04, decConfig);  // decoder configuration
            b.u8(0x40);                     // MPEG-4 audio
            b.u8(0x15);                     // an audio stream
            b.u24(0);
            b.u32(maxBitRate);
            b.u32(avgBitRate);
            if (asc > 0) {
                b.descriptor(0x05, asc);
                b.bytes(par->extradata, asc);
            }
            b.descriptor(0x06, 1);  // sync layer: MPEG-4 file
            b.u8(0x02);
            b.close(esds);
            const size_t btrt = b.open("btrt");
            b.u32(0);
            b.u32(maxBitRate);
            b.u32(avgBitRate);
            b.close(btrt);
            b.close(mp4a);
        }
        b.close(stsd);

        // Decoding times: runs of equal steps.
        {
            mp4::Runs steps;
            FinalSamples s(*this, i);
            Sample prev, x;
            bool several = false;
            if (s.next(prev)) {
                std::int64_t beforeLastDts = prev.dts;
                while (s.next(x)) {
                    steps.add(x.dts - prev.dts);
                    beforeLastDts = prev.dts;
                    prev = x;
                    several = true;
                }
                std::int64_t d = prev.duration;
                if (d <= 0) d = several ? prev.dts - beforeLastDts : 1;
                steps.add(d);
            }
            steps.write(b, "stts");
        }
        // Key pictures, unless every sample is one.
        {
            std::uint32_t keys = 0;
            Sample x;
            for (FinalSamples s(*this, i); s.next(x);) keys += x.key ? 1 : 0;
            if (keys != count) {
                const size_t stss = b.openFull("stss", 0, 0);
                b.u32(keys);
                std::uint32_t k = 0;
                for (FinalSamples s(*this, i); s.next(x);) {
                    ++k;
                    if (x.key) b.u32(k);
                }
                b.close(stss);
            }
        }
        // Showing times, where they differ from decoding times.
        {
            bool differ = false;
            Sample x;
            for (FinalSamples s(*this, i); !differ && s.next(x);) differ = x.pts != x.dts;
            if (differ) {
                mp4::Runs offsets;
                for (FinalSamples s(*this, i); s.next(x);) offsets.add(x.pts - x.dts);
                offsets.write(b, "ctts");
            }
        }
        // Chunks: samples of this track that lie one after another in the file.
        std::vector<std::int64_t> chunkOffsets;
        std::vector<std::uint32_t> chunkSamples;
        bool sameSize = true;
        std::uint32_t firstSize = 0;
        {
            Sample prev, x;
            bool any = false;
            for (FinalSamples s(*this, i); s.next(x);) {
                if (any && x.offset == prev.offset + prev.size) {
                    ++chunkSamples.back();
                } else {
                    chunkOffsets.push_back(x.offset + shift);
                    chunkSamples.push_back(1);
                }
                if (!any) firstSize = x.size;
                sameSize = sameSize && x.size == firstSize;
                prev = x;
                any = true;
            }
        }
        {
            const size_t stsc = b.openFull("stsc", 0, 0);
            const size_t countAt = b.d.size();
            b.u32(0);
            std::uint32_t entries = 0;
            for (size_t c = 0; c < chunkSamples.size(); ++c) {
                if (c > 0 && chunkSamples[c] == chunkSamples[c - 1]) continue;
                b.u32(static_cast<std::uint32_t>(c + 1));
                b.u32(chunkSamples[c]);
                b.u32(1);
                ++entries;
            }
            for (int k = 0; k < 4; ++k)
                b.d[countAt + static_cast<size_t>(k)] = static_cast<std::uint8_t>(entries >> (24 - 8 * k));
            b.close(stsc);
        }
        {
            const size_t stsz = b.openFull("stsz", 0, 0);
            const bool same = count > 0 && sameSize;
            b.u32(same ? firstSize : 0);
            b.u32(static_cast<std::uint32_t>(count));
            if (!same) {
                Sample x;
                for (FinalSamples s(*this, i); s.next(x);) b.u32(x.size);
            }
            b.close(stsz);
        }
        {
            const bool wide =
                std::any_of(chunkOffsets.begin(), chunkOffsets.end(), [](std::int64_t o) { return !mp4::fits32(o); });
            const size_t stco = b.openFull(wide ? "co64" : "stco", 0, 0);
            b.u32(static_cast<std::uint32_t>(chunkOffsets.size()));
            for (std::int64_t o : chunkOffsets) {
                if (wide)
                    b.u64(static_cast<std::uint64_t>(o));
                else
                    b.u32(static_cast<std::uint32_t>(o));
            }
            b.close(stco);
        }
        if (!t.video && count > 0) {
            // Each AAC frame needs the one before it to decode whole.
            const size_t sgpd = b.openFull("sgpd", 1, 0);
            b.tag("roll");
            b.u32(2);
            b.u32(1);
            b.u16(0xffff);  // -1
            b.close(sgpd);
            const size_t sbgp = b.openFull("sbgp", 0, 0);
            b.tag("roll");
            b.u32(1);
            b.u32(static_cast<std::uint32_t>(count));
            b.u32(1);
            b.close(sbgp);
        }
        b.close(stbl);
        b.close(minf);
        b.close(mdia);
        b.close(trak);
    }
    b.close(moov);
    return std::move(b.d);
}

}  // namespace pm::media_export
