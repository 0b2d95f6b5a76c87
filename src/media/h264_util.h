#pragma once
// H.264 bitstream helpers for splicing re-encoded pictures into a copied
// stream: parameter sets of avcC and Annex B headers, length-prefixed
// packets, the encoder's settings text and the picture timing of a SPS.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pm::h264 {

using Bytes = std::vector<std::uint8_t>;

struct ParameterSets {
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    bool operator==(const ParameterSets& o) const { return sps == o.sps && pps == o.pps; }
    bool empty() const { return sps.empty() && pps.empty(); }
};

// From an avcC record (first byte 1) or Annex B bytes (start codes).
std::optional<ParameterSets> parameterSets(const std::uint8_t* data, int size);
// The NAL length size of an avcC record (1, 2 or 4); 0 when not avcC.
int avccLengthSize(const std::uint8_t* data, int size);
// The avcC record with the parameter sets of `more` added after its own
// (a stream whose pictures use either); none when the record cannot be read
// or would hold more sets than it can count.
std::optional<Bytes> avccWithSets(const std::uint8_t* data, int size, const ParameterSets& more);

// The identifiers a picture parameter set (NAL bytes with header) has and
// names: its own and its sequence parameter set's.
struct PpsIds {
    int pps = 0;
    int sps = 0;
};
std::optional<PpsIds> ppsIds(const Bytes& pps);
// A sequence parameter set's own identifier.
std::optional<int> spsId(const Bytes& sps);
// Whether a length-prefixed picture holds a slice of an IDR picture (NAL unit type 5).
bool isIdrPicture(const std::uint8_t* data, int size, int lengthSize);

// The NAL units of Annex B bytes.
std::vector<std::pair<const std::uint8_t*, int>> annexBUnits(const std::uint8_t* data, int size);
// Annex B → length-prefixed, leaving out parameter sets and delimiters.
Bytes annexBToLengthPrefixed(const std::uint8_t* data, int size, int lengthSize);

// The x264 settings text ("cabac=1 ref=3 ...") carried in a picture's
// user-data message, or none.
std::optional<std::string> x264SettingsText(const std::uint8_t* data, int size);
// The settings as encoder options (names the encoder's option parser takes),
// dropping those that do not shape the bitstream headers or that the parser
// does not know.
std::map<std::string, std::string> x264OptionsFromSettings(const std::string& text);
std::string joinOptions(const std::map<std::string, std::string>& options);  // "k=v:k=v"

struct SpsTiming {
    std::uint32_t numUnitsInTick = 0;
    std::uint32_t timeScale = 0;
    bool fixedFrameRate = false;
};
// The VUI timing of a sequence parameter set (NAL bytes with header), or none.
std::optional<SpsTiming> spsTiming(const Bytes& sps);

struct SpsPictureFormat {
    int chromaFormat = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
    bool fullRange = false;
};
// The picture format a sequence parameter set (NAL bytes with header) states, or none.
std::optional<SpsPictureFormat> spsPictureFormat(const Bytes& sps);

// What a sequence parameter set says of how its pictures are shown: the
// profile and level, and the display fields (pixel aspect ratio, signal type,
// colour, chroma siting, overscan) that an encoder must be told to write them
// again.
struct SpsSignal {
    int profile = 0;
    int level = 0;                    // level_idc (40: level 4.0)
    int sarWidth = 0, sarHeight = 0;  // 0: not stated
    int overscan = -1;                // -1: not stated; 0: show; 1: crop
    int videoFormat = 5;              // 5: not stated
    bool fullRange = false;
    int primaries = 2, transfer = 2, matrix = 2;  // 2: not stated
    int chromaLocTop = -1, chromaLocBottom = -1;  // -1: not stated
};
std::optional<SpsSignal> spsSignal(const Bytes& sps);

// How the pictures of a sequence refer to each other (from its SPS).
struct SpsReferencing {
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int maxRefFrames = 0;
    bool frameMbsOnly = true;
};
std::optional<SpsReferencing> spsReferencing(const Bytes& sps);

// A length-prefixed picture (non-key, a reference picture, whole slices)
// with `frameNum` as the frame number of each of its slices; `original` gets
// the one it had. None when the picture is not such a picture.
std::optional<Bytes> withFrameNum(const std::uint8_t* data, int size, int lengthSize, int log2MaxFrameNum,
                                  std::uint32_t frameNum, std::uint32_t* original = nullptr);

}  // namespace pm::h264
