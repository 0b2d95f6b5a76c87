/*
 * Helpers over H.264 as carried in MP4 and FFmpeg: avcC configuration records with length-prefixed
 * NAL units, or Annex B byte streams with start codes. annexBUnits() splits start-code streams and
 * feeds parameterSets() and annexBToLengthPrefixed(); avccWithSets() rebuilds an avcC record with
 * extra parameter sets. Sequence parameter sets are unescaped and read bit by bit through
 * BitReader in parseSps(), whose single result backs spsTiming(), spsSignal(), spsReferencing()
 * and spsPictureFormat(). withFrameNum() unescapes, rewrites and re-escapes slice headers. Another
 * pair reads the x264 settings text embedded in a stream and turns it into option key/value pairs.
 */
#include "media/h264_util.h"

#include <cstring>
#include <sstream>

namespace pm::h264 {

// In an avcC record byte 0 is version 1 and the low two bits of byte 4 hold the NAL length size
// minus one, so the result is 1 to 4; 0 means `d` is not such a record.
int avccLengthSize(const std::uint8_t* d, int n) {
    if (n < 7 || d[0] != 1) return 0;
    return (d[4] & 3) + 1;
}

// Returns pointers into `d`, valid only while `d` is; bytes before the first start code are
// ignored. E.g. 00 00 00 01 67 AA 00 00 01 68 BB gives [67 AA] and [68 BB].
std::vector<std::pair<const std::uint8_t*, int>> annexBUnits(const std::uint8_t* d, int n) {
    std::vector<std::pair<const std::uint8_t*, int>> out;
    int i = 0;
    // Finds the next three- or four-byte start code at or after `from`, setting its length in
    // `scLen`; returns n with scLen 0 when there is none.
    auto findStart = [&](int from, int& scLen) {
        for (int k = from; k + 2 < n; ++k) {
            if (d[k] == 0 && d[k + 1] == 0) {
                if (d[k + 2] == 1) {
                    scLen = 3;
                    return k;
                }
                if (k + 3 < n && d[k + 2] == 0 && d[k + 3] == 1) {
                    scLen = 4;
                    return k;
                }
            }
        }
        scLen = 0;
        return n;
    };
    int sc = 0;
    i = findStart(0, sc);
    while (i < n) {
        const int begin = i + sc;
        int nextSc = 0;
        int next = findStart(begin, nextSc);
        // Zeros just before a following start code are dropped from the unit; the last unit,
        // running to the buffer's end, keeps its trailing zeros.
        int end = next;
        while (end > begin && d[end - 1] == 0 && next < n) --end;  // trailing zeros
        if (end > begin) out.emplace_back(d + begin, end - begin);
        i = next;
        sc = nextSc;
    }
    return out;
}

// Collects SPS and PPS units from either form: a leading byte of 1 means avcC, otherwise the data
// is scanned for Annex B units of type 7 (SPS) and 8 (PPS).
std::optional<ParameterSets> parameterSets(const std::uint8_t* d, int n) {
    ParameterSets ps;
    if (!d || n <= 0) return std::nullopt;
    if (d[0] == 1) {
        if (n < 7) return std::nullopt;
        // Byte 5's low five bits count the SPS entries; each entry is a 16-bit big-endian length
        // and that many bytes, and a one-byte PPS count follows the SPS list. Every length is
        // checked against n before use.
        int p = 5;
        int count = d[p++] & 0x1f;
        for (int k = 0; k < count; ++k) {
            if (p + 2 > n) return std::nullopt;
            int len = (d[p] << 8) | d[p + 1];
            p += 2;
            if (p + len > n) return std::nullopt;
            ps.sps.emplace_back(d + p, d + p + len);
            p += len;
        }
        if (p >= n) return std::nullopt;
        count = d[p++];
        for (int k = 0; k < count; ++k) {
            if (p + 2 > n) return std::nullopt;
            int len = (d[p] << 8) | d[p + 1];
            p += 2;
            if (p + len > n) return std::nullopt;
            ps.pps.emplace_back(d + p, d + p + len);
            p += len;
        }
        // A well-formed avcC with empty lists still returns a value, unlike the Annex B path
        // below.
        return ps;
    }
    for (auto [u, len] : annexBUnits(d, n)) {
        const int type = u[0] & 0x1f;
        if (type == 7) ps.sps.emplace_back(u, u + len);
        if (type == 8) ps.pps.emplace_back(u, u + len);
    }
    if (ps.empty()) return std::nullopt;
    return ps;
}

std::optional<Bytes> avccWithSets(const std::uint8_t* d, int n, const ParameterSets& more) {
    // parameterSets() has already checked every length in the record, so the re-walk of the lists
    // below stays inside `d`.
    auto own = parameterSets(d, n);
    if (!own || d[0] != 1) return std::nullopt;
    // Where the lists end: the rest of the record (a high profile's chroma
    // and depth fields) is kept as it is.
    int p = 5;
    for (int k = 0, count = d[p++] & 0x1f; k < count; ++k) p += 2 + ((d[p] << 8) | d[p + 1]);
    for (int k = 0, count = d[p++]; k < count; ++k) p += 2 + ((d[p] << 8) | d[p + 1]);
    // The SPS count must fit the five bits of its byte, the PPS count its one byte.
    const size_t sps = own->sps.size() + more.sps.size(), pps = own->pps.size() + more.pps.size();
    if (sps > 31 || pps > 255) return std::nullopt;
    // Bytes 0 to 4 (version, profile, compatibility, level and length size) are kept as they are.
    Bytes out(d, d + 5);
    auto put = [&](const Bytes& set) {
        if (set.size() > 0xffff) return false;
        out.push_back(static_cast<std::uint8_t>(set.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(set.size() & 0xff));
        out.insert(out.end(), set.begin(), set.end());
        return true;
    };
    // The top three bits of the SPS count byte are reserved and written as ones.
    out.push_back(static_cast<std::uint8_t>(0xe0 | sps));
    // The record's own sets come first, then `more`'s; duplicates are not removed.
    for (const Bytes& set : own->sps)
        if (!put(set)) return std::nullopt;
    for (const Bytes& set : more.sps)
        if (!put(set)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(pps));
    for (const Bytes& set : own->pps)
        if (!put(set)) return std::nullopt;
    for (const Bytes& set : more.pps)
        if (!put(set)) return std::nullopt;
    if (p < n) out.insert(out.end(), d + p, d + n);
    return out;
}

// Looks through the length-prefixed units of one picture: true at the first IDR slice (type 5),
// false at the first non-IDR slice (type 1), passing over units of other types before them. A zero
// or overrunning length gives false.
bool isIdrPicture(const std::uint8_t* d, int n, int lengthSize) {
    if (lengthSize < 1 || lengthSize > 4) return false;
    int p = 0;
    // The strict comparison leaves room for at least one byte after the prefix.
    while (p + lengthSize < n) {
        std::uint32_t len = 0;
        for (int k = 0; k < lengthSize; ++k) len = (len << 8) | d[p + k];
        p += lengthSize;
        if (len == 0 || len > static_cast<std::uint32_t>(n - p)) return false;
        const int type = d[p] & 0x1f;
        if (type == 5) return true;
        if (type == 1) return false;  // a slice of another picture
        p += static_cast<int>(len);
    }
    return false;
}

// Drops SPS, PPS and access unit delimiters (types 7, 8, 9) and prefixes each other unit with its
// length, big-endian in `lengthSize` bytes. E.g. a 10-byte unit with lengthSize 4 gets 00 00 00 0A
// before it.
Bytes annexBToLengthPrefixed(const std::uint8_t* d, int n, int lengthSize) {
    Bytes out;
    out.reserve(n + 16);
    for (auto [u, len] : annexBUnits(d, n)) {
        const int type = u[0] & 0x1f;
        if (type == 7 || type == 8 || type == 9) continue;
        for (int b = lengthSize - 1; b >= 0; --b) out.push_back(static_cast<std::uint8_t>((len >> (8 * b)) & 0xff));
        out.insert(out.end(), u, u + len);
    }
    return out;
}

// Looks for the x264 marker, then the first "options: " after it; the result is the run of
// printable ASCII bytes that follows, ending at the first control or non-ASCII byte or at the
// buffer's end.
std::optional<std::string> x264SettingsText(const std::uint8_t* d, int n) {
    static const char kMarker[] = "x264 - core";
    static const char kOptions[] = "options: ";
    if (!d || n <= 0) return std::nullopt;  // memmem must not be handed a null buffer
    const std::uint8_t* end = d + n;
    const std::uint8_t* m = static_cast<const std::uint8_t*>(memmem(d, n, kMarker, sizeof kMarker - 1));
    if (!m) return std::nullopt;
    const std::uint8_t* o = static_cast<const std::uint8_t*>(memmem(m, end - m, kOptions, sizeof kOptions - 1));
    if (!o) return std::nullopt;
    o += sizeof kOptions - 1;
    const std::uint8_t* e = o;
    while (e < end && *e >= 0x20 && *e < 0x7f) ++e;
    return std::string(reinterpret_cast<const char*>(o), reinterpret_cast<const char*>(e));
}

// Splits `text` on whitespace into key=value items. Items without '=' and the rc, cqm, deadzone,
// threads and lookahead_threads keys are dropped; some keys are renamed or have their values
// rewritten; every other key has its underscores turned into hyphens. A later duplicate key
// overwrites an earlier one.
std::map<std::string, std::string> x264OptionsFromSettings(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string item;
    static const char* kPyramid[] = {"none", "strict", "normal"};
    static const char* kDirect[] = {"none", "spatial", "temporal", "auto"};
    while (in >> item) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string k = item.substr(0, eq);
        std::string v = item.substr(eq + 1);
        if (k == "rc" || k == "cqm" || k == "deadzone" || k == "threads" || k == "lookahead_threads") continue;
        if (k == "analyse") {
            // "intra:inter" masks; the option parser takes partition names.
            unsigned intra = 0, inter = 0;
            // %x also accepts a 0x prefix: "0x3:0x113" gives intra 3 and inter 0x113, hence
            // i4x4,i8x8,p8x8,b8x8.
            if (std::sscanf(v.c_str(), "%x:%x", &intra, &inter) == 2) {
                std::string names;
                auto add = [&](bool on, const char* n) {
                    if (!on) return;
                    if (!names.empty()) names += ',';
                    names += n;
                };
                add(intra & 0x1, "i4x4");
                add(intra & 0x2, "i8x8");
                add(inter & 0x10, "p8x8");
                add(inter & 0x20, "p4x4");
                add(inter & 0x100, "b8x8");
                out["partitions"] = names.empty() ? "none" : names;
            }
            continue;
        }
        if (k == "mixed_ref") {
            out["mixed-refs"] = v;
            continue;
        }
        if (k == "decimate") {
            out["dct-decimate"] = v;
            continue;
        }
        if (k == "deblock") {
            int on = 0, a = 0, b = 0;
            // E.g. "1:0:0" gives deblock=0,0, and "0:0:0" gives no-deblock=1.
            if (std::sscanf(v.c_str(), "%d:%d:%d", &on, &a, &b) == 3) {
                if (on)
                    out["deblock"] = std::to_string(a) + "," + std::to_string(b);
                else
                    out["no-deblock"] = "1";
            }
            continue;
        }
        if (k == "aq") {
            int mode = 0;
            double strength = 1;
            // E.g. "1:1.00" gives aq-mode=1 and aq-strength=1.00, copied as text; mode 0 sets
            // aq-mode alone.
            if (std::sscanf(v.c_str(), "%d:%lf", &mode, &strength) >= 1) {
                out["aq-mode"] = std::to_string(mode);
                if (mode) out["aq-strength"] = v.substr(v.find(':') + 1);
            }
            continue;
        }
        if (k == "b_pyramid") {
            // The number indexes the name tables above; a value out of range drops the option.
            const int p = std::atoi(v.c_str());
            if (p >= 0 && p <= 2) out["b-pyramid"] = kPyramid[p];
            continue;
        }
        if (k == "direct") {
            const int p = std::atoi(v.c_str());
            if (p >= 0 && p <= 3) out["direct"] = kDirect[p];
            continue;
        }
        // No continue here: the rewritten value falls through to the generic rename below, e.g.
        // psy_rd=1.00:0.00 becomes psy-rd=1.00,0.00.
        if (k == "psy_rd") {
            // "rd:trellis"; the option parser takes "rd,trellis".
            for (auto& c : v)
                if (c == ':') c = ',';
        }
        if (k == "ip_ratio" || k == "pb_ratio") {
            out[k == "ip_ratio" ? "ipratio" : "pbratio"] = v;
            continue;
        }
        if (k == "open_gop") {
            out["open-gop"] = v;
            continue;
        }
        for (auto& c : k)
            if (c == '_') c = '-';
        out[k] = v;
    }
    return out;
}

// Joins in the map's key order as k=v pairs separated by ':'; an empty map gives an empty string.
std::string joinOptions(const std::map<std::string, std::string>& options) {
    std::string s;
    for (const auto& [k, v] : options) {
        if (!s.empty()) s += ':';
        s += k + "=" + v;
    }
    return s;
}

namespace {
// Reads an unescaped payload most significant bit first. Reading past the end sets a sticky
// failure and yields zero bits, so callers may read a run of fields and check ok() once.
class BitReader {
public:
    explicit BitReader(Bytes rbsp) : b_(std::move(rbsp)) {}
    bool ok() const { return !bad_; }
    size_t position() const { return pos_; }
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    std::uint32_t bit() {
        if (pos_ >= b_.size() * 8) {
            bad_ = true;
            return 0;
        }
        const std::uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return v;
    }
    // Exp-Golomb: counts leading zero bits, then reads that many more; e.g. 00111 has two zeros,
    // then 11, giving (4 - 1) + 3 = 6. Thirty-two leading zeros fail.
    std::uint32_t ue() {
        int zeros = 0;
        while (!bad_ && bit() == 0 && zeros < 32) ++zeros;
        if (zeros >= 32) {
            bad_ = true;
            return 0;
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }
    // Maps the unsigned code to signed as 1, 2, 3, 4 to 1, -1, 2, -2; 0 stays 0.
    std::int32_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }

private:
    Bytes b_;
    size_t pos_ = 0;
    bool bad_ = false;
};

// False when a delta lies outside -128..127.
bool skipScalingList(BitReader& r, int size) {
    // Each delta moves the next value, modulo 256, from the last one; once a next value of 0
    // appears no more deltas are read and the rest of the list repeats the last value.
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const std::int32_t delta = r.se();
            if (delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}
}  // namespace

namespace {

// What a sequence parameter set says of the picture format and timing.
struct SpsFields {
    std::uint32_t chromaFormat = 1;  // 4:2:0 unless a high profile says otherwise
    std::uint32_t bitDepthLuma = 8, bitDepthChroma = 8;
    bool fullRange = false;
    std::optional<SpsTiming> timing;
    SpsReferencing referencing;
    SpsSignal signal;
};

// The pixel aspect ratios of the standard's table (aspect_ratio_idc 1 to 16).
constexpr int kAspectRatios[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                      {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                      {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

// Parses one SPS NAL unit: byte 0 (the header) is skipped and emulation prevention bytes (a 03
// after two zero payload bytes) are removed, then fields are read in their order in the stream,
// stopping after the VUI timing information. A failed check fails the whole parse, so every sps
// accessor below fails together for that SPS.
std::optional<SpsFields> parseSps(const Bytes& sps) {
    if (sps.size() < 4) return std::nullopt;
    Bytes rbsp;
    for (size_t i = 1; i < sps.size(); ++i) {  // skip the NAL header
        if (i >= 3 && sps[i] == 3 && sps[i - 1] == 0 && sps[i - 2] == 0 && rbsp.size() >= 2 &&
            rbsp[rbsp.size() - 1] == 0 && rbsp[rbsp.size() - 2] == 0)
            continue;
        rbsp.push_back(sps[i]);
    }
    BitReader r(std::move(rbsp));
    SpsFields f;
    // Every field is checked against the range the format allows: a value
    // beyond it is a damaged stream, and later arithmetic would overflow.
    const std::uint32_t profile = r.bits(8);
    r.bits(8);  // constraint flags
    f.signal.profile = static_cast<int>(profile);
    f.signal.level = static_cast<int>(r.bits(8));
    if (r.ue() > 31) return std::nullopt;  // id
    // Only these profiles carry chroma format, bit depths and scaling matrices; the others keep
    // 4:2:0 at 8 bits.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134) {
        f.chromaFormat = r.ue();
        if (f.chromaFormat > 3) return std::nullopt;
        // The separate colour plane flag, present only for 4:4:4.
        if (f.chromaFormat == 3) r.bit();
        const std::uint32_t depthLuma = r.ue(), depthChroma = r.ue();
        // Depths are coded as the depth minus 8, so 8 to 14 bits are accepted.
        if (depthLuma > 6 || depthChroma > 6) return std::nullopt;
        f.bitDepthLuma = 8 + depthLuma;
        f.bitDepthChroma = 8 + depthChroma;
        // The transform-bypass flag, not needed; the next bit says whether scaling lists follow.
        r.bit();
        if (r.bit()) {
            // Eight scaling lists for 4:2:0 and 4:2:2, twelve for 4:4:4; the first six are 4x4 (16
            // entries), the rest 8x8 (64).
            for (int i = 0; i < (f.chromaFormat != 3 ? 8 : 12); ++i)
                if (r.bit() && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
        }
    }
    const std::uint32_t log2MaxFrameNumMinus4 = r.ue();
    if (log2MaxFrameNumMinus4 > 12) return std::nullopt;
    // frame_num therefore has 4 to 16 bits, the range withFrameNum() accepts.
    f.referencing.log2MaxFrameNum = static_cast<int>(log2MaxFrameNumMinus4) + 4;
    const std::uint32_t pocType = r.ue();
    if (pocType > 2) return std::nullopt;
    f.referencing.pocType = static_cast<int>(pocType);
    if (pocType == 0) {
        if (r.ue() > 12) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        // The offsets' range is all se() reads: -(2^31 - 1)..2^31 - 1.
        r.bit();
        r.se();
        r.se();
        const std::uint32_t n = r.ue();
        if (n > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < n && r.ok(); ++i) r.se();
    }
    const std::uint32_t maxRefFrames = r.ue();
    if (maxRefFrames > 16) return std::nullopt;
    f.referencing.maxRefFrames = static_cast<int>(maxRefFrames);
    r.bit();  // gaps
    const std::uint32_t widthMbs = r.ue(), heightMapUnits = r.ue();
    // The largest frame any level allows is 139264 macroblocks, at most sqrt(8 * 139264) to a side.
    if (widthMbs >= 1055 || heightMapUnits >= 1055) return std::nullopt;
    f.referencing.frameMbsOnly = r.bit();
    if (!f.referencing.frameMbsOnly) r.bit();  // mbaff
    r.bit();                                   // direct 8x8
    // Frame cropping offsets, read and dropped.
    if (r.bit()) {
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    // A read past the end anywhere above fails here, before the VUI is looked at.
    if (!r.ok()) return std::nullopt;
    if (!r.bit()) return f;  // no VUI
    if (r.bit()) {           // aspect ratio
        const std::uint32_t idc = r.bits(8);
        // 255 gives width and height explicitly; codes 17 to 254 leave the signal's ratio as it
        // was.
        if (idc == 255) {
            f.signal.sarWidth = static_cast<int>(r.bits(16));
            f.signal.sarHeight = static_cast<int>(r.bits(16));
        } else if (idc <= 16) {
            f.signal.sarWidth = kAspectRatios[idc][0];
            f.signal.sarHeight = kAspectRatios[idc][1];
        }
    }
    // Overscan is recorded only when signalled, as 0 or 1.
    if (r.bit()) f.signal.overscan = r.bit() ? 1 : 0;
    if (r.bit()) {  // video signal type
        f.signal.videoFormat = static_cast<int>(r.bits(3));
        f.fullRange = r.bit();
        if (r.bit()) {
            f.signal.primaries = static_cast<int>(r.bits(8));
            f.signal.transfer = static_cast<int>(r.bits(8));
            f.signal.matrix = static_cast<int>(r.bits(8));
        }
    }
    f.signal.fullRange = f.fullRange;
    if (r.bit()) {
        const std::uint32_t top = r.ue(), bottom = r.ue();
        if (top <= 5 && bottom <= 5) {  // beyond: not a siting the standard knows; left unstated
            f.signal.chromaLocTop = static_cast<int>(top);
            f.signal.chromaLocBottom = static_cast<int>(bottom);
        }
    }
    if (!r.ok()) return std::nullopt;
    // Whether timing information is present; fields after it are not read.
    if (!r.bit()) return f;
    SpsTiming t;
    t.numUnitsInTick = r.bits(32);
    t.timeScale = r.bits(32);
    t.fixedFrameRate = r.bit();
    // In this case none of the SPS fields are returned.
    if (t.numUnitsInTick == 0 || t.timeScale == 0) return std::nullopt;  // both must be positive
    // A timing block cut short by the data's end is left out, but the other fields are still
    // returned.
    if (r.ok()) f.timing = t;
    return f;
}

}  // namespace

std::optional<SpsTiming> spsTiming(const Bytes& sps) {
    auto f = parseSps(sps);
    if (!f) return std::nullopt;
    return f->timing;
}

std::optional<int> spsId(const Bytes& sps) {
    if (sps.size() < 5) return std::nullopt;
    // Reads only the SPS id, the first Exp-Golomb field after the four fixed bytes, without a full
    // parse.
    BitReader r(Bytes(sps.begin() + 4, sps.end()));  // after the header, profile, flags and level
    const std::uint32_t id = r.ue();
    if (!r.ok() || id > 31) return std::nullopt;
    return static_cast<int>(id);
}

std::optional<PpsIds> ppsIds(const Bytes& pps) {
    if (pps.size() < 2) return std::nullopt;
    // The PPS id and the id of the SPS it refers to are its first two fields after the one-byte
    // header.
    BitReader r(Bytes(pps.begin() + 1, pps.end()));
    const std::uint32_t id = r.ue(), sps = r.ue();
    if (!r.ok() || id > 255 || sps > 31) return std::nullopt;
    return PpsIds{static_cast<int>(id), static_cast<int>(sps)};
}

std::optional<SpsSignal> spsSignal(const Bytes& sps) {
    auto f = parseSps(sps);
    if (!f) return std::nullopt;
    return f->signal;
}

std::optional<SpsReferencing> spsReferencing(const Bytes& sps) {
    auto f = parseSps(sps);
    if (!f) return std::nullopt;
    return f->referencing;
}

namespace {

// Drops each 03 that follows two zero bytes and restarts the zero count, so 00 00 03 00 becomes 00
// 00 00.
Bytes unescape(const std::uint8_t* d, size_t n) {
    Bytes rbsp;
    rbsp.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && d[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(d[i]);
        zeros = d[i] == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

// The inverse of unescape(): a 03 is inserted before any byte from 00 to 03 that follows two
// zeros, e.g. 00 00 01 becomes 00 00 03 01.
void appendEscaped(Bytes& out, const Bytes& rbsp) {
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

}  // namespace

// Rewrites frame_num in the slice headers of one length-prefixed picture to the low
// log2MaxFrameNum bits of `frameNum`, copying each non-slice unit unchanged. An IDR slice, a data
// partition or a non-reference slice makes the whole call fail. On success the slices' previous
// frame_num goes to `original` when it is not null.
std::optional<Bytes> withFrameNum(const std::uint8_t* d, int n, int lengthSize, int log2MaxFrameNum,
                                  std::uint32_t frameNum, std::uint32_t* original) {
    if (lengthSize < 1 || lengthSize > 4 || log2MaxFrameNum < 4 || log2MaxFrameNum > 16) return std::nullopt;
    Bytes out;
    out.reserve(static_cast<size_t>(n) + 64);
    bool sawSlice = false;
    std::uint32_t was = 0;
    int at = 0;
    while (at < n) {
        if (n - at < lengthSize) return std::nullopt;
        size_t len = 0;
        for (int b = 0; b < lengthSize; ++b) len = (len << 8) | d[at + b];
        at += lengthSize;
        if (len == 0 || len > static_cast<size_t>(n - at)) return std::nullopt;
        const std::uint8_t* u = d + at;
        at += static_cast<int>(len);
        const int type = u[0] & 0x1f;
        if (type == 5 || (type >= 2 && type <= 4)) return std::nullopt;  // a key picture, or data partitions
        if (type != 1) {
            for (int b = lengthSize - 1; b >= 0; --b) out.push_back(static_cast<std::uint8_t>((len >> (8 * b)) & 0xff));
            out.insert(out.end(), u, u + len);
            continue;
        }
        // Bits 5 and 6 of the header are nal_ref_idc; zero means no other picture refers to this
        // one.
        if ((u[0] & 0x60) == 0) return std::nullopt;  // not a reference picture
        Bytes rbsp = unescape(u + 1, len - 1);
        BitReader r(rbsp);
        r.ue();  // first macroblock
        r.ue();  // slice type
        r.ue();  // picture parameter set
        if (!r.ok()) return std::nullopt;
        // frame_num is read as the log2MaxFrameNum bits right after first_mb_in_slice, slice_type
        // and pic_parameter_set_id.
        const size_t pos = r.position();
        if (pos + static_cast<size_t>(log2MaxFrameNum) > rbsp.size() * 8) return std::nullopt;
        std::uint32_t old = 0;
        // Reads the old value and writes the new one bit by bit, most significant first; e.g. with
        // 4 bits, frameNum 5 writes 0101.
        for (int i = 0; i < log2MaxFrameNum; ++i) {
            const size_t p = pos + static_cast<size_t>(i);
            old = (old << 1) | ((rbsp[p / 8] >> (7 - p % 8)) & 1u);
            const std::uint32_t bit = (frameNum >> (log2MaxFrameNum - 1 - i)) & 1u;
            const auto mask = static_cast<std::uint8_t>(1u << (7 - p % 8));
            rbsp[p / 8] = static_cast<std::uint8_t>(bit ? rbsp[p / 8] | mask : rbsp[p / 8] & ~mask);
        }
        if (sawSlice && old != was) return std::nullopt;  // the slices of one picture disagree
        sawSlice = true;
        was = old;
        Bytes nal{u[0]};
        // Re-escaping can change the unit's size, so its length prefix is computed from the
        // escaped result.
        appendEscaped(nal, rbsp);
        for (int b = lengthSize - 1; b >= 0; --b)
            out.push_back(static_cast<std::uint8_t>((nal.size() >> (8 * b)) & 0xff));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    // A picture with no slice at all fails.
    if (!sawSlice) return std::nullopt;
    if (original) *original = was;
    return out;
}

std::optional<SpsPictureFormat> spsPictureFormat(const Bytes& sps) {
    auto f = parseSps(sps);
    if (!f) return std::nullopt;
    return SpsPictureFormat{static_cast<int>(f->chromaFormat), static_cast<int>(f->bitDepthLuma),
                            static_cast<int>(f->bitDepthChroma), f->fullRange};
}

}  // namespace pm::h264
