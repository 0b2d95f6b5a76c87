// H.264 headers and pictures of a recording: parameter sets (avcC or Annex B),
// the sequence's format, timing, display fields, identifiers and referencing,
// an avcC record with more sets added, the encoder's settings text, and the
// frame-number rewrite and IDR test of the cut points.
#include <cstdint>
#include <cstdlib>

#include "media/h264_util.h"

using namespace pm::h264;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int n = static_cast<int>(size);
    (void)avccLengthSize(data, n);
    int log2MaxFrameNum = 4;
    if (auto ps = parameterSets(data, n)) {
        for (const auto& sps : ps->sps) {
            (void)spsTiming(sps);
            (void)spsPictureFormat(sps);
            (void)spsId(sps);
            if (auto signal = spsSignal(sps)) {
                if (signal->sarWidth < 0 || signal->sarHeight < 0 || signal->chromaLocTop > 5) std::abort();
            }
            if (auto refs = spsReferencing(sps)) {
                if (refs->log2MaxFrameNum < 4 || refs->log2MaxFrameNum > 16 || refs->maxRefFrames < 0) std::abort();
                log2MaxFrameNum = refs->log2MaxFrameNum;
            }
        }
        for (const auto& pps : ps->pps) (void)ppsIds(pps);
        if (auto more = avccWithSets(data, n, *ps)) {
            // The record read back holds its own sets and the added ones.
            auto back = parameterSets(more->data(), static_cast<int>(more->size()));
            if (!back || back->sps.size() != 2 * ps->sps.size() || back->pps.size() != 2 * ps->pps.size()) std::abort();
        }
    }
    for (const auto& [unit, len] : annexBUnits(data, n))
        if (unit < data || unit + len > data + n || len <= 0) std::abort();
    (void)annexBToLengthPrefixed(data, n, 4);
    if (auto text = x264SettingsText(data, n)) (void)joinOptions(x264OptionsFromSettings(*text));
    // The same bytes as a length-prefixed picture, with the stream's frame-number width.
    std::uint32_t original = 0;
    const std::uint32_t frameNum = size > 0 ? data[size - 1] : 0;
    for (int ls : {1, 2, 4}) {
        (void)withFrameNum(data, n, ls, log2MaxFrameNum, frameNum, &original);
        (void)isIdrPicture(data, n, ls);
    }
    return 0;
}
