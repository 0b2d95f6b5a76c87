// The search for encoder settings that reproduce a recording's headers (see
// splice_settings.h). Runs on the stream copy's thread; the cache is shared.
#include "platform/media/export/splice_settings.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/media/export/x264_encoder.h"

namespace pm::media_export {
using namespace ff;

namespace {
std::mutex gSpliceCacheMutex;
std::map<std::vector<std::uint8_t>, SpliceSettings> gSpliceCache;  // empty params: none found
}  // namespace

Outcome findSpliceSettings(const AVCodecParameters* v0, const h264::ParameterSets& sourceSets,
                           AVFormatContext* first, AVRational streamTb, AVRational frameRate,
                           SpliceSettings& found) {
    // The cache key is the raw extradata bytes, so recordings whose stream headers match byte for
    // byte share one search result.
    std::vector<std::uint8_t> key(v0->extradata, v0->extradata + v0->extradata_size);
    {
        // The lock is held only for the lookup, not for the search, so two threads with the same
        // key may both search; the later `remember` overwrites the earlier entry.
        std::lock_guard<std::mutex> lock(gSpliceCacheMutex);
        auto it = gSpliceCache.find(key);
        if (it != gSpliceCache.end()) {
            // A cached entry with empty params records an earlier failed search, so the answer
            // comes back without opening the file again.
            if (it->second.params.empty()) return Outcome::notHere("no encoder settings reproduce the recording's headers");
            found = it->second;
            return {};
        }
    }
    auto remember = [&](std::string params, AVRational tb) {
        std::lock_guard<std::mutex> lock(gSpliceCacheMutex);
        gSpliceCache[key] = SpliceSettings{std::move(params), tb};
    };
    // The x264 settings travel in the first picture of the recording.
    const int v = av_find_best_stream(first, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return Outcome::notHere("a part has no video");
    // Seeks to the start of the file. The settings text is looked for in at most the first 8
    // packets read, counting packets of every stream.
    av_seek_frame(first, v, 0, AVSEEK_FLAG_BACKWARD);
    PacketPtr pkt = makePacket();
    std::optional<std::string> text;
    for (int n = 0; n < 8 && av_read_frame(first, pkt.get()) >= 0; ++n) {
        if (pkt->stream_index == v) text = h264::x264SettingsText(pkt->data, pkt->size);
        av_packet_unref(pkt.get());
        if (text) break;
    }
    if (!text) {
        remember("", {});
        return Outcome::notHere("the recording carries no encoder settings");
    }
    auto options = h264::x264OptionsFromSettings(*text);
    // A missing `open-gop` option counts as closed; any value other than "0" rejects the
    // recording.
    if (options.count("open-gop") && options["open-gop"] != "0") {
        remember("", {});
        return Outcome::notHere("open groups of pictures");
    }
    std::vector<AVRational> bases;
    if (auto t = h264::spsTiming(sourceSets.sps.empty() ? h264::Bytes{} : sourceSets.sps[0])) {
        // This is the inverse of the H.264 frame rate, time_scale / (2 × num_units_in_tick). For
        // example, tick 1 and scale 50 give 1/25.
        AVRational r{static_cast<int>(t->numUnitsInTick), static_cast<int>(t->timeScale / 2)};
        if (r.num > 0 && r.den > 0) bases.push_back(r);
    }
    bases.push_back(streamTb);
    bases.push_back(av_inv_q(frameRate));
    // `atoi` yields 0 for text it cannot parse.
    const int chroma = options.count("chroma-qp-offset") ? std::atoi(options["chroma-qp-offset"].c_str()) : 0;
    EncoderShape shape = shapeOf(v0, streamTb, frameRate);
    for (AVRational tb : bases) {
        // Tries chroma offsets from `chroma` to `chroma + 4`, so up to 15 encoder opens over three
        // time bases. For example, a chroma offset of 2 tries 2 through 6.
        for (int delta = 0; delta <= 4; ++delta) {
            auto opts = options;
            opts["chroma-qp-offset"] = std::to_string(chroma + delta);
            const std::string params = h264::joinOptions(opts);
            shape.timeBase = tb;
            int e = 0;
            CodecPtr enc = openX264(shape, "", params, -1, 1, &e);
            if (!enc) continue;
            auto sets = h264::parameterSets(enc->extradata, enc->extradata_size);
            // The first combination whose generated SPS/PPS equal the source's wins and is cached.
            if (sets && *sets == sourceSets) {
                found = SpliceSettings{params, tb};
                remember(params, tb);
                return {};
            }
        }
    }
    remember("", {});
    return Outcome::notHere("no encoder settings reproduce the recording's headers");
}

}  // namespace pm::media_export
