// The search for encoder settings that reproduce a recording's headers (see
// splice_settings.h). Runs on the stream copy's thread; the cache is shared.
#include "media/export/splice_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "media/export/x264_encoder.h"

namespace pm::media_export {
using namespace ff;

namespace {
std::mutex gSpliceCacheMutex;
std::map<std::vector<std::uint8_t>, SpliceSettings> gSpliceCache;  // empty params: none found
}  // namespace

std::optional<std::string> encoderSettingsText(const ff::IndexedMovie& first) {
    // The x264 settings travel in the first picture of the recording.
    AVFormatContext* movie = first.movie();
    const int v = av_find_best_stream(movie, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0) return std::nullopt;
    av_seek_frame(movie, v, 0, AVSEEK_FLAG_BACKWARD);
    PacketPtr pkt = makePacket();
    std::optional<std::string> text;
    for (int n = 0; n < 8 && av_read_frame(movie, pkt.get()) >= 0; ++n) {
        if (pkt->stream_index == v && first.fill(pkt.get()) == 0) text = h264::x264SettingsText(pkt->data, pkt->size);
        av_packet_unref(pkt.get());
        if (text) break;
    }
    return text;
}

namespace {

// The encoder's names of the video formats of the headers (0 to 5).
constexpr const char* kVideoFormats[] = {"component", "pal", "ntsc", "secam", "mac", "undef"};

// The shape with the display fields the headers state (the movie's boxes
// may say otherwise, or the reader may not have read them), and the encoder
// options for those fields that the encoder takes only as options.
void applySignal(const h264::SpsSignal& s, EncoderShape& shape, std::map<std::string, std::string>& options) {
    shape.sar = s.sarWidth > 0 && s.sarHeight > 0 ? AVRational{s.sarWidth, s.sarHeight} : AVRational{0, 1};
    shape.range = s.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    shape.primaries = static_cast<AVColorPrimaries>(s.primaries);
    shape.transfer = static_cast<AVColorTransferCharacteristic>(s.transfer);
    shape.space = static_cast<AVColorSpace>(s.matrix);
    if (s.videoFormat >= 0 && s.videoFormat <= 5) options["videoformat"] = kVideoFormats[s.videoFormat];
    if (s.chromaLocTop >= 0) options["chromaloc"] = std::to_string(s.chromaLocTop);
    if (s.overscan >= 0) options["overscan"] = s.overscan ? "crop" : "show";
}

// The preset the recording's encoder set out from, as far as its settings
// tell: an analysis of no intra partitions ("analyse=0:...") is the fastest
// preset's alone (no option sets it), and the others start from the default.
std::string presetOf(const std::string& text) {
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        unsigned intra = 0, inter = 0;
        if (item.rfind("analyse=", 0) == 0 && std::sscanf(item.c_str() + 8, "%x:%x", &intra, &inter) == 2)
            return intra == 0 ? "ultrafast" : "";
    }
    return "";
}

// An identifier for the cut points' own parameter sets that the recording's
// do not use.
std::optional<int> freeParameterSetId(const h264::ParameterSets& sets) {
    std::vector<bool> used(32, false);
    for (const auto& sps : sets.sps) {
        auto id = h264::spsId(sps);
        if (!id) return std::nullopt;
        used[static_cast<size_t>(*id)] = true;
    }
    for (const auto& pps : sets.pps) {
        auto ids = h264::ppsIds(pps);
        if (!ids) return std::nullopt;
        if (ids->pps < 32) used[static_cast<size_t>(ids->pps)] = true;
    }
    for (int id = 1; id < 32; ++id)
        if (!used[static_cast<size_t>(id)]) return id;
    return std::nullopt;
}

}  // namespace

Outcome findSpliceSettings(const AVCodecParameters* v0, const h264::ParameterSets& sourceSets,
                           const std::optional<std::string>& text, AVRational streamTb, AVRational frameRate,
                           int threads, SpliceSettings& found, KeyPictureTry* keyPicture) {
    // What is found depends on the headers, the threads, whether the key
    // picture's encoder is tried first, and the settings the recording
    // carries (recordings of other encoders share headers).
    std::vector<std::uint8_t> key(v0->extradata, v0->extradata + v0->extradata_size);
    key.push_back(static_cast<std::uint8_t>(std::clamp(threads, 1, 255)));
    key.push_back(keyPicture ? 1 : 0);
    key.push_back(text ? 1 : 0);
    if (text) key.insert(key.end(), text->begin(), text->end());
    {
        std::lock_guard<std::mutex> lock(gSpliceCacheMutex);
        auto it = gSpliceCache.find(key);
        if (it != gSpliceCache.end()) {
            if (it->second.params.empty()) return Outcome::notHere("the recording's headers cannot be read");
            found = it->second;
            return {};
        }
    }
    auto remember = [&](const SpliceSettings& s) {
        std::lock_guard<std::mutex> lock(gSpliceCacheMutex);
        gSpliceCache[key] = s;
    };
    const auto signal = sourceSets.sps.empty() ? std::nullopt : h264::spsSignal(sourceSets.sps[0]);
    if (!signal || sourceSets.sps.size() != 1) {
        remember({});
        return Outcome::notHere("the recording's headers cannot be read");
    }
    auto options = text ? h264::x264OptionsFromSettings(*text) : std::map<std::string, std::string>{};
    if (options.count("open-gop") && options["open-gop"] != "0") {
        remember({});
        return Outcome::notHere("open groups of pictures");
    }
    std::vector<AVRational> bases;
    if (auto t = h264::spsTiming(sourceSets.sps[0])) {
        AVRational r{static_cast<int>(t->numUnitsInTick), static_cast<int>(t->timeScale / 2)};
        if (r.num > 0 && r.den > 0) bases.push_back(r);
    }
    bases.push_back(streamTb);
    bases.push_back(av_inv_q(frameRate));
    EncoderShape shape = shapeOf(v0, streamTb, frameRate);
    applySignal(*signal, shape, options);
    const int chroma = options.count("chroma-qp-offset") ? std::atoi(options["chroma-qp-offset"].c_str()) : 0;
    // `kept`: given the encoder when it reproduces the headers.
    auto reproduces = [&](const std::string& preset, const std::string& params, int n, CodecPtr* kept = nullptr) {
        int e = 0;
        CodecPtr enc = openX264(shape, preset, params, -1, n, &e);
        if (!enc) return false;
        auto sets = h264::parameterSets(enc->extradata, enc->extradata_size);
        if (!sets || *sets != sourceSets) return false;
        if (kept) *kept = std::move(enc);
        return true;
    };
    // The recording's preset first (the cut points' pictures are then
    // encoded as the recording's were), then the default.
    std::vector<std::string> presets;
    if (text) presets.push_back(presetOf(*text));
    if (!presets.empty() && !presets.front().empty()) presets.emplace_back();
    for (const std::string& preset : presets) {
        // The level as the encoder chose it, then as the headers state it
        // (it follows the frame rate the encoder was told, which the movie
        // does not keep).
        for (const bool statedLevel : {false, true}) {
            for (AVRational tb : bases) {
                for (int delta = 0; delta <= 4; ++delta) {
                    auto opts = options;
                    opts["chroma-qp-offset"] = std::to_string(chroma + delta);
                    if (statedLevel) opts["level"] = std::to_string(signal->level);
                    shape.timeBase = tb;
                    // Slice threads (never frame threads, which hold pictures back
                    // and keep more of them) when they keep the headers, else one.
                    auto sliced = opts;
                    sliced.erase("sliced_threads");
                    sliced["sliced-threads"] = "1";
                    SpliceSettings s;
                    const std::string plain = h264::joinOptions(opts);
                    // The key picture's encoder first, one thread: the cut
                    // points encode nothing else. (Its finer quantizer
                    // leaves the headers as they are: one thread is not
                    // tried again without it.)
                    const bool keyFits =
                        keyPicture && reproduces(preset, plain + keyPicture->params, 1, &keyPicture->encoder);
                    if (!keyFits && threads > 1 && reproduces(preset, h264::joinOptions(sliced), threads)) {
                        s.params = h264::joinOptions(sliced);
                        s.threads = threads;
                    } else if (keyFits || (!keyPicture && reproduces(preset, plain, 1))) {
                        s.params = plain;
                        s.threads = 1;
                    } else {
                        continue;
                    }
                    s.preset = preset;
                    s.timeBase = tb;
                    s.shape = shape;
                    found = s;
                    remember(found);
                    return {};
                }
            }
        }
    }
    // Parameter sets of their own for the cut points: the recording's
    // settings where it carries them (else pictures that each refer to the
    // one before, as the recorder's), the level its headers state, under an
    // identifier the recording does not use.
    const auto id = freeParameterSetId(sourceSets);
    if (!id) {
        remember({});
        return Outcome::notHere("the recording's headers cannot be read");
    }
    auto own = options;
    std::string preset = presets.empty() ? std::string() : presets.front();
    if (!text) {
        // The recorder's speed (a cut point is a few pictures, encoded
        // while the copy waits; the default's look-ahead alone holds some
        // 40 pictures of 3 MB at 1080p), no later picture shown before an
        // earlier one, one reference; the tools of the recording's profile
        // (the fastest preset uses those of baseline alone: arithmetic
        // coding from main on, the 8x8 transform in high).
        preset = "ultrafast";
        own["bframes"] = "0";
        own["ref"] = "1";
        if (signal->profile != 66) own["cabac"] = "1";
        if (signal->profile >= 100) own["8x8dct"] = "1";
    }
    own["level"] = std::to_string(signal->level);
    own["sps-id"] = std::to_string(*id);
    shape.timeBase = bases.front();
    const int n = std::max(1, threads);
    if (n > 1) {
        own.erase("sliced_threads");
        own["sliced-threads"] = "1";
    }
    SpliceSettings s;
    s.params = h264::joinOptions(own);
    s.preset = preset;
    s.timeBase = shape.timeBase;
    s.threads = n;
    s.shape = shape;
    int e = 0;
    CodecPtr enc = openX264(shape, s.preset, s.params, -1, n, &e);
    auto sets = enc ? h264::parameterSets(enc->extradata, enc->extradata_size) : std::nullopt;
    if (!sets || sets->sps.size() != 1 || sets->pps.size() != 1 || h264::spsId(sets->sps[0]) != id) {
        remember({});
        return Outcome::notHere("no encoder settings give the cut points headers of their own");
    }
    s.ownHeaders = true;
    s.headers = *sets;
    found = s;
    remember(found);
    return {};
}

}  // namespace pm::media_export
