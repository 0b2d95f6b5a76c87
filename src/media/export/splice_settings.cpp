// The search for encoder settings that reproduce a recording's headers (see
// splice_settings.h). Runs on the stream copy's thread; the cache is shared.
#include "media/export/splice_settings.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "media/export/x264_encoder.h"

namespace pm::media_export {
using namespace ff;

namespace {
std::mutex gSpliceCacheMutex;
std::map<std::vector<std::uint8_t>, SpliceSettings> gSpliceCache;  // empty params: none found
}  // namespace

std::optional<std::string> encoderSettingsText(AVFormatContext* first) {
    // The x264 settings travel in the first picture of the recording.
    const int v = av_find_best_stream(first, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return std::nullopt;
    av_seek_frame(first, v, 0, AVSEEK_FLAG_BACKWARD);
    PacketPtr pkt = makePacket();
    std::optional<std::string> text;
    for (int n = 0; n < 8 && av_read_frame(first, pkt.get()) >= 0; ++n) {
        if (pkt->stream_index == v) text = h264::x264SettingsText(pkt->data, pkt->size);
        av_packet_unref(pkt.get());
        if (text) break;
    }
    return text;
}

Outcome findSpliceSettings(const AVCodecParameters* v0, const h264::ParameterSets& sourceSets,
                           const std::optional<std::string>& text, AVRational streamTb, AVRational frameRate,
                           int threads, SpliceSettings& found) {
    // What is found depends on the headers, the threads and the settings
    // the recording carries (recordings of other encoders share headers).
    std::vector<std::uint8_t> key(v0->extradata, v0->extradata + v0->extradata_size);
    key.push_back(static_cast<std::uint8_t>(std::clamp(threads, 1, 255)));
    key.push_back(text ? 1 : 0);
    if (text) key.insert(key.end(), text->begin(), text->end());
    {
        std::lock_guard<std::mutex> lock(gSpliceCacheMutex);
        auto it = gSpliceCache.find(key);
        if (it != gSpliceCache.end()) {
            if (it->second.params.empty())
                return Outcome::notHere("no encoder settings reproduce the recording's headers");
            found = it->second;
            return {};
        }
    }
    auto remember = [&](std::string params, AVRational tb, int n) {
        std::lock_guard<std::mutex> lock(gSpliceCacheMutex);
        gSpliceCache[key] = SpliceSettings{std::move(params), tb, n};
    };
    if (!text) {
        remember("", {}, 1);
        return Outcome::notHere("the recording carries no encoder settings");
    }
    auto options = h264::x264OptionsFromSettings(*text);
    if (options.count("open-gop") && options["open-gop"] != "0") {
        remember("", {}, 1);
        return Outcome::notHere("open groups of pictures");
    }
    std::vector<AVRational> bases;
    if (auto t = h264::spsTiming(sourceSets.sps.empty() ? h264::Bytes{} : sourceSets.sps[0])) {
        AVRational r{static_cast<int>(t->numUnitsInTick), static_cast<int>(t->timeScale / 2)};
        if (r.num > 0 && r.den > 0) bases.push_back(r);
    }
    bases.push_back(streamTb);
    bases.push_back(av_inv_q(frameRate));
    const int chroma = options.count("chroma-qp-offset") ? std::atoi(options["chroma-qp-offset"].c_str()) : 0;
    EncoderShape shape = shapeOf(v0, streamTb, frameRate);
    auto reproduces = [&](const std::string& params, int n) {
        int e = 0;
        CodecPtr enc = openX264(shape, "", params, -1, n, &e);
        if (!enc) return false;
        auto sets = h264::parameterSets(enc->extradata, enc->extradata_size);
        return sets && *sets == sourceSets;
    };
    for (AVRational tb : bases) {
        for (int delta = 0; delta <= 4; ++delta) {
            auto opts = options;
            opts["chroma-qp-offset"] = std::to_string(chroma + delta);
            shape.timeBase = tb;
            // Slice threads (never frame threads, which hold pictures back
            // and keep more of them) when they keep the headers, else one.
            auto sliced = opts;
            sliced.erase("sliced_threads");
            sliced["sliced-threads"] = "1";
            if (threads > 1 && reproduces(h264::joinOptions(sliced), threads)) {
                found = SpliceSettings{h264::joinOptions(sliced), tb, threads};
            } else if (reproduces(h264::joinOptions(opts), 1)) {
                found = SpliceSettings{h264::joinOptions(opts), tb, 1};
            } else {
                continue;
            }
            remember(found.params, tb, found.threads);
            return {};
        }
    }
    remember("", {}, 1);
    return Outcome::notHere("no encoder settings reproduce the recording's headers");
}

}  // namespace pm::media_export
