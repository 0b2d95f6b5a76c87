// The export's movie writer fed any sequence of samples: times, durations,
// sizes, reserved places filled late or never, time bases of the caller's
// choosing. It refuses what it cannot index, and what it finishes has a
// movie header with a duration.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_files.h"
#include "media/export/mp4_writer.h"
#include "media/ffmpeg_util.h"
#include "model/video_clip.h"

namespace {

// A cursor over the fuzz bytes that hands out big-endian unsigned values. Once the bytes run out,
// each further byte reads as zero, so every take still returns a value and the writer sequence can
// run to its end.
class Input {
public:
    Input(const std::uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool empty() const { return p_ >= n_; }
    // Example: over the bytes {0x01, 0x02}, take(2) gives 0x0102 = 258, and take(3) gives 0x010200
    // because the missing third byte counts as zero.
    std::uint64_t take(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | (p_ < n_ ? d_[p_++] : 0);
        return v;
    }
    std::int64_t time() {
        // Mostly small times, sometimes any 64-bit value (AV_NOPTS_VALUE included).
        const auto kind = take(1);
        // Kinds 0 to 199 give two bytes minus 1000, from -1000 to 64535. Kinds 200 to 249 give any
        // 32-bit unsigned value. Kinds 250 to 255 give all 64 bits reinterpreted, which can be
        // negative.
        if (kind < 200) return static_cast<std::int64_t>(take(2)) - 1000;
        if (kind < 250) return static_cast<std::int64_t>(take(4));
        return static_cast<std::int64_t>(take(8));
    }

private:
    const std::uint8_t* d_;
    size_t n_;
    size_t p_ = 0;
};

// Fresh codec parameters for the single video or audio stream, freed by the shared_ptr's deleter.
std::shared_ptr<AVCodecParameters> parameters(bool video) {
    std::shared_ptr<AVCodecParameters> p(avcodec_parameters_alloc(),
                                         [](AVCodecParameters* x) { avcodec_parameters_free(&x); });
    static const std::uint8_t avcc[] = {1,    0x42, 0xc0, 0x1e, 0xff, 0xe1, 0x00, 0x04, 0x67, 0x42,
                                        0xc0, 0x1e, 0x01, 0x00, 0x04, 0x68, 0xce, 0x3c, 0x80};
    static const std::uint8_t asc[] = {0x11, 0x90};
    const std::uint8_t* extra = video ? avcc : asc;
    const size_t size = video ? sizeof avcc : sizeof asc;
    p->codec_type = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    p->codec_id = video ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC;
    p->width = 640;
    p->height = 360;
    p->sample_rate = video ? 0 : 48000;
    if (!video) av_channel_layout_default(&p->ch_layout, 2);
    // The extradata is allocated with zeroed padding past its size, as FFmpeg's readers expect.
    p->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(p->extradata, extra, size);
    p->extradata_size = static_cast<int>(size);
    return p;
}

pm::ff::PacketPtr packet(Input& in) {
    auto p = pm::ff::makePacket();
    // One byte gives a payload of 1 to 256 bytes. The order of the takes below fixes how the input
    // is consumed.
    const int size = static_cast<int>(in.take(1)) + 1;
    av_new_packet(p.get(), size);
    std::memset(p->data, 0x5a, static_cast<size_t>(size));
    p->pts = in.time();
    p->dts = in.time();
    p->duration = in.time();
    p->flags = (in.take(1) & 1) ? AV_PKT_FLAG_KEY : 0;
    return p;
}

AVRational timeBase(Input& in) {
    const auto kind = in.take(1);
    // Of the 256 kinds, 128 give 1/15360 and 64 give 1/48000. The rest give a numerator from -100
    // to 65435 and a denominator from any four bytes cast to int, so zero or negative is possible.
    if (kind < 128) return AVRational{1, 15360};
    if (kind < 192) return AVRational{1, 48000};
    return AVRational{static_cast<int>(in.take(2)) - 100, static_cast<int>(in.take(4))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // Inputs over 4096 bytes are skipped.
    if (size > 4096) return 0;
    Input in(data, size);
    const auto path = pm::fuzz::scratchFolder() / "written.mp4";
    pm::media_export::Mp4Writer w;
    if (w.open(path.string()) < 0) std::abort();
    // The low bit of the first byte decides whether an audio stream follows the video one.
    const bool audio = in.take(1) & 1;
    const AVRational videoTb = timeBase(in);
    // Streams must get the indices 0 and 1 in the order they are added.
    if (w.addStream(parameters(true).get(), videoTb) != 0) std::abort();
    if (audio && w.addStream(parameters(false).get(), AVRational{1, 48000}) != 1) std::abort();
    if (w.writeHeader(static_cast<std::int64_t>(in.take(2))) < 0) std::abort();
    std::vector<int> places;
    bool allFilled = true;
    std::vector<bool> filled;
    while (!in.empty()) {
        // Ops 0 and 1 write a packet, 2 reserves a place, and 3 fills an earlier reservation.
        const auto op = in.take(1) % 4;
        // The track byte is read only when there is audio.
        const int track = audio ? static_cast<int>(in.take(1) & 1) : 0;
        if (op <= 1) {
            auto p = packet(in);
            (void)w.write(p.get(), track, timeBase(in));
        } else if (op == 2) {
            // `places` and `filled` grow together, so one index names the same reservation in
            // both.
            places.push_back(w.reserve(track));
            filled.push_back(false);
        } else if (!places.empty()) {
            const size_t which = in.take(1) % places.size();
            std::vector<pm::ff::PacketPtr> pkts;
            for (auto n = in.take(1) % 4; n > 0; --n) pkts.push_back(packet(in));
            // Only a fill that returns 0 marks its place; a failed fill leaves it unfilled.
            if (w.fill(places[which], pkts, timeBase(in)) == 0) filled[which] = true;
        }
    }
    // With no reservations at all, `allFilled` stays true.
    for (bool f : filled) allFilled = allFilled && f;
    const int finished = w.finish();
    // finish may fail only while some reserved place is still unfilled.
    if (allFilled && finished < 0) std::abort();
    if (finished == 0 && !pm::mp4Duration(path)) std::abort();
    return 0;
}
